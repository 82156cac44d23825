// The history picker without a display server: the list, search and keys,
// deleting with undo, the preview, showing and hiding, and inserting into
// the earlier window through a fake desktop.
#include "ui/history/TranscriptHistoryPickerController.h"
#include "ui/history/TranscriptHistoryPickerView.h"

#include "ui/history/PickerTestSupport.h"

#include "KeptRecordingSupport.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cmath>
#include <functional>

using namespace parlen;
using namespace parlen::test;

namespace {

TargetWindow editorWindow()
{
    TargetWindow window;
    window.id = 0x2a00007;
    window.pid = 4242;
    window.className = QStringLiteral("Gedit");
    return window;
}

class HistoryPicker : public ::testing::Test {
protected:
    HistoryPicker()
    {
        env.setHistory({ record(QStringLiteral("Ahoj světe"), 1), record(QStringLiteral("Druhý záznam"), 5),
                         record(QStringLiteral("Třetí text"), 90) });
        env.workspace.active = editorWindow();
    }
    QStringList shownTexts(const HistoryPickerModel& model) const
    {
        QStringList texts;
        for (const DictationRecord& r : model.filteredRecords())
            texts.append(r.processedText);
        return texts;
    }
    static void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent override(QEvent::ShortcutOverride, key, modifiers);
        QCoreApplication::sendEvent(target, &override);
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(target, &event);
    }

    // Shows the picker, gives another window the focus (the picker's own),
    // runs `insert` and lets time pass until the insertion has ended; whether
    // it pasted, or none when it never ended.
    std::optional<bool> insertWithFocusElsewhere(TranscriptHistoryPickerController& picker, const std::function<void()>& insert)
    {
        picker.toggle();
        TargetWindow pickerWindow;
        pickerWindow.id = 0x3c00001;
        pickerWindow.pid = 1;
        env.workspace.active = pickerWindow;
        std::optional<bool> pasted;
        QObject::connect(&picker, &TranscriptHistoryPickerController::insertionFinished, [&](bool ok) { pasted = ok; });
        insert();
        for (int i = 0; i < 200 && !pasted; ++i)
            env.advance(20);
        return pasted;
    }

    PickerEnvironment env;
};

} // namespace

TEST_F(HistoryPicker, KeysMoveTheSelectionWithoutWrapping)
{
    HistoryPickerModel model;
    EXPECT_EQ(model.selectedIndex(), 0);
    const struct {
        void (HistoryPickerModel::*key)();
        int expected;
    } steps[] = { { &HistoryPickerModel::moveUp, 0 },   { &HistoryPickerModel::moveDown, 1 }, { &HistoryPickerModel::moveDown, 2 },
                  { &HistoryPickerModel::moveDown, 2 }, { &HistoryPickerModel::moveUp, 1 } };
    for (const auto& step : steps) {
        (model.*step.key)();
        EXPECT_EQ(model.selectedIndex(), step.expected);
    }
    QString inserted;
    QObject::connect(&model, &HistoryPickerModel::insertRequested, [&](const QString& text) { inserted = text; });
    model.insertSelected();
    EXPECT_EQ(inserted, QStringLiteral("Druhý záznam"));
}

TEST_F(HistoryPicker, SearchMatchesTheFinalTextInAnyCaseButNotWithoutDiacritics)
{
    HistoryPickerModel model;
    model.moveDown();
    const struct {
        QString query;
        QStringList shown;
    } cases[] = {
        { QStringLiteral("DRUHÝ"), { QStringLiteral("Druhý záznam") } },
        { QStringLiteral("svete"), {} },
        { QStringLiteral("světe"), { QStringLiteral("Ahoj světe") } },
        { QStringLiteral(" "), { QStringLiteral("Ahoj světe"), QStringLiteral("Druhý záznam"), QStringLiteral("Třetí text") } },
        { QStringLiteral("t"), { QStringLiteral("Ahoj světe"), QStringLiteral("Třetí text") } },
        { QString(), { QStringLiteral("Ahoj světe"), QStringLiteral("Druhý záznam"), QStringLiteral("Třetí text") } },
    };
    for (const auto& c : cases) {
        model.setSearchText(c.query);
        EXPECT_EQ(shownTexts(model), c.shown) << c.query.toStdString();
        EXPECT_EQ(model.selectedIndex(), 0) << "a new query starts at the first row";
        model.moveDown();
    }
    // Return with no rows does nothing.
    model.setSearchText(QStringLiteral("nic takového"));
    bool asked = false;
    QObject::connect(&model, &HistoryPickerModel::insertRequested, [&] { asked = true; });
    model.insertSelected();
    EXPECT_FALSE(asked);
}

TEST_F(HistoryPicker, DeletingNeedsAnEmptyQueryOrAModifierAndCanBeUndone)
{
    HistoryPickerModel model;
    model.moveDown();
    model.moveDown();
    // Delete on the last row: the new last row is selected.
    EXPECT_TRUE(model.deleteKey(false));
    EXPECT_EQ(shownTexts(model), (QStringList { QStringLiteral("Ahoj světe"), QStringLiteral("Druhý záznam") }));
    EXPECT_EQ(model.selectedIndex(), 1);
    EXPECT_TRUE(model.canUndo());
    // Nothing reaches the store before the picker closes.
    EXPECT_EQ(env.store.history().size(), 3);

    // With a query, Backspace belongs to the search field.
    model.setSearchText(QStringLiteral("Ahoj"));
    EXPECT_FALSE(model.deleteKey(false));
    EXPECT_EQ(model.filteredRecords().size(), 1);
    EXPECT_TRUE(model.deleteKey(true));
    EXPECT_TRUE(model.filteredRecords().isEmpty());
    EXPECT_EQ(model.selectedIndex(), 0);

    // Undo brings back the last one first, and selects it.
    model.setSearchText(QString());
    model.undoDelete();
    EXPECT_EQ(shownTexts(model), (QStringList { QStringLiteral("Ahoj světe"), QStringLiteral("Druhý záznam") }));
    EXPECT_EQ(model.selectedIndex(), 0);
    model.undoDelete();
    EXPECT_EQ(model.filteredRecords().size(), 3);
    EXPECT_EQ(model.selectedIndex(), 2);
    EXPECT_FALSE(model.canUndo());
}

TEST_F(HistoryPicker, DeletionsReachTheStoreWithTheirRecordingsWhenThePickerCloses)
{
    env.setHistory({ record(QStringLiteral("S nahrávkou"), 1, QStringLiteral("A.m4a")), record(QStringLiteral("Bez ní"), 2) });
    {
        HistoryPickerModel model;
        model.deleteKey(false);
        model.deleteKey(false);
        EXPECT_EQ(env.store.history().size(), 2);
        EXPECT_TRUE(env.audio.removed.isEmpty());
    }
    EXPECT_TRUE(env.store.history().isEmpty());
    EXPECT_EQ(env.audio.removed, QStringList { QStringLiteral("A.m4a") });
}

TEST_F(HistoryPicker, DurationsAndAges)
{
    const struct {
        double seconds;
        const char* text;
    } durations[] = { { 0.9, "0 s" }, { 42, "42 s" }, { 59.99, "59 s" }, { 60, "1 min 0 s" }, { 3725.4, "62 min 5 s" },
                      { -3, "0 s" }, { std::nan(""), "0 s" } };
    for (const auto& d : durations)
        EXPECT_EQ(TranscriptHistoryPickerView::formatDuration(d.seconds), QString::fromUtf8(d.text)) << d.seconds;

    const QDateTime now = Clock::shared().now();
    EXPECT_EQ(TranscriptHistoryPickerView::relativeDate(now.addSecs(-20), now), QStringLiteral("now"));
    EXPECT_EQ(TranscriptHistoryPickerView::relativeDate(now.addSecs(-5 * 60), now), QStringLiteral("5 min ago"));
    EXPECT_EQ(TranscriptHistoryPickerView::relativeDate(now.addSecs(-3 * 3600 - 5), now), QStringLiteral("3 h ago"));
    EXPECT_EQ(TranscriptHistoryPickerView::relativeDate(now.addDays(-2), now), QStringLiteral("2 d ago"));
}

TEST_F(HistoryPicker, PreviewShowsTheDetailsThatTheRecordHas)
{
    HistoryPreviewPane pane;
    DictationRecord plain = record(QStringLiteral("Jen text"));
    DictationRecord full = plain;
    full.presetName = QStringLiteral("E-mail");
    full.transcriptionModel = QStringLiteral("whisper-1");
    full.isOffline = true;
    full.wordCount = 1234;
    DictationRecord notOffline = plain;
    notOffline.isOffline = false;

    pane.showRecord(plain);
    EXPECT_EQ(pane.detailTexts().size(), 4); // date, duration, words, characters
    EXPECT_EQ(pane.detailTexts().at(1), QStringLiteral("Duration: 3 s"));
    pane.showRecord(notOffline);
    EXPECT_EQ(pane.detailTexts().size(), 4);
    pane.showRecord(full);
    const QStringList details = pane.detailTexts();
    EXPECT_EQ(details.size(), 7);
    EXPECT_TRUE(details.contains(QStringLiteral("1234 words")));
    EXPECT_TRUE(details.contains(QStringLiteral("E-mail")));
    EXPECT_TRUE(details.contains(QStringLiteral("Model: whisper-1")));
    EXPECT_TRUE(details.contains(QStringLiteral("Offline")));
    EXPECT_EQ(pane.textView()->toPlainText(), QStringLiteral("Jen text"));
    EXPECT_TRUE(pane.playButton()->isHidden()) << "no saved recording, no play button";

    // Copy puts exactly the text on the clipboard.
    pane.copyButton()->click();
    EXPECT_EQ(env.clipboard.text(), QStringLiteral("Jen text"));

    DictationRecord single = record(QStringLiteral("A"));
    single.wordCount = 1;
    single.characterCount = 1;
    pane.showRecord(single);
    EXPECT_TRUE(pane.detailTexts().contains(QStringLiteral("1 word"))) << pane.detailTexts().join(u'|').toStdString();
    EXPECT_TRUE(pane.detailTexts().contains(QStringLiteral("1 char"))) << pane.detailTexts().join(u'|').toStdString();
}

TEST_F(HistoryPicker, PlayButtonFollowsThePlayback)
{
    DictationRecord::audioFolder();
    QDir().mkpath(DictationRecord::audioFolder());
    QFile file(DictationRecord::audioFolder() + QStringLiteral("/B.m4a"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    HistoryPreviewPane pane;
    pane.showRecord(record(QStringLiteral("S nahrávkou"), 1, QStringLiteral("B.m4a")));
    ASSERT_FALSE(pane.playButton()->isHidden());
    EXPECT_EQ(pane.playButton()->text(), QStringLiteral("Play"));
    pane.playButton()->click();
    EXPECT_EQ(env.audio.played, QStringList { QStringLiteral("B.m4a") });
    EXPECT_EQ(pane.playButton()->text(), QStringLiteral("Stop"));
    env.audio.finish(); // the recording ends by itself
    EXPECT_EQ(pane.playButton()->text(), QStringLiteral("Play"));
    pane.playButton()->click();
    pane.playButton()->click();
    EXPECT_EQ(env.audio.stops, 1);
    EXPECT_EQ(pane.playButton()->text(), QStringLiteral("Play"));
    QFile::remove(file.fileName());
}

TEST_F(HistoryPicker, EmptyHistoryShowsAToastAndNoPanel)
{
    env.setHistory({});
    TranscriptHistoryPickerController picker;
    picker.toggle();
    picker.toggle();
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(picker.window(), nullptr);
    ASSERT_EQ(env.toasts.shown.size(), 2);
    EXPECT_EQ(env.toasts.shown[0].first, L(LocalizedString::noTranscripts));
    EXPECT_EQ(env.toasts.shown[0].second, L(LocalizedString::historyEmpty));
    EXPECT_EQ(env.logs.lines().filter(QStringLiteral("[TranscriptHistoryPicker] No history to show")).size(), 2);
}

TEST_F(HistoryPicker, ToggleShowsACentredPanelAndHidesIt)
{
    EXPECT_EQ(TranscriptHistoryPickerController::panelPosition(QRect(0, 0, 1440, 900)), QPoint(330, 160));
    TranscriptHistoryPickerController picker;
    picker.toggle();
    ASSERT_TRUE(picker.isVisible());
    ASSERT_NE(picker.window(), nullptr);
    EXPECT_TRUE(env.logs.contains(QStringLiteral("[TranscriptHistoryPicker] Showing with 3 items")));
    EXPECT_TRUE(picker.previousWindow().isSameWindow(editorWindow()));
    EXPECT_EQ(picker.window()->pos(), TranscriptHistoryPickerController::panelPosition(QRect(0, 0, 1920, 1080)));
    EXPECT_EQ(picker.window()->view()->model().filteredRecords().size(), 3);

    picker.toggle();
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(env.audio.stops, 1);
    EXPECT_TRUE(env.logs.contains(QStringLiteral("[TranscriptHistoryPicker] Hiding")));
    env.advance(0);
    EXPECT_EQ(picker.window(), nullptr);

    // No screen: nothing is shown and the picker does not count as visible.
    env.desktop.screen.reset();
    picker.toggle();
    EXPECT_FALSE(picker.isVisible());
}

TEST_F(HistoryPicker, KeysOfTheSearchFieldDriveThePicker)
{
    TranscriptHistoryPickerController picker;
    picker.toggle();
    ASSERT_NE(picker.window(), nullptr);
    TranscriptHistoryPickerView* view = picker.window()->view();
    QLineEdit* search = view->searchField();
    press(search, Qt::Key_Down);
    EXPECT_EQ(view->model().selectedIndex(), 1);
    EXPECT_EQ(view->preview()->record()->processedText, QStringLiteral("Druhý záznam"));

    // Backspace in a non-empty query edits the query.
    search->setText(QStringLiteral("záz"));
    press(search, Qt::Key_Backspace);
    EXPECT_EQ(view->model().filteredRecords().size(), 1);
    EXPECT_FALSE(view->model().canUndo());
    // Shift+Delete deletes even then; Ctrl+Z brings it back.
    press(search, Qt::Key_Delete, Qt::ShiftModifier);
    EXPECT_TRUE(view->model().canUndo());
    press(search, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(view->model().canUndo());
    EXPECT_EQ(view->model().filteredRecords().size(), 1);

    press(search, Qt::Key_Escape);
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(env.store.history().size(), 3);
}

TEST_F(HistoryPicker, InsertPastesIntoTheEarlierWindowOnceItIsActiveAgain)
{
    env.clipboard.setText(QStringLiteral("what the user had copied"));
    TranscriptHistoryPickerController picker;
    const std::optional<bool> pasted = insertWithFocusElsewhere(picker, [&] {
        press(picker.window()->view()->searchField(), Qt::Key_Return);
        EXPECT_FALSE(picker.isVisible());
    });
    EXPECT_TRUE(env.logs.contains(QStringLiteral("[TranscriptHistoryPicker] Inserting text: 10 chars")));
    ASSERT_TRUE(pasted.has_value());
    EXPECT_TRUE(*pasted);
    ASSERT_EQ(env.workspace.activations.size(), 1u);
    EXPECT_TRUE(env.workspace.activations[0].isSameWindow(editorWindow()));
    ASSERT_EQ(env.keys.sent.size(), 1u);
    EXPECT_EQ(env.keys.sent[0].key, SyntheticKey::v);
    EXPECT_TRUE(env.toasts.shown.isEmpty());
    // After the paste the user's clipboard comes back.
    for (int i = 0; i < 100 && env.clipboard.text() != QStringLiteral("what the user had copied"); ++i)
        env.advance(20);
    EXPECT_EQ(env.clipboard.text(), QStringLiteral("what the user had copied"));
}

TEST_F(HistoryPicker, InsertingAfterASentenceAddsTheLeadingSpaceAsADictationDoes)
{
    env.accessibility.answer.status = CaretText::Status::ok;
    env.accessibility.answer.textBeforeCaret = QStringLiteral("Konec diktování.");
    QStringList pastedTexts;
    env.keys.onSend = [&](const FakeKeyInjector::Chord& chord) {
        if (chord.key == SyntheticKey::v)
            pastedTexts << env.clipboard.text().value_or(QString());
    };
    TranscriptHistoryPickerController picker;
    const std::optional<bool> pasted = insertWithFocusElsewhere(picker, [&] { picker.insertText(QStringLiteral("Příliš")); });
    ASSERT_TRUE(pasted.has_value() && *pasted);
    EXPECT_EQ(pastedTexts, QStringList { QStringLiteral(" Příliš") }) << "not \"diktování.Příliš\"";
}

TEST_F(HistoryPicker, AWindowThatCannotBeActivatedGetsNoPasteAndTheTextStaysOnTheClipboard)
{
    env.workspace.activationWorks = false;
    TranscriptHistoryPickerController picker;
    const std::optional<bool> pasted = insertWithFocusElsewhere(picker, [&] { picker.insertText(QStringLiteral("Třetí text")); });
    ASSERT_TRUE(pasted.has_value());
    EXPECT_FALSE(*pasted);
    EXPECT_TRUE(env.keys.sent.empty());
    EXPECT_EQ(env.clipboard.text(), QStringLiteral("Třetí text"));
    ASSERT_EQ(env.toasts.shown.size(), 1);
    EXPECT_EQ(env.toasts.shown[0].first, L(LocalizedString::insertionLeftOnClipboard));
}

TEST_F(HistoryPicker, ARecordThatHoldsOnlyAKeptRecordingIsTranscribedNotInserted)
{
    for (const bool gone : { false, true }) {
        SCOPED_TRACE(gone ? "the recording is gone" : "the recording is there");
        StandInTranscriber engine;
        const DictationRecord kept = keptRecordingRecord(Clock::shared().now().addSecs(-30), gone);
        env.setHistory({ kept, record(QStringLiteral("Ahoj světe"), 1) });
        TranscriptHistoryPickerController picker;
        picker.toggle();
        ASSERT_NE(picker.window(), nullptr);
        TranscriptHistoryPickerView* view = picker.window()->view();
        HistoryPreviewPane* preview = view->preview();
        const QString shown = gone ? L(LocalizedString::keptRecordingGone) : kept.originalText;
        EXPECT_EQ(view->list()->model()->data(view->list()->model()->index(0, 0), Qt::DisplayRole).toString(), shown);
        EXPECT_EQ(preview->textView()->toPlainText(), shown);
        // No text to copy or insert; the transcription of the recording while it is there.
        EXPECT_TRUE(preview->copyButton()->isHidden());
        EXPECT_TRUE(preview->insertButton()->isHidden());
        EXPECT_EQ(preview->transcribeButton()->isHidden(), gone);

        // Return asks for the transcription (while it is not already running)
        // and inserts nothing: the picker stays open.
        press(view->searchField(), Qt::Key_Return);
        EXPECT_TRUE(picker.isVisible());
        EXPECT_EQ(engine.asked, gone ? QList<QUuid> {} : QList<QUuid> { kept.id });
        EXPECT_TRUE(env.keys.sent.empty());
        if (!gone) {
            engine.kept.setTranscribing(kept.id, true);
            EXPECT_FALSE(preview->transcribeButton()->isEnabled());
            EXPECT_EQ(preview->transcribeButton()->text(), L(LocalizedString::processingTranscribing));
            press(view->searchField(), Qt::Key_Return);
            EXPECT_EQ(engine.asked.size(), 1);
            // Its text comes into the record: the picker shows it, to be inserted.
            DictationRecord transcribed = kept;
            transcribed.originalText = transcribed.processedText = QStringLiteral("Přepsaný text.");
            env.store.updateRecord(transcribed);
            engine.kept.setTranscribing(kept.id, false);
            EXPECT_EQ(preview->textView()->toPlainText(), transcribed.processedText);
            EXPECT_FALSE(preview->insertButton()->isHidden());
            EXPECT_TRUE(preview->transcribeButton()->isHidden());
        }
        picker.hide();
    }
}
