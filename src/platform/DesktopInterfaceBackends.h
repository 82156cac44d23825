#pragma once
// The candidates that come from the desktop's own D-Bus interfaces, offered
// to BackendChoice before `installDesktopBackends` (DesktopBackends.h) runs:
//
// - GlobalShortcuts "GlobalShortcuts portal" (any Wayland session): the
//   trigger keys and the custom shortcuts bound by the desktop.
// - KeyInjector "RemoteDesktop portal" (KDE Plasma and GNOME): the paste
//   chord through the portal's keyboard; the session starts at once (the
//   person is asked the first time only) and the keys work once it is active.
// - Clipboard "Clipboard portal" (GNOME 45 and later, below data-control):
//   the clipboard through the same session.
// - FocusSource "KWin script" (KDE Plasma): the active window reported by a
//   script KWin runs for us.
// - FocusSource "AT-SPI" (any Wayland session, after the compositors' own
//   sources; GNOME's only one): the programs' focus events on the
//   accessibility bus, while the desktop's assistive technologies are on.

namespace parlen {

void offerDesktopInterfaceBackends();

} // namespace parlen
