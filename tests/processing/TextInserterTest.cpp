#include "processing/SyntheticKeystrokes.h"
#include "processing/TextInserter.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/DesktopSession.h"
#include "platform/KeyInjector.h"
#include "platform/TerminalFamily.h"
#include "platform/Workspace.h"
#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <map>

using namespace parlen;
using namespace std::chrono_literals;

namespace {

// The memory clipboard, plus what pasting needs: who owns the content and
// which programs fetched it.
class PasteClipboard : public MemoryClipboard {
public:
    void setText(const QString& text) override
    {
        MemoryClipboard::setText(text);
        own = true;
        reads.clear();
    }
    void restore(const Snapshot& snapshot) override
    {
        MemoryClipboard::restore(snapshot);
        own = true;
        reads.clear();
        ++restores;
    }
    bool holdsOwnContent() override { return own; }
    std::optional<int> readsBy(const TargetWindow& window) override
    {
        if (!observable)
            return std::nullopt;
        // Fetches not told apart by program, as Wayland's data-control counts them.
        if (anyReader) {
            int all = 0;
            for (const auto& [id, count] : reads)
                all += count;
            return all;
        }
        return reads[window.id];
    }
    std::optional<int> transfersUnderWay() override { return underWay; }

    void setPrimaryText(const QString& text) override
    {
        // A session whose primary selection this program cannot set.
        if (!primaryReachable)
            return;
        MemoryClipboard::setPrimaryText(text);
        ownPrimary = true;
        primaryReads.clear();
    }
    void restorePrimary(const Snapshot& snapshot) override
    {
        MemoryClipboard::restorePrimary(snapshot);
        ownPrimary = true;
    }
    bool holdsOwnPrimary() override { return ownPrimary; }
    std::optional<int> primaryReadsBy(const TargetWindow& window) override
    {
        if (!observable)
            return std::nullopt;
        return primaryReads[window.id];
    }

    void copyFromOtherProgram(const Snapshot& snapshot)
    {
        contents = snapshot;
        own = false;
        reads.clear();
    }
    void fetchBy(const TargetWindow& window) { ++reads[window.id]; }

    bool own = false;
    bool ownPrimary = false;
    bool primaryReachable = true;
    bool observable = true;
    bool anyReader = false;
    // The fetches' transfers still being written, where they can be followed.
    std::optional<int> underWay;
    std::map<quint32, int> reads;
    std::map<quint32, int> primaryReads;
    int restores = 0;
};

TargetWindow window(quint32 id, qint64 pid, const char* instance, const char* cls)
{
    return TargetWindow { id, pid, QString::fromLatin1(instance), QString::fromLatin1(cls), QStringLiteral("Document") };
}

const TargetWindow editor = window(0x400001, 100, "gedit", "Gedit");
const TargetWindow browser = window(0x600001, 200, "Navigator", "firefox");
const TargetWindow terminal = window(0x800001, 300, "gnome-terminal-server", "Gnome-terminal");
const TargetWindow xterm = window(0xa00001, 400, "xterm", "XTerm");

Clipboard::Snapshot userClipboard()
{
    return { { { QStringLiteral("text/plain"), QByteArray("heslo123") },
               { QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\n-picture-", 17) } } };
}

Clipboard::Snapshot textSnapshot(const QString& text)
{
    return { { { QStringLiteral("text/plain"), text.toUtf8() } } };
}

// The titles of the toasts shown and of those taken away.
struct WithdrawnToasts : NullToastManager {
    QStringList shown;
    QStringList titles;
    void showInfo(const QString& title, const QString&) override { shown << title; }
    void withdraw(const QString& title) override { titles << title; }
};

class TextInserterTest : public ::testing::Test {
protected:
    TextInserterTest()
    {
        workspace.active = editor;
        clipboard.copyFromOtherProgram(userClipboard());
        // The focused window fetches what is pasted into it, as a text field does.
        keys.onSend = [this](const FakeKeyInjector::Chord& chord) {
            if (chord.key == SyntheticKey::v && targetFetches)
                clipboard.fetchBy(workspace.active);
        };
    }

    // Inserts and runs the clock until the insertion has returned.
    InsertionResult insert(const QString& text, std::optional<QString> caret, const TargetWindow& target,
                           ClipboardAfterInsertion after = ClipboardAfterInsertion::restorePrevious)
    {
        auto result = test::launch(inserter.insertWithLeadingSpace(text, caret, target, after));
        clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
        EXPECT_TRUE(result->has_value());
        return result->value_or(InsertionResult {});
    }

    QString clipboardText() { return clipboard.text().value_or(QStringLiteral("<none>")); }

    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    FakeWorkspace workspace;
    ScopedInstall<Workspace> installWorkspace { workspace };
    FakeKeyInjector keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    PasteClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
    WithdrawnToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    TextInserter inserter;
    ScopedInstall<TextInserter> installInserter { inserter };
    SyntheticKeystrokes keystrokes;
    test::LogCapture logs;
    bool targetFetches = true;
};

// ---- the leading-space rule ----

TEST(LeadingSpace, FollowsPunctuationLettersAndNumbers)
{
    for (const char* c : { ".", "?", "!", ":", ";", ",", "a", "Ž", "ß", "7", "½", "٣", "e\u0301" })
        EXPECT_TRUE(TextInserter::needsLeadingSpace(QString::fromUtf8(c))) << c;
    for (const char* c : { "", " ", "\t", "\n", "\u00a0", "\"", "„", "“", "'", "(", "[", "{", "-", "—", "/", "😀", "€" })
        EXPECT_FALSE(TextInserter::needsLeadingSpace(QString::fromUtf8(c))) << c;
}

struct SpaceCase {
    const char* name;
    const char* previous;  // inserted before (nullptr: nothing inserted yet)
    double secondsLater;   // between that insertion and this one
    const char* caret;     // character before the caret (nullptr: unreadable)
    const char* expected;  // text put on the clipboard and pasted
    const char* logLine;   // expected in the log
    int backspaced = 0;    // characters of the previous insertion deleted since
    bool previousElsewhere = false; // the previous insertion went into another window
};

void PrintTo(const SpaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class LeadingSpaceRule : public TextInserterTest, public ::testing::WithParamInterface<SpaceCase> { };

TEST_P(LeadingSpaceRule, DecidesTheSpace)
{
    const SpaceCase& c = GetParam();
    if (c.previous) {
        const TargetWindow& previousTarget = c.previousElsewhere ? browser : editor;
        workspace.active = previousTarget;
        ASSERT_TRUE(insert(QString::fromUtf8(c.previous), QStringLiteral("\n"), previousTarget).inserted());
        workspace.active = editor;
        if (c.backspaced > 0) {
            auto deleted = test::launch(keystrokes.deleteCharactersViaBackspace(c.backspaced, editor));
            clock.advance(1s);
            ASSERT_EQ(deleted->value_or(-1), c.backspaced);
        }
        clock.advanceSeconds(c.secondsLater);
    }
    logs.clear();
    const std::optional<QString> caret = c.caret ? std::optional(QString::fromUtf8(c.caret)) : std::nullopt;
    const InsertionResult result = insert(QStringLiteral("Ahoj"), caret, editor);
    ASSERT_TRUE(result.inserted());
    EXPECT_EQ(result.text.toStdString(), c.expected);
    EXPECT_EQ(result.addedLeadingSpace, result.text.startsWith(QLatin1Char(' ')));
    EXPECT_TRUE(logs.contains(QString::fromUtf8(c.logLine))) << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(inserter.lastInsertedText(), QStringLiteral("Ahoj"));
    EXPECT_EQ(inserter.lastInsertedTime(), clock.now());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeadingSpaceRule,
    ::testing::Values(
        SpaceCase { "after_a_full_stop", nullptr, 0, ".", " Ahoj", "[DictationManager] Added leading space after: '.'" },
        SpaceCase { "after_a_letter", nullptr, 0, "ř", " Ahoj", "[DictationManager] Added leading space after: 'ř'" },
        SpaceCase { "after_a_digit", nullptr, 0, "3", " Ahoj", "[DictationManager] Added leading space after: '3'" },
        SpaceCase { "after_a_space", nullptr, 0, " ", "Ahoj", "[DictationManager] No space needed for: ' '" },
        SpaceCase { "after_a_bracket", nullptr, 0, "(", "Ahoj", "[DictationManager] No space needed for: '('" },
        SpaceCase { "caret_wins_over_recent_insertion", "Konec.", 1, "\n", "Ahoj", "[DictationManager] No space needed for: '\n'" },
        // An empty field: the caret is known to be at its start, which is not unknown.
        SpaceCase { "empty_field_on_a_fresh_start", nullptr, 0, "", "Ahoj",
                    "[DictationManager] No space needed at the start of the field" },
        SpaceCase { "empty_field_after_a_recent_insertion", "Konec.", 1, "", "Ahoj",
                    "[DictationManager] No space needed at the start of the field" },
        SpaceCase { "no_fallback_from_another_window", "Konec.", 1, nullptr, "Ahoj",
                    "[DictationManager] AX API failed - no recent fallback available (fresh start)", 0, true },
        SpaceCase { "caret_at_start_after_an_insertion_elsewhere", "Konec.", 1, "", "Ahoj",
                    "[DictationManager] No space needed at the start of the field", 0, true },
        SpaceCase { "fallback_9_s_after_a_sentence", "Konec.", 9, nullptr, " Ahoj",
                    "[DictationManager] Added leading space (fallback) after: '.'" },
        SpaceCase { "fallback_after_a_space", "Konec ", 9, nullptr, "Ahoj",
                    "[DictationManager] AX API failed - using fallback (recent insertion)" },
        SpaceCase { "no_fallback_at_10_s", "Konec.", 10, nullptr, "Ahoj",
                    "[DictationManager] AX API failed - no recent fallback available (fresh start)" },
        SpaceCase { "no_fallback_after_empty_text", "", 1, nullptr, "Ahoj",
                    "[DictationManager] AX API failed - no recent fallback available (fresh start)" },
        SpaceCase { "no_fallback_on_a_fresh_start", nullptr, 0, nullptr, "Ahoj",
                    "[DictationManager] AX API failed - no recent fallback available (fresh start)" },
        // Spoken backspaces took the end of the last insertion: what is left of it counts.
        SpaceCase { "fallback_after_backspaces", "Konec věty.", 1, nullptr, "Ahoj",
                    "[DictationManager] AX API failed - using fallback (recent insertion)", 5 },
        SpaceCase { "fallback_after_backspaces_into_a_word", "Konec věty.", 1, nullptr, " Ahoj",
                    "[DictationManager] Added leading space (fallback) after: 'v'", 4 },
        SpaceCase { "no_fallback_once_the_insertion_is_gone", "Konec.", 1, nullptr, "Ahoj",
                    "[DictationManager] AX API failed - no recent fallback available (fresh start)", 6 }),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

TEST_F(TextInserterTest, TheSpaceDecisionIsLoggedBeforeTheInsertion)
{
    const QString inserting = QStringLiteral("[DictationManager] Inserting text via TextInserter...");
    for (const std::optional<QString>& caret : { std::optional<QString>(QStringLiteral(".")), std::optional<QString>() }) {
        logs.clear();
        ASSERT_TRUE(insert(QStringLiteral("Ahoj"), caret, editor).inserted());
        const int decision = logs.indexOf(caret ? QStringLiteral("[DictationManager] Added leading space after: '.'")
                                                : QStringLiteral("[DictationManager] AX API failed"));
        ASSERT_GE(decision, 0);
        EXPECT_GT(logs.indexOf(inserting), decision) << logs.messages().join(QLatin1Char('\n')).toStdString();
        clock.advanceSeconds(20);
    }
}

TEST_F(TextInserterTest, FallbackIgnoresAnInsertionThatWasNotPasted)
{
    ASSERT_TRUE(insert(QStringLiteral("První."), QStringLiteral("\n"), editor).inserted());
    workspace.active = browser;
    EXPECT_EQ(insert(QStringLiteral("Druhá"), QStringLiteral("x"), editor).outcome, InsertionOutcome::focusMoved);
    EXPECT_EQ(inserter.lastInsertedText(), QStringLiteral("První."));
}

// ---- the character before the caret ----

struct CaretCase {
    CaretText::Status status;
    const char* text;
    const char* expected; // nullptr: no answer
    const char* logLine;
};

class CaretLookup : public TextInserterTest, public ::testing::WithParamInterface<CaretCase> { };

TEST_P(CaretLookup, AnswersTheLastCharacterOrLogsWhyNot)
{
    const CaretCase& c = GetParam();
    accessibility.answer = { c.status, QString::fromUtf8(c.text) };
    auto answer = test::launch(inserter.characterBeforeCursor(editor));
    ASSERT_TRUE(answer->has_value());
    if (c.expected)
        EXPECT_EQ(answer->value().value_or(QStringLiteral("<none>")).toStdString(), c.expected);
    else
        EXPECT_FALSE(answer->value().has_value());
    EXPECT_TRUE(logs.contains(QString::fromUtf8(c.logLine))) << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(accessibility.lastWindow.id, editor.id);
}

using S = CaretText::Status;
INSTANTIATE_TEST_SUITE_P(
    Cases, CaretLookup,
    ::testing::Values(CaretCase { S::ok, "Ahoj.", ".", "[TextInserter] Character before cursor: '.'" },
                      CaretCase { S::ok, "cafe\u0301", "e\u0301", "[TextInserter] Character before cursor: 'e\u0301'" },
                      CaretCase { S::ok, "ok 👍🏽", "👍🏽", "[TextInserter] Character before cursor: '👍🏽'" },
                      CaretCase { S::unavailable, "", nullptr, "[TextInserter] Accessibility permission not granted" },
                      CaretCase { S::noApplication, "", nullptr, "[TextInserter] Could not get focused element" },
                      CaretCase { S::noFocusedElement, "", nullptr, "[TextInserter] Could not get focused element" },
                      CaretCase { S::noTextValue, "", nullptr, "[TextInserter] Could not get text value" },
                      CaretCase { S::noCaret, "", nullptr, "[TextInserter] Could not get selected range" },
                      // Nothing in front of the caret, which is an answer: an empty character.
                      CaretCase { S::atBeginning, "", "", "[TextInserter] Cursor at beginning" },
                      CaretCase { S::outOfBounds, "", nullptr, "[TextInserter] Index out of bounds" }));

// ---- pasting and the clipboard ----

TEST_F(TextInserterTest, PastesIntoTheTargetThenRestoresEveryFormatAfterTheFetch)
{
    std::vector<QString> clipboardAtPaste;
    keys.onSend = [&](const FakeKeyInjector::Chord&) { clipboardAtPaste.push_back(clipboardText()); };

    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Dobrý den"), QStringLiteral("."), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    EXPECT_EQ(clipboardText(), QStringLiteral(" Dobrý den"));
    clock.advance(29ms);
    EXPECT_TRUE(keys.sent.empty()) << "the paste waits 30 ms after the clipboard write";
    clock.advance(1ms);
    ASSERT_EQ(keys.sent.size(), 1u);
    EXPECT_EQ(keys.sent[0], (FakeKeyInjector::Chord { SyntheticKey::v, KeyModifier::control }));
    EXPECT_EQ(clipboardAtPaste, std::vector<QString> { QStringLiteral(" Dobrý den") });
    EXPECT_FALSE(result->has_value());

    // The target has not fetched the paste yet: the text stays, and the
    // insertion is not over.
    clock.advance(80ms + 300ms);
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(clipboardText(), QStringLiteral(" Dobrý den"));

    clipboard.fetchBy(editor);
    clock.advance(TextInserter::restorePollInterval);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_TRUE(inserter.isRestorePending());
    clock.advance(TextInserter::restoreGrace - 30ms - TextInserter::restorePollInterval);
    EXPECT_EQ(clipboardText(), QStringLiteral(" Dobrý den"));
    clock.advance(80ms);
    EXPECT_EQ(clipboard.contents, userClipboard());
    EXPECT_FALSE(inserter.isRestorePending());
    EXPECT_TRUE(logs.contains(QStringLiteral("[DictationManager] Restored original clipboard")));
    EXPECT_EQ(keys.sent.size(), 1u);
}

TEST_F(TextInserterTest, WithoutAFetchTheTextStaysOnTheClipboardAndDoesNotCountAsInserted)
{
    for (const ClipboardAfterInsertion after : { ClipboardAfterInsertion::restorePrevious, ClipboardAfterInsertion::keepText }) {
        SCOPED_TRACE(after == ClipboardAfterInsertion::restorePrevious ? "restore" : "keep");
        targetFetches = true;
        ASSERT_TRUE(insert(QStringLiteral("Předtím"), QStringLiteral("\n"), editor).inserted());
        clock.advance(1s);
        clipboard.copyFromOtherProgram(userClipboard());
        logs.clear();

        // The window takes the keys but never fetches the text; only another
        // program (a clipboard manager, say) does.
        targetFetches = false;
        auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("."), editor, after));
        clock.advance(TextInserter::beforePasteDelay);
        clipboard.fetchBy(browser);
        clock.advance(TextInserter::fetchWaitLimit - 50ms);
        EXPECT_FALSE(result->has_value()) << "still waiting for the target's fetch";
        clock.advance(100ms);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
        EXPECT_FALSE((*result)->inserted());
        EXPECT_TRUE((*result)->onClipboard);
        EXPECT_EQ(keys.count(SyntheticKey::v), 2);
        EXPECT_TRUE(logs.contains(QStringLiteral("did not fetch the pasted text in time; the text was left on the clipboard")));

        clock.advance(5s);
        EXPECT_EQ(clipboardText(), QStringLiteral(" Diktát")) << "the user pastes it from there";
        EXPECT_FALSE(inserter.isRestorePending());
        EXPECT_EQ(inserter.lastInsertedText(), QStringLiteral("Předtím"));
        EXPECT_EQ(inserter.deletableCharacters(editor), 7) << "backspaces reach only text that went in";
        keys.sent.clear();
    }
}

TEST_F(TextInserterTest, AFetchAfterTheLimitStillBringsTheUsersClipboardBack)
{
    // A busy target fetches the paste after the insertion gave up on it: the
    // text is in its window from then on, and the user's clipboard (a
    // picture) comes back unless the clipboard moved on meanwhile.
    struct Case {
        const char* name;
        Milliseconds fetchedAfter;
        bool copiedBefore;
        bool fetchSeen;
    };
    const Case cases[] = {
        { "fetched seconds late", 3s, false, true },
        { "a copy made before the late fetch", 3s, true, false },
        { "fetched after the watch ended", TextInserter::lateFetchWatchLimit + 2s, false, false },
    };
    targetFetches = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clipboard.copyFromOtherProgram(userClipboard());
        clipboard.restores = 0;
        logs.clear();
        toasts.titles.clear();
        const QString before = inserter.lastInsertedText();
        auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("\n"), editor,
                                                                   ClipboardAfterInsertion::restorePrevious));
        clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay + TextInserter::fetchWaitLimit);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
        EXPECT_FALSE(inserter.isRestorePending()) << "nothing is put back before a fetch";

        clock.advance(c.fetchedAfter - TextInserter::fetchWaitLimit);
        EXPECT_EQ(clipboardText(), QStringLiteral("Diktát"));
        if (c.copiedBefore)
            clipboard.copyFromOtherProgram(textSnapshot(QStringLiteral("nová kopie")));
        clock.advance(TextInserter::restorePollInterval);
        clipboard.fetchBy(editor);
        clock.advance(TextInserter::restorePollInterval + TextInserter::restoreGrace);
        EXPECT_FALSE(inserter.isRestorePending());
        EXPECT_EQ(clipboard.restores, c.fetchSeen ? 1 : 0);
        if (c.fetchSeen)
            EXPECT_EQ(clipboard.contents, userClipboard());
        else
            EXPECT_EQ(clipboardText(), c.copiedBefore ? QStringLiteral("nová kopie") : QStringLiteral("Diktát"));
        EXPECT_EQ(logs.contains(QStringLiteral("fetched the pasted text late; the text went in after all")), c.fetchSeen);
        // "Left on the clipboard, paste it yourself" would now paste the user's own clipboard.
        EXPECT_EQ(toasts.titles, c.fetchSeen ? QStringList { L(LocalizedString::insertionLeftOnClipboard) } : QStringList {});
        // The text that went in is the last insertion (spoken backspaces may take it away).
        EXPECT_EQ(inserter.lastInsertedText(), c.fetchSeen ? QStringLiteral("Diktát") : before);
        if (c.fetchSeen) {
            EXPECT_EQ(inserter.deletableCharacters(editor), 6);
        }
        clock.advance(TextInserter::lateFetchWatchLimit);
    }
}

TEST_F(TextInserterTest, AFetchAfterTheLimitOfATextKeptOnTheClipboardMakesItTheLastInsertion)
{
    targetFetches = false;
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Pozdě"), QStringLiteral("."), editor,
                                                               ClipboardAfterInsertion::keepText));
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay + TextInserter::fetchWaitLimit);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
    EXPECT_EQ(inserter.deletableCharacters(editor), 0);

    clock.advance(2s);
    clipboard.fetchBy(editor);
    clock.advance(TextInserter::restorePollInterval + TextInserter::restoreGrace);
    EXPECT_EQ(inserter.lastInsertedText(), QStringLiteral("Pozdě"));
    EXPECT_EQ(inserter.deletableCharacters(editor), 6) << "with its leading space";
    EXPECT_EQ(clipboardText(), QStringLiteral(" Pozdě")) << "the text is to stay on the clipboard";
    EXPECT_EQ(clipboard.restores, 0);
}

TEST_F(TextInserterTest, AfterAnUnfetchedPasteTheNextInsertionStillRestoresTheUsersClipboard)
{
    targetFetches = false;
    auto first = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("První"), QStringLiteral("\n"), editor,
                                                              ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay + TextInserter::fetchWaitLimit);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->outcome, InsertionOutcome::notFetched);
    targetFetches = true;
    EXPECT_TRUE(insert(QStringLiteral("Druhá"), QStringLiteral("\n"), editor).inserted());
    clock.advance(1s);
    EXPECT_EQ(clipboard.contents, userClipboard()) << "not the text of the unfetched paste";
}

// Where the transfers of the fetches can be followed (Wayland), a window may
// ask for the text again, for another type, a while after its first request:
// the text stays until it has asked for nothing more for a while.
TEST_F(TextInserterTest, WhereTransfersAreFollowedTheTextStaysUntilTheTargetAsksForNothingMore)
{
    clipboard.underWay = 0;
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("\n"), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
    clock.advance(TextInserter::fetchQuietPeriod - 100ms);
    EXPECT_FALSE(result->has_value()) << "the target may still ask again";
    clipboard.fetchBy(editor);
    clock.advance(TextInserter::fetchQuietPeriod - 100ms);
    EXPECT_FALSE(result->has_value()) << "each request starts the wait again";
    EXPECT_EQ(clipboardText(), QStringLiteral("Diktát"));
    clock.advance(100ms + 2 * TextInserter::restorePollInterval);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    clock.advance(TextInserter::restoreGrace + TextInserter::restorePollInterval);
    EXPECT_EQ(clipboard.contents, userClipboard());
}

// A window whose event loop is busy between two requests for the pasted text
// (it read one type, and asks for another once it is back) gets the text the
// second time too, however long it was busy; once back and quiet, the
// user's clipboard comes back. Where its program cannot be asked, the quiet
// period counts from its last read.
TEST_F(TextInserterTest, AWindowBusyBetweenItsRequestsGetsTheTextOnceItIsBack)
{
    clipboard.underWay = 0;
    accessibility.programAnswer = ProgramAnswer::answered;
    for (const Milliseconds busy : { 0ms, 1500ms, 3000ms, TextInserter::fetchSettleLimit - 2s }) {
        SCOPED_TRACE(busy.count());
        clipboard.copyFromOtherProgram(userClipboard());
        // The window is busy right after its first read.
        keys.onSend = [this](const FakeKeyInjector::Chord& chord) {
            if (chord.key == SyntheticKey::v) {
                clipboard.fetchBy(workspace.active);
                accessibility.programBusy = true;
            }
        };
        auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("\n"), editor,
                                                                   ClipboardAfterInsertion::restorePrevious));
        clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
        for (Milliseconds passed { 0 }; passed < busy; passed += TextInserter::restorePollInterval)
            clock.advance(TextInserter::restorePollInterval);
        EXPECT_FALSE(result->has_value()) << "the busy window may still ask again";
        EXPECT_EQ(clipboardText(), QStringLiteral("Diktát"));

        // Back, it asks for the other type at once, and gets the text.
        accessibility.programBusy = false;
        clock.advance(TextInserter::restorePollInterval);
        EXPECT_EQ(clipboardText(), QStringLiteral("Diktát")) << "asked for the second type";
        clipboard.fetchBy(editor);
        for (Milliseconds passed { 0 }; passed < 2 * TextInserter::fetchQuietPeriod && !result->has_value();
             passed += TextInserter::restorePollInterval)
            clock.advance(TextInserter::restorePollInterval);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
        clock.advance(TextInserter::restoreGrace + TextInserter::restorePollInterval);
        EXPECT_EQ(clipboard.contents, userClipboard()) << "the user's clipboard is back";
    }
    EXPECT_GT(accessibility.programQuestions, 0);

    // A window whose program is not on the accessibility bus: the text stays
    // for the quiet period after its last read.
    accessibility.programAnswer = ProgramAnswer::unreachable;
    accessibility.programBusy = false;
    targetFetches = true;
    keys.onSend = [this](const FakeKeyInjector::Chord& chord) {
        if (chord.key == SyntheticKey::v)
            clipboard.fetchBy(workspace.active);
    };
    clipboard.copyFromOtherProgram(userClipboard());
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("\n"), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
    clock.advance(TextInserter::fetchQuietPeriod + 2 * TextInserter::restorePollInterval);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
}

// A program that keeps reading the clipboard does not keep the text there
// for good: the fetch counts as over a while after the first one.
TEST_F(TextInserterTest, AProgramThatKeepsReadingTheClipboardDoesNotHoldTheInsertionUp)
{
    clipboard.underWay = 0;
    clipboard.anyReader = true;
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("\n"), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
    const Milliseconds fetched = clock.monotonic();
    while (!result->has_value() && clock.monotonic() < fetched + 3 * TextInserter::fetchSettleLimit) {
        clipboard.fetchBy(browser);
        clock.advance(TextInserter::fetchQuietPeriod / 2);
    }
    ASSERT_TRUE(result->has_value()) << "each read starts the wait again, but not for good";
    EXPECT_GE(clock.monotonic(), fetched + TextInserter::fetchSettleLimit);
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
}

// A transfer the target asked for and never took whole confirms nothing: the
// text stays on the clipboard and the paste is told as not fetched. Taken
// later, it went in after all, and the user's clipboard comes back.
TEST_F(TextInserterTest, ATransferStillOpenAtTheLimitLeavesThePasteUnconfirmed)
{
    clipboard.underWay = 1;
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("\n"), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay + TextInserter::fetchWaitLimit);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
    EXPECT_TRUE((*result)->onClipboard);
    clock.advance(5s);
    EXPECT_EQ(clipboardText(), QStringLiteral("Diktát"));
    EXPECT_EQ(clipboard.restores, 0);

    clipboard.underWay = 0;
    clock.advance(TextInserter::fetchQuietPeriod + 2 * TextInserter::restorePollInterval + TextInserter::restoreGrace);
    EXPECT_EQ(clipboard.contents, userClipboard());
    EXPECT_EQ(inserter.lastInsertedText(), QStringLiteral("Diktát"));
}

// The target has read the text whole; another program then reads the
// clipboard during the quiet period, past the limit, and its transfer is still
// open when the insertion looks: the paste went in all the same.
TEST_F(TextInserterTest, AnotherProgramReadingAfterTheTargetTookTheTextLeavesThePasteInserted)
{
    clipboard.underWay = 0;
    clipboard.anyReader = true;
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("\n"), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
    ASSERT_GT(TextInserter::afterPasteDelay + TextInserter::fetchQuietPeriod,
              TextInserter::fetchWaitLimit + TextInserter::restorePollInterval);
    clock.advance(TextInserter::fetchWaitLimit - TextInserter::afterPasteDelay);
    ASSERT_FALSE(result->has_value()) << "the quiet period is not over";

    clipboard.fetchBy(browser);
    clipboard.underWay = 1;
    clock.advance(TextInserter::restorePollInterval);
    EXPECT_FALSE(result->has_value()) << "the other program's transfer is waited for";
    clipboard.underWay = 0;
    clock.advance(TextInserter::fetchQuietPeriod + 2 * TextInserter::restorePollInterval);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    clock.advance(TextInserter::restoreGrace + TextInserter::restorePollInterval);
    EXPECT_EQ(clipboard.contents, userClipboard());
}

TEST_F(TextInserterTest, WithoutObservableFetchesRestoresAfterAFixedDelay)
{
    clipboard.observable = false;
    insert(QStringLiteral("Text"), QStringLiteral("\n"), editor);
    clock.advance(TextInserter::unobservedRestoreDelay - 50ms);
    EXPECT_EQ(clipboardText(), QStringLiteral("Text"));
    clock.advance(100ms);
    EXPECT_EQ(clipboard.contents, userClipboard());
}

TEST_F(TextInserterTest, ACopyMadeAfterThePasteIsNotOverwritten)
{
    insert(QStringLiteral("Text"), QStringLiteral("\n"), editor);
    clipboard.copyFromOtherProgram(textSnapshot(QStringLiteral("nová kopie")));
    clipboard.fetchBy(editor);
    clock.advance(2s);
    EXPECT_EQ(clipboardText(), QStringLiteral("nová kopie"));
    EXPECT_EQ(clipboard.restores, 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("its earlier content was not put back")));
}

TEST_F(TextInserterTest, KeepTextLeavesTheInsertedTextWithItsSpace)
{
    const InsertionResult result = insert(QStringLiteral("Ahoj"), QStringLiteral("a"), editor, ClipboardAfterInsertion::keepText);
    EXPECT_TRUE(result.inserted());
    EXPECT_TRUE(result.onClipboard);
    clipboard.fetchBy(editor);
    clock.advance(5s);
    EXPECT_EQ(clipboardText(), QStringLiteral(" Ahoj"));
    EXPECT_EQ(clipboard.restores, 0);
}

TEST_F(TextInserterTest, ThePasteWaitsUntilNoModifierIsHeld)
{
    // The user holds the dictation key (Super) for the next dictation: a
    // chord sent now would reach the window as Super+Ctrl+V.
    keys.heldModifiers = true;
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("První"), QStringLiteral("\n"), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(5s);
    EXPECT_TRUE(keys.sent.empty()) << "no chord while a modifier is held";
    EXPECT_FALSE(result->has_value());
    EXPECT_GT(keys.modifierQueries, 1);

    keys.heldModifiers = false;
    clock.advance(TextInserter::restorePollInterval);
    ASSERT_EQ(keys.sent.size(), 1u);
    EXPECT_EQ(keys.sent[0], (FakeKeyInjector::Chord { SyntheticKey::v, KeyModifier::control }));
    clock.advance(TextInserter::afterPasteDelay + 1s);
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->inserted());
    EXPECT_EQ(clipboard.contents, userClipboard());
}

// The compositor reports an X program's window focused before XWayland hands
// it the keys: a chord sent then would reach the window focused before.
TEST_F(TextInserterTest, ThePasteWaitsUntilTheKeysGoToTheTarget)
{
    bool keysThere = false;
    workspace.keysReachAnswer = [&](const TargetWindow& window) -> std::optional<bool> {
        return keysThere && window.isSameWindow(editor);
    };
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Vložený text"), QStringLiteral("\n"), editor,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::keyboardWaitLimit / 2);
    EXPECT_TRUE(keys.sent.empty()) << "no chord before the keys go to the target";
    EXPECT_FALSE(result->has_value());
    EXPECT_GT(workspace.keysReachQueries, 1) << "asked again, not once";

    keysThere = true;
    clock.advance(TextInserter::restorePollInterval);
    ASSERT_EQ(keys.sent.size(), 1u);
    EXPECT_EQ(keys.sent[0], (FakeKeyInjector::Chord { SyntheticKey::v, KeyModifier::control }));
    clock.advance(TextInserter::afterPasteDelay + 1s);
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->inserted());
    EXPECT_EQ(clipboard.contents, userClipboard()) << "the user's clipboard is back";
}

// Keys that never go to the target, or a focus that leaves it meanwhile: no
// chord at all (it would reach another window), the text on the clipboard.
TEST_F(TextInserterTest, ATargetThatNeverGetsTheKeysIsNotPastedInto)
{
    for (const bool focusLeaves : { false, true }) {
        SCOPED_TRACE(focusLeaves ? "the focus leaves" : "the keys never come");
        workspace.active = editor;
        keys.sent.clear();
        clipboard.copyFromOtherProgram(userClipboard());
        workspace.keysReachAnswer = [&](const TargetWindow&) -> std::optional<bool> { return false; };
        auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Nevloženo"), QStringLiteral("\n"), editor,
                                                                   ClipboardAfterInsertion::restorePrevious));
        clock.advance(TextInserter::beforePasteDelay + TextInserter::restorePollInterval);
        if (focusLeaves)
            workspace.active = browser;
        clock.advance(TextInserter::keyboardWaitLimit);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::focusMoved);
        EXPECT_TRUE((*result)->onClipboard);
        EXPECT_TRUE(keys.sent.empty());
        EXPECT_EQ(clipboardText(), QStringLiteral("Nevloženo"));
        clock.advance(5s);
        EXPECT_EQ(clipboardText(), QStringLiteral("Nevloženo")) << "the text stays for the user to paste";
    }
}

TEST_F(TextInserterTest, ASecondInsertionBeforeTheRestoreKeepsTheUsersClipboard)
{
    insert(QStringLiteral("První"), QStringLiteral("\n"), editor);
    insert(QStringLiteral("Druhá"), QStringLiteral("\n"), editor);
    clipboard.fetchBy(editor);
    clock.advance(1s);
    EXPECT_EQ(clipboard.contents, userClipboard());
    EXPECT_EQ(clipboard.restores, 1);
}

TEST_F(TextInserterTest, ACancelBeforeThePastePastesNothingAndPutsTheClipboardBack)
{
    for (const ClipboardAfterInsertion after : { ClipboardAfterInsertion::restorePrevious, ClipboardAfterInsertion::keepText }) {
        const bool restores = after == ClipboardAfterInsertion::restorePrevious;
        SCOPED_TRACE(restores ? "restore" : "keep");
        clipboard.copyFromOtherProgram(userClipboard());
        CancelSource cancel;
        auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Zrušeno"), QStringLiteral("."), editor,
                                                                   after, cancel.token()));
        clock.advance(10ms);
        cancel.cancel();
        clock.advance(1s);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::failed);
        EXPECT_TRUE(keys.sent.empty());
        EXPECT_FALSE(inserter.isRestorePending());
        EXPECT_TRUE(inserter.lastInsertedText().isEmpty()) << "nothing went in";
        if (restores) {
            EXPECT_EQ(clipboard.contents, userClipboard());
        }
        EXPECT_EQ((*result)->onClipboard, !restores);
    }
}

TEST_F(TextInserterTest, EmptyTextIsWrittenAndPasted)
{
    const InsertionResult result = insert(QString(), std::nullopt, editor, ClipboardAfterInsertion::keepText);
    EXPECT_TRUE(result.inserted());
    EXPECT_EQ(clipboard.text(), QString());
    EXPECT_EQ(keys.count(SyntheticKey::v), 1);
}

TEST_F(TextInserterTest, NothingToInsertGetsNoLeadingSpace)
{
    const InsertionResult result = insert(QString(), QStringLiteral("."), editor, ClipboardAfterInsertion::keepText);
    EXPECT_TRUE(result.inserted());
    EXPECT_EQ(result.text, QString());
    EXPECT_FALSE(result.addedLeadingSpace);
}

TEST_F(TextInserterTest, TerminalsGetControlShiftV)
{
    workspace.active = terminal;
    ASSERT_TRUE(insert(QStringLiteral("ls"), QStringLiteral(" "), terminal).inserted());
    ASSERT_EQ(keys.sent.size(), 1u);
    EXPECT_EQ(keys.sent[0], (FakeKeyInjector::Chord { SyntheticKey::v, KeyModifier::control | KeyModifier::shift }));
}

TEST(TerminalFamilies, AreToldByWindowClassOrApplicationId)
{
    struct Case {
        const char* name;
        const char* other;
        TerminalFamily family;
    };
    const Case cases[] = {
        { "xterm", "XTerm", TerminalFamily::xterm },          { "uxterm", "UXTerm", TerminalFamily::xterm },
        { "urxvt", "URxvt", TerminalFamily::xterm },          { "st-256color", "st-256color", TerminalFamily::xterm },
        { "sakura", "Sakura", TerminalFamily::clipboardPaste }, { "gnome-terminal-server", "Gnome-terminal", TerminalFamily::clipboardPaste },
        { "org.gnome.Terminal", "", TerminalFamily::clipboardPaste }, { "kitty", "", TerminalFamily::clipboardPaste },
        { "Alacritty", "Alacritty", TerminalFamily::clipboardPaste }, { "konsole", "konsole", TerminalFamily::clipboardPaste },
        { "gedit", "Gedit", TerminalFamily::none },            { "", "", TerminalFamily::none },
    };
    for (const Case& c : cases)
        EXPECT_EQ(terminalFamily(QString::fromLatin1(c.name), QString::fromLatin1(c.other)), c.family) << c.name;
}

TEST_F(TextInserterTest, XtermGetsShiftInsertWithThePrimarySelectionAndBothComeBack)
{
    workspace.active = xterm;
    const Clipboard::Snapshot userPrimary = textSnapshot(QStringLiteral("vybraný text"));
    clipboard.restorePrimary(userPrimary);
    clipboard.ownPrimary = false;
    keys.onSend = [&](const FakeKeyInjector::Chord& chord) {
        if (chord.key == SyntheticKey::insert)
            ++clipboard.primaryReads[xterm.id];
    };
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("ls -la"), QStringLiteral(" "), xterm,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(TextInserter::beforePasteDelay);
    ASSERT_EQ(keys.sent.size(), 1u);
    EXPECT_EQ(keys.sent[0], (FakeKeyInjector::Chord { SyntheticKey::insert, KeyModifier::shift }));
    EXPECT_EQ(clipboard.primaryText, QStringLiteral("ls -la"));
    clock.advance(TextInserter::afterPasteDelay + 1s);
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->inserted());
    EXPECT_TRUE(keys.typed.isEmpty());
    EXPECT_EQ(clipboard.contents, userClipboard());
    EXPECT_EQ(clipboard.primaryContents, userPrimary);
}

// Where the primary selection cannot be set (a Wayland session without one
// for this program), Shift+Insert would paste what another program selected:
// it is never sent. The text is typed, or where nothing can be typed it is
// kept in the history, and the user's clipboard and selection stay theirs.
TEST_F(TextInserterTest, XtermNeverGetsShiftInsertWhenThePrimarySelectionCannotBeSet)
{
    workspace.active = xterm;
    const Clipboard::Snapshot userPrimary = textSnapshot(QStringLiteral("echo selected\n"));
    clipboard.restorePrimary(userPrimary);
    clipboard.ownPrimary = false;
    clipboard.primaryReachable = false;
    for (const bool canType : { true, false }) {
        SCOPED_TRACE(canType ? "typing works" : "nothing can be typed");
        keys.canType = canType;
        keys.typed.clear();
        logs.clear();
        clipboard.copyFromOtherProgram(userClipboard());
        auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("ls -la"), QStringLiteral(" "), xterm,
                                                                   ClipboardAfterInsertion::restorePrevious));
        clock.advance(2s);
        ASSERT_TRUE(result->has_value());
        EXPECT_TRUE(keys.sent.empty()) << "no paste chord";
        EXPECT_TRUE(logs.contains(QStringLiteral("[TextInserter] The primary selection that")))
            << logs.messages().join('\n').toStdString();
        if (canType) {
            EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
            EXPECT_EQ(keys.typed, QStringList { QStringLiteral("ls -la") });
        } else {
            EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
            EXPECT_TRUE(logs.contains(QStringLiteral("it is kept in the history")));
        }
        EXPECT_EQ(clipboard.contents, userClipboard()) << "the user's clipboard comes back";
        EXPECT_EQ(clipboard.primaryContents, userPrimary);
    }
}

// Where the program in front is not known and the primary selection cannot
// hold the text (a desktop without one for this program), no paste keys are
// sent: neither a terminal's nor a text field's are sure to paste there. The
// text stays on the clipboard, told as not inserted, and nothing is typed.
TEST_F(TextInserterTest, AnUnknownProgramGetsNoKeysWhenThePrimarySelectionCannotBeSet)
{
    TargetWindow unknown;
    unknown.id = 1;
    ASSERT_FALSE(unknown.isProgramKnown());
    workspace.active = unknown;
    clipboard.ownPrimary = false;
    clipboard.primaryReachable = false;
    clipboard.copyFromOtherProgram(userClipboard());
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("."), unknown,
                                                               ClipboardAfterInsertion::restorePrevious));
    clock.advance(2s);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::unavailable);
    EXPECT_TRUE((*result)->onClipboard);
    EXPECT_TRUE(keys.sent.empty()) << "no paste chord into a program that may not paste with it";
    EXPECT_TRUE(keys.typed.isEmpty()) << "nothing typed";
    EXPECT_EQ(clipboardText(), QStringLiteral(" Diktát")) << "the text is the user's to paste";
}

// A terminal that has not fetched the paste in time may still have the
// chord waiting (it is busy): typing the text would give it the text twice, or
// the text and then the user's restored clipboard. Nothing is typed; the text
// stays on the clipboard (and the primary selection), and a late fetch brings
// the user's own back.
TEST_F(TextInserterTest, ATerminalThatDoesNotFetchThePasteInTimeIsNotTypedInto)
{
    const Clipboard::Snapshot userPrimary = textSnapshot(QStringLiteral("echo selected"));
    for (const TargetWindow& target : { xterm, terminal }) {
        SCOPED_TRACE(target.className.toStdString());
        const bool viaPrimary = KeyInjector::pastesPrimarySelection(target);
        workspace.active = target;
        keys.sent.clear();
        keys.typed.clear();
        clipboard.copyFromOtherProgram(userClipboard());
        clipboard.restorePrimary(userPrimary);
        clipboard.ownPrimary = false;
        targetFetches = false;
        keys.onSend = nullptr;
        auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("echo ahoj\nrm"), QStringLiteral(" "), target,
                                                                   ClipboardAfterInsertion::restorePrevious));
        clock.advance(2s);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
        EXPECT_TRUE((*result)->onClipboard);
        EXPECT_EQ(keys.sent.size(), 1u) << "the paste chord only";
        EXPECT_TRUE(keys.typed.isEmpty()) << "nothing typed behind a paste chord the terminal may still handle";
        EXPECT_EQ(clipboardText(), QStringLiteral("echo ahoj\nrm"));
        if (viaPrimary) {
            EXPECT_EQ(clipboard.primaryText, QStringLiteral("echo ahoj\nrm"));
        }

        // The terminal gets to the chord.
        if (viaPrimary)
            ++clipboard.primaryReads[target.id];
        else
            clipboard.fetchBy(target);
        clock.advance(2s);
        EXPECT_EQ(clipboard.contents, userClipboard()) << "the user's clipboard comes back after the late paste";
        EXPECT_EQ(clipboard.primaryContents, userPrimary);
    }
}

// Typed instead of pasted: the result says how much went in, and typing all
// of it is a plain success.
TEST_F(TextInserterTest, TypingThatLeavesCharactersOutSaysHowMany)
{
    // The text is typed where the paste keys are not sent: xterm's paste
    // takes the primary selection, which this session cannot set.
    workspace.active = xterm;
    clipboard.primaryReachable = false;
    keys.onSend = nullptr;
    for (const std::optional<int> typable : { std::optional<int>(), std::optional<int>(4), std::optional<int>(0) }) {
        SCOPED_TRACE(typable.value_or(-1));
        keys.typed.clear();
        keys.typableCharacters = typable;
        clipboard.copyFromOtherProgram(userClipboard());
        logs.clear();
        auto result = test::launch(inserter.insertWithLeadingSpace(QString::fromUtf8("ahoj – světe"), QStringLiteral(" "), xterm,
                                                                   ClipboardAfterInsertion::restorePrevious));
        clock.advance(2s);
        ASSERT_TRUE(result->has_value());
        const InsertionResult& r = **result;
        if (!typable) {
            EXPECT_EQ(r.outcome, InsertionOutcome::inserted);
        } else if (*typable == 0) {
            EXPECT_EQ(r.outcome, InsertionOutcome::notFetched);
            EXPECT_TRUE(logs.contains(QStringLiteral("[TextInserter] The text could not be typed either")));
        } else {
            EXPECT_EQ(r.outcome, InsertionOutcome::partlyTyped);
            EXPECT_EQ(r.typedCharacters, 4);
            EXPECT_EQ(r.totalCharacters, 12);
            EXPECT_TRUE(logs.contains(QStringLiteral("[TextInserter] 4 of 12 characters were typed")))
                << logs.messages().join(QLatin1Char('\n')).toStdString();
            EXPECT_FALSE(r.inserted());
        }
        EXPECT_EQ(clipboard.contents, userClipboard()) << "the user's clipboard comes back";
    }
}

// ---- a clipboard that cannot be kept whole ----

// The user's clipboard holds what a snapshot could not keep (too large, or
// not handed over in time): it is not pasted over, the text is typed. Only
// where nothing can be typed does the paste take the clipboard, and the user
// is told. Never is a restore of the partial snapshot claimed.
struct UnkeptCase {
    const char* name;
    TargetWindow target;
    std::optional<int> typable;  // characters that can be typed (all when unset; 0: typing is not possible here)
    InsertionOutcome expected;
    const char* typed;           // what went out as key presses (nullptr: nothing)
    bool pasted = false;
};

void PrintTo(const UnkeptCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnkeptClipboard : public TextInserterTest, public ::testing::WithParamInterface<UnkeptCase> { };

TEST_P(UnkeptClipboard, StaysWithItsOwnerOrTheUserIsTold)
{
    const UnkeptCase& c = GetParam();
    workspace.active = c.target;
    clipboard.unkeptFormats = { QStringLiteral("image/png") };
    if (c.typable == 0)
        keys.canType = false;
    else
        keys.typableCharacters = c.typable;
    auto result = test::launch(
        inserter.insert(QString::fromUtf8("Ahoj\nsvěte"), c.target, ClipboardAfterInsertion::restorePrevious));
    clock.advance(5s);
    ASSERT_TRUE(result->has_value());
    const InsertionResult& r = **result;
    EXPECT_EQ(r.outcome, c.expected);
    EXPECT_EQ(keys.typed, c.typed ? QStringList { QString::fromUtf8(c.typed) } : QStringList());
    EXPECT_FALSE(logs.contains(QStringLiteral("[DictationManager] Restored original clipboard")))
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(clipboard.restores, 0) << "a partial snapshot never goes back over the clipboard";
    if (c.pasted) {
        EXPECT_EQ(keys.sent, (std::vector<FakeKeyInjector::Chord> { { SyntheticKey::v, KeyModifier::control } }));
        EXPECT_EQ(clipboardText(), QString::fromUtf8("Ahoj\nsvěte")) << "the text stays where the clipboard was";
        EXPECT_TRUE(r.onClipboard);
        EXPECT_EQ(toasts.shown, QStringList { L(LocalizedString::insertionClipboardNotKept) });
    } else {
        EXPECT_TRUE(keys.sent.empty()) << "no paste chord";
        EXPECT_FALSE(clipboard.own) << "the clipboard was never taken from its owner";
        EXPECT_EQ(clipboard.contents, userClipboard());
        EXPECT_FALSE(r.onClipboard);
        EXPECT_TRUE(toasts.shown.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnkeptClipboard,
    ::testing::Values(UnkeptCase { "typed_into_an_editor", editor, std::nullopt, InsertionOutcome::inserted, "Ahoj\nsvěte" },
                      UnkeptCase { "typed_into_a_terminal_on_one_line", terminal, std::nullopt, InsertionOutcome::inserted,
                                   "Ahoj světe" },
                      UnkeptCase { "partly_typed", editor, 4, InsertionOutcome::partlyTyped, "Ahoj" },
                      UnkeptCase { "nothing_can_be_typed_here", editor, 0, InsertionOutcome::inserted, nullptr, true }),
    [](const ::testing::TestParamInfo<UnkeptCase>& info) { return std::string(info.param.name); });

// ---- text that cannot be pasted stays on the clipboard ----

struct NotPastedCase {
    const char* name;
    InsertionOutcome expected;
    std::function<void(FakeWorkspace&, FakeKeyInjector&)> before;  // before the insertion
    std::function<void(FakeWorkspace&)> duringWait;                // during the 30 ms before the paste
    bool validTarget = true;
};

void PrintTo(const NotPastedCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotPasted : public TextInserterTest, public ::testing::WithParamInterface<NotPastedCase> { };

TEST_P(NotPasted, LeavesTheTextOnTheClipboardAndSaysWhy)
{
    const NotPastedCase& c = GetParam();
    ASSERT_TRUE(insert(QStringLiteral("Předtím"), QStringLiteral("\n"), editor, ClipboardAfterInsertion::keepText).inserted());
    keys.sent.clear();
    if (c.before)
        c.before(workspace, keys);
    auto result = test::launch(inserter.insertWithLeadingSpace(QStringLiteral("Diktát"), QStringLiteral("."),
                                                               c.validTarget ? editor : TargetWindow {},
                                                               ClipboardAfterInsertion::restorePrevious));
    if (c.duringWait)
        c.duringWait(workspace);
    clock.advance(5s);
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, c.expected);
    EXPECT_TRUE((*result)->onClipboard);
    EXPECT_TRUE(keys.sent.empty()) << "no key may reach the wrong window";
    EXPECT_EQ(clipboardText(), QStringLiteral(" Diktát"));
    EXPECT_EQ(clipboard.restores, 0);
    EXPECT_EQ(inserter.lastInsertedText(), QStringLiteral("Předtím"));
    EXPECT_EQ(inserter.deletableCharacters(editor), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotPasted,
    ::testing::Values(
        NotPastedCase { "focus_moved_before", InsertionOutcome::focusMoved,
                        [](FakeWorkspace& w, FakeKeyInjector&) { w.active = browser; }, nullptr },
        NotPastedCase { "focus_moved_during_the_wait", InsertionOutcome::focusMoved, nullptr,
                        [](FakeWorkspace& w) { w.active = browser; } },
        NotPastedCase { "same_program_other_window", InsertionOutcome::focusMoved,
                        [](FakeWorkspace& w, FakeKeyInjector&) { w.active = window(0x400077, 100, "gedit", "Gedit"); }, nullptr },
        NotPastedCase { "no_window_at_the_stop", InsertionOutcome::noTarget, nullptr, nullptr, false },
        NotPastedCase { "no_synthetic_keys", InsertionOutcome::unavailable,
                        [](FakeWorkspace&, FakeKeyInjector& k) { k.available = false; }, nullptr },
        NotPastedCase { "no_window_information", InsertionOutcome::unavailable,
                        [](FakeWorkspace& w, FakeKeyInjector&) { w.available = false; }, nullptr }),
    [](const ::testing::TestParamInfo<NotPastedCase>& info) { return std::string(info.param.name); });

// ---- spoken backspaces ----

struct BackspaceCase {
    const char* name;
    int requested;
    int expected;
    bool sameWindow;
};

void PrintTo(const BackspaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Backspaces : public TextInserterTest, public ::testing::WithParamInterface<BackspaceCase> { };

TEST_P(Backspaces, AreBoundedByTheLastInsertionInThatWindow)
{
    const BackspaceCase& c = GetParam();
    // " Dobrý den" with its leading space: 10 characters.
    ASSERT_TRUE(insert(QStringLiteral("Dobrý den"), QStringLiteral("."), editor).inserted());
    keys.sent.clear();
    if (!c.sameWindow)
        workspace.active = browser;
    auto deleted = test::launch(keystrokes.deleteCharactersViaBackspaceDelayed(c.requested, c.sameWindow ? editor : browser));
    clock.advance(10s);
    ASSERT_TRUE(deleted->has_value());
    EXPECT_EQ(**deleted, c.expected);
    EXPECT_EQ(keys.count(SyntheticKey::backspace), c.expected);
    for (const auto& chord : keys.sent)
        EXPECT_EQ(chord.modifiers, KeyModifiers(KeyModifier::none));
    EXPECT_TRUE(logs.contains(QStringLiteral("[DictationManager] Deleting %1 characters via backspace...").arg(c.requested)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Backspaces,
                         ::testing::Values(BackspaceCase { "within_the_insertion", 3, 3, true },
                                           BackspaceCase { "the_whole_insertion", 10, 10, true },
                                           BackspaceCase { "more_than_was_inserted", 500, 10, true },
                                           BackspaceCase { "another_window", 3, 0, false },
                                           BackspaceCase { "zero", 0, 0, true },
                                           BackspaceCase { "negative", -4, 0, true }),
                         [](const ::testing::TestParamInfo<BackspaceCase>& info) { return std::string(info.param.name); });

TEST_F(TextInserterTest, BackspacesGoOutOnTimerStepsAndUseUpTheBudget)
{
    ASSERT_TRUE(insert(QStringLiteral("Dobrý den"), QStringLiteral("\n"), editor).inserted());
    keys.sent.clear();
    auto first = test::launch(keystrokes.deleteCharactersViaBackspaceDelayed(4, editor));
    EXPECT_EQ(keys.sent.size(), 0u);
    clock.advance(SyntheticKeystrokes::deleteDelay);
    EXPECT_EQ(keys.sent.size(), 1u) << "one backspace per step, not all at once";
    clock.advance(SyntheticKeystrokes::backspaceInterval);
    EXPECT_EQ(keys.sent.size(), 2u);
    clock.advance(1s);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, 4);
    EXPECT_EQ(inserter.deletableCharacters(editor), 5);

    auto second = test::launch(keystrokes.deleteCharactersViaBackspaceDelayed(9, editor));
    clock.advance(1s);
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(**second, 5);
    EXPECT_EQ(inserter.deletableCharacters(editor), 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("[DictationManager] Backspace count limited from 9 to 5")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[DictationManager] Deleted 5 characters")));
}

TEST_F(TextInserterTest, BackspacesStopWhenTheFocusMovesOrOnCancel)
{
    ASSERT_TRUE(insert(QStringLiteral("Dobrý den"), QStringLiteral("\n"), editor).inserted());
    keys.sent.clear();
    keys.onSend = [&](const FakeKeyInjector::Chord&) {
        if (keys.sent.size() == 3)
            workspace.active = browser;
    };
    auto moved = test::launch(keystrokes.deleteCharactersViaBackspace(8, editor));
    clock.advance(1s);
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ(**moved, 3);
    EXPECT_TRUE(logs.contains(QStringLiteral("[DictationManager] Focus moved; stopped deleting after 3 characters")));

    workspace.active = editor;
    keys.onSend = nullptr;
    keys.sent.clear();
    CancelSource cancel;
    auto cancelled = test::launch(keystrokes.deleteCharactersViaBackspace(8, editor, cancel.token()));
    clock.advance(SyntheticKeystrokes::backspaceInterval);
    cancel.cancel();
    clock.advance(1s);
    ASSERT_TRUE(cancelled->has_value());
    EXPECT_EQ(**cancelled, 2);
    EXPECT_EQ(keys.count(SyntheticKey::backspace), 2);
}

// ---- pasting the clipboard (command mode) ----

TEST_F(TextInserterTest, PasteFromClipboardOnlyIntoTheTarget)
{
    auto pasted = test::launch(keystrokes.pasteFromClipboard(editor));
    clock.advance(SyntheticKeystrokes::pasteDelay - 1ms);
    EXPECT_TRUE(keys.sent.empty());
    clock.advance(1ms);
    ASSERT_TRUE(pasted->has_value());
    EXPECT_TRUE(**pasted);
    EXPECT_EQ(keys.count(SyntheticKey::v), 1);

    keys.sent.clear();
    auto elsewhere = test::launch(keystrokes.pasteFromClipboard(browser));
    clock.advance(1s);
    ASSERT_TRUE(elsewhere->has_value());
    EXPECT_FALSE(**elsewhere);
    EXPECT_TRUE(keys.sent.empty());
}

} // namespace

TEST(TextInserterFetches, AFetchBeforeThePasteDoesNotConfirmIt)
{
    // Wayland's data-control counts every fetch, not the target's: a
    // clipboard manager that reads each new clipboard at once must not pass
    // for the paste.
    for (const bool targetFetches : { false, true }) {
        VirtualClock clock;
        ScopedInstall<Clock> installClock { clock };
        FakeWorkspace workspace;
        workspace.active = editor;
        ScopedInstall<Workspace> installWorkspace { workspace };
        FakeKeyInjector keys;
        ScopedInstall<KeyInjector> installKeys { keys };
        PasteClipboard clipboard;
        clipboard.anyReader = true;
        clipboard.copyFromOtherProgram(userClipboard());
        ScopedInstall<Clipboard> installClipboard { clipboard };
        keys.onSend = [&](const FakeKeyInjector::Chord&) {
            if (targetFetches)
                clipboard.fetchBy(editor);
        };
        TextInserter inserter;
        auto result = test::launch(inserter.insert(QStringLiteral("Diktát"), editor, ClipboardAfterInsertion::restorePrevious));
        clock.advance(TextInserter::beforePasteDelay / 2);
        clipboard.fetchBy(browser); // the clipboard manager
        clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay + TextInserter::fetchWaitLimit);
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, targetFetches ? InsertionOutcome::inserted : InsertionOutcome::notFetched);
    }
}

TEST_F(TextInserterTest, UnderWaylandAPasteNothingCanConfirmIsMarkedSo)
{
    clipboard.observable = false;
    for (const bool wayland : { false, true }) {
        DesktopSession session;
        session.type = wayland ? SessionType::wayland : SessionType::x11;
        DesktopSession::setCurrent(session);
        const InsertionResult result = insert(QStringLiteral("Text"), QStringLiteral("\n"), editor);
        EXPECT_TRUE(result.inserted());
        EXPECT_EQ(result.unconfirmed, wayland);
        clock.advance(10s);
    }
    DesktopSession::setCurrent(DesktopSession::detect());
}
