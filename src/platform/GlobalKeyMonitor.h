#pragma once
// The keyboard of the whole session, as the trigger keys and the global
// shortcuts need it:
//
// - every change of the modifier keys (both Shift, Ctrl, Alt and Super keys,
//   Caps Lock and Fn), whichever window has the focus, reported as modifier
//   flags (KeyCodes.h) with the physical-key bits. They are observed, never
//   taken away from the focused window;
// - every press and release of any other key and of a mouse button (not
//   the wheel), whichever window gets it: a modifier used with one is typing
//   (Shift for a capital, Shift+click), not a trigger key pressed alone.
//   Observed too, never taken;
// - presses of chosen key combinations, which are taken away from every other
//   program and reported here (a global shortcut, Escape while a mode runs).
//   Nothing is taken until it is asked for, and what is no longer asked for
//   is given back at once.
//
// A modifier key is down while any keyboard holds it: the same key pressed
// and let go on a second keyboard (or by a program typing through XTest)
// does not let go of it on the first.
//
// On X11 the modifiers come from XInput2 raw key events and the combinations
// are taken with XGrabKey, on a connection of the monitor's own. In a Wayland
// session (or without a display) other programs' keys cannot be seen: the
// monitor then says so once in the log and reports that it is unavailable.
// Main thread only.

#include "base/Registry.h"
#include "platform/KeyCodes.h"

#include <QList>
#include <QObject>
#include <QString>

namespace parlen {

// A key combination to take: a virtual key code with exactly the shortcut
// modifiers in `modifiers` (the lock keys do not matter), or with any
// modifiers at all.
struct KeyCombo {
    quint16 keyCode = VirtualKey::unknown;
    quint64 modifiers = 0;
    bool anyModifiers = false;

    bool operator==(const KeyCombo& other) const
    {
        return keyCode == other.keyCode && anyModifiers == other.anyModifiers
            && (anyModifiers || (modifiers & ModifierFlag::shortcutMask) == (other.modifiers & ModifierFlag::shortcutMask));
    }
    // For log lines, such as "Shift+Alt+Super+O".
    QString description() const;
};

// A key that is no modifier key, or a mouse button: its press and its
// release carry the same `id` (of the key or button on its device).
struct OtherInput {
    quint32 id = 0;
    bool button = false;
};

// A press of a taken combination.
struct KeyPress {
    quint16 keyCode = VirtualKey::unknown; // virtual key code
    quint64 flags = 0;                     // modifier flags at the press (no physical-key bits)
};

class X11GlobalKeyMonitor;

class GlobalKeyMonitor : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = X11GlobalKeyMonitor;
    ~GlobalKeyMonitor() override = default;
    static GlobalKeyMonitor& shared() { return Registry<GlobalKeyMonitor>::get(); }

    enum class Availability {
        available,
        waylandSession,   // other programs' keys are hidden from this one
        noDisplay,        // no X server could be reached
        noInputExtension, // the X server lacks XInput 2
    };

    // Starts watching the keyboard. False when that is not possible here;
    // the reason is logged once and kept in `availability()`.
    virtual bool start() = 0;
    // Gives back every taken key and stops watching. Harmless when not started.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // What the last `start()` found (`available` before the first).
    virtual Availability availability() const = 0;

    // The combinations to take from now on, replacing the previous set.
    // Returns those that could not be taken because another program holds
    // them. While paused or stopped the set is only remembered.
    virtual QList<KeyCombo> setTakenKeys(const QList<KeyCombo>& combos) = 0;
    virtual QList<KeyCombo> takenKeys() const = 0;

    // Gives every taken key back and reports nothing until `resume()`, so a
    // shortcut recorder in a window of this program sees the keys the user
    // presses. `resume()` takes the keys again.
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual bool isPaused() const = 0;

    // The modifier flags as they stand now (after `start()`).
    virtual quint64 currentFlags() const = 0;
    // Whether this keyboard reports an Fn key at all (most do not).
    virtual bool hasFunctionKey() const = 0;

signals:
    // A modifier key went down or up; `flags` is the new state.
    void modifiersChanged(quint64 flags);
    // A taken combination was pressed (it did not reach any other program).
    void keyPressed(parlen::KeyPress press);
    // A key that is no modifier key, or a mouse button, went down anywhere
    // (taken or not), and went up again. A held key's repeats are no new
    // presses.
    void otherInputPressed(parlen::OtherInput input);
    void otherInputReleased(parlen::OtherInput input);
};

// The keyboard in a test: the test presses and releases keys by hand.
class FakeGlobalKeyMonitor : public GlobalKeyMonitor {
    Q_OBJECT
public:
    bool start() override
    {
        ++starts;
        running = availability() == Availability::available;
        return running;
    }
    void stop() override
    {
        running = false;
        ++stops;
    }
    bool isRunning() const override { return running; }
    Availability availability() const override { return available; }
    QList<KeyCombo> setTakenKeys(const QList<KeyCombo>& combos) override
    {
        taken = combos;
        QList<KeyCombo> refused;
        for (const KeyCombo& combo : combos) {
            if (heldElsewhere.contains(combo))
                refused.append(combo);
        }
        return refused;
    }
    QList<KeyCombo> takenKeys() const override { return taken; }
    void pause() override { paused = true; }
    void resume() override { paused = false; }
    bool isPaused() const override { return paused; }
    quint64 currentFlags() const override { return flags; }
    bool hasFunctionKey() const override { return functionKey; }

    // Whether a press of `keyCode` with `pressFlags` is taken now.
    bool takes(quint16 keyCode, quint64 pressFlags) const
    {
        if (!running || paused)
            return false;
        for (const KeyCombo& combo : taken) {
            if (combo.keyCode == keyCode
                && (combo.anyModifiers
                    || (combo.modifiers & ModifierFlag::shortcutMask) == (pressFlags & ModifierFlag::shortcutMask)))
                return true;
        }
        return false;
    }

    // The modifier keys now stand at `newFlags`.
    void setFlags(quint64 newFlags)
    {
        if (newFlags == flags)
            return;
        flags = newFlags;
        if (running && !paused)
            emit modifiersChanged(flags);
    }
    void press(quint64 modifierBits) { setFlags(flags | modifierBits); }
    void release(quint64 modifierBits) { setFlags(flags & ~modifierBits); }

    // A key typed (pressed and let go) with the current modifiers: seen as
    // any key is, and reported when it is taken; otherwise it goes to the
    // focused window (counted in `passedOn`).
    bool pressKey(quint16 keyCode)
    {
        const bool taken = keyDown(keyCode);
        keyUp(keyCode);
        return taken;
    }
    // The same key pressed, to be let go later.
    bool keyDown(quint16 keyCode)
    {
        const quint64 pressFlags = flags & ModifierFlag::deviceIndependentMask;
        if (running && !paused)
            emit otherInputPressed(OtherInput { keyCode, false });
        if (!takes(keyCode, pressFlags)) {
            passedOn.append(keyCode);
            return false;
        }
        emit keyPressed(KeyPress { keyCode, pressFlags });
        return true;
    }
    void keyUp(quint16 keyCode)
    {
        if (running && !paused)
            emit otherInputReleased(OtherInput { keyCode, false });
    }
    // A mouse button clicked (pressed and let go) in some window.
    void pressButton()
    {
        buttonDown();
        buttonUp();
    }
    void buttonDown()
    {
        if (running && !paused)
            emit otherInputPressed(OtherInput { 1, true });
    }
    void buttonUp()
    {
        if (running && !paused)
            emit otherInputReleased(OtherInput { 1, true });
    }

    Availability available = Availability::available;
    bool running = false;
    bool paused = false;
    bool functionKey = false;
    quint64 flags = 0;
    QList<KeyCombo> taken;
    QList<KeyCombo> heldElsewhere;
    QList<quint16> passedOn;
    int starts = 0;
    int stops = 0;
};

} // namespace parlen

#include "platform/X11GlobalKeyMonitor.h"
