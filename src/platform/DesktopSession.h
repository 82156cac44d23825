#pragma once
// Which kind of desktop session the program runs in, told from the
// environment the session gives its programs: an X11 session, or a Wayland
// session and the compositor family behind it. Everything that reaches other
// programs (insertion, trigger keys, the focused application) is chosen from
// this at start-up (DesktopBackends.h).
//
// In a Wayland session the program's own windows run as an X11 client under
// XWayland: a native Wayland client cannot place its floating windows or keep
// them from taking the focus. The choice is made before the QApplication
// exists (`prepareQtPlatform`); where XWayland is missing the windows run
// natively and the floating ones stay hidden.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

namespace parlen {

enum class SessionType {
    none,    // neither an X display nor a Wayland compositor (a console, a test)
    x11,
    wayland,
};

enum class CompositorFamily {
    none,     // not a Wayland session
    wlroots,  // sway, river, Wayfire, labwc… (data-control, virtual keyboard)
    kde,      // KWin
    gnome,    // mutter
    hyprland,
    other,
};

struct DesktopSession {
    SessionType type = SessionType::none;
    CompositorFamily family = CompositorFamily::none;
    QString currentDesktop;    // XDG_CURRENT_DESKTOP as given ("sway", "KDE", "GNOME:GNOME-Classic"…)
    QString waylandDisplay;    // WAYLAND_DISPLAY ("wayland-1") or a socket path
    QString x11Display;        // DISPLAY: XWayland's in a Wayland session
    QString swaySocket;        // SWAYSOCK: sway's IPC socket
    QString hyprlandInstance;  // HYPRLAND_INSTANCE_SIGNATURE
    // The program's windows are native Wayland ones (no XWayland): the
    // floating windows cannot be placed without taking the focus and stay hidden.
    bool floatingWindowsHidden = false;

    bool isWayland() const { return type == SessionType::wayland; }
    // For log lines and the settings: "X11", "Wayland (sway/wlroots)", "Wayland (KDE)"…
    QString description() const;

    // Tells the session from the environment the program was started with.
    static DesktopSession detect(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // The session of this run: detected on first use, or as `prepareQtPlatform`
    // (or a test) set it.
    static const DesktopSession& current();
    static void setCurrent(const DesktopSession& session);
};

// What QT_QPA_PLATFORM becomes for this run.
struct QtPlatformChoice {
    QByteArray platform;          // the value to set; empty: leave it as it is
    bool floatingWindowsHidden = false;
    QString logLine;              // what was decided and why; empty when nothing is worth saying
    bool displayLost = false; // the compositor the windows need could not be reached
};

// In a Wayland session the interface runs on XWayland ("xcb") when it can be
// reached, also over a QT_QPA_PLATFORM=wayland that the user's session sets
// for all Qt programs; other explicit choices (offscreen, xcb…) are kept.
// Without XWayland the interface runs natively with the floating windows hidden.
QtPlatformChoice chooseQtPlatform(const DesktopSession& session, const QString& requestedPlatform, bool xwaylandReachable);

// Detects the session, tries XWayland's display, sets QT_QPA_PLATFORM and
// makes the result `DesktopSession::current()`. Call before the QApplication
// exists; returns the choice for the log. When the compositor the windows
// need is gone (it can end while the program starts), nothing is set and the
// choice says so.
QtPlatformChoice prepareQtPlatform();

// Whether the display the windows use (as QT_QPA_PLATFORM and the current
// session say) answers now: the X server, XWayland in a Wayland session, or
// the compositor. True for platforms that need no display.
bool displayReachable();

// Xlib ends the program with exit(1) when its connection to the X server
// breaks before Qt has put its own handler in place (while the QApplication
// is being made): `lost` is called instead, and must not return. Call before
// the QApplication exists.
void callWhenXlibLosesTheDisplay(void (*lost)());

// Watches the X server named by $DISPLAY from a thread of its own, on a
// connection of its own: once the server closes it, `lost` is called on that
// thread. Qt sees the server go only when its main thread runs the event loop
// again; a main thread held in a call that does not come back (a session bus
// that no longer answers) would keep the program up without its display.
void callWhenTheXServerGoes(void (*lost)());

// Lives while the QApplication is being made. Qt's X11 platform takes the X
// server's answers without looking while it sets up its screens, and a
// display that goes in the middle of that crashes the program there. A crash
// while this lives, with the display gone, calls `lost` (which must not
// return); any other crash stays what it is.
class DisplaySetupGuard {
public:
    explicit DisplaySetupGuard(void (*lost)());
    ~DisplaySetupGuard();
    DisplaySetupGuard(const DisplaySetupGuard&) = delete;
    DisplaySetupGuard& operator=(const DisplaySetupGuard&) = delete;
};

} // namespace parlen
