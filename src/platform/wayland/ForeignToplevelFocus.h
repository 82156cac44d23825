#pragma once
// The focused window from the compositor's list of toplevel windows, the
// foreign-toplevel protocol (zwlr_foreign_toplevel_manager_v1) that wlroots
// compositors (Wayfire, labwc, river, sway) offer to taskbars: each toplevel's
// app_id, title and states, "activated" among them, each change closed by a
// "done". The toplevel in front is the one last told activated, until it is
// told otherwise or closed.
//
// Used where the compositor tells nothing richer (sway's or Hyprland's IPC).
// Its window numbers are its own (the high bit set, which no X window id has):
// they tell the toplevels apart, never an X window. XWayland's windows are
// among the toplevels, but their X windows are named by XWayland's window
// manager (FocusWorkspace), as the keys' way to them is.
//
// The bookkeeping is separate from the protocol so tests can feed it events.
// Main thread only.

#include "platform/FocusSource.h"

#include <QHash>

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace parlen {

namespace foreigntoplevel {

// The toplevels by the compositor's handle for them (any key that stays
// the same for one toplevel).
class Toplevels {
public:
    static constexpr quint32 ownIdBit = 0x80000000u;

    void add(const void* handle);
    // What comes before the handle's next "done".
    void setTitle(const void* handle, const QString& title);
    void setAppId(const void* handle, const QString& appId);
    void setActivated(const void* handle, bool activated);
    // Applies what came since the last "done"; true when another window (or
    // none) is in front now.
    bool done(const void* handle);
    // True when the toplevel in front closed.
    bool closed(const void* handle);

    TargetWindow focused() const;
    // Whether `window` is one of the numbers given here.
    static bool isOwnWindow(const TargetWindow& window) { return (window.id & ownIdBit) != 0; }

private:
    struct Toplevel {
        TargetWindow window;
        QString pendingTitle;
        QString pendingAppId;
        bool activated = false;
        bool pendingActivated = false;
    };

    QHash<const void*, Toplevel> m_toplevels;
    const void* m_focused = nullptr;
    quint32 m_lastId = 0;
};

} // namespace foreigntoplevel

class ForeignToplevelFocusSource : public FocusSource {
    Q_OBJECT
public:
    ForeignToplevelFocusSource();
    ~ForeignToplevelFocusSource() override;

    QString name() const override { return QStringLiteral("foreign-toplevel"); }
    bool start() override;
    bool isRunning() const override;
    // As the compositor tells it now.
    TargetWindow focusedWindow() override;
    // A native window gets the keys once the compositor tells it activated;
    // nothing to tell for an X window (another numbering).
    std::optional<bool> keysReach(const TargetWindow& window) override;
    // Not by their X windows: those come from XWayland's window manager.
    bool namesXWaylandWindows() const override { return false; }

    // For the protocol listeners.
    void toplevelAdded(zwlr_foreign_toplevel_handle_v1* handle);
    void toplevelDone(zwlr_foreign_toplevel_handle_v1* handle);
    void toplevelClosed(zwlr_foreign_toplevel_handle_v1* handle);
    void managerFinished();
    foreigntoplevel::Toplevels& toplevels() { return m_toplevels; }

private:
    // Handles what the compositor has told up to now: the answer is the
    // focus as it is, not as last read.
    void catchUp();
    // Emits focusChanged; its receivers' questions are answered from what
    // is known (the compositor's events are being handled).
    void tellFocusChanged();

    zwlr_foreign_toplevel_manager_v1* m_manager = nullptr;
    bool m_handlingEvents = false;
    bool m_finished = false;
    foreigntoplevel::Toplevels m_toplevels;
    QList<zwlr_foreign_toplevel_handle_v1*> m_handles;
};

} // namespace parlen
