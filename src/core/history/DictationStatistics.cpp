#include "core/history/DictationStatistics.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "core/localization/LocalizationManager.h"

#include <QHash>
#include <QMap>

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlen {

namespace {

// Names of built-in presets as records of every interface language stored them.
std::optional<LocalizedString> builtInKey(const QString& name)
{
    static const QHash<QString, LocalizedString> table = {
        { QStringLiteral("Přepis"), LocalizedString::presetTranscriptionName },
        { QStringLiteral("Prepis"), LocalizedString::presetTranscriptionName },
        { QStringLiteral("Transcription"), LocalizedString::presetTranscriptionName },
        { QStringLiteral("Vyčištění"), LocalizedString::presetCleanupName },
        { QStringLiteral("Vyčistenie"), LocalizedString::presetCleanupName },
        { QStringLiteral("Cleanup"), LocalizedString::presetCleanupName },
        { QStringLiteral("Formátování"), LocalizedString::presetFormattingName },
        { QStringLiteral("Formátovanie"), LocalizedString::presetFormattingName },
        { QStringLiteral("Formatting"), LocalizedString::presetFormattingName },
        { QStringLiteral("Angličtina"), LocalizedString::presetEnglishName },
        { QStringLiteral("English"), LocalizedString::presetEnglishName },
    };
    auto it = table.constFind(name);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

QDateTime startOfDay(const QDate& day)
{
    return day.startOfDay(Qt::LocalTime);
}

} // namespace

// ---- DictationStatistics ----

qint64 DictationStatistics::countSentenceEnds(const QString& text)
{
    qint64 count = 0;
    bool inRun = false;
    for (QChar c : text) {
        const bool mark = c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?');
        if (mark && !inRun)
            ++count;
        inRun = mark;
    }
    return count;
}

DictationStatistics DictationStatistics::compute(const QList<DictationRecord>& records)
{
    DictationStatistics s;
    for (const DictationRecord& record : records) {
        ++s.totalRecords;
        s.totalWords += record.wordCount;
        s.totalCharacters += record.characterCount;
        s.totalSentences += countSentenceEnds(record.originalText);
        s.totalDurationSeconds += record.durationSeconds;
    }
    s.averageWordsPerMinute = s.totalDurationSeconds > 0 ? double(s.totalWords) / (s.totalDurationSeconds / 60.0) : 0.0;
    s.totalNormopages = double(s.totalCharacters) / 1800.0;
    return s;
}

void DictationStatistics::add(const DictationRecord& record)
{
    ++totalRecords;
    totalWords += record.wordCount;
    totalCharacters += record.characterCount;
    totalSentences += countSentenceEnds(record.originalText);
    totalDurationSeconds += record.durationSeconds;
    averageWordsPerMinute = totalDurationSeconds > 0 ? double(totalWords) / (totalDurationSeconds / 60.0) : 0.0;
    totalNormopages = double(totalCharacters) / 1800.0;
}

QString DictationStatistics::formattedDuration() const
{
    // Totals that are not finite or beyond the integer range show as zero; no recording makes them.
    const double seconds = totalDurationSeconds;
    const qint64 total = std::isfinite(seconds) && std::fabs(seconds) < 9.0e18 ? qint64(std::trunc(seconds)) : 0;
    if (total >= 3600)
        return QStringLiteral("%1 h %2 min").arg(total / 3600).arg((total % 3600) / 60);
    if (total % 3600 >= 60)
        return QStringLiteral("%1 min %2 s").arg((total % 3600) / 60).arg(total % 60);
    return QStringLiteral("%1 s").arg(total % 60);
}

// ---- ExtendedStatistics ----

std::optional<QString> ExtendedStatistics::usageName(const std::optional<QString>& name)
{
    if (name && name->startsWith(QStringLiteral("Příkaz:")))
        return std::nullopt;
    QString result = name ? *name : L(LocalizedString::presetTranscriptionName);
    static const QString soniox = QStringLiteral(" (Soniox)");
    if (result.endsWith(soniox))
        result.chop(soniox.size());
    if (auto key = builtInKey(result))
        result = L(*key);
    return result;
}

ExtendedStatistics ExtendedStatistics::compute(const QList<DictationRecord>& records)
{
    const QDateTime now = Clock::shared().now().toLocalTime();
    const QDate today = now.date();
    const QDateTime startOfToday = startOfDay(today);
    // The week starts on Monday whatever the locale says; day arithmetic is calendar arithmetic.
    const QDate monday = today.addDays(-(today.dayOfWeek() - 1));
    const QDateTime startOfWeek = startOfDay(monday);
    const QDateTime endOfWeek = startOfDay(monday.addDays(7));
    const QDateTime monthStart = now.addMonths(-1);

    QList<DictationRecord> todayRecords, weekRecords, monthRecords;
    for (const DictationRecord& record : records) {
        if (record.date >= startOfToday)
            todayRecords.append(record);
        if (record.date >= startOfWeek && record.date < endOfWeek)
            weekRecords.append(record);
        if (record.date >= monthStart)
            monthRecords.append(record);
    }

    ExtendedStatistics result;
    result.today = DictationStatistics::compute(todayRecords);
    result.thisWeek = DictationStatistics::compute(weekRecords);
    result.thisMonth = DictationStatistics::compute(monthRecords);
    result.allTime = DictationStatistics::compute(records);

    QHash<QString, qint64> counts;
    QHash<QString, qint64> words;
    QStringList order;
    for (const DictationRecord& record : records) {
        const std::optional<QString> name = usageName(record.presetName);
        if (!name)
            continue;
        if (!counts.contains(*name))
            order.append(*name);
        counts[*name] += 1;
        words[*name] += record.wordCount;
    }
    for (const QString& name : std::as_const(order))
        result.presetUsage.append({ QUuid::createUuid(), name, counts.value(name), words.value(name) });
    std::stable_sort(result.presetUsage.begin(), result.presetUsage.end(), [](const PresetUsage& a, const PresetUsage& b) {
        if (a.usageCount != b.usageCount)
            return a.usageCount > b.usageCount;
        return a.totalWords > b.totalWords;
    });

    QMap<QDateTime, qint64> perDay;
    for (int day = 0; day < 7; ++day)
        perDay.insert(startOfDay(monday.addDays(day)), 0);
    for (const DictationRecord& record : std::as_const(weekRecords)) {
        const QDateTime day = startOfDay(record.date.toLocalTime().date());
        auto it = perDay.find(day);
        if (it != perDay.end())
            *it += record.wordCount;
    }
    for (auto it = perDay.cbegin(); it != perDay.cend(); ++it)
        result.dailyWordCounts.append({ QUuid::createUuid(), it.key(), it.value() });
    return result;
}

// ---- ArchivedStatistics ----

QJsonObject ArchivedStatistics::toJson() const
{
    json::ObjectWriter writer;
    writer.set(QStringLiteral("totalRecords"), totalRecords)
        .set(QStringLiteral("totalWords"), totalWords)
        .set(QStringLiteral("totalCharacters"), totalCharacters)
        .set(QStringLiteral("totalSentences"), totalSentences)
        .set(QStringLiteral("totalDurationSeconds"), totalDurationSeconds);
    return writer.object();
}

std::optional<ArchivedStatistics> ArchivedStatistics::fromJson(const QJsonValue& value, QString* error)
{
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("not an object");
        return std::nullopt;
    }
    json::ObjectReader reader(value.toObject());
    ArchivedStatistics s;
    s.totalRecords = reader.integer(QStringLiteral("totalRecords"));
    s.totalWords = reader.integer(QStringLiteral("totalWords"));
    s.totalCharacters = reader.integer(QStringLiteral("totalCharacters"));
    s.totalSentences = reader.integer(QStringLiteral("totalSentences"));
    s.totalDurationSeconds = reader.number(QStringLiteral("totalDurationSeconds"));
    if (!reader.ok()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return s;
}

} // namespace parlen
