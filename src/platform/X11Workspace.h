#pragma once
// The active window through the window manager's EWMH properties.

#include "platform/Workspace.h"

namespace parlen {

namespace x11 {
class Connection;
}

class X11Workspace : public Workspace {
public:
    bool isAvailable() override;
    TargetWindow activeWindow() override;
    // An EWMH _NET_ACTIVE_WINDOW request to the root window, as a pager sends
    // it (window managers honour those without focus-stealing checks).
    bool activateWindow(const TargetWindow& window) override;

    // The properties of one window (for tests and for callers holding an id).
    static TargetWindow describe(quint32 window);
    // The same on `connection` (XWayland's in a Wayland session).
    static TargetWindow activeWindowOn(x11::Connection& connection);
    static TargetWindow describeOn(x11::Connection& connection, quint32 window);
};

} // namespace parlen
