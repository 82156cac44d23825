#pragma once
// The session's keyboard on X11: XInput2 raw key events (selected on the root
// window for all master devices) tell every press and release of every key,
// whichever program has the focus, with the device it came from; raw button
// events tell the clicks. A modifier key is held while any device holds it. XGrabKey on the root window
// takes the asked-for combinations, once for each state of Caps Lock and
// Num Lock. The monitor has an X connection of its own, read through a
// socket notifier: while no key or button is pressed it wakes up for nothing.
//
// Caps Lock is reported as the lock's state (on from one press to the next),
// read from the server after each press of the key. Key repeat of a held
// shortcut is not reported again.

#include "platform/GlobalKeyMonitor.h"

#include <QSocketNotifier>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

struct xcb_key_press_event_t;
struct _XCBKeySymbols;

namespace parlen {

namespace x11 {
class Connection;
}

class X11GlobalKeyMonitor : public GlobalKeyMonitor {
    Q_OBJECT
public:
    X11GlobalKeyMonitor();
    ~X11GlobalKeyMonitor() override;

    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_connection != nullptr; }
    Availability availability() const override { return m_availability; }
    QList<KeyCombo> setTakenKeys(const QList<KeyCombo>& combos) override;
    QList<KeyCombo> takenKeys() const override { return m_wanted; }
    void pause() override;
    void resume() override;
    bool isPaused() const override { return m_paused; }
    quint64 currentFlags() const override { return m_flags; }
    bool hasFunctionKey() const override { return m_hasFunctionKey; }

    // While a key that a monitor of this program takes is down, the server
    // gives the whole keyboard to that monitor (the press of a taken
    // combination holds it until that key is let go): keys typed then reach
    // this program, not the window that has the focus. Both ask the server,
    // so what happened just before the call counts. Main thread only.
    //
    // Whether such a key is down now.
    static bool ownTakenKeyDown();
    // How many key presses the server has given this program's monitors
    // through their taken keys so far: a change between two calls means the
    // keyboard was theirs for a while in between.
    static quint64 ownTakenPresses();
    // Presses of these keys that this program sends itself (the paste chord,
    // text typed for the user): they are not the user's typing, and are not
    // reported as other keys. `forget` takes back those that were not sent.
    static void expectOwnKeyPresses(const std::vector<quint8>& keycodes);
    static void forgetOwnKeyPresses(const std::vector<quint8>& keycodes);

private:
    // One combination taken from the server: the X keycodes and masks grabbed for it.
    struct Grab {
        KeyCombo combo;
        std::vector<std::pair<quint8, quint16>> keys;
    };

    void unavailable(Availability reason, const QString& message);
    void readEvents();
    bool takenKeyDown();
    quint64 takenPresses();
    // One event of the connection (an xcb_generic_event_t).
    void handleEvent(const void* event);
    // `device`: the (slave) device the key is on.
    void handleRawKey(quint16 device, quint8 keycode, bool pressed);
    void handleRawButton(quint16 device, quint32 button, bool pressed);
    void handleGrabbedPress(const xcb_key_press_event_t* event);
    // Reads the keyboard and modifier mapping: which keycodes are modifier
    // keys, and which X masks Alt, Super and Num Lock are.
    void loadKeyboardMap();
    // The state of the keys now: which modifier keys are down, whether Caps Lock is on.
    void readKeyState();
    bool readCapsLock();
    quint64 computeFlags() const;
    // Reports the flags when they changed.
    void updateFlags();
    QList<KeyCombo> grabWanted();
    void releaseGrabs();
    std::vector<quint8> keycodesOf(quint16 virtualKey) const;
    // Whether this layout types the key's symbol on `keycode` only with Shift.
    bool typesWithShiftOnly(quint8 keycode, quint16 virtualKey) const;
    quint16 virtualKeyOf(quint8 keycode) const;
    std::optional<quint16> maskOf(quint64 modifiers) const;

    std::unique_ptr<x11::Connection> m_connection;
    std::unique_ptr<QSocketNotifier> m_notifier;
    _XCBKeySymbols* m_symbols = nullptr;
    quint8 m_inputOpcode = 0;
    Availability m_availability = Availability::available;
    bool m_reportedUnavailable = false;
    bool m_paused = false;

    // Per X keycode: the modifier bits the key sets while it is down (0: not
    // a modifier key); whether it is Caps Lock.
    std::array<quint64, 256> m_keyBits {};
    std::array<bool, 256> m_isCapsLock {};
    // The modifier keys down, by the device that holds each and its keycode.
    // Those found down when the keyboard was read are held by
    // `unknownDevice`: the release of the key on any device lets go of them.
    static constexpr quint16 unknownDevice = 0;
    std::set<std::pair<quint16, quint8>> m_modifiersDown;
    // The other keys and the buttons reported down (by `OtherInput::id`).
    std::set<quint32> m_otherDown;
    bool m_capsLocked = false;
    bool m_hasFunctionKey = false;
    quint64 m_flags = 0;

    quint16 m_altMask = 0;
    quint16 m_superMask = 0;
    quint16 m_numLockMask = 0;

    QList<KeyCombo> m_wanted;
    std::vector<Grab> m_grabs;
    // Taken keys that are down now, and the last release of one (X repeats a
    // held key as release and press with the same time).
    std::array<bool, 256> m_takenDown {};
    quint8 m_lastReleasedKey = 0;
    quint32 m_lastReleaseTime = 0;

    // Key presses the server gave this monitor so far (read or waiting in `m_pending`).
    quint64 m_takenPresses = 0;
    // Presses of each key that this program has sent and whose raw events
    // have not come yet.
    std::array<quint16, 256> m_ownPressesAwaited {};
    // Events taken off the connection early by `takenPresses()`, handled
    // before the next ones.
    struct FreeEvent {
        void operator()(void* event) const;
    };
    std::deque<std::unique_ptr<void, FreeEvent>> m_pending;
};

} // namespace parlen
