#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/history/DictationStatistics.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace parlen;

namespace {

// Local (Europe/Prague) time, as the test main sets it.
QDateTime local(int y, int m, int d, int h = 12, int min = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime);
}

DictationRecord record(const QDateTime& date, qint64 words, std::optional<QString> preset = std::nullopt)
{
    DictationRecord r;
    r.date = date;
    r.wordCount = words;
    r.presetName = std::move(preset);
    return r;
}

} // namespace

TEST(DictationStatistics, Totals)
{
    auto make = [](QString text, double seconds, qint64 words, qint64 characters) {
        DictationRecord r;
        r.originalText = std::move(text);
        r.processedText = QStringLiteral("Added. Only! Here?");
        r.durationSeconds = seconds;
        r.wordCount = words;
        r.characterCount = characters;
        return r;
    };
    EXPECT_EQ(DictationStatistics::compute({}).totalRecords, 0);

    const auto s = DictationStatistics::compute({ make(QStringLiteral("Ano... Opravdu?!"), 20, 100, 2700),
                                                  make(QStringLiteral("Cena je 3.5 eura"), 40, 20, 900),
                                                  make(QStringLiteral("bez konce"), 0, 0, 0) });
    EXPECT_EQ(s.totalRecords, 3);
    EXPECT_EQ(s.totalWords, 120);
    EXPECT_EQ(s.totalCharacters, 3600);
    EXPECT_EQ(s.totalSentences, 3); // two in the first text, the decimal point in the second
    EXPECT_DOUBLE_EQ(s.totalDurationSeconds, 60);
    EXPECT_DOUBLE_EQ(s.averageWordsPerMinute, 120);
    EXPECT_DOUBLE_EQ(s.totalNormopages, 2);

    const auto silent = DictationStatistics::compute({ make(QStringLiteral("x"), 0, 50, 900) });
    EXPECT_DOUBLE_EQ(silent.averageWordsPerMinute, 0);
    EXPECT_DOUBLE_EQ(silent.totalNormopages, 0.5);

    for (auto [text, ends] : std::initializer_list<std::pair<const char*, int>> {
             { "", 0 }, { "no marks", 0 }, { "One. Two! Three?", 3 }, { "...", 1 }, { "?!?! Yes.", 2 }, { "a.b.c", 2 } })
        EXPECT_EQ(DictationStatistics::countSentenceEnds(QString::fromUtf8(text)), ends) << text;
}

TEST(DictationStatistics, FormattedDuration)
{
    const std::pair<double, const char*> cases[] = {
        { 0, "0 s" },          { 59.9, "59 s" },      { 60, "1 min 0 s" },      { 3599, "59 min 59 s" },
        { 3600, "1 h 0 min" }, { 7322, "2 h 2 min" }, { 90061.7, "25 h 1 min" },
    };
    for (auto [seconds, text] : cases) {
        DictationStatistics s;
        s.totalDurationSeconds = seconds;
        EXPECT_EQ(s.formattedDuration(), QString::fromLatin1(text)) << seconds;
    }
}

TEST(ExtendedStatistics, PeriodsFollowTheLocalCalendar)
{
    // Word counts are powers of two, so a bucket's total names exactly the records in it.
    const QList<DictationRecord> records = {
        record(local(2025, 3, 10, 0, 0), 1),   // Monday after the week of 9 March
        record(local(2025, 3, 9, 23, 59), 2),  // Sunday
        record(local(2025, 3, 9, 0, 0), 4),    // Sunday, midnight
        record(local(2025, 3, 3, 0, 0), 8),    // Monday that starts the week
        record(local(2025, 3, 2, 23, 59), 16), // the Sunday before
        record(local(2025, 2, 9, 15, 0), 32),  // one month before 9 March, same clock time
        record(local(2025, 2, 9, 14, 59), 64), // a minute earlier
        record(local(2025, 2, 28, 10, 0), 128),
        record(local(2025, 2, 28, 9, 59), 256),
        record(local(2025, 3, 30, 12, 0), 512), // the day clocks go forward
        record(local(2025, 3, 24, 0, 0), 1024), // Monday of that week
    };
    struct Case {
        const char* name;
        QDateTime now;
        qint64 today, week, month;
    };
    const Case cases[] = {
        // On a Sunday the week runs from the Monday six days before; records later today, or
        // tomorrow within the week, count in today.
        { "Sunday 9 March", local(2025, 3, 9, 15, 0), 1 + 2 + 4 + 512 + 1024, 2 + 4 + 8, 1 + 2 + 4 + 8 + 16 + 32 + 128 + 256 + 512 + 1024 },
        // At Monday midnight the week starts afresh.
        { "Monday 10 March, midnight", local(2025, 3, 10, 0, 0), 1 + 512 + 1024, 1, 1 + 2 + 4 + 8 + 16 + 128 + 256 + 512 + 1024 },
        // On 31 March the month starts at the same clock time on the last day of February.
        { "Monday 31 March", local(2025, 3, 31, 10, 0), 0, 0, 1 + 2 + 4 + 8 + 16 + 128 + 512 + 1024 },
        // 30 March less a month is 28 February, 18:00.
        { "Sunday 30 March (clocks go forward)", local(2025, 3, 30, 18, 0), 512, 512 + 1024, 1 + 2 + 4 + 8 + 16 + 512 + 1024 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock(c.now.toUTC());
        ScopedInstall<Clock> install(clock);
        const ExtendedStatistics s = ExtendedStatistics::compute(records);
        EXPECT_EQ(s.today.totalWords, c.today);
        EXPECT_EQ(s.thisWeek.totalWords, c.week);
        EXPECT_EQ(s.thisMonth.totalWords, c.month);
        EXPECT_EQ(s.allTime.totalWords, 2047);
        EXPECT_EQ(s.allTime.totalRecords, records.size());

        ASSERT_EQ(s.dailyWordCounts.size(), 7);
        qint64 sum = 0;
        for (int i = 0; i < 7; ++i) {
            const QDateTime day = s.dailyWordCounts[i].date.toLocalTime();
            EXPECT_EQ(day.time(), QTime(0, 0));
            EXPECT_EQ(day.date().dayOfWeek(), i + 1);
            EXPECT_LE(day.date(), c.now.date().addDays(6));
            sum += s.dailyWordCounts[i].wordCount;
        }
        EXPECT_EQ(sum, c.week);
    }
}

TEST(ExtendedStatistics, DailyCountsOfAWeek)
{
    VirtualClock clock(local(2025, 3, 5, 9, 0).toUTC()); // Wednesday
    ScopedInstall<Clock> install(clock);
    const ExtendedStatistics empty = ExtendedStatistics::compute({});
    ASSERT_EQ(empty.dailyWordCounts.size(), 7);
    EXPECT_EQ(empty.dailyWordCounts.first().date, local(2025, 3, 3, 0, 0));
    EXPECT_EQ(empty.dailyWordCounts.last().date, local(2025, 3, 9, 0, 0));
    for (const DailyWordCount& d : empty.dailyWordCounts)
        EXPECT_EQ(d.wordCount, 0);
    EXPECT_TRUE(empty.presetUsage.isEmpty());
    EXPECT_EQ(empty.today.totalRecords, 0);

    const ExtendedStatistics s = ExtendedStatistics::compute(
        { record(local(2025, 3, 3, 8, 0), 5), record(local(2025, 3, 3, 20, 0), 7), record(local(2025, 3, 8, 1, 0), 11) });
    const qint64 expected[7] = { 12, 0, 0, 0, 0, 11, 0 };
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(s.dailyWordCounts[i].wordCount, expected[i]) << i;
}

TEST(ExtendedStatistics, PresetUsageGroupsBuiltInNamesOfEveryLanguage)
{
    VirtualClock clock(local(2025, 3, 5).toUTC());
    ScopedInstall<Clock> install(clock);
    const QDateTime when = local(2025, 3, 5, 8, 0);
    const ExtendedStatistics s = ExtendedStatistics::compute({
        record(when, 10, QStringLiteral("Přepis (Soniox)")),
        record(when, 10, QStringLiteral("Transcription")),
        record(when, 10, std::nullopt),
        record(when, 500, QStringLiteral("Příkaz: přelož")), // command mode: counted in totals only
        record(when, 3, QStringLiteral("E-mail")),
        record(when, 4, QStringLiteral("E-mail")),
        record(when, 2, QStringLiteral("Vyčistenie")),
        record(when, 9, QStringLiteral("Cleanup (Soniox)")),
        record(when, 1, QStringLiteral("Můj styl")),
        record(when, 1, QStringLiteral("Můj styl (Soniox)")),
    });
    EXPECT_EQ(s.allTime.totalWords, 550);
    const QString transcription = L(LocalizedString::presetTranscriptionName);
    const QString cleanup = L(LocalizedString::presetCleanupName);
    struct Row {
        QString name;
        qint64 count, words;
    };
    // Equal counts are ordered by words, more first.
    const Row expected[] = {
        { transcription, 3, 30 },
        { cleanup, 2, 11 },
        { QStringLiteral("E-mail"), 2, 7 },
        { QStringLiteral("Můj styl"), 2, 2 },
    };
    ASSERT_EQ(s.presetUsage.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.presetUsage[i].name, expected[i].name) << i;
        EXPECT_EQ(s.presetUsage[i].usageCount, expected[i].count) << i;
        EXPECT_EQ(s.presetUsage[i].totalWords, expected[i].words) << i;
    }
}

TEST(ArchivedStatistics, JsonRequiresAllFiveFields)
{
    const ArchivedStatistics stats { 3, 40, 200, 5, 12.5 };
    auto back = ArchivedStatistics::fromJson(stats.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, stats);
    for (const char* key : { "totalRecords", "totalWords", "totalCharacters", "totalSentences", "totalDurationSeconds" }) {
        QJsonObject o = stats.toJson();
        o.remove(QString::fromLatin1(key));
        EXPECT_FALSE(ArchivedStatistics::fromJson(o)) << key;
    }
    QJsonObject wrong = stats.toJson();
    wrong.insert(QStringLiteral("totalWords"), QStringLiteral("40"));
    EXPECT_FALSE(ArchivedStatistics::fromJson(wrong));
}
