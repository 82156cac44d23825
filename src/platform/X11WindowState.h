#pragma once
// Window-manager hints for the program's floating panels on X11.

#include <QtGui/qwindowdefs.h>

namespace parlen::x11 {

// Asks the window manager to leave `window` out of the task bar and the
// window switcher (_NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER),
// keeping the states already set. Meant for a window that is not mapped yet:
// the window manager reads the hints when it maps the window. Does nothing
// without an X display.
void keepOutOfTaskbarAndSwitcher(WId window);

} // namespace parlen::x11
