#pragma once
// Puts the session's own implementations of the services that reach other
// programs in place, once at start-up after `prepareQtPlatform`:
//
// | service              | X11                         | Wayland                                          |
// |----------------------|-----------------------------|--------------------------------------------------|
// | KeyInjector          | XTest                       | first working BackendChoice<KeyInjector>         |
// | Clipboard            | QClipboard                  | first working BackendChoice<Clipboard>, else QClipboard |
// | FocusSource          | none (not used)             | first working BackendChoice<FocusSource>         |
// | GlobalShortcuts      | none (keys are watched)     | first BackendChoice<GlobalShortcuts>; the command line last |
// | Workspace            | _NET_ACTIVE_WINDOW          | the focus source's window                         |
// | ApplicationWorkspace | _NET_ACTIVE_WINDOW          | the focus source's application                    |
//
// The candidates built here (`offerWaylandBackends`): data-control clipboard,
// virtual keyboard, sway IPC, Hyprland IPC, and the command line for the
// trigger keys. Others (portals, a KWin
// script, AT-SPI) are offered by their own code before this runs.

#include "platform/DesktopSession.h"

#include <QString>

namespace parlen {

// Offers the wlroots protocol client and the compositor IPC sources.
void offerWaylandBackends();

// Sets the registry's factories for `session` (nothing changes for X11) and
// logs what was chosen once each service is made. The paste keys are made
// at once.
void installDesktopBackends(const DesktopSession& session);

// Ends the services `installDesktopBackends` made, after the paste keys
// gave back what typing borrowed, and the desktop's shortcuts session once
// the desktop has let it go. Called at quit while the application
// still runs: at exit the registries go after it, and a goodbye on the bus
// then (unloading the KWin script) waits forever.
void releaseDesktopBackends();

// What the session's services are, for the log and the settings; each field
// is empty where nothing works (the focus) or before the service was made.
struct DesktopBackendNames {
    QString triggers;
    QString keys;
    QString clipboard;
    QString focus;
};
DesktopBackendNames chosenDesktopBackends();

} // namespace parlen
