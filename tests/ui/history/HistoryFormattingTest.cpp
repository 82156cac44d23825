// The history page's filters, figures and texts, without a window.

#include "ui/history/HistoryFormatting.h"

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

class HistoryFormattingTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
};

QDateTime prague(int year, int month, int day, int hour = 12, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute)); // the tests run in Europe/Prague
}

DictationRecord record(const QString& original, const QString& processed, const QDateTime& date = prague(2026, 3, 4))
{
    return DictationRecord(QUuid::createUuid(), date, original, processed, QStringLiteral("Email"), 10);
}

} // namespace

TEST_F(HistoryFormattingTest, PeriodsHaveTheirRawValuesAndNothingElseMakesOne)
{
    for (HistoryPeriod period : allHistoryPeriods)
        EXPECT_EQ(historyPeriodFromRawValue(historyPeriodRawValue(period)), period);
    EXPECT_EQ(historyPeriodRawValue(HistoryPeriod::thisWeek), QStringLiteral("thisWeek"));
    EXPECT_FALSE(historyPeriodFromRawValue(QStringLiteral("ThisWeek")));
    EXPECT_FALSE(historyPeriodFromRawValue(QString()));
}

TEST_F(HistoryFormattingTest, PeriodTestFollowsTheCalendar)
{
    // Wednesday 4 March 2026, 00:30 local time; the week runs Monday 2 to Sunday 8 March.
    const QDateTime now = prague(2026, 3, 4, 0, 30);
    struct Case {
        HistoryPeriod period;
        QDateTime date;
        bool listed;
    };
    const Case cases[] = {
        { HistoryPeriod::today, prague(2026, 3, 4, 0, 0), true },
        { HistoryPeriod::today, prague(2026, 3, 3, 23, 59), false },
        { HistoryPeriod::today, prague(2026, 3, 4, 23, 59), true },
        // Midnight in Prague is the evening before in UTC: the local day counts.
        { HistoryPeriod::today, QDateTime(QDate(2026, 3, 3), QTime(23, 15), Qt::UTC), true },
        { HistoryPeriod::thisWeek, prague(2026, 3, 2, 0, 1), true },
        { HistoryPeriod::thisWeek, prague(2026, 3, 8, 23, 0), true },
        { HistoryPeriod::thisWeek, prague(2026, 3, 1, 23, 0), false },
        { HistoryPeriod::thisWeek, prague(2025, 3, 4), false },
        { HistoryPeriod::thisMonth, prague(2026, 3, 1, 0, 5), true },
        { HistoryPeriod::thisMonth, prague(2026, 2, 28, 23, 0), false },
        { HistoryPeriod::thisMonth, prague(2025, 3, 10), false },
        { HistoryPeriod::allTime, prague(1999, 1, 1), true },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryPeriodTest(c.period, now).contains(c.date), c.listed)
            << historyPeriodRawValue(c.period).toStdString() << " " << c.date.toString(Qt::ISODate).toStdString();
    }
    // A week across the new year: Wednesday 31 December 2025 and Friday 2 January 2026.
    EXPECT_TRUE(HistoryPeriodTest(HistoryPeriod::thisWeek, prague(2026, 1, 2)).contains(prague(2025, 12, 31)));
    EXPECT_FALSE(HistoryPeriodTest(HistoryPeriod::thisMonth, prague(2026, 1, 2)).contains(prague(2025, 12, 31)));
}

TEST_F(HistoryFormattingTest, SearchLooksInTheResultThenTheOriginalAsTyped)
{
    const DictationRecord r = record(QStringLiteral("schůzka ve čtvrtek"), QStringLiteral("Schůzka ve  Čtvrtek v 10."));
    struct Case {
        const char* query;
        bool found;
    };
    const Case cases[] = {
        { "", true },
        { "čtvrtek", true },              // case does not matter
        { "SCHŮZKA", true },
        { "schuzka", false },             // diacritics do
        { "ve  Č", true },                // two spaces, as typed, in the result
        { " ", true },
        { "   ", false },                 // spaces are not trimmed
        { "v 10", true },
        { "ve čtvrtek", true },           // only the original has it with one space
        { "pátek", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(historyRecordMatches(r, QString::fromUtf8(c.query)), c.found) << c.query;
}

TEST_F(HistoryFormattingTest, ListedRecordsKeepTheStoresOrder)
{
    const QDateTime now = prague(2026, 3, 4, 18);
    const QList<DictationRecord> history = {
        record(QStringLiteral("a dnes"), QStringLiteral("A dnes."), prague(2026, 3, 4, 9)),
        record(QStringLiteral("b dnes"), QStringLiteral("B dnes."), prague(2026, 3, 4, 8)),
        record(QStringLiteral("c včera"), QStringLiteral("C včera."), prague(2026, 3, 3, 8)),
        record(QStringLiteral("d loni"), QStringLiteral("D dnes loni."), prague(2025, 3, 3, 8)),
    };
    auto originals = [](const QList<DictationRecord>& records) {
        QStringList texts;
        for (const DictationRecord& r : records)
            texts.append(r.originalText);
        return texts;
    };
    EXPECT_EQ(originals(listedHistoryRecords(history, HistoryPeriod::today, {}, now)),
              (QStringList { QStringLiteral("a dnes"), QStringLiteral("b dnes") }));
    EXPECT_EQ(originals(listedHistoryRecords(history, HistoryPeriod::allTime, QStringLiteral("dnes"), now)),
              (QStringList { QStringLiteral("a dnes"), QStringLiteral("b dnes"), QStringLiteral("d loni") }));
    EXPECT_EQ(originals(listedHistoryRecords(history, HistoryPeriod::thisWeek, QStringLiteral("včera"), now)),
              QStringList { QStringLiteral("c včera") });
    EXPECT_EQ(listedHistoryRecords(history, HistoryPeriod::allTime, {}, now), history);
}

TEST_F(HistoryFormattingTest, TheKeystrokeSearchListsWhatTheSearchListsAsTheHistoryChanges)
{
    const QDateTime now = prague(2026, 3, 4, 18);
    QList<DictationRecord> history = {
        record(QStringLiteral("schůzka ve čtvrtek"), QStringLiteral("Schůzka ve  Čtvrtek v 10."), prague(2026, 3, 4, 9)),
        record(QStringLiteral("b dnes"), QStringLiteral("B dnes."), prague(2026, 3, 4, 8)),
        record(QStringLiteral("c včera"), QStringLiteral("C včera."), prague(2026, 3, 3, 8)),
        record(QStringLiteral("d loni"), QStringLiteral("D dnes loni."), prague(2025, 3, 3, 8)),
    };
    const char* queries[] = { "", "SCHŮZKA", "schuzka", "ve  Č", "ve čtvrtek", "   ", "dnes", "e", "pátek" };
    HistorySearch search; // one for the whole test: what it keeps must follow every change
    auto expectSame = [&](const char* step) {
        for (HistoryPeriod period : allHistoryPeriods) {
            for (const char* query : queries) {
                EXPECT_EQ(search.listed(history, period, QString::fromUtf8(query), now),
                          listedHistoryRecords(history, period, QString::fromUtf8(query), now))
                    << step << " / " << historyPeriodRawValue(period).toStdString() << " / " << query;
            }
        }
    };
    expectSame("first");
    history[1].processedText = QStringLiteral("Pátek, schůzka."); // re-formatted
    history[2].originalText = QStringLiteral("c dnes");
    expectSame("texts changed");
    history.removeAt(0);
    history.prepend(record(QStringLiteral("nový pátek"), QStringLiteral("Nový pátek."), prague(2026, 3, 4, 17)));
    expectSame("one deleted, one added");
    history.clear();
    expectSame("cleared");
}

// The index folded ahead (as a page does on a worker while it opens) and a
// query typed on and taken back, letter by letter, with the history changing
// between the keystrokes: every step lists what the plain search lists.
TEST_F(HistoryFormattingTest, ThePreparedSearchFollowsTypingAndTheHistory)
{
    const QDateTime now = prague(2026, 3, 4, 18);
    QList<DictationRecord> history = {
        record(QStringLiteral("schůzka ve čtvrtek"), QStringLiteral("Schůzka ve čtvrtek."), prague(2026, 3, 4, 9)),
        record(QStringLiteral("schůze výboru"), QStringLiteral("Schůze výboru."), prague(2026, 3, 3, 8)),
        record(QStringLiteral("sklad"), QStringLiteral("Sklad."), prague(2026, 2, 3, 8)),
        record(QStringLiteral("stejné"), QStringLiteral("stejné"), prague(2025, 3, 3, 8)),
    };
    HistorySearch search;
    search.adopt(HistorySearch::prepare(history));
    EXPECT_TRUE(search.isPreparedFor(history));
    const QString word = QStringLiteral("SCHŮZKA");
    QStringList typed;
    for (qsizetype length = 1; length <= word.size(); ++length)
        typed.append(word.left(length));
    for (qsizetype length = word.size() - 1; length >= 0; --length)
        typed.append(word.left(length));
    int step = 0;
    for (HistoryPeriod period : allHistoryPeriods) {
        for (const QString& query : std::as_const(typed)) {
            ++step;
            if (step % 5 == 0) // a dictation's record arrives
                history.prepend(
                    record(QStringLiteral("schůzka %1").arg(step), QStringLiteral("Sch %1.").arg(step), prague(2026, 3, 4, 17)));
            if (step % 7 == 0) // a record is re-formatted
                history[1].processedText = QStringLiteral("Schůzka %1.").arg(step);
            EXPECT_EQ(search.listed(history, period, query, now), listedHistoryRecords(history, period, query, now))
                << historyPeriodRawValue(period).toStdString() << " / " << query.toStdString();
        }
    }
    // An index prepared for an older list still serves the one after it.
    HistorySearch late;
    late.adopt(HistorySearch::prepare(history.mid(1)));
    EXPECT_EQ(late.listed(history, HistoryPeriod::allTime, QStringLiteral("sch"), now),
              listedHistoryRecords(history, HistoryPeriod::allTime, QStringLiteral("sch"), now));
}

TEST_F(HistoryFormattingTest, FiguresAsTheyAreShown)
{
    EXPECT_EQ(formatCount(0), QStringLiteral("0"));
    EXPECT_EQ(formatCount(999), QStringLiteral("999"));
    EXPECT_EQ(formatCount(1234), QStringLiteral("1 234"));
    EXPECT_EQ(formatCount(12345), QStringLiteral("12 345"));
    EXPECT_EQ(formatCount(1234567), QStringLiteral("1 234 567"));
    EXPECT_EQ(formatCount(-1234), QStringLiteral("-1 234"));
    EXPECT_EQ(formatFixed(2.25, 1), QStringLiteral("2.2")); // printf rounding, a point in every locale
    EXPECT_EQ(formatFixed(0, 1), QStringLiteral("0.0"));
    EXPECT_EQ(formatFixed(89.6, 0), QStringLiteral("90"));

    DictationRecord r = record(QStringLiteral("jedna dva tři"), QStringLiteral("Jedna dva tři."));
    r.durationSeconds = 30;
    r.wordCount = 45;
    EXPECT_DOUBLE_EQ(recordWordsPerMinute(r), 90);
    r.durationSeconds = 0;
    EXPECT_DOUBLE_EQ(recordWordsPerMinute(r), 0);
}

TEST_F(HistoryFormattingTest, ClearingTextsInCzech)
{
    struct Case {
        HistoryPeriod period;
        const char* query;
        qsizetype count;
        const char* title;
        const char* message;
    };
    const Case cases[] = {
        { HistoryPeriod::allTime, "", 7, "Smazat celou historii?", "Tato akce smaže všechny záznamy. Nelze ji vrátit zpět." },
        { HistoryPeriod::today, "", 5, "Smazat 5 záznamů?", "Tato akce smaže záznamy za dnešek. Nelze ji vrátit zpět." },
        { HistoryPeriod::thisWeek, "abc", 3, "Smazat 3 záznamy?",
          "Tato akce smaže záznamy za tento týden obsahující \"abc\". Nelze ji vrátit zpět." },
        { HistoryPeriod::allTime, "abc", 1, "Smazat 1 záznam?", "Tato akce smaže záznamy obsahující \"abc\". Nelze ji vrátit zpět." },
        { HistoryPeriod::thisMonth, "", 0, "Smazat 0 záznamů?", "Tato akce smaže záznamy za tento měsíc. Nelze ji vrátit zpět." },
    };
    for (const Case& c : cases) {
        const QString query = QString::fromUtf8(c.query);
        EXPECT_EQ(historyClearConfirmationTitle(c.period, query, c.count), QString::fromUtf8(c.title));
        EXPECT_EQ(historyClearConfirmationMessage(c.period, query), QString::fromUtf8(c.message));
    }
    EXPECT_EQ(historyClearButtonText(3), QStringLiteral("Smazat (3)"));
    EXPECT_EQ(historyRecordCountText(1234), QStringLiteral("1234 záznamů")); // never grouped
    EXPECT_EQ(historyRecordCountText(2), QStringLiteral("2 záznamy"));
}

TEST_F(HistoryFormattingTest, ClearingTextsInEnglish)
{
    localization.setCurrentLanguage(AppLanguage::english);
    EXPECT_EQ(historyClearConfirmationTitle(HistoryPeriod::today, {}, 1), QStringLiteral("Delete 1 recording?"));
    EXPECT_EQ(historyClearConfirmationTitle(HistoryPeriod::today, {}, 3), QStringLiteral("Delete 3 recordings?"));
    EXPECT_EQ(historyClearConfirmationMessage(HistoryPeriod::thisWeek, QStringLiteral("abc")),
              QStringLiteral("This deletes the recordings from this week containing \"abc\". It cannot be undone."));
    EXPECT_EQ(historyRecordCountText(3), QStringLiteral("3 records"));
}

TEST_F(HistoryFormattingTest, DeleteConfirmationShowsTheFirstHundredCharacters)
{
    const QString hundred = QString(100, QLatin1Char('a'));
    EXPECT_EQ(historyDeleteConfirmationMessage(hundred), hundred);
    EXPECT_EQ(historyDeleteConfirmationMessage(hundred + QLatin1Char('b')), hundred + QStringLiteral("…"));
    EXPECT_EQ(historyDeleteConfirmationMessage(QString()), QString());
    // Characters as the user sees them: a family emoji and a combined accent are one each.
    const QString family = QStringLiteral("👨‍👩‍👧");
    const QString accent = QStringLiteral("e\u0301");
    QString mixed;
    for (int i = 0; i < 50; ++i)
        mixed += family + accent;
    EXPECT_EQ(historyDeleteConfirmationMessage(mixed), mixed);
    EXPECT_EQ(historyDeleteConfirmationMessage(mixed + family), mixed + QStringLiteral("…"));
}

TEST_F(HistoryFormattingTest, AReformattedRecordKeepsItsFactsAndCountsItsOriginal)
{
    DictationRecord old(QUuid::createUuid(), prague(2026, 3, 1), QStringLiteral("ahoj jak se máš"),
                        QStringLiteral("Ahoj, jak se máš?"), QStringLiteral("Zpráva"), 12.5, true,
                        QStringLiteral("A.m4a"), QStringLiteral("whisper-small"), prague(2026, 3, 1));
    old.wordCount = 99; // stale counts are corrected
    old.characterCount = 1;
    Preset values;
    values.name = QStringLiteral("Formální e-mail");
    values.shortName = QStringLiteral("E-mail");
    values.systemPrompt = QStringLiteral("Přepiš.");
    const Preset preset = Preset::make(values);
    const QDateTime now = prague(2026, 3, 5, 9);
    const DictationRecord updated = reformattedHistoryRecord(old, preset, QStringLiteral("Dobrý den, jak se máte?"), now);
    EXPECT_EQ(updated.id, old.id);
    EXPECT_EQ(updated.date, old.date);
    EXPECT_EQ(updated.originalText, old.originalText);
    EXPECT_EQ(updated.processedText, QStringLiteral("Dobrý den, jak se máte?"));
    EXPECT_EQ(updated.presetName, QStringLiteral("Formální e-mail"));
    EXPECT_EQ(updated.durationSeconds, 12.5);
    EXPECT_EQ(updated.wordCount, 4);
    EXPECT_EQ(updated.characterCount, 15);
    EXPECT_EQ(updated.isOffline, true);
    EXPECT_EQ(updated.audioFileName, QStringLiteral("A.m4a"));
    EXPECT_EQ(updated.transcriptionModel, QStringLiteral("whisper-small"));
    EXPECT_EQ(updated.modifiedAt, now);
}
