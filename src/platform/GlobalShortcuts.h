#pragma once
// Global shortcuts that the desktop itself watches and reports, where this
// program cannot watch the keyboard (Wayland): the GlobalShortcuts portal of
// KDE Plasma (5.27 and later), GNOME (48 and later) and Hyprland. The desktop
// binds the keys (it may ask the person, and may bind other keys than the
// ones proposed) and reports each press and release of a bound shortcut.
//
// Whether it works here is found by trying: a desktop can offer the
// interface and still refuse the session. Press and release carry no usable
// time (KDE sends 0): callers time them with their own clock. Main thread only.

#include "base/Registry.h"
#include "platform/PortalSessionState.h"

#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace parlen {

// A shortcut to register: `preferredTrigger` in the portal's notation, such
// as "CTRL+ALT+D".
struct GlobalShortcut {
    QString id;
    QString description;
    QString preferredTrigger;
};

// A registered shortcut as the desktop has bound it; `trigger` is the
// desktop's own description of the key ("Ctrl+Alt+D"), empty when unbound.
struct BoundShortcut {
    QString id;
    QString description;
    QString trigger;
    bool operator==(const BoundShortcut&) const = default;
};

class PortalGlobalShortcuts;

class GlobalShortcuts : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = PortalGlobalShortcuts;
    static GlobalShortcuts& shared() { return Registry<GlobalShortcuts>::get(); }

    using State = PortalSessionState;

    // Registers `shortcuts` and starts reporting them; the state it ended in.
    // A second start while active replaces nothing and returns `active`.
    virtual QCoro::Task<State> start(QList<GlobalShortcut> shortcuts) = 0;
    // Ends the session; held shortcuts are reported released.
    virtual void stop() = 0;
    // Ends the session as the program quits, waiting a moment for the
    // desktop to let the keys go: a run started right after binds the same
    // keys, and a late end of this session would take them from it.
    virtual void endBeforeQuit() { stop(); }
    virtual State state() const = 0;
    virtual QList<BoundShortcut> boundShortcuts() const = 0;
    // Whether the desktop has a dialog of its own for changing the keys.
    virtual bool canConfigure() const = 0;
    // Opens that dialog; false when there is none or it could not be opened.
    virtual QCoro::Task<bool> configure() = 0;

    static QString stateName(State state) { return portalSessionStateName(state); }

signals:
    void activated(const QString& id);
    void deactivated(const QString& id);
    void stateChanged();
    void boundShortcutsChanged();
};

// No global shortcuts: the desktop's own shortcut settings run
// `parlen --start` / `--stop` / `--toggle` instead (the instance channel).
class NoGlobalShortcuts : public GlobalShortcuts {
    Q_OBJECT
public:
    QCoro::Task<State> start(QList<GlobalShortcut>) override { co_return State::unavailable; }
    void stop() override { }
    State state() const override { return State::unavailable; }
    QList<BoundShortcut> boundShortcuts() const override { return {}; }
    bool canConfigure() const override { return false; }
    QCoro::Task<bool> configure() override { co_return false; }
};

// Global shortcuts in a test: the test sets the outcome and presses by hand.
class FakeGlobalShortcuts : public GlobalShortcuts {
    Q_OBJECT
public:
    QCoro::Task<State> start(QList<GlobalShortcut> shortcuts) override
    {
        registered = shortcuts;
        ++starts;
        setState(outcome);
        const State result = current;
        co_return result;
    }
    void stop() override { setState(State::idle); }
    State state() const override { return current; }
    QList<BoundShortcut> boundShortcuts() const override { return bound; }
    bool canConfigure() const override { return configurable; }
    QCoro::Task<bool> configure() override
    {
        ++configureCalls;
        co_return configurable;
    }
    void setState(State value)
    {
        if (value == current)
            return;
        current = value;
        emit stateChanged();
    }
    void press(const QString& id) { emit activated(id); }
    void release(const QString& id) { emit deactivated(id); }

    State outcome = State::active;
    State current = State::idle;
    QList<GlobalShortcut> registered;
    QList<BoundShortcut> bound;
    bool configurable = false;
    int starts = 0;
    int configureCalls = 0;
};

} // namespace parlen

#include "platform/PortalGlobalShortcuts.h"
