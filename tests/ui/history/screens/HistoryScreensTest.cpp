// The history page with a realistic history, its detail window and the
// preset chooser, drawn on an X server in each language and appearance: the
// texts fit their places. Set PARLEN_SCREENSHOT_DIR to keep the pictures.

#include "ui/history/HistoryAndStatisticsTab.h"
#include "ui/history/HistoryDetailView.h"
#include "ui/history/HistoryRecordList.h"
#include "ui/history/HistoryViews.h"

#include "core/services/KeptRecordings.h"
#include "platform/AppShell.h"

#include "ui/settings/SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>

using namespace parlen;

namespace {

class HistoryScreensTest : public ::testing::Test {
protected:
    VirtualClock clock { QDateTime(QDate(2026, 3, 4), QTime(18, 0)) };
    ScopedInstall<Clock> installClock { clock };
    test::SettingsTestEnvironment environment;
    QtAppShell shell;
    ScopedInstall<AppShell> installShell { shell };
    KeptRecordings transcriptions;
    ScopedInstall<KeptRecordings> installTranscriptions { transcriptions };

    HistoryScreensTest()
    {
        struct Entry {
            int day, hour;
            const char* original;
            const char* processed;
            const char* preset;
            bool offline;
            const char* model;
        };
        const Entry entries[] = {
            { 4, 17, "ahoj petře posílám ti ty podklady k zítřejší schůzce mrkni na ně prosím",
              "Ahoj Petře,\nposílám ti podklady k zítřejší schůzce. Mrkni na ně, prosím.", "Zpráva", false,
              "gpt-transcribe" },
            { 4, 11, "dobrý den chtěl bych se zeptat jestli je možné přesunout termín dodání na příští týden děkuji",
              "Dobrý den,\n\nchtěl bych se zeptat, zda je možné přesunout termín dodání na příští týden.\n\nDěkuji.",
              "Email", false, "soniox-stt-rt" },
            { 3, 9, "nezapomenout koupit mléko chleba a máslo", "nezapomenout koupit mléko chleba a máslo", "", true,
              "whisper-small" },
            { 2, 16, "schůzka ve čtvrtek v deset v zasedačce ve třetím patře",
              "Schůzka ve čtvrtek v 10:00 v zasedačce ve 3. patře.", "Gramatika", false, "gpt-transcribe" },
            { 1, 8, "faktura za únor je v příloze splatnost čtrnáct dní", "Faktura za únor je v příloze, splatnost 14 dní.",
              "Formátování", true, "whisper-small" },
        };
        QList<DictationRecord> history;
        for (const Entry& e : entries) {
            DictationRecord record(QUuid::createUuid(), QDateTime(QDate(2026, 3, e.day), QTime(e.hour, 12)),
                                   QString::fromUtf8(e.original), QString::fromUtf8(e.processed),
                                   *e.preset ? std::optional<QString>(QString::fromUtf8(e.preset)) : std::nullopt,
                                   7.4 + e.hour, e.offline, std::nullopt, QString::fromUtf8(e.model));
            history.append(record);
        }
        // Two dictations whose text never came: one whose recording is kept,
        // one whose recording is gone.
        const QString kept = QStringLiteral("5B1E0C52-0000-4000-8000-0000000C0DE7.wav");
        QDir().mkpath(DictationRecord::audioFolder());
        QFile file(DictationRecord::audioFolder() + QLatin1Char('/') + kept);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(2048, '\x22'));
        // (Each goes in before the one put in before it: the kept one comes first.)
        for (const QString& audio : { QStringLiteral("5B1E0C52-0000-4000-8000-0000000C0DE8.wav"), kept }) {
            history.insert(2,
                           DictationRecord(QUuid::createUuid(), QDateTime(QDate(2026, 3, 3), QTime(20, 41)),
                                           L(LocalizedString::draftRecordingKeptAfterFailedTranscription)
                                               .arg(QStringLiteral("Služba neodpověděla včas.")),
                                           QString(), QStringLiteral("Email"), 12.6, false, audio, QStringLiteral("Soniox")));
        }
        environment.store.setHistory(history);
    }
    ~HistoryScreensTest() override { shell.setAppearance(AppShell::Appearance::light); }

    static void save(QWidget& widget, const QString& name)
    {
        const QString dir = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        widget.grab().save(QStringLiteral("%1/%2.png").arg(dir, name));
    }

    // Every label's text fits its width (a label that cuts its text is a fault).
    static void expectTextsFit(QWidget& widget, const QString& where)
    {
        for (QLabel* label : widget.findChildren<QLabel*>()) {
            if (!label->isVisible() || label->wordWrap() || label->text().isEmpty())
                continue;
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << where.toStdString() << ": " << label->text().toStdString();
        }
    }
};

} // namespace

TEST_F(HistoryScreensTest, PageDetailAndChooserInEachLanguageAndAppearance)
{
    for (const char* appearance : { "light", "dark" }) {
        shell.setAppearance(QLatin1String(appearance) == QLatin1String("dark") ? AppShell::Appearance::dark
                                                                              : AppShell::Appearance::light);
        for (AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
            environment.localization.setCurrentLanguage(language);
            const QString suffix = QStringLiteral("%1-%2").arg(appLanguageCode(language), QLatin1String(appearance));
            HistoryAndStatisticsTab tab;
            tab.resize(730, 760);
            tab.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
            QTest::qWait(30);
            expectTextsFit(tab, QStringLiteral("page ") + suffix);
            save(tab, QStringLiteral("history-") + suffix);

            // The first row under the pointer shows its actions.
            HistoryListView* list = tab.list();
            QTest::mouseMove(list->viewport(), list->visualRect(list->historyModel()->index(0)).center());
            QTest::qWait(30);
            save(tab, QStringLiteral("history-hover-") + suffix);

            // Both windows delete themselves when closed.
            auto* detail = new HistoryDetailView(environment.store.history()[1], &tab);
            detail->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
            expectTextsFit(*detail, QStringLiteral("detail ") + suffix);
            save(*detail, QStringLiteral("history-detail-") + suffix);
            detail->close();

            auto* picker = new StylePickerSheet(reformatPresets(), {}, &tab);
            picker->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(picker));
            save(*picker, QStringLiteral("history-chooser-") + suffix);
            picker->close();

            // A kept recording: its row under the pointer, its detail, both
            // while it is transcribed, and the detail of one whose recording is gone.
            const DictationRecord kept = environment.store.history()[2];
            ASSERT_TRUE(KeptRecordings::canBeTranscribed(kept));
            QTest::mouseMove(list->viewport(), list->visualRect(list->historyModel()->index(2)).center());
            QTest::qWait(30);
            save(tab, QStringLiteral("history-kept-hover-") + suffix);
            auto* keptDetail = new HistoryDetailView(kept, &tab);
            keptDetail->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(keptDetail));
            expectTextsFit(*keptDetail, QStringLiteral("kept detail ") + suffix);
            save(*keptDetail, QStringLiteral("history-kept-detail-") + suffix);
            transcriptions.setTranscribing(kept.id, true);
            QTest::qWait(30);
            expectTextsFit(*keptDetail, QStringLiteral("kept detail transcribing ") + suffix);
            save(*keptDetail, QStringLiteral("history-kept-detail-transcribing-") + suffix);
            keptDetail->close();
            save(tab, QStringLiteral("history-kept-transcribing-") + suffix);
            transcriptions.setTranscribing(kept.id, false);
            auto* goneDetail = new HistoryDetailView(environment.store.history()[3], &tab);
            goneDetail->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(goneDetail));
            expectTextsFit(*goneDetail, QStringLiteral("gone detail ") + suffix);
            save(*goneDetail, QStringLiteral("history-kept-gone-detail-") + suffix);
            goneDetail->close();

            tab.setSearchText(QStringLiteral("nic takového"));
            QTest::qWait(20);
            save(tab, QStringLiteral("history-noresults-") + suffix);
        }
    }
}
