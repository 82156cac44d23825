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

namespace {

// The very same characters: an entry holds on to the texts it folded, so
// their memory is neither freed nor changed while they are compared.
bool sameCharacters(const QString& kept, const QString& text)
{
    return kept.constData() == text.constData() && kept.size() == text.size();
}

// Whether `text` holds `query` (not empty), as QString::contains says: the
// query's first character is looked for with the vector search of a single
// character, and the rest compared where it is found, which is quicker for
// the short queries typed into a search field than a general substring search.
bool holds(QStringView text, QStringView query)
{
    const QChar first = query.front();
    const QStringView rest = query.sliced(1);
    const qsizetype last = text.size() - query.size();
    for (qsizetype from = 0; from <= last;) {
        const qsizetype at = text.indexOf(first, from);
        if (at < 0 || at > last)
            return false;
        if (text.sliced(at + 1, rest.size()) == rest)
            return true;
        from = at + 1;
    }
    return false;
}

} // namespace

bool HistorySearch::isRowOf(const Row& row, const DictationRecord& record)
{
    return row.id == record.id && row.processed == record.processedText.constData()
        && row.processedSize == record.processedText.size() && row.original == record.originalText.constData()
        && row.originalSize == record.originalText.size();
}

HistorySearch::Row HistorySearch::rowFor(Index& index, const DictationRecord& record)
{
    auto [entry, added] = index.folded.try_emplace(record.id);
    Folded& folded = entry->second;
    if (added || !sameCharacters(folded.processed, record.processedText)
        || !sameCharacters(folded.original, record.originalText)) {
        QString foldedProcessed = record.processedText.toCaseFolded();
        QString foldedOriginal = record.originalText.toCaseFolded();
        // Texts that fold alike share one copy, and a search looks at it once.
        if (foldedOriginal == foldedProcessed)
            foldedOriginal = foldedProcessed;
        folded = Folded { record.processedText, record.originalText, std::move(foldedProcessed), std::move(foldedOriginal),
                          folded.day };
    }
    return Row { &folded,
                 record.id,
                 folded.processed.constData(),
                 folded.original.constData(),
                 folded.processed.size(),
                 folded.original.size() };
}

bool HistorySearch::follow(Index& index, const QList<DictationRecord>& history)
{
    const qsizetype known = qsizetype(index.rows.size());
    // Records added in front of an unchanged list (a dictation's record): only they are looked up.
    const qsizetype added = history.size() - known;
    bool unchangedBelow = added >= 0;
    for (qsizetype row = 0; unchangedBelow && row < known; ++row)
        unchangedBelow = isRowOf(index.rows[size_t(row)], history.at(added + row));
    if (unchangedBelow) {
        if (added == 0)
            return false;
        std::vector<Row> rows;
        rows.reserve(size_t(history.size()));
        for (qsizetype row = 0; row < added; ++row)
            rows.push_back(rowFor(index, history.at(row)));
        rows.insert(rows.end(), index.rows.begin(), index.rows.end());
        index.rows = std::move(rows);
        gatherTexts(index, added);
        return true;
    }
    // Records deleted since are forgotten now and then.
    if (index.folded.size() > size_t(2 * history.size() + 1000))
        index.folded.clear();
    index.rows.clear();
    index.rows.reserve(size_t(history.size()));
    for (const DictationRecord& record : history)
        index.rows.push_back(rowFor(index, record));
    gatherTexts(index, qsizetype(index.rows.size()));
    return true;
}

void HistorySearch::gatherTexts(Index& index, qsizetype added)
{
    // The texts of rows below the first `added` are in place already, at the end.
    const qsizetype keptFrom = qsizetype(index.rows.size()) == added || index.starts.empty() ? -1 : index.starts.front();
    const qsizetype keptLength = keptFrom < 0 ? 0 : index.texts.size() - keptFrom;
    qsizetype length = keptLength;
    for (qsizetype row = 0; row < (keptFrom < 0 ? qsizetype(index.rows.size()) : added); ++row) {
        const Folded& folded = *index.rows[size_t(row)].entry;
        length += folded.foldedProcessed.size() + 1;
        if (!sameCharacters(folded.foldedOriginal, folded.foldedProcessed))
            length += folded.foldedOriginal.size() + 1;
    }
    QString texts;
    texts.reserve(length);
    std::vector<qsizetype> starts;
    starts.reserve(index.rows.size() + 1);
    const qsizetype fresh = keptFrom < 0 ? qsizetype(index.rows.size()) : added;
    for (qsizetype row = 0; row < fresh; ++row) {
        const Folded& folded = *index.rows[size_t(row)].entry;
        starts.push_back(texts.size());
        texts.append(folded.foldedProcessed).append(QChar::Null);
        if (!sameCharacters(folded.foldedOriginal, folded.foldedProcessed))
            texts.append(folded.foldedOriginal).append(QChar::Null);
    }
    if (keptFrom >= 0) {
        const qsizetype shift = texts.size() - keptFrom;
        texts.append(QStringView(index.texts).sliced(keptFrom));
        for (qsizetype start : index.starts)
            starts.push_back(start + shift);
    } else {
        starts.push_back(texts.size());
    }
    index.texts = std::move(texts);
    index.starts = std::move(starts);
}

HistorySearch::Index HistorySearch::prepare(QList<DictationRecord> history)
{
    Index index;
    index.folded.reserve(size_t(history.size()));
    follow(index, history);
    return index;
}

void HistorySearch::adopt(Index index)
{
    // A search that came first has folded the texts itself.
    if (!m_index.folded.empty())
        return;
    m_index = std::move(index);
    m_found.reset();
}

bool HistorySearch::isPreparedFor(const QList<DictationRecord>& history) const
{
    if (qsizetype(m_index.rows.size()) != history.size())
        return false;
    for (qsizetype row = 0; row < history.size(); ++row) {
        if (!isRowOf(m_index.rows[size_t(row)], history.at(row)))
            return false;
    }
    return true;
}

std::optional<QList<qsizetype>> HistorySearch::listedRows(const QList<DictationRecord>& history, HistoryPeriod period,
                                                          const QString& query, const QDateTime& now)
{
    if (period == HistoryPeriod::allTime && query.isEmpty())
        return std::nullopt;
    if (follow(m_index, history))
        m_found.reset();
    const QString foldedQuery = query.toCaseFolded();
    const HistoryPeriodTest test(period, now);
    const QDate today = now.toLocalTime().date();
    // A longer query finds only what the shorter one found.
    const bool narrowing = m_found && m_found->period == period && m_found->today == today
        && foldedQuery.contains(m_found->foldedQuery);
    QList<qsizetype> matches;
    const auto inPeriod = [&](qsizetype row) {
        if (period == HistoryPeriod::allTime)
            return true;
        Folded& folded = *m_index.rows[size_t(row)].entry;
        // The local day is worked out when a period first needs it.
        if (!folded.day.isValid())
            folded.day = history.at(row).date.toLocalTime().date();
        return test.containsDay(folded.day);
    };
    const QStringView texts = m_index.texts;
    const auto textsOf = [&](qsizetype row) {
        return texts.sliced(m_index.starts[size_t(row)], m_index.starts[size_t(row) + 1] - m_index.starts[size_t(row)]);
    };
    // The null characters between the texts keep a query from being found across two of them.
    const bool betweenTexts = foldedQuery.contains(QChar::Null);
    const auto found = [&](qsizetype row) {
        if (foldedQuery.isEmpty())
            return true;
        if (!betweenTexts)
            return holds(textsOf(row), foldedQuery);
        const Folded& folded = *m_index.rows[size_t(row)].entry;
        return folded.foldedProcessed.contains(foldedQuery) || folded.foldedOriginal.contains(foldedQuery);
    };
    if (narrowing) {
        matches.reserve(m_found->rows.size());
        for (qsizetype row : std::as_const(m_found->rows)) {
            if (found(row) && inPeriod(row))
                matches.append(row);
        }
    } else if (foldedQuery.isEmpty() || betweenTexts) {
        for (qsizetype row = 0; row < history.size(); ++row) {
            if (found(row) && inPeriod(row))
                matches.append(row);
        }
    } else {
        // One run through all the texts: each place the query is found
        // lists its row, and the search goes on after that row's texts.
        const QChar first = foldedQuery.front();
        const QStringView rest = QStringView(foldedQuery).sliced(1);
        qsizetype row = 0;
        for (qsizetype from = 0; from < texts.size();) {
            const qsizetype at = texts.indexOf(first, from);
            if (at < 0 || at + foldedQuery.size() > texts.size())
                break;
            if (texts.sliced(at + 1, rest.size()) != rest) {
                from = at + 1;
                continue;
            }
            while (m_index.starts[size_t(row) + 1] <= at)
                ++row;
            if (inPeriod(row))
                matches.append(row);
            from = m_index.starts[size_t(row) + 1];
        }
    }
    m_found = Found { period, today, foldedQuery, matches };
    // Every record listed: the list itself.
    if (matches.size() == history.size())
        return std::nullopt;
    return matches;
}

QList<DictationRecord> HistorySearch::listed(const QList<DictationRecord>& history, HistoryPeriod period, const QString& query,
                                             const QDateTime& now)
{
    const std::optional<QList<qsizetype>> rows = listedRows(history, period, query, now);
    if (!rows)
        return history;
    QList<DictationRecord> listed;
    listed.reserve(rows->size());
    for (qsizetype row : *rows)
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
