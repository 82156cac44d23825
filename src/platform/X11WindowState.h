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

// Gives `window` the screen's own colour map when it has the screen's visual
// (Qt makes a map of its own for each visual). Screenshot tools read a window
// with a map other than the screen's from that window alone, and where the
// window lies over another of the same map from the lower one: a floating
// panel over the program's own window came out black. Does nothing without an
// X display or for a window of another visual.
void useScreenColormap(WId window);

} // namespace parlen::x11
