#pragma once
// What the library pages compute without drawing anything: their searches,
// the reordering of a list, and the values their editors hand to the store.

#include "core/library/DictionaryEntry.h"
#include "core/library/TextExpansion.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

namespace parlen {

// The dictionary entries whose word, or else note, contains `query` (as
// typed, not trimmed; case ignored, diacritics count), in the list's order.
QList<DictionaryEntry> filteredDictionary(const QList<DictionaryEntry>& entries, const QString& query);
// The expansions whose trigger phrase, or else expanded text, contains
// `query`; the note is not searched.
QList<TextExpansion> filteredExpansions(const QList<TextExpansion>& expansions, const QString& query);

// Moves the elements at `sources` to `destination`, an offset in the list as
// it was before the move (0 = the front, size = the end); the moved elements
// keep their order.
template <typename T>
QList<T> movedByOffsets(const QList<T>& list, const QSet<int>& sources, int destination)
{
    QList<T> moved;
    QList<T> rest;
    int insertAt = 0;
    for (int i = 0; i < list.size(); ++i) {
        if (sources.contains(i)) {
            moved.append(list[i]);
        } else {
            if (i < destination)
                ++insertAt;
            rest.append(list[i]);
        }
    }
    for (int i = 0; i < moved.size(); ++i)
        rest.insert(insertAt + i, moved[i]);
    return rest;
}

// `text` without leading and trailing spaces and tabs (line breaks stay).
QString trimmedBlanks(const QString& text);

// The entry the dictionary editor saves: the word without its outer blanks,
// the note as typed, `now` as its change time.
DictionaryEntry editedDictionaryEntry(QUuid id, const QString& word, const QString& note, bool isEnabled,
                                      const QDateTime& now);
// The expansion the expansion editor saves: the trigger phrase trimmed, the
// texts as typed, always the user's own (not a default).
TextExpansion editedTextExpansion(QUuid id, const QString& trigger, const QString& expandedText, const QString& note,
                                  bool isEnabled, const QDateTime& now);

} // namespace parlen
