// The post-dictation panel on fakes: when it shows and leaves, its presets,
// keys and clicks, its actions on the pasted text (accessibility first, keys
// after), the check that the text's window is still the active one, and the
// spoken commands.
#include "ui/feedback/PostDictationEditing.h"
#include "ui/feedback/PostDictationPanelController.h"
#include "ui/feedback/FloatingWindow.h"
#include "ui/feedback/PostDictationTestSupport.h"

#include "support/Coroutines.h"

#include <QScrollArea>

#include <gtest/gtest.h>

#include <cmath>

namespace parlen {
namespace {

using test::preset;
using test::window;
using Kind = PostDictationAction::Kind;

// ---- finding and changing the text through the accessibility interface ----

TEST(PostDictationEditingTest, FindsTheTextAtTheCaretElseItsLastOccurrence)
{
    struct Case {
        const char* name;
        QString value;
        int caret;
        QString text;
        std::optional<InsertedTextRange> expected;
    };
    const std::vector<Case> cases {
        { "ends at the caret", QStringLiteral("Milý Tome, ahoj"), 15, QStringLiteral("ahoj"), InsertedTextRange { 11, 4 } },
        { "twice, caret after the first", QStringLiteral("ano a ano"), 3, QStringLiteral("ano"), InsertedTextRange { 0, 3 } },
        { "twice, caret elsewhere: the last", QStringLiteral("ano a ano."), 5, QStringLiteral("ano"), InsertedTextRange { 6, 3 } },
        { "caret moved away", QStringLiteral("Začátek. Vložený text. Konec"), 0, QStringLiteral("Vložený text."),
          InsertedTextRange { 9, 13 } },
        { "emoji counts its UTF-16 units", QStringLiteral("a 😀 b"), 6, QStringLiteral("😀 b"), InsertedTextRange { 2, 4 } },
        { "not there", QStringLiteral("něco jiného"), 11, QStringLiteral("ahoj"), std::nullopt },
        { "caret beyond the text", QStringLiteral("ahoj"), 40, QStringLiteral("ahoj"), InsertedTextRange { 0, 4 } },
        { "empty text", QStringLiteral("ahoj"), 4, QString(), std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(findInsertedText(c.value, c.caret, c.text), c.expected) << c.name;
}

TEST(PostDictationEditingTest, SettleTimeScalesWithTheCharacters)
{
    EXPECT_EQ(selectionSettleTime(3), Milliseconds(200));
    EXPECT_EQ(selectionSettleTime(500), Milliseconds(1000));
}

class AccessibilityEditTest : public ::testing::Test {
protected:
    test::PanelServices services;
    std::shared_ptr<FakeAccessibleTextField> field = std::make_shared<FakeAccessibleTextField>();
    TargetWindow target = window(7);

    void SetUp() override
    {
        services.accessibility.textField = field;
        field->value = QStringLiteral("Ahoj, dobrý den");
        field->selectionStart = field->selectionEnd = int(field->value.size());
    }
    bool run(QCoro::Task<bool> task)
    {
        std::optional<bool> result;
        auto body = [&]() -> QCoro::Task<> { result = co_await std::move(task); };
        auto running = body();
        for (int i = 0; i < 10 && !result; ++i)
            services.advance(50);
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    }
};

TEST_F(AccessibilityEditTest, ReplacesThroughTheSelectionKeepingTheLeadingSpace)
{
    EXPECT_TRUE(run(replaceViaAccessibility(target, QStringLiteral("dobrý den"), QStringLiteral("Dobrý den!"))));
    EXPECT_EQ(field->value, QStringLiteral("Ahoj, Dobrý den!"));
    EXPECT_EQ(field->calls.first(), QStringLiteral("select 6 15"));
}

TEST_F(AccessibilityEditTest, AFieldThatIgnoresTheSelectionChangeGetsItsWholeTextSet)
{
    field->ignoresReplace = true;
    EXPECT_TRUE(run(replaceViaAccessibility(target, QStringLiteral("dobrý den"), QStringLiteral("nazdar"))));
    EXPECT_EQ(field->value, QStringLiteral("Ahoj, nazdar"));
    EXPECT_EQ(field->calls, (QStringList { QStringLiteral("select 6 15"), QStringLiteral("replace nazdar"),
                                           QStringLiteral("select 15 15"), QStringLiteral("set Ahoj, nazdar"),
                                           QStringLiteral("select 12 12") }))
        << "the caret goes back before the second strategy, and after the new text at the end";
}

TEST_F(AccessibilityEditTest, FailsWhenNothingChangesOrTheTextIsMissing)
{
    field->ignoresReplace = true;
    field->ignoresSetText = true;
    EXPECT_FALSE(run(replaceViaAccessibility(target, QStringLiteral("dobrý den"), QStringLiteral("x"))));
    EXPECT_FALSE(run(deleteViaAccessibility(target, QStringLiteral("dobrý den"))));
    field->ignoresReplace = field->ignoresSetText = false;
    EXPECT_FALSE(run(deleteViaAccessibility(target, QStringLiteral("nebylo tam"))));
    field->selectionReadable = false;
    EXPECT_FALSE(run(deleteViaAccessibility(target, QStringLiteral("dobrý den"))));
    services.accessibility.textField.reset();
    EXPECT_FALSE(run(deleteViaAccessibility(target, QStringLiteral("dobrý den"))));
    EXPECT_EQ(field->value, QStringLiteral("Ahoj, dobrý den"));
}

TEST_F(AccessibilityEditTest, DeletesOnlyTheDictatedText)
{
    EXPECT_TRUE(run(deleteViaAccessibility(target, QStringLiteral("dobrý den"))));
    EXPECT_EQ(field->value, QStringLiteral("Ahoj, "));
    field->value = QStringLiteral("Ahoj, dobrý den");
    field->refusesReplace = true;
    EXPECT_TRUE(run(deleteViaAccessibility(target, QStringLiteral("dobrý den"))));
    EXPECT_EQ(field->value, QStringLiteral("Ahoj, "));
    EXPECT_EQ(field->selectionEnd, 6);
}

// ---- the panel ----

class PostDictationPanelTest : public ::testing::Test {
protected:
    test::PanelServices services;
    AppState& store = services.store;
    FakeGlobalKeyMonitor* keyboard = nullptr;
    std::unique_ptr<FloatingPostDictationPanel> panel;
    std::shared_ptr<FakeAccessibleTextField> field = std::make_shared<FakeAccessibleTextField>();
    TargetWindow editor = window(7);
    QList<Preset> presets { preset(QStringLiteral("Čištění")), preset(QStringLiteral("Formální"), false),
                            preset(QStringLiteral("E-mail")), preset(QStringLiteral("Překlad")) };

    void SetUp() override
    {
        AppState::shared(); // loads the store, so the presets below replace the built-in ones
        store.setPostDictationPanelEnabled(true);
        store.setPresets(presets);
        services.workspace.active = editor;
        panel = std::make_unique<FloatingPostDictationPanel>([this] {
            auto made = std::make_unique<FakeGlobalKeyMonitor>();
            keyboard = made.get();
            return made;
        });
    }
    void TearDown() override
    {
        panel.reset();
        services.advance(0);
    }
    // The text as pasted into the editor's field (a leading space before it).
    void pasted(const QString& text)
    {
        field->value = QStringLiteral("Začátek ") + text;
        field->selectionStart = field->selectionEnd = int(field->value.size());
        services.accessibility.textField = field;
    }
    void press(quint16 key)
    {
        keyboard->pressKey(key);
        services.advance(0);
    }
};

TEST_F(PostDictationPanelTest, ShowsOnlyWhenSwitchedOnAndForRealText)
{
    panel->show(QStringLiteral(" \n "), std::nullopt);
    EXPECT_EQ(panel->panel(), nullptr);
    store.setPostDictationPanelEnabled(false);
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    EXPECT_EQ(panel->panel(), nullptr);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PostDictationPanelTest, ThePanelStandsOutOnALightWindow)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    ASSERT_TRUE(panel->panel());
    const CardLook& look = panel->panel()->cardLook();
    ASSERT_GE(look.borderWidth, 1.0);
    // The outline laid over white keeps 3:1 against white.
    const QColor border = look.borderStart;
    const auto over = [&](int channel) { return border.alphaF() * channel + (1 - border.alphaF()) * 255; };
    const auto linear = [](double c) {
        c /= 255;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double luminance = 0.2126 * linear(over(border.red())) + 0.7152 * linear(over(border.green()))
        + 0.0722 * linear(over(border.blue()));
    EXPECT_GE(1.05 / (luminance + 0.05), 3.0);
}

TEST_F(PostDictationPanelTest, OffersEnabledPresetsOtherThanTheOneUsedWithTheirPlaces)
{
    panel->show(QStringLiteral("Ahoj"), presets.at(0).id);
    ASSERT_NE(panel->panel(), nullptr);
    ASSERT_EQ(panel->availablePresets().size(), 2);
    EXPECT_EQ(panel->availablePresets().at(0).name, QStringLiteral("E-mail"));
    EXPECT_EQ(panel->presetGlobalNumbers(), (QList<int> { 3, 4 }));
    EXPECT_TRUE(panel->isReformatEnabled());
    PostDictationPanelView* view = panel->view();
    EXPECT_EQ(view->copyButton()->text(), QStringLiteral("1 ") + L(LocalizedString::postDictationCopy));
    EXPECT_EQ(view->reformatButton()->text(), QStringLiteral("2 ") + L(LocalizedString::postDictationReformat));
    EXPECT_EQ(view->deleteButton()->text(), QStringLiteral("3 ") + L(LocalizedString::postDictationDelete));
    EXPECT_EQ(services.workspace.active.id, editor.id) << "the panel never takes the focus";
    EXPECT_TRUE(panel->panel()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel->panel()->testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(PostDictationPanelTest, WithoutOtherPresetsTwoButtonsAndTwoDeletes)
{
    store.setPresets({ presets.at(0), presets.at(1) });
    pasted(QStringLiteral("Ahoj"));
    panel->show(QStringLiteral("Ahoj"), presets.at(0).id);
    EXPECT_EQ(panel->view()->reformatButton(), nullptr);
    EXPECT_TRUE(panel->view()->deleteButton()->text().startsWith(QStringLiteral("2 ")));
    press(19);
    services.advance(100);
    EXPECT_EQ(field->value, QStringLiteral("Začátek "));
    EXPECT_EQ(panel->panel(), nullptr);
}

TEST_F(PostDictationPanelTest, LeavesAfterFourSecondsOrEightWithSpokenCommands)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.advance(3900);
    EXPECT_TRUE(panel->isVisible());
    services.advance(200);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(services.wake.pauses, 0) << "voice activation is off";
    EXPECT_EQ(services.wake.resumes, 0);

    store.setVoiceActivationEnabled(true);
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.advance(7900);
    EXPECT_TRUE(panel->isVisible());
    services.advance(200);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PostDictationPanelTest, ThePickerHoldsTheCountdownAndClosingRestartsIt)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    press(19); // 2
    EXPECT_TRUE(panel->viewModel().showPresetPicker());
    EXPECT_EQ(panel->viewModel().selectedIndex(), 0);
    EXPECT_FALSE(panel->isDismissTimerArmed());
    services.advance(10000);
    EXPECT_TRUE(panel->isVisible());
    ASSERT_NE(panel->view()->picker(), nullptr);
    EXPECT_TRUE(panel->view()->picker()->isVisibleTo(panel->view()));
    press(PanelKey::escape);
    EXPECT_FALSE(panel->viewModel().showPresetPicker());
    EXPECT_EQ(panel->viewModel().selectedIndex(), 1) << "back on the reformat button";
    EXPECT_TRUE(panel->isDismissTimerArmed());
}

TEST_F(PostDictationPanelTest, ClickElsewhereHidesAndAClickOnThePanelDoesNot)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.clicks.press(panel->panel()->frameGeometry().center());
    services.advance(0);
    EXPECT_TRUE(panel->isVisible());
    services.clicks.press(QPoint(10, 10));
    services.advance(200);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(panel->isWatchingClicks());
}

TEST_F(PostDictationPanelTest, KeysAreTakenOnlyWhileShownAndTypingPassesUntilEngaged)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    ASSERT_NE(keyboard, nullptr);
    EXPECT_TRUE(keyboard->isRunning());
    EXPECT_FALSE(keyboard->pressKey(PanelKey::d)) << "a D typed on goes to the editor";
    EXPECT_FALSE(keyboard->pressKey(PanelKey::returnKey));
    press(PanelKey::right);
    EXPECT_EQ(panel->viewModel().selectedIndex(), 0);
    EXPECT_TRUE(keyboard->pressKey(PanelKey::d)) << "engaged: D belongs to the panel";
    services.advance(0);
    panel->hide(false);
    EXPECT_FALSE(keyboard->isRunning());
    EXPECT_TRUE(keyboard->takenKeys().isEmpty());
}

TEST_F(PostDictationPanelTest, CopyPutsTheTextOnTheClipboardAndHides)
{
    panel->show(QStringLiteral("Ahoj světe"), std::nullopt);
    press(18);
    EXPECT_EQ(services.clipboard.text(), QStringLiteral("Ahoj světe"));
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PostDictationPanelTest, ReformatReplacesTheTextThroughAccessibility)
{
    pasted(QStringLiteral("ahoj světe"));
    panel->show(QStringLiteral("ahoj světe"), presets.at(0).id);
    press(19); // open the picker
    press(20); // 3: E-mail
    EXPECT_TRUE(panel->viewModel().isReformatting());
    services.advance(100);
    EXPECT_EQ(field->value, QStringLiteral("Začátek E-mail: ahoj světe"));
    EXPECT_EQ(panel->lastText(), QStringLiteral("E-mail: ahoj světe"));
    EXPECT_TRUE(services.keys.sent.empty());
    EXPECT_EQ(services.sounds.played, std::vector<FeedbackSound> { FeedbackSound::success });
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PostDictationPanelTest, ReformatFallsBackToSelectingWithKeysAndPasting)
{
    panel->show(QStringLiteral("Dobrý den 😀"), std::nullopt);
    std::optional<QString> clipboardAtPaste;
    services.keys.onSend = [&](const FakeKeyInjector::Chord& chord) {
        if (chord.key == SyntheticKey::v)
            clipboardAtPaste = services.clipboard.text();
    };
    services.clipboard.setText(QStringLiteral("moje schránka"));
    panel->reformat(presets.at(3));
    services.advance(150);
    EXPECT_EQ(services.keys.count(SyntheticKey::left), 11) << "one per character; the emoji is one";
    EXPECT_EQ(services.keys.sent.front().modifiers, KeyModifiers(KeyModifier::shift));
    EXPECT_EQ(services.keys.count(SyntheticKey::v), 0) << "the selection settles first";
    services.advance(100);
    services.advance(1000);
    ASSERT_EQ(services.keys.count(SyntheticKey::v), 1);
    EXPECT_EQ(clipboardAtPaste, QStringLiteral("Překlad: Dobrý den 😀"));
    EXPECT_EQ(services.clipboard.text(), QStringLiteral("moje schránka")) << "the user's clipboard comes back";
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PostDictationPanelTest, AFocusChangeBeforeAnActionSendsNothing)
{
    pasted(QStringLiteral("Ahoj"));
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.workspace.active = window(9, QStringLiteral("Firefox"));
    panel->reformat(presets.at(0));
    services.advance(1000);
    EXPECT_TRUE(services.keys.sent.empty());
    EXPECT_EQ(services.accessibility.fieldQueries, 0);
    EXPECT_EQ(field->value, QStringLiteral("Začátek Ahoj"));
    EXPECT_EQ(services.clipboard.text(), QStringLiteral("Čištění: Ahoj")) << "the rewrite waits on the clipboard";
    ASSERT_EQ(services.toasts.shown.size(), 1);
    EXPECT_EQ(services.toasts.shown.first().first, L(LocalizedString::postDictationTargetChanged));
    EXPECT_TRUE(services.workspace.activations.empty()) << "the user's own switch is respected";

    services.workspace.active = editor;
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.workspace.active = window(9, QStringLiteral("Firefox"));
    panel->deleteInsertedText();
    services.advance(1000);
    EXPECT_TRUE(services.keys.sent.empty());
    EXPECT_EQ(field->value, QStringLiteral("Začátek Ahoj"));
    EXPECT_EQ(services.toasts.shown.size(), 2);
}

TEST_F(PostDictationPanelTest, TheTextsWindowIsBroughtBackFromOneOfOurs)
{
    pasted(QStringLiteral("Ahoj"));
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    TargetWindow ours = window(3, QStringLiteral("Parlen"));
    ours.pid = QCoreApplication::applicationPid();
    services.workspace.active = ours;
    panel->deleteInsertedText();
    services.advance(200);
    ASSERT_EQ(services.workspace.activations.size(), 1u);
    EXPECT_EQ(field->value, QStringLiteral("Začátek "));
}

TEST_F(PostDictationPanelTest, DeleteInATerminalSendsBackspaces)
{
    editor = window(11, QStringLiteral("Gnome-terminal"));
    services.workspace.active = editor;
    pasted(QStringLiteral("ls -la"));
    panel->show(QStringLiteral("ls -la"), std::nullopt);
    panel->deleteInsertedText();
    services.advance(0);
    EXPECT_EQ(services.keys.count(SyntheticKey::backspace), 6);
    EXPECT_EQ(services.accessibility.fieldQueries, 0) << "terminals skip the accessibility path";
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PostDictationPanelTest, DeleteFallsBackToSelectingAndOneBackspace)
{
    panel->show(QStringLiteral("čau"), std::nullopt);
    panel->deleteInsertedText();
    services.advance(100);
    EXPECT_EQ(services.keys.count(SyntheticKey::left), 3);
    EXPECT_EQ(services.keys.count(SyntheticKey::backspace), 0);
    services.advance(100);
    EXPECT_EQ(services.keys.count(SyntheticKey::backspace), 1);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PostDictationPanelTest, AFailedRewriteKeepsThePanelAndTheText)
{
    services.rewriter.error = QStringLiteral("síť nedostupná");
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    panel->reformat(presets.at(0));
    services.advance(0);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->viewModel().isReformatting());
    EXPECT_EQ(panel->lastText(), QStringLiteral("Ahoj"));
    EXPECT_EQ(services.sounds.played, std::vector<FeedbackSound> { FeedbackSound::error });
    ASSERT_EQ(services.toasts.shown.size(), 1) << "told as after a dictation";
    EXPECT_EQ(services.toasts.shown.first(), qMakePair(L(LocalizedString::styleNotApplied), QStringLiteral("síť nedostupná")));
    EXPECT_TRUE(panel->isDismissTimerArmed());
    EXPECT_TRUE(keyboard->isRunning());
    press(18);
    EXPECT_EQ(services.clipboard.text(), QStringLiteral("Ahoj"));
}

TEST_F(PostDictationPanelTest, ARewriteArrivingAfterDismissalStillReplacesTheText)
{
    services.rewriter.delay = Milliseconds(2000);
    pasted(QStringLiteral("Ahoj"));
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    panel->reformat(presets.at(0));
    press(PanelKey::escape);
    EXPECT_FALSE(panel->isVisible());
    services.advance(2100);
    EXPECT_EQ(field->value, QStringLiteral("Začátek Čištění: Ahoj"));
    EXPECT_EQ(services.sounds.played, std::vector<FeedbackSound> { FeedbackSound::success });
}

TEST_F(PostDictationPanelTest, ReformatDisabledLooksDimAndItsClickKeepsThePickerClosed)
{
    services.rewriter.available = false;
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    PanelButton* reformat = panel->view()->reformatButton();
    ASSERT_NE(reformat, nullptr);
    EXPECT_TRUE(reformat->isDisabledLook());
    reformat->click();
    EXPECT_FALSE(panel->viewModel().showPresetPicker());
    EXPECT_FALSE(keyboard->pressKey(19)) << "2 passes";
    panel->viewModel().setSelectedIndex(1);
    EXPECT_FALSE(reformat->isSelected());
}

TEST_F(PostDictationPanelTest, HighlightFollowsTheSelectedIndex)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    PostDictationPanelView* view = panel->view();
    PostDictationViewModel& model = panel->viewModel();
    auto selected = [&] {
        QString s;
        s += view->copyButton()->isSelected() ? QLatin1Char('c') : QLatin1Char('-');
        s += view->reformatButton()->isSelected() ? QLatin1Char('r') : QLatin1Char('-');
        s += view->deleteButton()->isSelected() ? QLatin1Char('d') : QLatin1Char('-');
        for (PresetPickerRow* row : view->pickerRows())
            s += row->isSelected() ? QLatin1Char('p') : QLatin1Char('.');
        return s;
    };
    EXPECT_EQ(selected(), QStringLiteral("---..."));
    model.setSelectedIndex(2);
    EXPECT_EQ(selected(), QStringLiteral("--d..."));
    model.setSelectedIndex(7);
    EXPECT_EQ(selected(), QStringLiteral("---..."));
    model.setShowPresetPicker(true);
    model.setSelectedIndex(1);
    EXPECT_EQ(selected(), QStringLiteral("---.p."));
    model.setIsReformatting(true);
    EXPECT_TRUE(view->progressRow()->isVisibleTo(view));
    EXPECT_FALSE(view->buttonRow()->isVisibleTo(view));
}

TEST_F(PostDictationPanelTest, PresetsBeyondNineShowNoNumberAndThePickerScrolls)
{
    QList<Preset> many;
    for (int i = 1; i <= 14; ++i)
        many.append(preset(QStringLiteral("Styl s opravdu velmi dlouhým názvem číslo %1").arg(i)));
    store.setPresets(many);
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    const QList<PresetPickerRow*> rows = panel->view()->pickerRows();
    ASSERT_EQ(rows.size(), 14);
    EXPECT_TRUE(rows.at(8)->showsNumber());
    EXPECT_FALSE(rows.at(9)->showsNumber());
    panel->viewModel().setShowPresetPicker(true);
    services.advance(0);
    EXPECT_LE(panel->view()->picker()->height(), PostDictationPanelView::pickerMaxHeight);
    EXPECT_LE(panel->panel()->height(), PostDictationPanelView::pickerMaxHeight + 120);
}

// ---- spoken commands ----

TEST(PostDictationVoiceTest, MatchesFoldedPhrasesAnywhereWithCopyFirst)
{
    const QString copy = QStringLiteral("kopíruj text");
    const QString remove = QStringLiteral("smaž text");
    using Command = PostDictationVoiceCommand;
    struct Case {
        QString heard;
        std::optional<Command> expected;
    };
    const std::vector<Case> cases {
        { QStringLiteral("Kopiruj text."), Command::copy },
        { QStringLiteral("prosím KOPÍRUJ TEXT hned"), Command::copy },
        { QStringLiteral("smaž text a kopíruj text"), Command::copy },
        { QStringLiteral("Smaž text!"), Command::remove },
        { QStringLiteral("kopíruj"), std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(PostDictationVoiceCommands::match(c.heard, copy, remove), c.expected) << c.heard.toStdString();
    EXPECT_EQ(PostDictationVoiceCommands::match(QStringLiteral("cokoli"), QString(), QStringLiteral(" ")), std::nullopt)
        << "an empty phrase never matches";
}

class PostDictationVoicePanelTest : public PostDictationPanelTest {
protected:
    void SetUp() override
    {
        PostDictationPanelTest::SetUp();
        store.setVoiceActivationEnabled(true);
        services.models.model = QStringLiteral("/models/ggml-small.bin");
    }
};

TEST_F(PostDictationVoicePanelTest, ListensAfterTheDelayAndCopiesOnThePhrase)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    EXPECT_EQ(services.wake.pauses, 1);
    ASSERT_NE(panel->view()->voiceHintLabel(), nullptr);
    services.advance(700);
    EXPECT_EQ(services.recognizer.starts, 0);
    services.advance(200);
    ASSERT_EQ(services.recognizer.starts, 1);
    EXPECT_EQ(services.recognizer.lastRequest.language, QStringLiteral("cs"));
    services.recognizer.hear(QStringLiteral("Kopiruj text."), false);
    services.advance(0);
    EXPECT_EQ(services.clipboard.text(), QStringLiteral("Ahoj"));
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(services.recognizer.running, 0u);
    EXPECT_EQ(services.wake.resumes, 1);
}

TEST_F(PostDictationVoicePanelTest, SessionsRestartUntilAnErrorEndsListening)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.advance(800);
    services.recognizer.hear(QStringLiteral("něco jiného"), true);
    services.advance(0);
    EXPECT_FALSE(panel->voiceCommands().isListening());
    services.advance(300);
    EXPECT_EQ(services.recognizer.starts, 2);
    services.recognizer.fail(RecognitionError::sessionEnded);
    services.advance(300);
    EXPECT_EQ(services.recognizer.starts, 3);
    services.recognizer.fail(RecognitionError::audioFailed);
    services.advance(1000);
    EXPECT_EQ(services.recognizer.starts, 3);
    EXPECT_FALSE(panel->voiceCommands().isActive());
    EXPECT_TRUE(panel->isVisible()) << "the panel goes on without voice";
}

TEST_F(PostDictationVoicePanelTest, TheDeletePhraseDeletesLikeTheButton)
{
    pasted(QStringLiteral("Ahoj"));
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.advance(800);
    services.recognizer.hear(QStringLiteral("Smaž text"), false);
    services.advance(100);
    EXPECT_EQ(field->value, QStringLiteral("Začátek "));
}

TEST_F(PostDictationVoicePanelTest, DismissedEarlyNeverListensButTheWakeListenerResumes)
{
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    services.advance(300);
    panel->hide(true);
    services.advance(2000);
    EXPECT_EQ(services.recognizer.starts, 0);
    EXPECT_EQ(services.wake.resumes, 1);
}

TEST_F(PostDictationVoicePanelTest, WithoutAModelNoHintAndNoListening)
{
    services.models.model.reset();
    services.recognizer.available = false;
    panel->show(QStringLiteral("Ahoj"), std::nullopt);
    EXPECT_EQ(panel->view()->voiceHintLabel(), nullptr);
    services.advance(1000);
    EXPECT_EQ(services.recognizer.starts, 0);
}

} // namespace
} // namespace parlen
