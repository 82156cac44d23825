#pragma once
// Runs the event loop until `condition` holds or `timeoutMs` passes (real
// time). For work that finishes on another thread; behaviour timing uses the
// virtual clock instead.
//
// The limit only keeps a test that went wrong from hanging: it is no goal
// for how fast the work is (those are benchmarks), and a machine under heavy
// load may take many seconds for work that takes milliseconds alone.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace parlen::test {

inline constexpr int eventWaitLimitMs = 60'000;

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = eventWaitLimitMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace parlen::test
