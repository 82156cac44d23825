#pragma once
// Puts finished text into the window that had the keyboard focus when the
// dictation stopped: the text goes on the clipboard and a synthetic paste
// chord is pressed (Ctrl+V; Ctrl+Shift+V in terminals) once no modifier key
// is held any more. It also reads the
// character before that window's caret through the accessibility interface,
// decides the leading space, and remembers the last insertion (for the
// leading-space fallback and to bound spoken backspaces).
//
// The paste happens only when the target window still has the focus. When the
// focus moved, or pasting is not possible in this session (Wayland, no X
// display), the text is left on the clipboard and the result says so. Where
// the session tells more than which window is focused (Workspace::keysReach:
// an X program's window under XWayland gets the keys a moment after the
// compositor reports it focused), the paste chord waits until the keys go to
// the target; one that does not get them within `keyboardWaitLimit` is not
// pasted into either.
//
// Where the clipboard can tell who fetched its content (X11), a paste counts
// as done only once the target has fetched the text. Where it follows its
// transfers too (Wayland's data-control), the fetch is over only once the
// target has read the text out of the pipe and has asked for nothing more during
// `fetchQuietPeriod`: a window may ask again, for another type, a while after
// its first request, and the text has to be there then. Where the target's
// program can be asked through the accessibility bus, the quiet period starts
// only once it has answered a request sent after its last read: a window whose
// event loop is busy between two requests answers only when it is back, and
// then asks for the next type. A target that does not
// within `fetchWaitLimit` leaves the text on the clipboard, and the result
// says so. A busy target may still fetch it after that: when it does (within
// `lateFetchWatchLimit`, while the text is still on the clipboard), the text
// counts as inserted from then on (the last insertion, for the leading space
// and spoken backspaces) and the user's clipboard comes back as after any
// other paste.
//
// On X11 a fetch counts only where this program answered it with the text
// (asking for the list of formats, or for a format it refuses, is no fetch),
// and it may come from another process than the target's: one of the same
// program (Wine's desktop process, which serves every Wine window, runs the
// same loader). Reads count as before or after the paste keys in the order
// the X server saw them. A target whose program read the text before the
// keys and nothing after them by `fetchWaitLimit` (a remote-desktop viewer
// or ssh passing it on to a clipboard program at the other end, where the
// remote window pastes from that copy) counts as having it. After a paste
// the user's clipboard comes back as a new content, announced to every
// program that follows the clipboard (clipboard programs, the list of
// formats a window keeps, a viewer passing it on). Where the window's own
// paste cannot be seen (that copy; a remote-desktop viewer; ssh's
// forwarding), it comes back only once the focus leaves the window, or
// `relayRestoreDelay` after the read: a window there that is busy for a
// while still pastes the dictated text, not the user's clipboard.
//
// Terminals get the paste they take: the xterm kind Shift+Insert with the
// text also offered as the primary selection, the others Ctrl+Shift+V. A
// window whose program is not known (a Wayland session that does not say
// which program is in front, or a remote-desktop viewer, whose keys go to
// a program on the other side) gets Shift+Insert with the text on the
// clipboard and the primary selection alike, which terminals and text fields
// all paste, and so do the editors whose paste is not Ctrl+V (Emacs, gvim);
// a read of either selection is their fetch. Where the primary selection
// does not take the text, no keys are sent to them and the text is left on
// the clipboard (outcome `unavailable`). Where
// the primary selection does not take the text (a session in which this
// program cannot set it), Shift+Insert would paste another program's
// selection: it is not sent, and the text is typed as key presses instead
// (the result says when some characters could not be typed); the user's
// clipboard and primary selection then come back whatever the outcome,
// unless the typing stopped because the window closed or lost the focus:
// what was not typed is then left on the clipboard, as a paste's text is
// when the focus moved, and the result says how much went in. A terminal
// that does not fetch a paste chord sent to it is never typed into: it may
// still handle the chord, and would paste what the clipboard holds then.
// Its text stays on the clipboard as any target's does.
//
// With `ClipboardAfterInsertion::restorePrevious` the clipboard is put back
// to what it held before, every format, once the target has fetched the
// pasted text (X11 serves a paste from the program that wrote the clipboard,
// so an early restore would paste the old content). The restore is left out
// when the clipboard changed after the paste, and when the text was not
// fetched at all. A clipboard that cannot be kept whole (a content too large
// for its snapshot, or one its owner does not hand over in time) is not
// pasted over, since putting back only part of it would lose the rest: it
// stays with its owner and the text is typed. Only where nothing can be
// typed is the text pasted all the same; it then stays on the clipboard and
// the user is told that their clipboard could not be kept.

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Registry.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/Workspace.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace parlen {

enum class InsertionOutcome {
    inserted,    // pasted into the target window
    focusMoved,  // another window has the focus now; the text is on the clipboard
    noTarget,    // no window had the focus when the dictation stopped; the text is on the clipboard
    unavailable, // no synthetic keys in this session; the text is on the clipboard
    failed,      // the clipboard refused the text or the paste chord could not be sent
    notFetched,  // the paste chord went out but the target never fetched the text; it is on the clipboard
    partlyTyped, // typed instead of pasted, but some characters could not be typed (`typedCharacters` of `totalCharacters`)
};

struct InsertionResult {
    InsertionOutcome outcome = InsertionOutcome::failed;
    // The text as put on the clipboard (with an added leading space).
    QString text;
    bool addedLeadingSpace = false;
    // The text is on the clipboard (for the outcomes other than `inserted`,
    // it is where the user finds it).
    bool onClipboard = false;
    // Pasted, but nothing could confirm that the target took the text (no
    // fetch can be seen in this Wayland session): the user is told where it is kept.
    bool unconfirmed = false;
    // With `partlyTyped`: how many characters went in, of how many.
    int typedCharacters = 0;
    int totalCharacters = 0;
    // With `partlyTyped`: the typing stopped because the window closed or
    // lost the focus; what was not typed is on the clipboard when `onClipboard`.
    bool focusLost = false;

    bool inserted() const { return outcome == InsertionOutcome::inserted; }
};

// Tells the user in a toast how much of a `partlyTyped` result went in, and
// where the rest is.
void showPartlyTypedToast(const InsertionResult& result);

enum class ClipboardAfterInsertion {
    keepText,        // the inserted text stays on the clipboard
    restorePrevious, // what the clipboard held before comes back after the paste
};

class TextInserter : public QObject {
    Q_OBJECT
public:
    TextInserter() = default;
    static TextInserter& shared() { return Registry<TextInserter>::get(); }

    static constexpr Milliseconds beforePasteDelay { 30 };
    static constexpr Milliseconds afterPasteDelay { 80 };
    // After the paste: how often to look whether the target has fetched the
    // text, how long to wait for that, and how long to keep the pasted text on
    // the clipboard after the fetch (a large text arrives in pieces).
    static constexpr Milliseconds restorePollInterval { 20 };
    static constexpr Milliseconds fetchWaitLimit { 1000 };
    // The limit in use: `fetchWaitLimit`, or the milliseconds in the
    // environment variable PARLEN_PASTE_FETCH_WAIT_MS (a machine under heavy
    // load, such as a test run beside other work, may need seconds).
    static Milliseconds fetchWaitLimitInUse();
    // How long a fetch that came after the limit still brings the user's
    // clipboard back.
    static constexpr Milliseconds lateFetchWatchLimit { 30'000 };
    // How long a paste waits for held modifier keys to be let go (the user
    // may be holding the dictation key through a whole next dictation).
    static constexpr Milliseconds modifierWaitLimit { 10 * 60 * 1000 };
    // How long a paste waits for the keys to go to the focused target (looked
    // at every `restorePollInterval`).
    static constexpr Milliseconds keyboardWaitLimit { 5000 };
    static constexpr Milliseconds restoreGrace { 150 };
    // How long a target whose transfers are through has to ask for nothing
    // more before its fetch counts as over (where transfers can be followed).
    static constexpr Milliseconds fetchQuietPeriod { 1000 };
    // However often the clipboard is read meanwhile, a fetch whose transfers
    // are through counts as over this long after the first one (a program
    // that keeps reading the clipboard would keep the text there for good).
    static constexpr Milliseconds fetchSettleLimit { 10'000 };
    // Where fetches cannot be observed, the restore waits this long after the paste.
    static constexpr Milliseconds unobservedRestoreDelay { 500 };
    // Where the window's own paste cannot be seen (see the top of this
    // file), the restore waits this long after the read, unless the focus
    // leaves the window first.
    static constexpr Milliseconds relayRestoreDelay { 5000 };
    // The last insertion decides the leading space for this long when the
    // caret cannot be read.
    static constexpr Milliseconds fallbackTimeWindow { 10'000 };

    // The window with the keyboard focus now: taken when a dictation stops,
    // it is the window its text may be pasted into.
    TargetWindow activeWindow() const;

    // The character (one user-perceived character) before the caret of
    // `window`'s focused text field, or before the start of its selection;
    // an empty string when the caret is at the start of the field (nothing
    // is in front of it); nullopt when it cannot be read. Each failure is logged.
    QCoro::Task<std::optional<QString>> characterBeforeCursor(TargetWindow window);

    // True after . ? ! : ; , and after letters and numbers.
    static bool needsLeadingSpace(const QString& character);

    // The text to insert into `target`: `text`, with a space in front when
    // the character before the caret needs one. A caret at the start of its
    // field (an empty character) gets none. When the character is unknown,
    // the end of an insertion into the same window made less than
    // `fallbackTimeWindow` ago decides. Logs its decision.
    QString textWithLeadingSpace(const QString& text, const std::optional<QString>& characterBeforeCaret,
                                 const TargetWindow& target) const;

    // The dictation's insertion: leading space (its decision logged before
    // the line that announces the insertion), then `insert`. When the text
    // was pasted it becomes the last insertion.
    QCoro::Task<InsertionResult> insertWithLeadingSpace(QString text, std::optional<QString> characterBeforeCaret,
                                                        TargetWindow target, ClipboardAfterInsertion after,
                                                        CancelToken cancel = {});

    // Clipboard, 30 ms, paste chord, 80 ms, then (where fetches can be seen)
    // the wait for the target's fetch; see the top of this file. When
    // `cancel` fires before the paste chord (the dictation was cancelled),
    // nothing is pasted, the clipboard gets back what it held before (when it
    // was to be restored) and the outcome is `failed`.
    QCoro::Task<InsertionResult> insert(QString text, TargetWindow target, ClipboardAfterInsertion after,
                                        CancelToken cancel = {});

    // The last pasted dictation (without the added space) and when it was pasted.
    QString lastInsertedText() const { return m_lastInsertedText; }
    std::optional<QDateTime> lastInsertedTime() const { return m_lastInsertedTime; }

    // How many characters backspaces may still remove in `window`: what is
    // left of the last insertion there (leading space included); 0 in any
    // other window.
    int deletableCharacters(const TargetWindow& window) const;
    void charactersDeleted(int count);

    // A restore is on its way (not merely waiting for a late fetch that may
    // never come).
    bool isRestorePending() const { return m_pendingRestore && !m_pendingRestore->awaitsLateFetch; }
    // The program ends: a restore on its way runs before it does (at its
    // time: the target may still be fetching the paste; at once where it
    // waits for the focus to leave a window at the other end of a relay),
    // and the desktop and the clipboard programs are given a while to copy
    // what was put back (Clipboard::handOverBeforeQuit).
    QCoro::Task<> finishRestoreBeforeQuit();

private:
    // A dictation's text (and as pasted, with its leading space) that becomes
    // the last insertion if the target fetches it late.
    struct LateInsertion {
        QString text;
        QString inserted;
    };
    struct PendingRestore {
        // The clipboard, unless the inserted text is to stay there.
        std::optional<Clipboard::Snapshot> snapshot;
        // The primary selection, when the paste went through it.
        std::optional<Clipboard::Snapshot> primary;
        ScopedTimer timer;
        // The paste was not fetched in time: the restore is scheduled only
        // once the target fetches it after all.
        bool awaitsLateFetch = false;
        // The window is at the other end of a relay: the restore waits for
        // the focus to leave it (see the top of this file).
        bool relayed = false;
        std::optional<LateInsertion> lateInsertion;
    };
    // Whether fetches by the target can be seen, and when it fetched (none:
    // not within `fetchWaitLimit`, or not observable).
    struct Fetch {
        bool observable = false;
        std::optional<Milliseconds> at;
        // The target's program had read the text before the paste keys and
        // read nothing after them: it pastes from its copy.
        bool fromCopy = false;
        // The read was the relay's, for a window elsewhere.
        bool relayed = false;
    };
    // Which selection the paste chord pastes: the clipboard, the primary
    // selection, or either (Shift+Insert with the text on both, where the
    // program is not known or is an editor whose paste is not Ctrl+V: a read
    // of either is its fetch).
    enum class Pasted { clipboard, primary, either };
    static Pasted pastedSelection(const TargetWindow& target);
    // The clipboard's counts (Clipboard.h) for what `pasted` names: for
    // either selection, both added up; none where neither is observed.
    static std::optional<int> readsOf(const TargetWindow& target, Pasted pasted);
    static std::optional<int> transfersUnderWayOf(Pasted pasted);
    static std::optional<Clipboard::PasteRequests> pasteRequestsOf(const TargetWindow& target, Pasted pasted);
    // The text is still on the selection pasted (on either of them, for either).
    static bool holdsPastedText(Pasted pasted);
    // The target's fetches of the pasted text (of the selections `pasted`
    // names) since `readsBefore` were counted; see the top of this file.
    class FetchProgress {
    public:
        enum class State {
            unobservable, // fetches cannot be seen here
            notAsked,     // no fetch yet
            underWay,     // the target's transfer has not been read whole yet
            settling,     // the transfers are through; the target may still ask again
            fetched,
        };
        FetchProgress(TargetWindow target, Pasted pasted, int readsBefore, Milliseconds since)
            : m_target(std::move(target)), m_pasted(pasted), m_readsBefore(readsBefore), m_readsSeen(readsBefore),
              m_lastActivity(since)
        {
        }
        // Call every `restorePollInterval` or so; `now` is monotonic time.
        State check(Milliseconds now);
        const TargetWindow& target() const { return m_target; }

    private:
        // A request sent to the target's program once its transfers were
        // through, and its answer.
        struct Question {
            int activity = 0; // the activity it was sent after
            std::optional<ProgramAnswer> answer;
            Milliseconds answeredAt { 0 };
        };
        // When the target's quiet wait began: its last activity, or, where
        // its program can be asked, its first answer since (a program whose
        // event loop is busy may still ask for another type once it is back).
        std::optional<Milliseconds> quietSince();

        TargetWindow m_target;
        Pasted m_pasted;
        int m_readsBefore;
        int m_readsSeen;
        // When a request or an open transfer was last seen, and how many times.
        Milliseconds m_lastActivity;
        int m_activity = 0;
        // When the first request was seen.
        std::optional<Milliseconds> m_firstFetch;
        std::shared_ptr<Question> m_question;
        bool m_unreachable = false;
    };
    InsertionResult leaveOnClipboard(const QString& text, InsertionOutcome outcome);
    // Waits while a modifier key is held; false when it stayed held past
    // `modifierWaitLimit`. Ends at once when `cancel` fires.
    QCoro::Task<bool> waitForModifierRelease(CancelToken cancel);
    // Waits until keys sent now go to `target`, or the session cannot tell;
    // false when they do not within `keyboardWaitLimit`, or the focus left it.
    QCoro::Task<bool> waitForKeyboard(TargetWindow target, CancelToken cancel);
    // A fetch counts when the target's reads (of the selections `pasted`
    // names) grew past `readsBefore` and, where transfers can be followed,
    // they are over (FetchProgress). Transfers still under way at the limit
    // leave the paste unconfirmed.
    QCoro::Task<Fetch> waitForFetch(TargetWindow target, Milliseconds pastedAt, int readsBefore, Pasted pasted);
    // Types `text` into a terminal its paste keys are not sent to (a line break as a
    // space); the user's clipboard and primary selection come back whatever
    // the outcome.
    QCoro::Task<InsertionResult> typeIntoTerminal(QString text, TargetWindow target, ClipboardAfterInsertion after,
                                                  std::optional<Clipboard::Snapshot> previous,
                                                  std::optional<Clipboard::Snapshot> previousPrimary);
    // Puts `snapshot` (and the primary selection's) back at `due` (monotonic
    // time); with `relayedTo`, no earlier than the focus leaving that window
    // or `relayRestoreDelay` after `due`.
    void scheduleRestore(std::optional<Clipboard::Snapshot> snapshot, std::optional<Clipboard::Snapshot> primary,
                         Milliseconds due, std::optional<TargetWindow> relayedTo = std::nullopt);
    // The target passes what it reads on to a window elsewhere (a
    // remote-desktop viewer, ssh's forwarding).
    static bool passesTheTextOn(const TargetWindow& target, Pasted pasted);
    // Keeps the user's clipboard (and primary selection) while `target` may
    // still fetch the paste; a fetch seen in time schedules their restore.
    void watchForLateFetch(std::optional<Clipboard::Snapshot> snapshot, std::optional<Clipboard::Snapshot> primary,
                           TargetWindow target, int readsBefore, Pasted pasted);
    void rememberInsertion(const QString& text, const QString& inserted, const TargetWindow& target);
    void finishRestore();

    QString m_lastInsertedText;
    // The last insertion as pasted (leading space included); the first
    // `m_deletable` characters of it are still there.
    QString m_lastInsertion;
    std::optional<QDateTime> m_lastInsertedTime;
    std::optional<Milliseconds> m_lastInsertedMonotonic;
    TargetWindow m_lastTarget;
    int m_deletable = 0;
    std::unique_ptr<PendingRestore> m_pendingRestore;
};

} // namespace parlen
