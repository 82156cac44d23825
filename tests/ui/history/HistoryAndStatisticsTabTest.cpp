// The history page against the real store: periods and statistics, search,
// copying, deleting (with the saved recording), clearing, the detail window
// and re-formatting through a stand-in rewriting service.

#include "ui/history/HistoryAndStatisticsTab.h"
#include "ui/history/HistoryDetailView.h"
#include "ui/history/HistoryRecordList.h"
#include "ui/history/HistoryViews.h"

#include "core/localization/LocalizedNumbers.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/ToastManager.h"
#include "core/system/KeychainManager.h"
#include "platform/Clipboard.h"
#include "platform/HttpTransfer.h"
#include "processing/StyleApplicationService.h"
#include "processing/TextProcessor.h"

#include "support/FakeCloudSyncEngine.h"
#include "support/FakeHttpServer.h"
#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include "KeptRecordingSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFutureInterface>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

using namespace parlen;
using parlen::test::waitUntil;

namespace {

// Rewrites as told; with `hold` it waits for `release()` first.
class StandInStyleService : public StyleApplicationService {
public:
    QCoro::Task<Outcome<QString>> applyStyle(Preset style, QString text, CancelToken = {}) override
    {
        calls.push_back({ style.name, text });
        // A future, not a timer's private signal: QCoro hands that signal's
        // argument to its queued connection as a reference to null.
        if (hold) {
            QFuture<void> opened = gate.future();
            co_await opened;
        }
        if (!error.isEmpty())
            co_return Outcome<QString>::failure(error);
        co_return QStringLiteral("[%1] %2").arg(style.name, text);
    }
    StandInStyleService() { gate.reportStarted(); }
    void release() { gate.reportFinished(); }

    QFutureInterface<void> gate;
    bool hold = false;
    QString error;
    std::vector<std::pair<QString, QString>> calls;
};

QDateTime prague(int month, int day, int hour = 12)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, 0));
}

class HistoryTabTest : public ::testing::Test {
protected:
    VirtualClock clock { prague(3, 4, 18) }; // Wednesday 4 March 2026
    ScopedInstall<Clock> installClock { clock };
    test::FakeCloudSyncEngine sync;
    ScopedInstall<CloudSyncEngine> installSync { sync };
    MemoryClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
    StandInStyleService style;
    ScopedInstall<StyleApplicationService> installStyle { style };
    test::SettingsTestEnvironment environment;
    AppState& store = environment.store;

    DictationRecord add(const QString& original, const QString& processed, const QDateTime& date,
                        std::optional<QString> audio = std::nullopt)
    {
        DictationRecord record(QUuid::createUuid(), date, original, processed, QStringLiteral("Email"), 30, false,
                               audio, QStringLiteral("gpt-transcribe"));
        QList<DictationRecord> history = store.history();
        history.append(record); // the fixture adds the newest first
        store.setHistory(history);
        return record;
    }

    // Today twice, earlier this week, earlier this month, last year.
    void addHistory()
    {
        add(QStringLiteral("ahoj petře posílám zprávu"), QStringLiteral("Ahoj Petře, posílám zprávu."), prague(3, 4, 10));
        add(QStringLiteral("schůzka ve čtvrtek"), QStringLiteral("Schůzka ve čtvrtek v deset."), prague(3, 4, 9));
        add(QStringLiteral("nákup mléko chleba"), QStringLiteral("Nákup: mléko, chleba."), prague(3, 2, 9));
        add(QStringLiteral("faktura za únor"), QStringLiteral("Faktura za únor."), prague(3, 1, 9));
        add(QStringLiteral("loňská poznámka"), QStringLiteral("Loňská poznámka."), QDateTime(QDate(2025, 6, 1), QTime(9, 0)));
    }

    QStringList listedOriginals(const HistoryAndStatisticsTab& tab)
    {
        QStringList texts;
        for (const DictationRecord& record : tab.list()->historyModel()->records())
            texts.append(record.originalText);
        return texts;
    }

    static QAbstractButton* buttonOfRole(QMessageBox* box, QMessageBox::ButtonRole role)
    {
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == role)
                return button;
        }
        return nullptr;
    }

    void click(HistoryListView* list, const QPoint& at) { QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at); }
    QPoint textPoint(HistoryListView* list, int row)
    {
        return HistoryRowLayout::of(list->visualRect(list->historyModel()->index(row))).preview.center();
    }
};

} // namespace

TEST_F(HistoryTabTest, AnEmptyHistoryShowsOnlyTheTitleAndItsEmptyState)
{
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    EXPECT_FALSE(tab.periodPicker()->isVisible());
    EXPECT_FALSE(tab.searchField()->isVisible());
    EXPECT_FALSE(tab.statCards().first()->isVisible());
    EXPECT_FALSE(tab.countLabel()->isVisible());
    ASSERT_NE(tab.emptyState(), nullptr);
    EXPECT_TRUE(tab.emptyState()->findChildren<QLabel*>().first()->text() == L(LocalizedString::noHistory));

    // The first dictation shows everything at once.
    add(QStringLiteral("první"), QStringLiteral("První."), prague(3, 4, 17));
    EXPECT_TRUE(tab.periodPicker()->isVisible());
    EXPECT_EQ(tab.emptyState(), nullptr);
    EXPECT_EQ(tab.countLabel()->text(), QStringLiteral("1 záznam"));
}

TEST_F(HistoryTabTest, PeriodsFilterTheListAndTheCardsFollowTheStoresFigures)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    EXPECT_EQ(tab.selectedPeriod(), HistoryPeriod::allTime);
    EXPECT_EQ(tab.list()->historyModel()->rowCount(), 5);
    EXPECT_EQ(tab.countLabel()->text(), QStringLiteral("5 záznamů"));

    struct Case {
        HistoryPeriod period;
        int listed;
    };
    for (const Case& c : { Case { HistoryPeriod::today, 2 }, Case { HistoryPeriod::thisWeek, 3 },
                           Case { HistoryPeriod::thisMonth, 4 }, Case { HistoryPeriod::allTime, 5 } }) {
        tab.periodPicker()->segment(historyPeriodRawValue(c.period))->click();
        EXPECT_EQ(tab.selectedPeriod(), c.period);
        EXPECT_EQ(tab.list()->historyModel()->rowCount(), c.listed) << historyPeriodRawValue(c.period).toStdString();
        const DictationStatistics expected = tab.currentStatistics();
        const ExtendedStatistics all = store.extendedStatistics();
        const DictationStatistics& fromStore = c.period == HistoryPeriod::today      ? all.today
                                               : c.period == HistoryPeriod::thisWeek ? all.thisWeek
                                               : c.period == HistoryPeriod::thisMonth ? all.thisMonth
                                                                                      : all.allTime;
        EXPECT_EQ(expected.totalWords, fromStore.totalWords);
        EXPECT_EQ(tab.statCards()[0]->value(), QString::number(fromStore.totalRecords));
        EXPECT_EQ(tab.statCards()[1]->value(), formatCount(fromStore.totalWords));
        EXPECT_EQ(tab.statCards()[3]->value(), decimalText(fromStore.totalNormopages, 1));
        EXPECT_EQ(tab.statCards()[4]->value(), fromStore.formattedDuration());
    }
    // The newest first, as the store keeps them.
    tab.setSelectedPeriod(HistoryPeriod::today);
    EXPECT_EQ(listedOriginals(tab),
              (QStringList { QStringLiteral("ahoj petře posílám zprávu"), QStringLiteral("schůzka ve čtvrtek") }));
}

TEST_F(HistoryTabTest, GroupedWordTotalsAndAnUngroupedCount)
{
    DictationRecord big = add(QStringLiteral("dlouhé"), QStringLiteral("Dlouhé."), prague(3, 4, 9));
    big.wordCount = 12345;
    store.updateRecord(big);
    HistoryAndStatisticsTab tab;
    EXPECT_EQ(tab.statCards()[1]->value(), QStringLiteral("12 345"));
    EXPECT_EQ(tab.statCards()[5]->value().section(QLatin1Char(' '), 0, 0),
              formatFixed(store.extendedStatistics().allTime.averageWordsPerMinute, 0));
}

TEST_F(HistoryTabTest, SearchNarrowsTheListButNotTheCards)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    const QString wordsBefore = tab.statCards()[1]->value();
    QTest::keyClicks(tab.searchField(), QStringLiteral("TVRTEK"));
    EXPECT_EQ(listedOriginals(tab), QStringList { QStringLiteral("schůzka ve čtvrtek") });
    EXPECT_EQ(tab.statCards()[1]->value(), wordsBefore);

    // A period with nothing matching: no count line, the no-results state.
    tab.setSelectedPeriod(HistoryPeriod::thisMonth);
    tab.setSearchText(QStringLiteral("loňská"));
    EXPECT_TRUE(tab.list()->historyModel()->records().isEmpty());
    EXPECT_FALSE(tab.countLabel()->isVisible());
    ASSERT_NE(tab.emptyState(), nullptr);
    EXPECT_EQ(tab.emptyState()->findChildren<QLabel*>().first()->text(), L(LocalizedString::noResults));

    // Changing the period keeps the search; clearing the search keeps the period.
    tab.setSelectedPeriod(HistoryPeriod::allTime);
    EXPECT_EQ(tab.searchText(), QStringLiteral("loňská"));
    EXPECT_EQ(tab.list()->historyModel()->rowCount(), 1);
    tab.searchField()->clear();
    EXPECT_EQ(tab.selectedPeriod(), HistoryPeriod::allTime);
    EXPECT_EQ(tab.list()->historyModel()->rowCount(), 5);
}

// A dictation's record reaches a long list as one inserted row: the page is
// not built again (the rows in sight are the only ones drawn again), and the
// keyboard's place stays on its record.
TEST_F(HistoryTabTest, ADictationsRecordIsInsertedAsOneRowWhileThePageIsShown)
{
    struct Case {
        HistoryPeriod period;
        const char* query;
        int listedBefore;
    };
    const Case cases[] = {
        { HistoryPeriod::allTime, "", 5 },
        { HistoryPeriod::today, "", 2 },
        { HistoryPeriod::allTime, "posílám", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        store.setHistory({});
        addHistory();
        HistoryAndStatisticsTab tab;
        test::showActive(tab);
        tab.setSelectedPeriod(c.period);
        tab.setSearchText(QString::fromUtf8(c.query));
        HistoryListView* list = tab.list();
        ASSERT_EQ(list->historyModel()->rowCount(), c.listedBefore);
        const QUuid current = list->historyModel()->record(0).id;
        list->setFocus();
        list->setCurrentIndex(list->historyModel()->index(0));
        const int heightBefore = list->height();
        const qint64 countedBefore = tab.currentStatistics().totalRecords;
        QSignalSpy resets(list->historyModel(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(list->historyModel(), &QAbstractItemModel::rowsInserted);

        clock.advanceSeconds(30);
        const DictationRecord dictated(QUuid::createUuid(), clock.now(), QStringLiteral("posílám podklady"),
                                       QStringLiteral("Posílám podklady."), QStringLiteral("Email"), 4);
        store.addRecord(dictated);

        EXPECT_EQ(resets.count(), 0);
        ASSERT_EQ(inserted.count(), 1);
        EXPECT_EQ(inserted.first().at(1).toInt(), 0);
        EXPECT_EQ(inserted.first().at(2).toInt(), 0);
        EXPECT_EQ(list->historyModel()->rowCount(), c.listedBefore + 1);
        EXPECT_EQ(list->historyModel()->record(0).id, dictated.id);
        EXPECT_EQ(list->historyModel()->record(list->currentIndex().row()).id, current);
        EXPECT_GT(list->height(), heightBefore);
        EXPECT_EQ(tab.countLabel()->text(), historyRecordCountText(c.listedBefore + 1));
        EXPECT_EQ(tab.statCards()[0]->value(), QString::number(countedBefore + 1));
    }
}

TEST_F(HistoryTabTest, DeleteKeysInTheSearchFieldNeverDeleteARecord)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    tab.searchField()->setFocus();
    QTest::keyClicks(tab.searchField(), QStringLiteral("ab"));
    for (Qt::Key key : { Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Delete })
        QTest::keyClick(tab.searchField(), key);
    QTest::keyClick(tab.list(), Qt::Key_Delete);
    EXPECT_EQ(store.history().size(), 5);
    EXPECT_TRUE(sync.calls.empty());
}

TEST_F(HistoryTabTest, RowsAreReachableByKeyboardAndTheirActionsWithoutHovering)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    HistoryListView* list = tab.list();
    EXPECT_TRUE(list->focusPolicy() & Qt::TabFocus) << "Tab reaches the rows";
    list->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return list->hasFocus(); }, 2000));
    EXPECT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().row(), 1);
    const DictationRecord second = list->historyModel()->record(1);

    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard.text(), second.processedText);

    // Delete asks first.
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_TRUE(list->deleteConfirmation());
    buttonOfRole(list->deleteConfirmation(), QMessageBox::RejectRole)->click();
    EXPECT_EQ(store.history().size(), 5);

    QMenu* menu = list->rowMenu(1);
    ASSERT_TRUE(menu);
    QStringList items;
    for (QAction* action : menu->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList { L(LocalizedString::copyItem), L(LocalizedString::changeStyle), L(LocalizedString::detail),
                                    L(LocalizedString::delete_) }));
    delete menu;
}

TEST_F(HistoryTabTest, CopyingFromTheButtonAndByADoubleClick)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    HistoryListView* list = tab.list();
    const DictationRecord first = list->historyModel()->record(0);

    click(list, list->actionRect(0, HistoryRowLayout::Action::copy).center());
    EXPECT_EQ(clipboard.text(), first.processedText);
    EXPECT_TRUE(list->isShowingCopied(first.id));
    clock.advance(Milliseconds(1000));
    click(list, list->actionRect(0, HistoryRowLayout::Action::copy).center());
    clock.advance(Milliseconds(500)); // the first click's end comes first
    EXPECT_FALSE(list->isShowingCopied(first.id));

    clipboard.setText(QStringLiteral("jiný text"));
    const DictationRecord second = list->historyModel()->record(1);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, textPoint(list, 1));
    clock.advance(Milliseconds(QApplication::doubleClickInterval() + 10));
    EXPECT_EQ(clipboard.text(), second.processedText);
    EXPECT_FALSE(list->isShowingCopied(second.id));
    EXPECT_EQ(tab.detail(), nullptr) << "a double click copies and opens nothing";
}

TEST_F(HistoryTabTest, DeletingARecordAsksFirstAndTakesItsRecordingAlong)
{
    FileAudioHistoryService audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    QDir().mkpath(DictationRecord::audioFolder());
    const QString audioPath = DictationRecord::audioFolder() + QStringLiteral("/REC-1.m4a");
    {
        QFile file(audioPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("audio");
    }
    const QString longText = QString(101, QLatin1Char('x'));
    const DictationRecord withAudio = add(QStringLiteral("s nahrávkou"), longText, prague(3, 4, 10), QStringLiteral("REC-1.m4a"));
    add(QStringLiteral("bez nahrávky"), QStringLiteral("Bez nahrávky."), prague(3, 4, 9));
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    HistoryListView* list = tab.list();
    EXPECT_FALSE(list->playButtonRect(0).isEmpty());
    EXPECT_TRUE(list->playButtonRect(1).isEmpty());

    // Cancel keeps it.
    click(list, list->actionRect(0, HistoryRowLayout::Action::remove).center());
    ASSERT_TRUE(list->deleteConfirmation());
    EXPECT_EQ(list->deleteConfirmation()->text(), L(LocalizedString::deleteConfirmTitle)) << "the question is in the body";
    EXPECT_EQ(list->deleteConfirmation()->informativeText(), QString(100, QLatin1Char('x')) + QStringLiteral("…"));
    buttonOfRole(list->deleteConfirmation(), QMessageBox::RejectRole)->click();
    EXPECT_EQ(store.history().size(), 2);
    EXPECT_TRUE(QFile::exists(audioPath));

    click(list, list->actionRect(0, HistoryRowLayout::Action::remove).center());
    ASSERT_TRUE(list->deleteConfirmation());
    buttonOfRole(list->deleteConfirmation(), QMessageBox::DestructiveRole)->click();
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, QStringLiteral("bez nahrávky"));
    EXPECT_FALSE(QFile::exists(audioPath)) << "the saved recording goes with its record";
    ASSERT_EQ(sync.calls.size(), 1u);
    EXPECT_TRUE(sync.calls[0].deletion);
    EXPECT_EQ(sync.calls[0].ids, QList<QUuid> { withAudio.id });
    EXPECT_EQ(list->historyModel()->rowCount(), 1);

    // Deleting a record without a recording deletes no file.
    const QString other = DictationRecord::audioFolder() + QStringLiteral("/OTHER.m4a");
    QFile(other).open(QIODevice::WriteOnly);
    click(list, list->actionRect(0, HistoryRowLayout::Action::remove).center());
    buttonOfRole(list->deleteConfirmation(), QMessageBox::DestructiveRole)->click();
    EXPECT_TRUE(store.history().isEmpty());
    EXPECT_TRUE(QFile::exists(other));
}

TEST_F(HistoryTabTest, ClearingDeletesExactlyTheRecordsTheConfirmationCounted)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    tab.setSearchText(QStringLiteral("za"));
    tab.setSelectedPeriod(HistoryPeriod::thisMonth);
    QStringList expected { QStringLiteral("faktura za únor") };
    EXPECT_EQ(listedOriginals(tab), expected);
    tab.clearButton()->click();
    ASSERT_TRUE(tab.clearConfirmation());
    EXPECT_EQ(tab.clearConfirmation()->windowTitle(), QStringLiteral("Smazat 1 záznam?"));
    EXPECT_EQ(tab.clearConfirmation()->text(),
              QStringLiteral("Tato akce smaže záznamy za tento měsíc obsahující \"za\". Nelze ji vrátit zpět."));
    // A dictation that ends while the question is open is not part of it.
    add(QStringLiteral("nová za chvíli"), QStringLiteral("Nová za chvíli."), prague(3, 4, 17));
    buttonOfRole(tab.clearConfirmation(), QMessageBox::DestructiveRole)->click();
    QStringList left;
    for (const DictationRecord& record : store.history())
        left.append(record.originalText);
    EXPECT_EQ(left.size(), 5);
    EXPECT_FALSE(left.contains(QStringLiteral("faktura za únor")));
    EXPECT_TRUE(left.contains(QStringLiteral("nová za chvíli")));
    ASSERT_FALSE(sync.calls.empty());
    EXPECT_TRUE(sync.calls.back().deletion);
    EXPECT_EQ(sync.calls.back().ids.size(), 1);
}

TEST_F(HistoryTabTest, ClearingAllTimeWithoutASearchClearsTheHistory)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    tab.clearButton()->click();
    ASSERT_TRUE(tab.clearConfirmation());
    EXPECT_EQ(tab.clearConfirmation()->windowTitle(), L(LocalizedString::clearHistoryConfirmTitle));
    EXPECT_EQ(buttonOfRole(tab.clearConfirmation(), QMessageBox::DestructiveRole)->text(), QStringLiteral("Smazat (5)"));
    buttonOfRole(tab.clearConfirmation(), QMessageBox::DestructiveRole)->click();
    EXPECT_TRUE(store.history().isEmpty());
    ASSERT_EQ(sync.calls.size(), 1u);
    EXPECT_EQ(sync.calls[0].ids.size(), 5);
    EXPECT_NE(tab.emptyState(), nullptr);

    // With nothing listed the question counts none and deletes nothing.
    add(QStringLiteral("stará"), QStringLiteral("Stará."), QDateTime(QDate(2025, 6, 1), QTime(9, 0)));
    tab.setSelectedPeriod(HistoryPeriod::today);
    tab.clearButton()->click();
    EXPECT_EQ(tab.clearConfirmation()->windowTitle(), QStringLiteral("Smazat 0 záznamů?"));
    buttonOfRole(tab.clearConfirmation(), QMessageBox::DestructiveRole)->click();
    EXPECT_EQ(store.history().size(), 1);
}

TEST_F(HistoryTabTest, AClickOnTheTextOpensTheDetailWithTheRecordsFigures)
{
    add(QStringLiteral("ahoj jak se máš"), QStringLiteral("<b>Ahoj</b>, jak se máš?"), prague(3, 4, 10));
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    click(tab.list(), textPoint(tab.list(), 0));
    EXPECT_EQ(tab.detail(), nullptr) << "a single click waits for a possible second one";
    clock.advance(Milliseconds(QApplication::doubleClickInterval() + 10));
    ASSERT_NE(tab.detail(), nullptr);
    HistoryDetailView* detail = tab.detail();
    QStringList figures;
    for (DetailStatCard* card : detail->findChildren<DetailStatCard*>())
        figures.append(card->value() + QLatin1Char('|') + card->unit());
    EXPECT_EQ(figures, (QStringList { QStringLiteral("30,0|s"), QStringLiteral("4|"),
                                      QStringLiteral("8|") + L(LocalizedString::wordsPerMin), QStringLiteral("15|") }));
    // Both texts, each as plain text.
    const auto boxes = detail->findChildren<CopyableTextBox*>();
    ASSERT_EQ(boxes.size(), 2);
    bool shownPlain = false;
    for (QLabel* label : detail->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("<b>Ahoj</b>, jak se máš?"))
            shownPlain = label->textFormat() == Qt::PlainText;
    }
    EXPECT_TRUE(shownPlain);
    // A click on a text copies it, with a notice for 1.5 s.
    QTest::mouseClick(boxes[1]->textBlock(), Qt::LeftButton);
    EXPECT_EQ(clipboard.text(), QStringLiteral("<b>Ahoj</b>, jak se máš?"));
    EXPECT_TRUE(boxes[1]->isShowingCopied());
    clock.advance(CopyableTextBox::copiedNoticeDuration);
    EXPECT_FALSE(boxes[1]->isShowingCopied());
}

TEST_F(HistoryTabTest, TheDetailShowsOneBoxWhenTheResultIsTheOriginal)
{
    DictationRecord same = add(QStringLiteral("beze změny"), QStringLiteral("beze změny"), prague(3, 4, 10));
    same.durationSeconds = 0;
    HistoryDetailView detail(same);
    EXPECT_EQ(detail.findChildren<CopyableTextBox*>().size(), 1);
    EXPECT_EQ(detail.findChildren<DetailStatCard*>()[0]->value(), QStringLiteral("0,0"));
    EXPECT_EQ(detail.findChildren<DetailStatCard*>()[2]->value(), QStringLiteral("0"));
    EXPECT_TRUE(detail.findChildren<RecordingPlayButton*>().isEmpty()) << "no recording, no audio row";
}

TEST_F(HistoryTabTest, ReformattingFromTheListRewritesTheOriginalWithTheChosenPreset)
{
    addHistory();
    QList<Preset> presets = store.presets();
    ASSERT_GE(presets.size(), 3);
    presets[1].isEnabled = false;
    store.setPresets(presets);
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    const DictationRecord target = tab.list()->historyModel()->record(1);

    click(tab.list(), tab.list()->actionRect(1, HistoryRowLayout::Action::reformat).center());
    ASSERT_TRUE(tab.stylePicker());
    const QList<QAbstractButton*> offered = tab.stylePicker()->presetButtons();
    EXPECT_EQ(offered.size(), presets.size() - 1) << "disabled presets are not offered";
    EXPECT_EQ(offered[1]->text(), presets[2].name);

    clock.setNow(clock.now().addSecs(1)); // a moment after the records were made
    style.hold = true;
    offered[1]->click();
    EXPECT_TRUE(tab.isReformatting());
    waitUntil([&] { return !tab.stylePicker(); });
    style.release();
    ASSERT_TRUE(waitUntil([&] { return !tab.isReformatting(); }));

    ASSERT_EQ(style.calls.size(), 1u);
    EXPECT_EQ(style.calls[0].second, target.originalText) << "always from the original transcription";
    const auto updated = std::find_if(store.history().begin(), store.history().end(),
                                      [&](const DictationRecord& r) { return r.id == target.id; });
    ASSERT_NE(updated, store.history().end());
    EXPECT_EQ(updated->processedText, QStringLiteral("[%1] %2").arg(presets[2].name, target.originalText));
    EXPECT_EQ(updated->presetName, presets[2].name);
    EXPECT_EQ(updated->modifiedAt, clock.now());
    EXPECT_EQ(updated->date, target.date);
}

TEST_F(HistoryTabTest, AFailedReformatIsLoggedAndChangesNothing)
{
    addHistory();
    style.error = QStringLiteral("Žádný provider není dostupný.");
    HistoryAndStatisticsTab tab;
    test::LogCapture logs;
    const QList<DictationRecord> before = store.history();
    tab.startReformat(before[0], store.presets().first());
    ASSERT_TRUE(waitUntil([&] { return !tab.isReformatting(); }));
    EXPECT_EQ(store.history(), before);
    EXPECT_TRUE(logs.contains(QStringLiteral("[HistoryReformat] Error: Žádný provider není dostupný.")));
}

TEST_F(HistoryTabTest, ReformattingFromTheDetailClosesItOnlyOnSuccess)
{
    addHistory();
    const DictationRecord target = store.history()[2];
    HistoryAndStatisticsTab tab;
    test::showActive(tab);

    QPointer<HistoryDetailView> detail = new HistoryDetailView(target, &tab);
    detail->open();
    style.error = QStringLiteral("offline");
    test::LogCapture logs;
    detail->changeStyleButton()->click();
    ASSERT_TRUE(detail->stylePicker());
    detail->stylePicker()->presetButtons().first()->click();
    ASSERT_TRUE(waitUntil([&] { return !detail->isReformatting(); }));
    EXPECT_TRUE(detail->isVisible()) << "a failure leaves the detail open";
    EXPECT_TRUE(logs.contains(QStringLiteral("[HistoryDetailReformat] Error: offline")));

    style.error.clear();
    style.hold = true;
    detail->changeStyleButton()->click();
    detail->stylePicker()->presetButtons().first()->click();
    EXPECT_FALSE(detail->changeStyleButton()->isEnabled()) << "one re-format at a time";
    style.release();
    ASSERT_TRUE(waitUntil([&] { return !detail || !detail->isVisible(); }));
    EXPECT_NE(store.history()[2].processedText, target.processedText);
}

namespace {

struct ErrorToasts : ToastManager {
    void showError(const QString& title, const QString& message) override { errors.append({ title, message }); }
    void showInfo(const QString&, const QString&) override { }
    QList<std::pair<QString, QString>> errors;
};

// The real style service, with no key and no local text model unless a test
// gives them.
class HistoryRestyleTest : public HistoryTabTest {
protected:
    StyleApplicationService realStyle;
    ScopedInstall<StyleApplicationService> installRealStyle { realStyle };
    ErrorToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };

    // Opens `target`'s detail over `tab` and changes its style to the first
    // preset that rewrites, as the user does; returns when that has ended.
    void restyleInTheDetail(HistoryAndStatisticsTab& tab, const DictationRecord& target, QPointer<HistoryDetailView>& detail)
    {
        const QList<Preset> offered = reformatPresets();
        const auto rewriting = std::find_if(offered.begin(), offered.end(),
                                            [](const Preset& p) { return !p.systemPrompt.trimmed().isEmpty(); });
        ASSERT_NE(rewriting, offered.end());
        detail = new HistoryDetailView(target, &tab);
        detail->open();
        detail->changeStyleButton()->click();
        ASSERT_TRUE(detail->stylePicker());
        detail->stylePicker()->presetButtons().at(int(rewriting - offered.begin()))->click();
        ASSERT_TRUE(waitUntil([&] { return !detail || !detail->isReformatting(); }));
    }
};

} // namespace

TEST_F(HistoryRestyleTest, ChangingTheStyleWithNoRewritingAvailableSaysWhy)
{
    addHistory();
    const DictationRecord target = store.history()[1];
    struct Case {
        const char* name;
        bool offline;
        LocalizedString message; // as the dictation and the command mode tell it
    };
    const Case cases[] = {
        { "online without a key", false, LocalizedString::errorApiKeyAndOfflineUnavailable },
        { "offline without the text model", true, LocalizedString::errorLocalModelHint },
    };
    for (const AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            store.setOfflineModeEnabled(c.offline);
            toasts.errors.clear();
            HistoryAndStatisticsTab tab;
            test::showActive(tab);
            QPointer<HistoryDetailView> detail;
            ASSERT_NO_FATAL_FAILURE(restyleInTheDetail(tab, target, detail));
            ASSERT_TRUE(detail);
            ASSERT_EQ(toasts.errors.size(), 1);
            EXPECT_EQ(toasts.errors.first(), std::pair(L(LocalizedString::styleNotApplied), L(c.message)));
            EXPECT_TRUE(detail->isVisible()) << "the detail stays open";
            EXPECT_TRUE(detail->changeStyleButton()->isEnabled());
            EXPECT_EQ(store.history()[1], target);
        }
    }
    store.setOfflineModeEnabled(false);
}

// The rewriting service answers, but with a refusal: the record keeps its text
// and its style, the detail stays open and the toast says why.
TEST_F(HistoryRestyleTest, AnOnlineRewriteTheServiceRefusesIsToldAndChangesNothing)
{
    test::FakeHttpServer server;
    ASSERT_TRUE(server.isListening());
    environment.defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), server.baseUrl().toString());
    ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::openAIAccount, QStringLiteral("sk-test-history-restyle")));
    TextProcessor processor;
    ScopedInstall<TextProcessor> installProcessor { processor };
    test::HttpResponse refusal = test::HttpResponse::json(429, R"({"error": {"message": "Rate limit reached"}})");
    refusal.headers = { { "Retry-After", "120" } };
    server.enqueue(refusal);

    addHistory();
    const DictationRecord target = store.history()[1];
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    QPointer<HistoryDetailView> detail;
    ASSERT_NO_FATAL_FAILURE(restyleInTheDetail(tab, target, detail));

    EXPECT_EQ(server.requestCount(), 1);
    ASSERT_EQ(toasts.errors.size(), 1) << "told once";
    EXPECT_EQ(toasts.errors.first().first, L(LocalizedString::styleNotApplied));
    EXPECT_TRUE(toasts.errors.first().second.contains(QStringLiteral("2 min"))) << toasts.errors.first().second.toStdString();
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->isVisible()) << "the detail stays open";
    EXPECT_EQ(store.history()[1], target) << "the unchanged text is no rewrite";
}

TEST_F(HistoryTabTest, AReformatFinishingAfterTheDetailClosedStillUpdatesTheRecord)
{
    addHistory();
    const DictationRecord target = store.history()[0];
    style.hold = true;
    auto* detail = new HistoryDetailView(target);
    detail->startReformat(store.presets().first());
    delete detail;
    // Meanwhile the record changed elsewhere: the rewrite keeps that change.
    DictationRecord merged = store.history()[0];
    merged.transcriptionModel = QStringLiteral("whisper-large");
    store.updateRecord(merged);
    style.release();
    ASSERT_TRUE(waitUntil([&] { return store.history()[0].processedText.startsWith(QLatin1Char('[')); }));
    EXPECT_EQ(store.history()[0].transcriptionModel, QStringLiteral("whisper-large"));
}

TEST_F(HistoryTabTest, EscapeClosesThePresetChooserWithoutReformatting)
{
    addHistory();
    HistoryAndStatisticsTab tab;
    test::showActive(tab);
    tab.chooseReformat(store.history()[0]);
    ASSERT_TRUE(tab.stylePicker());
    QTest::keyClick(tab.stylePicker(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !tab.stylePicker() || !tab.stylePicker()->isVisible(); }));
    EXPECT_TRUE(style.calls.empty());
    EXPECT_FALSE(tab.isReformatting());
}

TEST_F(HistoryTabTest, ARecordThatHoldsOnlyAKeptRecordingOffersItsTranscriptionWhileTheRecordingIsThere)
{
    for (const bool gone : { false, true }) {
        SCOPED_TRACE(gone ? "the recording is gone" : "the recording is there");
        test::StandInTranscriber engine;
        store.setHistory({});
        addHistory();
        const DictationRecord kept = test::keptRecordingRecord(prague(3, 4, 11), gone);
        store.addRecord(kept);
        const QString shown = gone ? L(LocalizedString::keptRecordingGone) : kept.originalText;
        clipboard.setText(QStringLiteral("what the user had copied"));
        HistoryAndStatisticsTab tab;
        test::showActive(tab);
        HistoryListView* list = tab.list();
        ASSERT_EQ(list->historyModel()->record(0).id, kept.id);

        // The row shows the note (or that the recording is gone), and has no
        // text to copy or to re-format.
        EXPECT_EQ(list->historyModel()->data(list->historyModel()->index(0), Qt::DisplayRole).toString(), shown);
        EXPECT_EQ(list->transcribeButtonRect(0).isEmpty(), gone);
        click(list, list->actionRect(0, HistoryRowLayout::Action::copy).center());
        click(list, list->actionRect(0, HistoryRowLayout::Action::reformat).center());
        EXPECT_EQ(clipboard.text(), QStringLiteral("what the user had copied"));
        EXPECT_EQ(tab.stylePicker(), nullptr);
        QStringList offered;
        QMenu* menu = list->rowMenu(0);
        for (const QAction* action : menu->actions())
            offered.append(action->text());
        delete menu;
        QStringList expected { L(LocalizedString::detail), L(LocalizedString::delete_) };
        if (!gone)
            expected.prepend(L(LocalizedString::keptRecordingTranscribe));
        EXPECT_EQ(offered, expected);

        // The detail says the same, with the transcription in place of the re-format.
        // (It closes itself, and goes, once it has done its work.)
        QPointer<HistoryDetailView> detail = new HistoryDetailView(kept, &tab);
        detail->open();
        EXPECT_EQ(detail->changeStyleButton(), nullptr);
        QLabel* note = detail->findChild<QLabel*>(QStringLiteral("keptRecordingNote"));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->text(), shown);
        EXPECT_EQ(detail->transcribeButton() == nullptr, gone);
        if (gone) {
            EXPECT_TRUE(engine.asked.isEmpty());
            continue;
        }

        // A click asks for it once; while it runs the row and the detail say
        // so, and a second click asks nothing.
        click(list, list->transcribeButtonRect(0).center());
        EXPECT_EQ(engine.asked, QList<QUuid> { kept.id });
        engine.kept.setTranscribing(kept.id, true);
        EXPECT_TRUE(list->badgeTexts(0).contains(L(LocalizedString::processingTranscribing)));
        click(list, list->transcribeButtonRect(0).center());
        detail->transcribeButton()->click();
        EXPECT_EQ(engine.asked.size(), 1);
        EXPECT_FALSE(detail->transcribeButton()->isEnabled());
        EXPECT_EQ(detail->transcribeButton()->text(), L(LocalizedString::processingTranscribing));

        // It fails: the detail stays, to be asked again.
        engine.kept.setTranscribing(kept.id, false);
        EXPECT_TRUE(detail->isVisible());
        EXPECT_TRUE(detail->transcribeButton()->isEnabled());
        detail->transcribeButton()->click();
        EXPECT_EQ(engine.asked.size(), 2);

        // It succeeds: the text is in the record, the detail has done its work.
        engine.kept.setTranscribing(kept.id, true);
        DictationRecord transcribed = kept;
        transcribed.originalText = transcribed.processedText = QStringLiteral("Přepsaný text nahrávky.");
        store.updateRecord(transcribed);
        engine.kept.setTranscribing(kept.id, false);
        EXPECT_TRUE(!detail || !detail->isVisible());
        EXPECT_EQ(list->historyModel()->data(list->historyModel()->index(0), Qt::DisplayRole).toString(),
                  transcribed.processedText);
        EXPECT_TRUE(list->transcribeButtonRect(0).isEmpty());
    }
}
