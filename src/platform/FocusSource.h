#pragma once
// Which window of which application has the keyboard focus, where the desktop
// tells other programs: sway's IPC, Hyprland's IPC socket, a KWin script, the
// wlroots foreign-toplevel list, or AT-SPI focus events. On X11 the window manager's _NET_ACTIVE_WINDOW serves
// instead (X11Workspace), and no source is used.
//
// The window is reported as a `TargetWindow`: `id` is the compositor's own
// window number (folded into 32 bits, never 0), `className` and
// `instanceName` the Wayland app_id, or an XWayland window's WM_CLASS, `pid`
// where the source knows it. Main thread only.

#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QObject>
#include <QString>

#include <optional>

namespace parlen {

class NoFocusSource;

class FocusSource : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = NoFocusSource;
    static FocusSource& shared() { return Registry<FocusSource>::get(); }

    // What it listens to, for the log and the settings ("sway IPC"); empty
    // for no source.
    virtual QString name() const = 0;
    // Starts following the focus; false when it cannot here (the reason is
    // logged). Calling it again while running does nothing and returns true.
    virtual bool start() = 0;
    virtual bool isRunning() const = 0;
    // The focused window as last reported; invalid when none has the focus,
    // or before the source knows.
    virtual TargetWindow focusedWindow() = 0;
    // Whether keys sent now go to `window` (Workspace::keysReach): false when
    // it is not the focused window, or is but does not get the keys yet;
    // nullopt where the source cannot tell more than `focusedWindow()`.
    virtual std::optional<bool> keysReach(const TargetWindow& /*window*/) { return std::nullopt; }
    // Whether it reports windows of X programs under XWayland too (the
    // compositor's own sources do; the accessibility bus knows only the
    // programs that publish themselves there).
    virtual bool namesXWaylandWindows() const { return true; }

signals:
    // Another window got the focus.
    void focusChanged();
};

// No source: the focused application is unknown here.
class NoFocusSource : public FocusSource {
    Q_OBJECT
public:
    QString name() const override { return {}; }
    bool start() override { return false; }
    bool isRunning() const override { return false; }
    TargetWindow focusedWindow() override { return {}; }
    bool namesXWaylandWindows() const override { return false; }
};

// Tests move the focus by hand.
class FakeFocusSource : public FocusSource {
    Q_OBJECT
public:
    QString name() const override { return sourceName; }
    bool start() override
    {
        running = works;
        return running;
    }
    bool isRunning() const override { return running; }
    TargetWindow focusedWindow() override { return running ? focused : TargetWindow {}; }
    void focus(const TargetWindow& window)
    {
        focused = window;
        if (running)
            emit focusChanged();
    }

    bool namesXWaylandWindows() const override { return xwaylandWindows; }

    QString sourceName = QStringLiteral("fake");
    bool xwaylandWindows = true;
    bool works = true;
    bool running = false;
    TargetWindow focused;
};

} // namespace parlen
