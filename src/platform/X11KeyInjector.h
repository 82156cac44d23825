#pragma once
// Synthetic keys through the XTest extension on the program's own X connection.
//
// Characters the keyboard layout lacks are typed on spare keycodes given
// those characters for the while ("scratch keys"). A program reads the
// character of a key when it handles the key press, with the mapping it
// holds then (after a notice that the mapping changed it asks for the
// mapping of that moment). So a scratch key keeps its character until the
// window the presses went to has shown it read them: each character gets a
// key of its own while spare keys last, and a key is emptied or takes another
// character only once that window answered a ping sent after the presses
// (_NET_WM_PING). Keys pressed toward a window that does not answer pings
// keep their characters until the program ends (or gives them back at quit);
// only when a text has more characters outside the layout than there are
// free keys does such a key take another one, `unaskedReadTime` after its
// last press, and the typing then says that the text may differ.

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "platform/KeyInjector.h"

#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace parlen {

namespace x11 {
class Connection;
}

class X11KeyInjector : public KeyInjector {
public:
    // Takes back the scratch keys an earlier run left with their characters
    // (it ended before it could give them back).
    X11KeyInjector();
    ~X11KeyInjector() override;

    bool isAvailable() override;
    std::optional<bool> modifiersHeld() override;
    // One typing at a time: a typing asked for while another goes on waits
    // for it. Keys go only to the window that holds the keyboard focus when
    // it begins: before and after each round of keys it checks that the
    // focus is still inside that window and that no other program holds the
    // keyboard, and stops when not; while the user holds a modifier key, or
    // one of this program's own shortcuts (whose key holds the keyboard for
    // it), it waits. Only rounds seen to reach the window count as typed.
    QCoro::Task<TypedText> typeText(QString text) override;
    // Empties the scratch keys now, read or not (at quit).
    void giveBackBorrowedKeys() override;
    // A grab of the keyboard tried for a moment: refused while another
    // program holds it.
    bool keyboardHeldElsewhere() override;

    // The property of the root window that lists the scratch keys this
    // program has given characters (keycode and keysym, in pairs). The X
    // server keeps it past the program, so a later run knows its own keys.
    static constexpr const char* borrowedKeysProperty = "_PARLEN_BORROWED_KEYS";

    // How long characters typed on scratch keys keep their keys at least
    // (the next typing may need them again); they go back after that once
    // the windows have answered a ping sent after the presses.
    static constexpr Milliseconds scratchKeyLifetime { 2000 };
    // How long typing waits for a window to answer its ping before it gives
    // up on the rest of the text (the window has stopped handling its events).
    static constexpr Milliseconds answerLimit { 10'000 };
    // How long after its last press a scratch key pressed toward a window
    // that cannot be asked whether it read it keeps its character at least,
    // when a typing has no other key for a character (the text may differ then).
    static constexpr Milliseconds unaskedReadTime { 3000 };
    // The most keys a round sends before it looks again whether they still
    // reach the window (the focus, a grab by another program, a modifier the
    // user holds): keys sent in a round that such a change met are not
    // counted as typed.
    static constexpr int roundLimit = 32;
    // How long typing waits for a modifier key the user holds to be let go
    // (the user may be holding the dictation key through a whole next
    // dictation), or one of this program's own shortcut keys, and how often
    // it looks.
    static constexpr Milliseconds modifierWaitLimit { 10 * 60 * 1000 };
    static constexpr Milliseconds modifierPollInterval { 20 };

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override;

private:
    // Presses of a scratch key toward a window that may not have read them.
    struct Unread {
        quint64 sending = 0; // the batch of presses it was last pressed in
        Milliseconds at { 0 }; // monotonic time of that batch
        bool asked = false; // the window answers pings: its answer, not time, settles it
    };
    struct ScratchKey {
        quint32 keysym = 0;
        Milliseconds lastPressed { -1 };
        // By window (0: keys that went to no known window).
        std::map<quint32, Unread> unread;
    };
    // A ping on its way: its id, the last batch of presses it follows, and
    // when it was sent.
    struct Ping {
        quint32 id = 0;
        quint64 upTo = 0;
        Milliseconds sentAt { 0 };
    };

    QCoro::Task<TypedText> typeCharacters(QList<uint> characters);
    // Waits while `held` says the user holds a key (`key` names it in the
    // log); false when it stayed held past `modifierWaitLimit`, when `stop`
    // says so, or when the injector went.
    QCoro::Task<bool> waitForRelease(std::function<bool()> held, QString key, std::function<bool()> stop);
    // Whether every window that got presses of `key` was seen to read them.
    static bool isRead(const ScratchKey& key) { return key.unread.empty(); }
    // Whether `key` has presses that a window answering pings has not read yet.
    static bool awaitsAnswer(const ScratchKey& key);
    // Whether a typing with no other key may give `key` another character:
    // read, or pressed only toward windows that cannot be asked, at least
    // `unaskedReadTime` ago (they may not have read it yet).
    static bool mayTakeOther(const ScratchKey& key, Milliseconds now);
    // Waits until a scratch key may take another character (`all`: until
    // every window that answers pings has answered for its keys): asks the
    // windows with unread presses. False when that did not happen within
    // `limit`, when `stop` says so (it is asked whenever an answer or a
    // change of the active window wakes the wait), or when the injector went.
    QCoro::Task<bool> waitForReaders(Milliseconds limit, bool all, std::function<bool()> stop = {});
    // Gives back the scratch keys whose windows were seen to read them (and
    // tries again later for those still waiting for an answer); not while a
    // typing goes on.
    QCoro::Task<void> giveBackOnceRead();
    void scheduleGiveBack();
    // Empties `codes` (those that still hold what this program gave them)
    // and forgets them.
    void giveBack(const std::vector<quint8>& codes);
    // The connection that hears the answers to pings and the changes of the
    // active window; false when it cannot be had.
    bool listenForAnswers();
    // Closes that connection (`later`: its notifier may be in its own
    // signal); the windows that were asked then count as windows that
    // cannot be asked.
    void stopListening(bool later);
    void readAnswers();
    // Ends the waits for an answer: there is one, or none can come any more,
    // or the active window changed.
    void endAnswerWaits();
    // Pings `window` unless a ping after its last presses is on its way. A
    // window that is gone reads nothing more: its keys may go back (a typing
    // into it has stopped, it sees the focus gone).
    void ping(quint32 window);

    std::map<quint8, ScratchKey> m_scratchKeys;
    // Batches of presses on scratch keys sent so far.
    quint64 m_sendings = 0;
    ScopedTimer m_clearScratch;
    bool m_typing = false;
    // Cancelled when a typing ends (a typing waiting for its turn goes on).
    std::shared_ptr<CancelSource> m_typingEnded = std::make_shared<CancelSource>();

    std::unique_ptr<x11::Connection> m_answers;
    std::unique_ptr<QSocketNotifier> m_answerNotifier;
    std::map<quint32, Ping> m_pings;
    quint32 m_nextPingId = 0;
    // Waits that an answer ends.
    std::vector<std::weak_ptr<CancelSource>> m_answerWaits;

    // Expires with the injector: typing and give-backs that wait stop then.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace parlen
