#pragma once
// The workspace and the applications of a Wayland session, as its focus
// source (FocusSource.h) reports them. Other programs' windows cannot be
// listed or raised there.
//
// Without a running source the focused window is unknown: the workspace then
// stands for "whichever window has the focus" with one fixed stand-in window,
// so insertion still goes to the focused window (it cannot tell a focus
// change), and the application workspace reports nothing (the default preset
// applies).
//
// Where the source does not see XWayland's windows (GNOME: none, or the
// accessibility bus), XWayland's window manager, the compositor itself, names
// the X window in front in _NET_ACTIVE_WINDOW, and none while a native window
// has the focus: an X window named there is the focused one, whatever the
// source says. With none named, the program's own windows (X windows too) are
// not in front, whatever the source last heard, and where the source names
// none either (the window it last saw in front was deactivated, and the one
// in front now is not on the accessibility bus), the program in front is not
// known: the stand-in is used.
//
// While the desktop's own overview is open (GNOME Shell's, ShellOverview.h),
// it has the keyboard: no window is in front, and keys reach none.

#include "platform/ApplicationWorkspace.h"
#include "platform/FocusSource.h"

#include <memory>

namespace parlen {

namespace x11 {
class Connection;
}

class FocusWorkspace : public Workspace {
public:
    FocusWorkspace();
    ~FocusWorkspace() override;

    // The stand-in for the focused window when no source says which it is.
    static TargetWindow unknownFocusedWindow();

    bool isAvailable() override { return true; }
    TargetWindow activeWindow() override;
    // As the focus source tells.
    std::optional<bool> keysReach(const TargetWindow& window) override;

private:
    // The X window XWayland's window manager names in front; none while a
    // native window has the focus, or where XWayland cannot be reached.
    TargetWindow xwaylandActiveWindow();

    // Connected at the first need; a broken connection is made again then.
    std::unique_ptr<x11::Connection> m_xwayland;
};

class FocusApplicationWorkspace : public ApplicationWorkspace {
    Q_OBJECT
public:
    bool isAvailable() override;
    std::optional<RunningApplication> activeApplication() override;
    // Only the focused application: other windows cannot be listed here.
    QList<RunningApplication> runningApplications() override;
    QList<DesktopApplication> installedApplications() override;
    bool startWatching() override;

private:
    RunningApplication applicationOf(const TargetWindow& window);

    bool m_watching = false;
    desktop::Index m_index;
};

} // namespace parlen
