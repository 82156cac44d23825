#pragma once
// What the history page computes from the store's records without drawing
// anything: the period and search filters, the figures as they are shown,
// and the texts of its confirmations. Main thread (the texts come from the
// interface language).

#include "core/history/DictationRecord.h"
#include "core/library/Preset.h"
#include "core/localization/LocalizedString.h"

#include <QDateTime>
#include <QHash>
#include <QUuid>
#include <QList>
#include <QString>

#include <array>
#include <unordered_map>
#include <vector>
#include <optional>

namespace parlen {

enum class HistoryPeriod { today, thisWeek, thisMonth, allTime };
inline constexpr std::array allHistoryPeriods { HistoryPeriod::today, HistoryPeriod::thisWeek,
                                                HistoryPeriod::thisMonth, HistoryPeriod::allTime };

QString historyPeriodRawValue(HistoryPeriod period);
std::optional<HistoryPeriod> historyPeriodFromRawValue(const QString& rawValue);
LocalizedString historyPeriodLabelKey(HistoryPeriod period);

// Whether a record's date falls in a period, for one "now": today, the same
// week (weeks start on Monday, as in the statistics), the same calendar month.
class HistoryPeriodTest {
public:
    HistoryPeriodTest(HistoryPeriod period, const QDateTime& now);
    bool contains(const QDateTime& date) const;
    // The same for a local calendar day.
    bool containsDay(QDate day) const;

private:
    HistoryPeriod m_period;
    QDate m_today;
    QDate m_weekStart;
};

// The search of the history: the query exactly as typed (not trimmed), found
// in the result text without regard to case, or else in the original text.
// Letters with and without diacritics stay different.
bool historyRecordMatches(const DictationRecord& record, const QString& query);

// The records of `history` in `period` that match `query`, in the store's order.
QList<DictationRecord> listedHistoryRecords(const QList<DictationRecord>& history, HistoryPeriod period,
                                            const QString& query, const QDateTime& now);

// The same listing for a page that searches on every keystroke: each record's
// texts are case-folded once and its local day worked out once, and kept
// (again only when they change), so a keystroke compares folded texts instead
// of folding and converting every record anew. A keystroke that only adds to
// the query looks only among what the previous one found. Lists exactly what
// `listedHistoryRecords` lists.
class HistorySearch {
    struct Folded;
    // A row's entry, and what tells at a glance that the record in its place
    // is still the one folded: its id and where its texts lie (the entry
    // holds on to the texts, so that memory is neither freed nor changed).
    struct Row {
        Folded* entry = nullptr;
        QUuid id;
        const QChar* processed = nullptr;
        const QChar* original = nullptr;
        qsizetype processedSize = 0;
        qsizetype originalSize = 0;
    };
    struct UuidHash {
        size_t operator()(const QUuid& id) const { return qHash(id); }
    };

public:
    // The folded texts of one history. Made by `prepare`, which may run on
    // any thread, and taken over by `adopt` on the thread of the search.
    class Index {
    public:
        Index() = default;
        Index(Index&&) = default;
        Index& operator=(Index&&) = default;
        Index(const Index&) = delete;
        Index& operator=(const Index&) = delete;

    private:
        friend class HistorySearch;
        // Node-based: the rows below point into it.
        std::unordered_map<QUuid, Folded, UuidHash> folded;
        // The entries of the records of the list last followed, in its order.
        // No copy of the list is kept: it would make the store copy every
        // record at its next change.
        std::vector<Row> rows;
        // The rows' folded texts one after the other in one piece of memory,
        // each followed by a null character (a search runs through it
        // without jumping about), and where each row's texts begin, with the
        // end of the last row after them.
        QString texts;
        std::vector<qsizetype> starts;
    };

    QList<DictationRecord> listed(const QList<DictationRecord>& history, HistoryPeriod period, const QString& query,
                                  const QDateTime& now);
    // The positions in `history` of the records listed, in its order; none
    // when every record is listed.
    std::optional<QList<qsizetype>> listedRows(const QList<DictationRecord>& history, HistoryPeriod period, const QString& query,
                                               const QDateTime& now);

    // Folds the texts of `history` ahead of the first search, away from the
    // interface thread; `adopt` takes the index over unless a search has
    // folded texts meanwhile. A history changed since is followed as usual.
    static Index prepare(QList<DictationRecord> history);
    void adopt(Index index);
    // Whether the texts of `history` are folded already.
    bool isPreparedFor(const QList<DictationRecord>& history) const;
    bool hasFoldedTexts() const { return !m_index.folded.empty(); }

private:
    struct Folded {
        QString processed; // the texts folded, kept to tell when they change
        QString original;
        QString foldedProcessed;
        QString foldedOriginal; // shares the folded result when both fold alike
        QDate day; // the local calendar day of the record's date (which never changes), once needed
    };
    // Brings the index to `history`; false when nothing changed.
    static bool follow(Index& index, const QList<DictationRecord>& history);
    static bool isRowOf(const Row& row, const DictationRecord& record);
    static void gatherTexts(Index& index, qsizetype added);
    static Row rowFor(Index& index, const DictationRecord& record);

    Index m_index;
    // What the last search found, to narrow it when the query grows.
    struct Found {
        HistoryPeriod period = HistoryPeriod::allTime;
        QDate today;
        QString foldedQuery;
        QList<qsizetype> rows;
    };
    std::optional<Found> m_found;
};

// ---- figures ----
// Thousands grouped with a plain space: 12345 → "12 345".
QString formatCount(qint64 value);
// printf's "%.Nf": always a decimal point, whatever the locale.
QString formatFixed(double value, int decimals);
// The words per minute of one record: 0 without a duration.
double recordWordsPerMinute(const DictationRecord& record);

// ---- texts ----
// A record's date and time in the user's locale: the short forms of the
// history row, and the date with its full year for the detail.
QString shortDateTimeText(const QDateTime& date);
QString mediumDateTimeText(const QDateTime& date);
// "5 záznamů" / "1 record": the number of listed records, not grouped.
QString historyRecordCountText(qsizetype count);
// The title and message of the alert that clears the listed records.
QString historyClearConfirmationTitle(HistoryPeriod period, const QString& query, qsizetype count);
QString historyClearConfirmationMessage(HistoryPeriod period, const QString& query);
// The label of the alert's destructive button: "Smazat (3)".
QString historyClearButtonText(qsizetype count);
// The message of a record's delete confirmation: the first 100 characters of
// its result, "…" after them when there are more.
QString historyDeleteConfirmationMessage(const QString& processedText);

// ---- re-formatting ----
// `current` with the result of re-formatting it with `preset`: the new text,
// the preset's full name, the counts of the original text and `now` as its
// change time; everything else as it was.
DictationRecord reformattedHistoryRecord(DictationRecord current, const Preset& preset, const QString& text,
                                         const QDateTime& now);

} // namespace parlen
