#include "processing/TextInserter.h"

#include "base/Log.h"
#include "platform/Accessibility.h"
#include "platform/DesktopSession.h"
#include "platform/KeyInjector.h"
#include "platform/TerminalFamily.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "core/text/TextUnits.h"

#include <QPointer>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace parlen {

namespace {

// The last user-perceived character of `text`; empty for an empty text.
QString lastCharacter(const QString& text)
{
    if (text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    const qsizetype start = finder.toPreviousBoundary();
    return start < 0 ? text : text.mid(start);
}

QString quoted(const QString& character)
{
    return QLatin1Char('\'') + character + QLatin1Char('\'');
}

// `text` as typed into a terminal: a line break would run the command line,
// so it is typed as a space.
QString onOneLine(QString text)
{
    return text.replace(QLatin1String("\r\n"), QLatin1String(" "))
        .replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QLatin1Char('\r'), QLatin1Char(' '));
}

// A typing that went in only partly: said in the log, and the result tells how much.
InsertionResult partlyTyped(const QString& text, const TypedText& typed, bool onClipboard)
{
    log(QStringLiteral("[TextInserter] %1 of %2 characters were typed; the others could not be typed, the whole text is kept in the history")
            .arg(typed.typed)
            .arg(typed.total));
    InsertionResult partly { InsertionOutcome::partlyTyped, text, false, onClipboard };
    partly.typedCharacters = typed.typed;
    partly.totalCharacters = typed.total;
    return partly;
}

// A typing that stopped because the window closed or lost the focus: what
// was not typed of `typing` (the whole text when nothing was) is left on the
// clipboard, as a paste's text is when the focus moved.
InsertionResult typingStopped(const QString& text, const QString& typing, const TypedText& typed)
{
    Clipboard& clipboard = Clipboard::shared();
    const QList<uint> characters = typing.toUcs4();
    const qsizetype from = std::clamp(qsizetype(typed.stoppedAt), qsizetype(0), characters.size());
    const QString rest = QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()) + from, characters.size() - from);
    clipboard.setText(typed.typed == 0 ? text : rest);
    const bool kept = clipboard.holdsOwnContent();
    if (typed.typed == 0) {
        log(QStringLiteral("[TextInserter] The window closed or lost the focus before anything was typed; the text was left on the clipboard"));
        return InsertionResult { kept ? InsertionOutcome::focusMoved : InsertionOutcome::failed, text, false, kept };
    }
    log(QStringLiteral("[TextInserter] %1 of %2 characters were typed before the window closed or lost the focus; %3, the whole text is "
                       "kept in the history")
            .arg(typed.typed)
            .arg(typed.total)
            .arg(kept ? QStringLiteral("the rest is on the clipboard") : QStringLiteral("the rest could not be put on the clipboard")));
    InsertionResult partly { InsertionOutcome::partlyTyped, text, false, kept };
    partly.typedCharacters = typed.typed;
    partly.totalCharacters = typed.total;
    partly.focusLost = true;
    return partly;
}

// The log's word on a text typed to its end.
void logMayDiffer(const TypedText& typed)
{
    if (typed.mayDiffer)
        log(QStringLiteral("[TextInserter] ⚠️ Every character was typed, but the window may show a different text (more characters "
                           "outside the keyboard layout than free keys)"));
}

} // namespace

void showPartlyTypedToast(const InsertionResult& result)
{
    if (!result.focusLost) {
        ToastManager::shared().showError(
            L(LocalizedString::insertionPartlyTyped),
            L(LocalizedString::insertionPartlyTypedMessage).arg(result.typedCharacters).arg(result.totalCharacters));
        return;
    }
    const LocalizedString message
        = result.onClipboard ? LocalizedString::insertionTypingStoppedMessage : LocalizedString::insertionTypingStoppedInHistoryMessage;
    ToastManager::shared().showError(
        L(LocalizedString::insertionTypingStopped).arg(result.typedCharacters).arg(result.totalCharacters), L(message));
}

TargetWindow TextInserter::activeWindow() const
{
    return Workspace::shared().activeWindow();
}

QCoro::Task<std::optional<QString>> TextInserter::characterBeforeCursor(TargetWindow window)
{
    const CaretText caret = co_await Accessibility::shared().textBeforeCaret(window);
    using Status = CaretText::Status;
    switch (caret.status) {
    case Status::unavailable:
        log(QStringLiteral("[TextInserter] Accessibility permission not granted"));
        co_return std::nullopt;
    case Status::noApplication:
        // Without a window there is no frontmost program; with one, its
        // program is not on the accessibility bus.
        log(window.isValid() ? QStringLiteral("[TextInserter] Could not get focused element")
                             : QStringLiteral("[TextInserter] No active app"));
        co_return std::nullopt;
    case Status::noFocusedElement:
        log(QStringLiteral("[TextInserter] Could not get focused element"));
        co_return std::nullopt;
    case Status::noTextValue:
        log(QStringLiteral("[TextInserter] Could not get text value"));
        co_return std::nullopt;
    case Status::noCaret:
        log(QStringLiteral("[TextInserter] Could not get selected range"));
        co_return std::nullopt;
    case Status::atBeginning:
        // Known to have nothing in front of it: not the same as unknown.
        log(QStringLiteral("[TextInserter] Cursor at beginning"));
        co_return QString(QLatin1String(""));
    case Status::outOfBounds:
        log(QStringLiteral("[TextInserter] Index out of bounds"));
        co_return std::nullopt;
    case Status::ok:
        break;
    }
    const QString character = lastCharacter(caret.textBeforeCaret);
    if (character.isEmpty()) {
        log(QStringLiteral("[TextInserter] Index out of bounds"));
        co_return std::nullopt;
    }
    log(QStringLiteral("[TextInserter] Character before cursor: ") + quoted(character));
    co_return character;
}

bool TextInserter::needsLeadingSpace(const QString& character)
{
    if (character.isEmpty())
        return false;
    const char32_t c = character.toUcs4().constFirst();
    for (char32_t mark : { U'.', U'?', U'!', U':', U';', U',' }) {
        if (c == mark)
            return true;
    }
    return QChar::isLetter(c) || QChar::isNumber(c);
}

QString TextInserter::textWithLeadingSpace(const QString& text, const std::optional<QString>& characterBeforeCaret,
                                          const TargetWindow& target) const
{
    // A space in front of nothing (a dictation that was only spoken
    // deletions) would be the one thing inserted.
    if (text.isEmpty())
        return text;
    if (characterBeforeCaret) {
        const QString& c = *characterBeforeCaret;
        if (c.isEmpty()) {
            log(QStringLiteral("[DictationManager] No space needed at the start of the field"));
            return text;
        }
        if (needsLeadingSpace(c)) {
            log(QStringLiteral("[DictationManager] Added leading space after: ") + quoted(c));
            return QLatin1Char(' ') + text;
        }
        log(QStringLiteral("[DictationManager] No space needed for: ") + quoted(c));
        return text;
    }
    // What is still there of the last insertion: spoken backspaces may have
    // taken its end (or all of it) away since.
    const QString last = lastCharacter(text::leadingCharacters(m_lastInsertion, m_deletable));
    // An insertion into another window says nothing about this one's caret.
    const bool recent = m_lastInsertedMonotonic && m_lastTarget.isSameWindow(target)
        && Clock::shared().monotonic() - *m_lastInsertedMonotonic < fallbackTimeWindow;
    if (recent && !last.isEmpty()) {
        log(QStringLiteral("[DictationManager] AX API failed - using fallback (recent insertion)"));
        if (needsLeadingSpace(last)) {
            log(QStringLiteral("[DictationManager] Added leading space (fallback) after: ") + quoted(last));
            return QLatin1Char(' ') + text;
        }
        return text;
    }
    log(QStringLiteral("[DictationManager] AX API failed - no recent fallback available (fresh start)"));
    return text;
}

QCoro::Task<InsertionResult> TextInserter::insertWithLeadingSpace(QString text, std::optional<QString> characterBeforeCaret,
                                                                  TargetWindow target, ClipboardAfterInsertion after,
                                                                  CancelToken cancel)
{
    const QString toInsert = textWithLeadingSpace(text, characterBeforeCaret, target);
    log(QStringLiteral("[DictationManager] Inserting text via TextInserter..."));
    InsertionResult result = co_await insert(toInsert, target, after, cancel);
    result.addedLeadingSpace = toInsert.size() != text.size();
    if (result.inserted())
        rememberInsertion(text, toInsert, target);
    else if (m_pendingRestore && m_pendingRestore->awaitsLateFetch)
        m_pendingRestore->lateInsertion = LateInsertion { text, toInsert };
    co_return result;
}

void TextInserter::rememberInsertion(const QString& text, const QString& inserted, const TargetWindow& target)
{
    m_lastInsertedText = text;
    m_lastInsertedTime = Clock::shared().now();
    m_lastInsertedMonotonic = Clock::shared().monotonic();
    m_lastTarget = target;
    m_lastInsertion = inserted;
    m_deletable = text::characterCount(inserted);
}

QCoro::Task<InsertionResult> TextInserter::insert(QString text, TargetWindow target, ClipboardAfterInsertion after,
                                                  CancelToken cancel)
{
    Clipboard& clipboard = Clipboard::shared();
    KeyInjector& keys = KeyInjector::shared();
    Workspace& workspace = Workspace::shared();

    // The user's own clipboard: still held by a restore that has not run yet,
    // else what the clipboard holds now.
    std::optional<Clipboard::Snapshot> previous;
    std::optional<Clipboard::Snapshot> previousPrimary;
    if (m_pendingRestore) {
        previous = std::move(m_pendingRestore->snapshot);
        previousPrimary = std::move(m_pendingRestore->primary);
        m_pendingRestore.reset();
    }

    if (!keys.isAvailable() || !workspace.isAvailable())
        co_return leaveOnClipboard(text, InsertionOutcome::unavailable);
    if (!target.isValid())
        co_return leaveOnClipboard(text, InsertionOutcome::noTarget);
    const TargetWindow focused = workspace.activeWindow();
    if (!focused.isSameWindow(target)) {
        log(QStringLiteral("[TextInserter] Focus moved from %1 to %2").arg(target.description(), focused.description()));
        co_return leaveOnClipboard(text, InsertionOutcome::focusMoved);
    }

    const bool terminal = target.isTerminal();
    const Pasted pasted = pastedSelection(target);
    const bool viaPrimary = pasted != Pasted::clipboard;
    // Read off the interface thread, and waited for no longer than the
    // snapshot's time budget: what a slow owner has not handed over by then
    // is not kept (it is read on to its end beside this insertion).
    if (after == ClipboardAfterInsertion::restorePrevious && !previous)
        previous = co_await clipboard.snapshotInBackground();
    if (viaPrimary && !previousPrimary)
        previousPrimary = co_await clipboard.primarySnapshotInBackground();

    // What could not be kept of the user's clipboard (or of the primary
    // selection the paste goes through) would be lost by pasting over it:
    // the clipboard stays with its owner and the text is typed instead.
    // Where nothing can be typed the text is pasted all the same, and the
    // user is told that the clipboard could not be kept.
    bool clipboardLost = false;
    if ((previous && !previous->isWhole()) || (previousPrimary && !previousPrimary->isWhole())) {
        // Plain statements, no conditional expressions with temporaries:
        // GCC 12 can destroy such a temporary of a coroutine twice.
        QStringList notKept;
        if (previous)
            notKept << previous->notKept;
        if (previousPrimary)
            notKept << previousPrimary->notKept;
        log(QStringLiteral("[TextInserter] The clipboard holds more than can be kept (%1); it is left as it is and the text is typed")
                .arg(notKept.join(QStringLiteral(", "))));
        const bool released = co_await waitForModifierRelease(cancel);
        if (cancel.isCancelled()) {
            log(QStringLiteral("[TextInserter] Cancelled before typing; nothing was typed"));
            co_return InsertionResult { InsertionOutcome::failed, text, false, false };
        }
        if (!released) {
            log(QStringLiteral("[TextInserter] A modifier key stayed held; nothing was typed"));
            co_return InsertionResult { InsertionOutcome::failed, text, false, false };
        }
        const TargetWindow stillFocused = workspace.activeWindow();
        if (!stillFocused.isSameWindow(target)) {
            log(QStringLiteral("[TextInserter] Focus moved from %1 to %2").arg(target.description(), stillFocused.description()));
            co_return leaveOnClipboard(text, InsertionOutcome::focusMoved);
        }
        QString typing = text;
        if (terminal)
            typing = onOneLine(text);
        const TypedText typedText = co_await keys.typeText(typing);
        if (typedText.focusLost)
            co_return typingStopped(text, typing, typedText);
        // Where the text is to stay on the clipboard, it replaces the
        // clipboard all the same (only the primary selection was in the way).
        bool kept = false;
        if (typedText.typed > 0 && after == ClipboardAfterInsertion::keepText) {
            clipboard.setText(text);
            kept = clipboard.holdsOwnContent();
        }
        if (typedText.complete()) {
            if (typedText.mayDiffer)
                logMayDiffer(typedText);
            else if (kept)
                log(QStringLiteral("[TextInserter] The text was typed, and kept on the clipboard"));
            else
                log(QStringLiteral("[TextInserter] The text was typed; the clipboard was left as it is"));
            co_return InsertionResult { InsertionOutcome::inserted, text, false, kept };
        }
        if (typedText.typed > 0)
            co_return partlyTyped(text, typedText, kept);
        log(QStringLiteral("[TextInserter] The text cannot be typed here; it is pasted, and what the clipboard held is not put back"));
        clipboardLost = true;
        if (previous && !previous->isWhole())
            previous.reset();
        if (previousPrimary && !previousPrimary->isWhole())
            previousPrimary.reset();
    }

    // The clipboard last: a remote-desktop viewer passes on the selection
    // that changed last, and the clipboard is what its other side's
    // clipboard programs keep a copy of.
    if (viaPrimary)
        clipboard.setPrimaryText(text);
    clipboard.setText(text);
    if (!clipboard.holdsOwnContent()) {
        log(QStringLiteral("[TextInserter] The clipboard did not take the text; nothing was pasted"));
        co_return InsertionResult { InsertionOutcome::failed, text, false, false };
    }

    co_await Clock::shared().sleep(beforePasteDelay, cancel);

    // A modifier still held (typically the dictation key of the next
    // dictation, pressed while this one was being transcribed) would join the
    // chord and turn the paste into another shortcut: the paste waits for it.
    const bool released = co_await waitForModifierRelease(cancel);
    // The compositor may report the target focused before the keys go to it
    // (an X program's window under XWayland): a chord sent then would reach
    // the window that had the focus before.
    bool reached = false;
    if (released && !cancel.isCancelled())
        reached = co_await waitForKeyboard(target, cancel);

    if (cancel.isCancelled()) {
        log(QStringLiteral("[TextInserter] Cancelled before the paste; nothing was pasted"));
        if (previous && clipboard.holdsOwnContent())
            clipboard.restore(*previous);
        if (previousPrimary && clipboard.holdsOwnPrimary())
            clipboard.restorePrimary(*previousPrimary);
        co_return InsertionResult { InsertionOutcome::failed, text, false, !previous };
    }
    if (!released) {
        log(QStringLiteral("[TextInserter] A modifier key stayed held; the text was left on the clipboard"));
        co_return InsertionResult { InsertionOutcome::failed, text, false, clipboard.holdsOwnContent() };
    }
    const TargetWindow stillFocused = workspace.activeWindow();
    if (!stillFocused.isSameWindow(target)) {
        log(QStringLiteral("[TextInserter] Focus moved from %1 to %2").arg(target.description(), stillFocused.description()));
        co_return leaveOnClipboard(text, InsertionOutcome::focusMoved);
    }
    if (!reached) {
        log(QStringLiteral("[TextInserter] %1 has the focus but did not get the keys; the paste keys were not sent")
                .arg(target.description()));
        co_return leaveOnClipboard(text, InsertionOutcome::focusMoved);
    }
    // The paste chord of the xterm kind pastes the primary selection: where it
    // does not hold the text (a session without one for this program, or
    // another program's selection since), the chord would paste that instead.
    if (viaPrimary && !clipboard.holdsOwnPrimary() && pasted == Pasted::either) {
        // Neither a terminal's paste keys nor a text field's are sure to
        // paste in the unknown program in front, nor would typing be (a
        // viewer's program may be a terminal); the editors whose paste
        // pastes the primary selection (gvim) would paste another's: the
        // text is the user's to paste.
        if (!target.isProgramKnown())
            log(QStringLiteral("[TextInserter] The program in front is not known and the primary selection does not hold the "
                               "text; no paste keys are sent"));
        else
            log(QStringLiteral("[TextInserter] The primary selection, which the paste keys of %1 may paste, does not hold the "
                               "text; no paste keys are sent")
                    .arg(target.description()));
        co_return leaveOnClipboard(text, InsertionOutcome::unavailable);
    }
    if (viaPrimary && !clipboard.holdsOwnPrimary()) {
        log(QStringLiteral("[TextInserter] The primary selection that %1 pastes does not hold the text; its paste keys are not "
                           "sent, the text is typed instead")
                .arg(target.description()));
        co_return co_await typeIntoTerminal(text, target, after, std::move(previous), std::move(previousPrimary));
    }
    // A menu, a launcher or a dialog of the desktop's own shell holds the
    // keyboard: the paste keys would go to it, not to the target (Cinnamon's
    // run dialog and menu are no X windows, so the window named active is
    // still the one before them), and its read of the text would count for
    // no one. Nothing is sent, the user's clipboard comes back, and the user
    // is told. A viewer in front may hold the keyboard itself, its keys going
    // to the other side: it is pasted into as before.
    if (target.isProgramKnown() && keys.keyboardHeldElsewhere()) {
        log(QStringLiteral("[TextInserter] Another program holds the keyboard (a menu, a launcher or a dialog of the desktop); "
                           "the paste keys were not sent to %1")
                .arg(target.description()));
        if (previous && clipboard.holdsOwnContent())
            clipboard.restore(*previous);
        if (previousPrimary && clipboard.holdsOwnPrimary())
            clipboard.restorePrimary(*previousPrimary);
        co_return InsertionResult { InsertionOutcome::failed, text, false, !previous && clipboard.holdsOwnContent() };
    }
    // Where fetches are not told apart by program (Wayland's data-control),
    // one made before the paste (a clipboard manager's) does not confirm it.
    const int readsBeforePaste = readsOf(target, pasted).value_or(0);
    clipboard.markPasteKeys(target);
    if (!keys.paste(target)) {
        log(QStringLiteral("[TextInserter] The paste keys could not be sent; the text was left on the clipboard"));
        co_return InsertionResult { InsertionOutcome::failed, text, false, true };
    }
    const Milliseconds pastedAt = Clock::shared().monotonic();
    log(QStringLiteral("[TextInserter] The paste keys went to %1").arg(target.description()));

    co_await Clock::shared().sleep(afterPasteDelay);

    // Where fetches can be seen, the text counts as pasted only once the
    // target has fetched it. Without a fetch the text stays on the clipboard
    // for the user to paste, and the user's own clipboard is not put back.
    const Fetch fetch = co_await waitForFetch(target, pastedAt, readsBeforePaste, pasted);
    if (fetch.observable && !fetch.at) {
        // Terminals too: a busy one still has the paste chord waiting, and
        // would paste whatever the clipboard holds when it gets to it, after
        // any typed text.
        log(QStringLiteral("[TextInserter] %1 did not fetch the pasted text in time; the text was left on the clipboard")
                .arg(target.description()));
        // A busy target may fetch it yet; the user's clipboard is kept for then.
        watchForLateFetch(after == ClipboardAfterInsertion::restorePrevious ? std::move(previous) : std::nullopt,
                          std::move(previousPrimary), target, readsBeforePaste, pasted);
        co_return InsertionResult { InsertionOutcome::notFetched, text, false, clipboard.holdsOwnContent() };
    }

    if (fetch.fromCopy)
        log(QStringLiteral("[TextInserter] %1 had read the text before the paste keys and pastes it from that copy")
                .arg(target.description()));
    if ((after == ClipboardAfterInsertion::restorePrevious && previous) || previousPrimary)
        scheduleRestore(after == ClipboardAfterInsertion::restorePrevious ? std::move(previous) : std::nullopt,
                        std::move(previousPrimary),
                        fetch.at ? *fetch.at + restoreGrace : Clock::shared().monotonic() + unobservedRestoreDelay,
                        fetch.relayed ? std::optional(target) : std::nullopt);
    InsertionResult result { InsertionOutcome::inserted, text, false,
                             after == ClipboardAfterInsertion::keepText || clipboardLost };
    if (clipboardLost)
        ToastManager::shared().showInfo(L(LocalizedString::insertionClipboardNotKept),
                                        L(LocalizedString::insertionClipboardNotKeptMessage));
    // On X11 a paste that cannot be observed has always gone through the
    // focused window's own clipboard request; under Wayland nothing says so.
    result.unconfirmed = !fetch.observable && DesktopSession::current().isWayland();
    if (result.unconfirmed)
        log(QStringLiteral("[TextInserter] Nothing in this session can confirm that %1 took the text").arg(target.description()));
    co_return result;
}

QCoro::Task<InsertionResult> TextInserter::typeIntoTerminal(QString text, TargetWindow target, ClipboardAfterInsertion after,
                                                            std::optional<Clipboard::Snapshot> previous,
                                                            std::optional<Clipboard::Snapshot> previousPrimary)
{
    const QString typed = onOneLine(text);
    const bool stillThere = Workspace::shared().activeWindow().isSameWindow(target);
    TypedText typedText { 0, int(typed.toUcs4().size()), true };
    if (stillThere)
        typedText = co_await KeyInjector::shared().typeText(typed);
    if (typedText.focusLost) {
        // What was not typed stays on the clipboard; the primary selection comes back.
        if (previousPrimary)
            scheduleRestore(std::nullopt, std::move(previousPrimary), Clock::shared().monotonic() + restoreGrace);
        co_return typingStopped(text, typed, typedText);
    }
    // The user's clipboard and primary selection come back either way.
    const bool restoresClipboard = previous.has_value();
    if (previous || previousPrimary)
        scheduleRestore(std::move(previous), std::move(previousPrimary), Clock::shared().monotonic() + restoreGrace);
    if (typedText.complete()) {
        logMayDiffer(typedText);
        co_return InsertionResult { InsertionOutcome::inserted, text, false, after == ClipboardAfterInsertion::keepText };
    }
    if (typedText.typed == 0) {
        log(QStringLiteral("[TextInserter] The text could not be typed either; it is kept in the history"));
        co_return InsertionResult { InsertionOutcome::notFetched, text, false, !restoresClipboard };
    }
    co_return partlyTyped(text, typedText, !restoresClipboard);
}

QCoro::Task<bool> TextInserter::waitForModifierRelease(CancelToken cancel)
{
    Clock& clock = Clock::shared();
    KeyInjector& keys = KeyInjector::shared();
    const Milliseconds start = clock.monotonic();
    bool logged = false;
    while (keys.modifiersHeld().value_or(false)) {
        if (cancel.isCancelled())
            co_return true;
        if (clock.monotonic() - start >= modifierWaitLimit)
            co_return false;
        if (!logged) {
            log(QStringLiteral("[TextInserter] A modifier key is held; the paste waits for its release"));
            logged = true;
        }
        co_await clock.sleep(restorePollInterval, cancel);
    }
    co_return true;
}

QCoro::Task<bool> TextInserter::waitForKeyboard(TargetWindow target, CancelToken cancel)
{
    Clock& clock = Clock::shared();
    Workspace& workspace = Workspace::shared();
    const Milliseconds start = clock.monotonic();
    bool logged = false;
    while (true) {
        const std::optional<bool> reach = workspace.keysReach(target);
        if (reach.value_or(true))
            co_return true;
        if (cancel.isCancelled() || !workspace.activeWindow().isSameWindow(target)
            || clock.monotonic() - start >= keyboardWaitLimit)
            co_return false;
        if (!logged) {
            log(QStringLiteral("[TextInserter] %1 has the focus but does not get the keys yet; the paste waits")
                    .arg(target.description()));
            logged = true;
        }
        co_await clock.sleep(restorePollInterval, cancel);
    }
}

bool TextInserter::passesTheTextOn(const TargetWindow& target, Pasted pasted)
{
    // Where reads are told apart by program (X11).
    const std::optional<Clipboard::PasteRequests> requests = pasteRequestsOf(target, pasted);
    return requests && (requests->passesOn || isRemoteDesktopViewer(target.instanceName, target.className));
}

Milliseconds TextInserter::fetchWaitLimitInUse()
{
    bool valid = false;
    const int ms = qEnvironmentVariableIntValue("PARLEN_PASTE_FETCH_WAIT_MS", &valid);
    return valid && ms > 0 ? Milliseconds(ms) : fetchWaitLimit;
}

QCoro::Task<TextInserter::Fetch> TextInserter::waitForFetch(TargetWindow target, Milliseconds pastedAt, int readsBefore,
                                                         Pasted pasted)
{
    Clock& clock = Clock::shared();
    const Milliseconds limit = fetchWaitLimitInUse();
    FetchProgress progress(std::move(target), pasted, readsBefore, pastedAt);
    while (true) {
        const Milliseconds now = clock.monotonic();
        const FetchProgress::State state = progress.check(now);
        if (state == FetchProgress::State::unobservable)
            co_return Fetch { false, std::nullopt };
        if (state == FetchProgress::State::fetched)
            co_return Fetch { true, now, false, passesTheTextOn(progress.target(), pasted) };
        // Transfers that are through wait out the quiet period, past the
        // limit too; no fetch, or one still being written, ends at the limit.
        if (state != FetchProgress::State::settling && now - pastedAt >= limit) {
            // Nothing read since the keys, but the target's program took a
            // copy before them: the paste is served from that copy.
            const std::optional<Clipboard::PasteRequests> requests = pasteRequestsOf(progress.target(), pasted);
            if (state == FetchProgress::State::notAsked && requests && requests->readsBefore > 0)
                co_return Fetch { true, now, true, true };
            co_return Fetch { true, std::nullopt };
        }
        co_await clock.sleep(restorePollInterval);
    }
}

TextInserter::FetchProgress::State TextInserter::FetchProgress::check(Milliseconds now)
{
    std::optional<int> reads = readsOf(m_target, m_pasted);
    if (!reads)
        return State::unobservable;
    // Where requests are told apart by program: the reads that reached the
    // X server after the keys, by the target's program or a process of the same program.
    if (const std::optional<Clipboard::PasteRequests> requests = pasteRequestsOf(m_target, m_pasted))
        reads = m_readsBefore + requests->readsAfter;
    if (*reads <= m_readsBefore)
        return State::notAsked;
    const std::optional<int> underWay = transfersUnderWayOf(m_pasted);
    // Where transfers cannot be followed, the request is all there is to see.
    if (!underWay)
        return State::fetched;
    if (!m_firstFetch)
        m_firstFetch = now;
    // A new request, or a transfer still open, starts the quiet wait again.
    if (*reads != m_readsSeen || *underWay > 0) {
        m_readsSeen = *reads;
        m_lastActivity = now;
        ++m_activity;
        // Once a transfer since the paste has been read whole, the target has
        // the text: a transfer open after it (another program reading the
        // clipboard) delays the end of the wait, never turns it into a failure.
        if (*underWay > 0 && *reads - *underWay <= m_readsBefore)
            return State::underWay;
    }
    const std::optional<Milliseconds> since = *underWay > 0 ? std::optional(m_lastActivity) : quietSince();
    const bool quiet = since && now - *since >= fetchQuietPeriod;
    return quiet || now - *m_firstFetch >= fetchSettleLimit ? State::fetched : State::settling;
}

std::optional<Milliseconds> TextInserter::FetchProgress::quietSince()
{
    if (m_unreachable)
        return m_lastActivity;
    if (!m_question || m_question->activity != m_activity) {
        // An answer to a question sent before the last activity tells nothing of it.
        auto question = std::make_shared<Question>();
        question->activity = m_activity;
        m_question = question;
        [](std::shared_ptr<Question> question, TargetWindow target) -> QCoro::Task<> {
            QCoro::Task<ProgramAnswer> asking = Accessibility::shared().askProgram(std::move(target), fetchSettleLimit);
            const ProgramAnswer answer = co_await asking;
            question->answeredAt = Clock::shared().monotonic();
            question->answer = answer;
        }(std::move(question), m_target); // runs on by itself
    }
    if (!m_question->answer)
        return std::nullopt;
    switch (*m_question->answer) {
    case ProgramAnswer::unreachable:
        m_unreachable = true;
        return m_lastActivity;
    case ProgramAnswer::noAnswer:
        // Still busy: only the settle limit ends the wait.
        return std::nullopt;
    case ProgramAnswer::answered:
        break;
    }
    return std::max(m_lastActivity, m_question->answeredAt);
}

TextInserter::Pasted TextInserter::pastedSelection(const TargetWindow& target)
{
    if (KeyInjector::pastesEitherSelection(target))
        return Pasted::either;
    return KeyInjector::pastesPrimarySelection(target) ? Pasted::primary : Pasted::clipboard;
}

namespace {

// What two optional counts add up to; none when neither is there.
std::optional<int> added(std::optional<int> a, std::optional<int> b)
{
    if (!a && !b)
        return std::nullopt;
    return a.value_or(0) + b.value_or(0);
}

} // namespace

std::optional<int> TextInserter::readsOf(const TargetWindow& target, Pasted pasted)
{
    Clipboard& clipboard = Clipboard::shared();
    switch (pasted) {
    case Pasted::clipboard:
        return clipboard.readsBy(target);
    case Pasted::primary:
        return clipboard.primaryReadsBy(target);
    case Pasted::either:
        break;
    }
    return added(clipboard.readsBy(target), clipboard.primaryReadsBy(target));
}

std::optional<int> TextInserter::transfersUnderWayOf(Pasted pasted)
{
    Clipboard& clipboard = Clipboard::shared();
    switch (pasted) {
    case Pasted::clipboard:
        return clipboard.transfersUnderWay();
    case Pasted::primary:
        return clipboard.primaryTransfersUnderWay();
    case Pasted::either:
        break;
    }
    return added(clipboard.transfersUnderWay(), clipboard.primaryTransfersUnderWay());
}

std::optional<Clipboard::PasteRequests> TextInserter::pasteRequestsOf(const TargetWindow& target, Pasted pasted)
{
    Clipboard& clipboard = Clipboard::shared();
    if (pasted != Pasted::either)
        return clipboard.pasteRequestsFor(target, pasted == Pasted::primary);
    const std::optional<Clipboard::PasteRequests> ofClipboard = clipboard.pasteRequestsFor(target, false);
    const std::optional<Clipboard::PasteRequests> ofPrimary = clipboard.pasteRequestsFor(target, true);
    if (!ofClipboard && !ofPrimary)
        return std::nullopt;
    Clipboard::PasteRequests both;
    for (const std::optional<Clipboard::PasteRequests>& requests : { ofClipboard, ofPrimary }) {
        if (requests) {
            both.readsBefore += requests->readsBefore;
            both.readsAfter += requests->readsAfter;
            both.passesOn = both.passesOn || requests->passesOn;
        }
    }
    return both;
}

bool TextInserter::holdsPastedText(Pasted pasted)
{
    Clipboard& clipboard = Clipboard::shared();
    switch (pasted) {
    case Pasted::clipboard:
        return clipboard.holdsOwnContent();
    case Pasted::primary:
        return clipboard.holdsOwnPrimary();
    case Pasted::either:
        break;
    }
    return clipboard.holdsOwnContent() || clipboard.holdsOwnPrimary();
}

InsertionResult TextInserter::leaveOnClipboard(const QString& text, InsertionOutcome outcome)
{
    Clipboard& clipboard = Clipboard::shared();
    clipboard.setText(text);
    const bool written = clipboard.holdsOwnContent();
    switch (outcome) {
    case InsertionOutcome::unavailable:
        log(QStringLiteral("[TextInserter] Pasting into other windows is not available in this session; the text was left on the clipboard"));
        break;
    case InsertionOutcome::noTarget:
        log(QStringLiteral("[TextInserter] No window had the focus when the dictation stopped; the text was left on the clipboard"));
        break;
    case InsertionOutcome::focusMoved:
        log(QStringLiteral("[TextInserter] The text was left on the clipboard instead of being pasted into another window"));
        break;
    case InsertionOutcome::inserted:
    case InsertionOutcome::failed:
    case InsertionOutcome::notFetched:
    case InsertionOutcome::partlyTyped:
        break;
    }
    return InsertionResult { written ? outcome : InsertionOutcome::failed, text, false, written };
}

void TextInserter::scheduleRestore(std::optional<Clipboard::Snapshot> snapshot, std::optional<Clipboard::Snapshot> primary,
                                   Milliseconds due, std::optional<TargetWindow> relayedTo)
{
    auto pending = std::make_unique<PendingRestore>();
    pending->snapshot = std::move(snapshot);
    pending->primary = std::move(primary);
    pending->relayed = relayedTo.has_value();
    m_pendingRestore = std::move(pending);
    Clock& clock = Clock::shared();
    if (!relayedTo) {
        const Milliseconds delay = std::max(Milliseconds(0), due - clock.monotonic());
        m_pendingRestore->timer = clock.singleShot(delay, this, [this] { finishRestore(); });
        return;
    }
    log(QStringLiteral("[TextInserter] %1 passes the text on to a window elsewhere; the user's clipboard comes back once the "
                       "focus leaves it, or in %2 s")
            .arg(relayedTo->description())
            .arg(relayRestoreDelay.count() / 1000));
    const Milliseconds latest = due + relayRestoreDelay;
    m_pendingRestore->timer = clock.repeating(restorePollInterval, this, [this, window = *relayedTo, due, latest] {
        const Milliseconds now = Clock::shared().monotonic();
        if (now >= due && (now >= latest || !Workspace::shared().activeWindow().isSameWindow(window)))
            finishRestore();
    });
}

void TextInserter::watchForLateFetch(std::optional<Clipboard::Snapshot> snapshot, std::optional<Clipboard::Snapshot> primary,
                                     TargetWindow target, int readsBefore, Pasted pasted)
{
    auto pending = std::make_unique<PendingRestore>();
    pending->snapshot = std::move(snapshot);
    pending->primary = std::move(primary);
    pending->awaitsLateFetch = true;
    m_pendingRestore = std::move(pending);
    Clock& clock = Clock::shared();
    const Milliseconds until = clock.monotonic() + lateFetchWatchLimit;
    // A next insertion replaces the pending restore (it takes the user's
    // clipboard over), which ends this watch.
    // Shared: a clock may call a copy of the callback each time.
    auto progress = std::make_shared<FetchProgress>(target, pasted, readsBefore, clock.monotonic());
    m_pendingRestore->timer = clock.repeating(restorePollInterval, this, [this, target, progress, pasted, until] {
        if (progress->check(Clock::shared().monotonic()) == FetchProgress::State::fetched) {
            log(QStringLiteral("[TextInserter] %1 fetched the pasted text late; the text went in after all")
                    .arg(target.description()));
            if (const std::optional<LateInsertion> late = m_pendingRestore->lateInsertion)
                rememberInsertion(late->text, late->inserted, target);
            // The toast that sent the user to paste by hand is wrong now: the
            // text is in, and the clipboard gets its own contents back.
            ToastManager::shared().withdraw(L(LocalizedString::insertionLeftOnClipboard));
            if (m_pendingRestore->snapshot || m_pendingRestore->primary)
                scheduleRestore(std::move(m_pendingRestore->snapshot), std::move(m_pendingRestore->primary),
                                Clock::shared().monotonic() + restoreGrace,
                                passesTheTextOn(target, pasted) ? std::optional(target) : std::nullopt);
            else
                m_pendingRestore.reset();
            return;
        }
        // A copy made since, or no fetch for so long: the text is the user's
        // to paste, and their earlier clipboard is not put over it.
        if (!holdsPastedText(pasted) || Clock::shared().monotonic() >= until)
            m_pendingRestore.reset();
    });
}

QCoro::Task<> TextInserter::finishRestoreBeforeQuit()
{
    QPointer<TextInserter> self(this);
    // A restore held back for a window at the other end of a relay runs
    // now: what this program holds when it ends has to be the user's.
    if (m_pendingRestore && m_pendingRestore->relayed && !m_pendingRestore->awaitsLateFetch)
        finishRestore();
    while (self && isRestorePending())
        co_await Clock::shared().sleep(restorePollInterval);
    if (self)
        co_await Clipboard::shared().handOverBeforeQuit();
}

void TextInserter::finishRestore()
{
    const std::unique_ptr<PendingRestore> pending = std::move(m_pendingRestore);
    if (!pending)
        return;
    pending->timer.cancel();
    Clipboard& clipboard = Clipboard::shared();
    // Put back as a new content, so that every program that keeps a copy
    // of the clipboard, or the list of its formats, takes the user's again.
    if (pending->primary && clipboard.holdsOwnPrimary())
        clipboard.restorePrimary(*pending->primary);
    if (!pending->snapshot)
        return;
    if (!clipboard.holdsOwnContent()) {
        log(QStringLiteral("[TextInserter] The clipboard changed after the paste; its earlier content was not put back"));
        return;
    }
    clipboard.restore(*pending->snapshot);
    log(QStringLiteral("[DictationManager] Restored original clipboard"));
}

int TextInserter::deletableCharacters(const TargetWindow& window) const
{
    return m_lastTarget.isSameWindow(window) ? m_deletable : 0;
}

void TextInserter::charactersDeleted(int count)
{
    m_deletable = std::max(0, m_deletable - std::max(0, count));
}

} // namespace parlen
