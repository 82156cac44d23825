#include "platform/WindowActivation.h"

namespace parlen {

QCoro::Task<bool> waitUntilActive(TargetWindow window, Milliseconds limit, Milliseconds poll, CancelToken cancel)
{
    const Milliseconds until = Clock::shared().monotonic() + limit;
    while (!Workspace::shared().activeWindow().isSameWindow(window)) {
        if (cancel.isCancelled() || Clock::shared().monotonic() >= until)
            co_return false;
        co_await Clock::shared().sleep(poll, cancel);
    }
    co_return true;
}

} // namespace parlen
