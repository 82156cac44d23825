// The history picker on a real X server (with-xvfb.sh: Xvfb, openbox): the
// chosen record arrives in the window the user came from, a window that went
// away leaves the text on the clipboard, and screenshots for review.
#include "ui/history/TranscriptHistoryPickerController.h"
#include "ui/history/TranscriptHistoryPickerView.h"

#include "core/services/KeptRecordings.h"
#include "platform/AppShell.h"
#include "platform/X11Workspace.h"
#include "support/PasteFetchWait.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"
#include "ui/history/PickerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

using namespace parlen;
using namespace parlen::test;

namespace {

void press(QWidget* target, int key)
{
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// The real desktop (workspace, clipboard, keys, paste) with a test store.
class X11HistoryPicker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(X11Workspace().isAvailable());
        store.setHistory({ record(QStringLiteral("Nejnovější diktát"), 2), record(QStringLiteral("Vybraný záznam z historie"), 30) });
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([] { return !TextInserter::shared().isRestorePending(); }));
    }
    // Shows the picker, moves to the second record and presses Return.
    void insertSecondRecord(TranscriptHistoryPickerController& picker)
    {
        picker.toggle();
        ASSERT_NE(picker.window(), nullptr);
        ASSERT_TRUE(waitUntil([&] { return picker.window()->isActiveWindow(); })) << "the picker takes the keyboard";
        QLineEdit* search = picker.window()->view()->searchField();
        press(search, Qt::Key_Down);
        press(search, Qt::Key_Return);
    }

    // The windows here fetch what is pasted into them, however long a busy
    // machine makes it take.
    LongPasteFetchWait longWait;
    PickerStore services;
    AppState& store = services.store;
    RecordingToasts& toasts = services.toasts;
};

} // namespace

TEST_F(X11HistoryPicker, TheChosenRecordArrivesInTheWindowTheUserCameFrom)
{
    TargetProcess editor(QStringLiteral("Editor"));
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(editor.windowId && owner.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(editor));
    editor.setText(QString());

    TranscriptHistoryPickerController picker;
    std::optional<bool> pasted;
    QObject::connect(&picker, &TranscriptHistoryPickerController::insertionFinished, [&](bool ok) { pasted = ok; });
    insertSecondRecord(picker);
    ASSERT_TRUE(waitUntil([&] { return pasted.has_value(); }));
    EXPECT_TRUE(*pasted);
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Vybraný záznam z historie"); }))
        << editor.text().toStdString();
    EXPECT_TRUE(toasts.shown.isEmpty());
    // The user's clipboard comes back once the paste was served.
    EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == QStringLiteral("stará schránka"); }));
}

TEST_F(X11HistoryPicker, AWindowThatWentAwayLeavesTheTextOnTheClipboard)
{
    TranscriptHistoryPickerController picker;
    std::optional<bool> pasted;
    QObject::connect(&picker, &TranscriptHistoryPickerController::insertionFinished, [&](bool ok) { pasted = ok; });
    {
        TargetProcess editor(QStringLiteral("Short-lived editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        picker.toggle();
        ASSERT_NE(picker.window(), nullptr);
        EXPECT_EQ(picker.previousWindow().id, editor.windowId);
    } // the editor quits while the picker is open
    ASSERT_TRUE(waitUntil([&] { return picker.window()->isActiveWindow(); }));
    QLineEdit* search = picker.window()->view()->searchField();
    press(search, Qt::Key_Down);
    press(search, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return pasted.has_value(); }));
    EXPECT_FALSE(*pasted);
    TargetProcess reader(QStringLiteral("Reader"));
    EXPECT_TRUE(waitUntil([&] { return reader.clipboard().text == QStringLiteral("Vybraný záznam z historie"); }));
    ASSERT_EQ(toasts.shown.size(), 1);
}

TEST_F(X11HistoryPicker, Screenshots)
{
    const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "PARLEN_SCREENSHOT_DIR is not set";
    QDir().mkpath(folder);
    DictationRecord detailed = record(QStringLiteral("Dobrý den, posílám vám slíbené podklady k zítřejší schůzce. "
                                                     "Prosím o krátkou zpětnou vazbu do pátku, ať můžeme návrh dokončit."),
                                      12);
    detailed.presetName = QStringLiteral("E-mail");
    detailed.transcriptionModel = QStringLiteral("whisper-1");
    detailed.isOffline = true;
    detailed.durationSeconds = 74.2;
    // A dictation whose text never came, its recording kept.
    const QString keptName = QStringLiteral("5B1E0C52-0000-4000-8000-0000000C0DE9.wav");
    QDir().mkpath(DictationRecord::audioFolder());
    QFile keptFile(DictationRecord::audioFolder() + QLatin1Char('/') + keptName);
    ASSERT_TRUE(keptFile.open(QIODevice::WriteOnly));
    keptFile.write(QByteArray(2048, '\x22'));
    keptFile.close();
    const DictationRecord kept(QUuid::createUuid(), Clock::shared().now().addSecs(-60 * 45),
                               L(LocalizedString::draftRecordingKeptAfterQuit), QString(), std::nullopt, 9.0, std::nullopt,
                               keptName, QStringLiteral("Soniox"));
    KeptRecordings transcriptions;
    ScopedInstall<KeptRecordings> installTranscriptions { transcriptions };
    store.setHistory({ record(QStringLiteral("Zavolat zítra dopoledne do kanceláře kvůli smlouvě."), 1), detailed, kept,
                       record(QStringLiteral("Meeting notes: budget review moved to Thursday."), 200),
                       record(QStringLiteral("Krátká poznámka"), 3000) });
    LocalizationManager& localization = LocalizationManager::shared();
    for (const AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
        localization.setCurrentLanguage(language);
        for (const bool dark : { false, true }) {
            AppShell::shared().setAppearance(dark ? AppShell::Appearance::dark : AppShell::Appearance::light);
            for (const bool compositor : { true, false }) {
                FakeDesktopEnvironment desktop;
                desktop.compositor = compositor;
                ScopedInstall<DesktopEnvironment> install { desktop };
                TranscriptHistoryPickerController picker;
                picker.toggle();
                ASSERT_NE(picker.window(), nullptr);
                TranscriptHistoryPickerView* view = picker.window()->view();
                view->model().moveDown();
                QCoreApplication::processEvents();
                QImage sheet(picker.window()->size() + QSize(40, 40), QImage::Format_ARGB32_Premultiplied);
                sheet.fill(QColor(90, 120, 160));
                QPainter painter(&sheet);
                painter.drawPixmap(20, 20, picker.window()->grab());
                painter.end();
                const QString name = QStringLiteral("%1/%2-%3-%4.png")
                                         .arg(folder, language == AppLanguage::czech ? QStringLiteral("cs") : QStringLiteral("en"),
                                              dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                              compositor ? QStringLiteral("translucent") : QStringLiteral("opaque"));
                sheet.save(name);
                if (!compositor && !dark && language == AppLanguage::english) {
                    // The empty search result and the deletion's undo bar.
                    view->model().deleteRecord(*view->model().selectedRecord());
                    view->searchField()->setText(QStringLiteral("nothing like this"));
                    QCoreApplication::processEvents();
                    picker.window()->grab().save(folder + QStringLiteral("/en-light-empty-search.png"));
                    view->model().undoDelete();
                }
                if (!compositor) {
                    // The kept recording selected, then while it is transcribed.
                    view->searchField()->clear();
                    view->model().setSelectedIndex(2);
                    for (const bool transcribing : { false, true }) {
                        transcriptions.setTranscribing(kept.id, transcribing);
                        QCoreApplication::processEvents();
                        picker.window()->grab().save(
                            QStringLiteral("%1/%2-%3-kept%4.png")
                                .arg(folder, language == AppLanguage::czech ? QStringLiteral("cs") : QStringLiteral("en"),
                                     dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                     transcribing ? QStringLiteral("-transcribing") : QString()));
                    }
                    transcriptions.setTranscribing(kept.id, false);
                }
                picker.hide();
            }
        }
    }
    store.setHistory({});
}
