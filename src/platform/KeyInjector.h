#pragma once
// Synthetic key presses into the window that has the keyboard focus, as if
// the user typed them (X11: the XTest extension). Each press is a whole chord:
// the modifiers go down, the key goes down and up, the modifiers come up, with
// nothing in between, so a modifier is never left held.
//
// Copy chords (Ctrl+C, also with Shift) are refused while a terminal has the
// focus, or when the focused window cannot be told: in a terminal they
// interrupt the running program.

#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QFlags>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace parlen {

enum class SyntheticKey {
    v,
    c,
    backspace,
    left,   // the Left arrow
    insert, // Insert (Shift+Insert pastes the primary selection in xterm-like terminals)
};

enum class KeyModifier {
    none = 0,
    control = 1,
    shift = 2,
};
Q_DECLARE_FLAGS(KeyModifiers, KeyModifier)
Q_DECLARE_OPERATORS_FOR_FLAGS(KeyModifiers)

class X11KeyInjector;

// What typing a text did: how many of its characters (code points) went out
// as key presses, of how many.
struct TypedText {
    int typed = 0;
    int total = 0;
    // The typing stopped because the window it went to closed or lost the
    // keyboard focus (or another program took the keyboard, or a modifier
    // key stayed held): the characters from `stoppedAt` on were not sent, or
    // not known to have reached the window.
    bool focusLost = false;
    int stoppedAt = 0;
    // Some characters went out on keys that had carried other characters to
    // a window not seen to read them yet: what it shows may differ.
    bool mayDiffer = false;
    bool complete() const { return typed == total; }
};

class KeyInjector {
public:
    using DefaultImplementation = X11KeyInjector;
    virtual ~KeyInjector() = default;
    static KeyInjector& shared() { return Registry<KeyInjector>::get(); }

    // False where synthetic keys cannot reach other programs (Wayland, no
    // display, no XTest).
    virtual bool isAvailable() = 0;

    // One chord into the focused window; false when nothing was sent.
    bool tap(SyntheticKey key, KeyModifiers modifiers = KeyModifier::none);

    // The paste chord for `target`: Shift+Insert in terminals of the xterm
    // kind (it pastes the primary selection), Ctrl+Shift+V in other
    // terminals, Ctrl+V elsewhere. Where the program is not known (no name,
    // or a remote-desktop viewer's program on the other side), Shift+Insert
    // too: terminals (xterm, VTE's, foot) paste the primary selection with it,
    // GTK and Qt text fields the clipboard, so with the text on both it pastes
    // in either, where Ctrl+V would reach a terminal as a control character.
    // So do the editors whose paste is not Ctrl+V: Emacs pastes the
    // clipboard with Shift+Insert, gvim the primary selection.
    static KeyModifiers pasteModifiers(const TargetWindow& target);
    static SyntheticKey pasteKey(const TargetWindow& target);
    // Whether `target`'s paste chord may paste the primary selection (the
    // text has to be there too).
    static bool pastesPrimarySelection(const TargetWindow& target);
    // Whether `target`'s paste chord may paste either selection (the text
    // has to be on both): the Shift+Insert for a program not known, or for
    // an editor whose paste is not Ctrl+V.
    static bool pastesEitherSelection(const TargetWindow& target);
    bool paste(const TargetWindow& target) { return tap(pasteKey(target), pasteModifiers(target)); }

    // Types `text` into the focused window as key presses, character by
    // character (any character, whatever the keyboard layout). Line breaks
    // are typed as Return. Says how many characters went out; one that
    // cannot be typed is left out and the rest typed.
    // Several batches of characters outside the layout take a while: the
    // interface goes on meanwhile. Typing stops as soon as the window it
    // began in closes or loses the focus, or another program holds the
    // keyboard; it waits while the user holds a modifier key.
    virtual QCoro::Task<TypedText> typeText(QString text) { co_return TypedText { 0, int(text.toUcs4().size()) }; }
    // Gives back what typing borrowed from the keyboard mapping (X11: spare
    // keycodes given characters the layout lacks, which it gives back by
    // itself once the windows are seen to have read them). Called at quit,
    // so nothing of it outlives the program.
    virtual void giveBackBorrowedKeys() { }

    // Whether a modifier key (Shift, Control, Alt, Super…) is held down on the
    // keyboard right now; none where that cannot be told. A chord sent while
    // the user holds one reaches the window with that modifier added (a held
    // Super turns Ctrl+V into Super+Ctrl+V), so pastes wait for its release.
    virtual std::optional<bool> modifiersHeld() { return std::nullopt; }

    // Whether another program holds the keyboard now (a menu, a launcher, a
    // dialog of the desktop's own shell): keys sent now go to it, whatever
    // window the desktop names active. False where that cannot be told, and
    // while the keyboard is this program's own (one of its own shortcut keys
    // held, one of its own menus open).
    virtual bool keyboardHeldElsewhere() { return false; }

protected:
    virtual bool sendChord(SyntheticKey key, KeyModifiers modifiers) = 0;
};

// Records the chords it is asked to send.
class FakeKeyInjector : public KeyInjector {
public:
    struct Chord {
        SyntheticKey key;
        KeyModifiers modifiers;
        bool operator==(const Chord&) const = default;
    };
    bool isAvailable() override { return available; }
    std::optional<bool> modifiersHeld() override
    {
        ++modifierQueries;
        return heldModifiers;
    }

    bool available = true;
    // What `modifiersHeld` answers, and how often it was asked.
    std::optional<bool> heldModifiers = false;
    int modifierQueries = 0;
    QCoro::Task<TypedText> typeText(QString text) override
    {
        const QList<uint> characters = text.toUcs4();
        const int total = int(characters.size());
        if (!available || failSends || !canType)
            co_return TypedText { 0, total };
        const int count = typableCharacters ? std::min(*typableCharacters, total) : total;
        const QString sent = QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()), count);
        typed << sent;
        if (onType)
            onType(sent);
        co_return TypedText { count, total };
    }
    bool canType = true;
    // How many characters of a text can be typed (all when unset).
    std::optional<int> typableCharacters;
    QStringList typed;
    std::function<void(const QString&)> onType;
    bool failSends = false;
    std::vector<Chord> sent;
    // Runs for every chord sent (tests move focus or check state in between).
    std::function<void(const Chord&)> onSend;

    bool keyboardHeldElsewhere() override { return heldElsewhere; }
    bool heldElsewhere = false;

    int count(SyntheticKey key) const
    {
        int n = 0;
        for (const Chord& chord : sent)
            n += chord.key == key ? 1 : 0;
        return n;
    }

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override
    {
        if (!available || failSends)
            return false;
        sent.push_back({ key, modifiers });
        if (onSend)
            onSend(sent.back());
        return true;
    }
};

} // namespace parlen

#include "platform/X11KeyInjector.h"
