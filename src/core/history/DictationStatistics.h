#pragma once
// Totals over the dictation history: for today, the current Monday-to-Sunday
// week, the last month and all time, with the use of each preset and the
// words of each day of the current week. Time comes from `Clock::shared()`,
// days from the local calendar.

#include "core/history/DictationRecord.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace parlen {

struct DictationStatistics {
    qint64 totalRecords = 0;
    qint64 totalWords = 0;
    qint64 totalCharacters = 0;
    qint64 totalSentences = 0;
    double totalDurationSeconds = 0;
    double averageWordsPerMinute = 0;
    // Standard pages of 1,800 characters.
    double totalNormopages = 0;

    static DictationStatistics compute(const QList<DictationRecord>& records);
    // Counts one more record in.
    void add(const DictationRecord& record);
    // Runs of ".", "!" and "?" in `text`; each run is one sentence end.
    static qint64 countSentenceEnds(const QString& text);

    // "%d h %d min", "%d min %d s" or "%d s".
    QString formattedDuration() const;
};

struct PresetUsage {
    QUuid id;
    QString name;
    qint64 usageCount = 0;
    qint64 totalWords = 0;
};

struct DailyWordCount {
    QUuid id;
    QDateTime date; // start of the day
    qint64 wordCount = 0;
};

struct ExtendedStatistics {
    DictationStatistics today;
    DictationStatistics thisWeek;
    DictationStatistics thisMonth;
    DictationStatistics allTime;
    QList<PresetUsage> presetUsage;         // most used first
    QList<DailyWordCount> dailyWordCounts;  // Monday to Sunday of the current week

    static ExtendedStatistics compute(const QList<DictationRecord>& records);

    // The name a record's preset is counted under: command-mode records give
    // nothing, built-in presets under any interface language (and with the
    // " (Soniox)" suffix) give the current name of that preset.
    static std::optional<QString> usageName(const std::optional<QString>& presetName);
};

// The totals a full backup can carry.
struct ArchivedStatistics {
    qint64 totalRecords = 0;
    qint64 totalWords = 0;
    qint64 totalCharacters = 0;
    qint64 totalSentences = 0;
    double totalDurationSeconds = 0;

    bool operator==(const ArchivedStatistics&) const = default;

    QJsonObject toJson() const;
    // All five keys are required.
    static std::optional<ArchivedStatistics> fromJson(const QJsonValue& value, QString* error = nullptr);
};

} // namespace parlen
