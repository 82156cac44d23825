#pragma once
// The window manager gives a window the focus in its own time after it was
// asked to: waiting for that.

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "platform/Workspace.h"

#include <qcoro/qcorotask.h>

namespace parlen {

// Waits until `window` has the focus, looking every `poll`; false when it
// does not have it after `limit`, or `cancel` fired first.
QCoro::Task<bool> waitUntilActive(TargetWindow window, Milliseconds limit, Milliseconds poll, CancelToken cancel = {});

} // namespace parlen
