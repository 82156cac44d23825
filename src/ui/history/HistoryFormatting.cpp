#include "ui/history/HistoryFormatting.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/text/TextMatching.h"

#include <QLocale>

#include <cstdio>

namespace parlen {

QString historyPeriodRawValue(HistoryPeriod period)
{
    switch (period) {
    case HistoryPeriod::today:
        return QStringLiteral("today");
    case HistoryPeriod::thisWeek:
        return QStringLiteral("thisWeek");
    case HistoryPeriod::thisMonth:
        return QStringLiteral("thisMonth");
    case HistoryPeriod::allTime:
        break;
    }
    return QStringLiteral("allTime");
}

std::optional<HistoryPeriod> historyPeriodFromRawValue(const QString& rawValue)
{
    for (HistoryPeriod period : allHistoryPeriods) {
        if (historyPeriodRawValue(period) == rawValue)
            return period;
    }
    return std::nullopt;
}

LocalizedString historyPeriodLabelKey(HistoryPeriod period)
{
    switch (period) {
    case HistoryPeriod::today:
        return LocalizedString::today;
    case HistoryPeriod::thisWeek:
        return LocalizedString::thisWeek;
    case HistoryPeriod::thisMonth:
        return LocalizedString::thisMonth;
    case HistoryPeriod::allTime:
        break;
    }
    return LocalizedString::allTime;
}

namespace {

QDate weekStart(QDate date)
{
    return date.addDays(-(date.dayOfWeek() - 1));
}

} // namespace

HistoryPeriodTest::HistoryPeriodTest(HistoryPeriod period, const QDateTime& now)
    : m_period(period)
    , m_today(now.toLocalTime().date())
    , m_weekStart(weekStart(m_today))
{
}

bool HistoryPeriodTest::contains(const QDateTime& date) const
{
    if (m_period == HistoryPeriod::allTime)
        return true;
    return containsDay(date.toLocalTime().date());
}

bool HistoryPeriodTest::containsDay(QDate day) const
{
    switch (m_period) {
    case HistoryPeriod::today:
        return day == m_today;
    case HistoryPeriod::thisWeek:
        return weekStart(day) == m_weekStart;
    case HistoryPeriod::thisMonth:
        return day.year() == m_today.year() && day.month() == m_today.month();
    case HistoryPeriod::allTime:
        break;
    }
    return true;
}

bool historyRecordMatches(const DictationRecord& record, const QString& query)
{
    if (query.isEmpty())
        return true;
    return record.processedText.contains(query, Qt::CaseInsensitive)
        || record.originalText.contains(query, Qt::CaseInsensitive);
}

QList<DictationRecord> listedHistoryRecords(const QList<DictationRecord>& history, HistoryPeriod period,
                                            const QString& query, const QDateTime& now)
{
    if (period == HistoryPeriod::allTime && query.isEmpty())
        return history;
    const HistoryPeriodTest test(period, now);
    QList<DictationRecord> listed;
    for (const DictationRecord& record : history) {
        if (test.contains(record.date) && historyRecordMatches(record, query))
            listed.append(record);
    }
    return listed;
}

QList<DictationRecord> HistorySearch::listed(const QList<DictationRecord>& history, HistoryPeriod period,
                                             const QString& query, const QDateTime& now)
{
    if (period == HistoryPeriod::allTime && query.isEmpty())
        return history;
    if (!history.isSharedWith(m_source) || qsizetype(m_rows.size()) != history.size()) {
        // Records deleted since are forgotten now and then.
        if (m_folded.size() > size_t(2 * history.size() + 1000))
            m_folded.clear();
        m_rows.clear();
        m_rows.reserve(size_t(history.size()));
        for (const DictationRecord& record : history) {
            auto [entry, added] = m_folded.try_emplace(record.id);
            Folded& folded = entry->second;
            if (added || !folded.processed.isSharedWith(record.processedText)
                || !folded.original.isSharedWith(record.originalText)) {
                folded = Folded { record.processedText, record.originalText, record.processedText.toCaseFolded(),
                                  record.originalText.toCaseFolded(), folded.day };
            }
            m_rows.push_back(&folded);
        }
        m_source = history;
    }
    const QString foldedQuery = query.toCaseFolded();
    const HistoryPeriodTest test(period, now);
    QList<qsizetype> matches;
    matches.reserve(history.size());
    for (qsizetype row = 0; row < history.size(); ++row) {
        Folded& folded = *m_rows[size_t(row)];
        if (period != HistoryPeriod::allTime) {
            // The local day is worked out when a period first needs it.
            if (!folded.day.isValid())
                folded.day = history.at(row).date.toLocalTime().date();
            if (!test.containsDay(folded.day))
                continue;
        }
        if (foldedQuery.isEmpty() || folded.foldedProcessed.contains(foldedQuery)
            || folded.foldedOriginal.contains(foldedQuery))
            matches.append(row);
    }
    // Every record listed: the list itself, nothing copied.
    if (matches.size() == history.size())
        return history;
    QList<DictationRecord> listed;
    listed.reserve(matches.size());
    for (qsizetype row : std::as_const(matches))
        listed.append(history.at(row));
    return listed;
}

QString formatCount(qint64 value)
{
    QString digits = QString::number(value < 0 ? -value : value);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

QString formatFixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return QString::fromLatin1(buffer);
}

double recordWordsPerMinute(const DictationRecord& record)
{
    if (record.durationSeconds <= 0)
        return 0;
    return double(record.wordCount) / (record.durationSeconds / 60.0);
}

QString shortDateTimeText(const QDateTime& date)
{
    return QLocale().toString(date.toLocalTime(), QLocale::ShortFormat);
}

QString mediumDateTimeText(const QDateTime& date)
{
    const QLocale locale;
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    if (!dateFormat.contains(QLatin1String("yyyy")))
        dateFormat.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    const QDateTime local = date.toLocalTime();
    return locale.toString(local.date(), dateFormat) + QLatin1Char(' ')
        + locale.toString(local.time(), QLocale::ShortFormat);
}

QString historyRecordCountText(qsizetype count)
{
    return countedText(count, LocalizedString::historyRecordsOne, LocalizedString::historyRecordsFew,
                       LocalizedString::historyRecordsMany);
}

QString historyClearConfirmationTitle(HistoryPeriod period, const QString& query, qsizetype count)
{
    if (period == HistoryPeriod::allTime && query.isEmpty())
        return L(LocalizedString::clearHistoryConfirmTitle);
    return countedText(count, LocalizedString::historyClearTitleOne, LocalizedString::historyClearTitleFew,
                       LocalizedString::historyClearTitleMany);
}

QString historyClearConfirmationMessage(HistoryPeriod period, const QString& query)
{
    QStringList phrases;
    switch (period) {
    case HistoryPeriod::today:
        phrases.append(L(LocalizedString::historyClearToday));
        break;
    case HistoryPeriod::thisWeek:
        phrases.append(L(LocalizedString::historyClearThisWeek));
        break;
    case HistoryPeriod::thisMonth:
        phrases.append(L(LocalizedString::historyClearThisMonth));
        break;
    case HistoryPeriod::allTime:
        break;
    }
    if (!query.isEmpty())
        phrases.append(L(LocalizedString::historyClearContaining).arg(query));
    if (phrases.isEmpty())
        return L(LocalizedString::clearHistoryConfirmMessage);
    return L(LocalizedString::historyClearMessage).arg(phrases.join(QLatin1Char(' ')));
}

QString historyClearButtonText(qsizetype count)
{
    return QStringLiteral("%1 (%2)").arg(L(LocalizedString::deleteCount)).arg(count);
}

QString historyDeleteConfirmationMessage(const QString& processedText)
{
    constexpr int limit = 100;
    qsizetype characters = 0;
    qsizetype cut = -1;
    textmatch::forEachCharacter(processedText, [&](qsizetype start, qsizetype) {
        if (characters == limit && cut < 0)
            cut = start;
        ++characters;
    });
    if (cut < 0)
        return processedText;
    return processedText.left(cut) + QStringLiteral("…");
}

DictationRecord reformattedHistoryRecord(DictationRecord current, const Preset& preset, const QString& text,
                                         const QDateTime& now)
{
    current.processedText = text;
    current.presetName = preset.name;
    current.wordCount = DictationRecord::countWords(current.originalText);
    current.characterCount = DictationRecord::countCharacters(current.originalText);
    current.modifiedAt = now;
    return current;
}

} // namespace parlen
