#pragma once
// Recognises text that a speech-to-text engine invented: video sign-offs,
// subtitle credits, lone greetings and filler words, web addresses and
// blank-audio markers.
//
// `isHallucination` judges a whole transcript (a positive answer makes the
// caller drop it); `removeTrailingHallucinations` strips invented tails from
// an otherwise real transcript. Both are pure apart from reading the user's
// dictionary and logging.
//
// Two rules are kept deliberately narrow so that real dictation is not thrown
// away: a phrase that betrays invented output (or a leading web address) only
// condemns a transcript when at most one other word is left beside it, and a
// word counts towards the dictionary rule only when it is a dictionary word or
// a whole word of a dictionary phrase; a dictionary word found inside another
// word ("it" in "spustit") does not count.

#include "core/library/DictionaryEntry.h"

#include <QList>
#include <QString>

namespace parlen {

class HallucinationDetector {
public:
    HallucinationDetector() = delete;

    // True when the whole transcript is invented; logs the reason when true.
    // Reads the dictionary of the state store (main thread).
    static bool isHallucination(const QString& text);
    static bool isHallucination(const QString& text, const QList<DictionaryEntry>& dictionary);

    // The text with invented tails removed and trimmed; the input unchanged
    // when it is blank or when nothing would remain.
    static QString removeTrailingHallucinations(const QString& text);

    // The dictionary test of `isHallucination`.
    static bool isDictionaryWordsOnly(const QString& text, const QList<DictionaryEntry>& dictionary);

    // At most this many words may remain beside a tell-tale phrase or a leading
    // web address for the transcript to count as invented.
    static constexpr int maxWordsBesideTellTale = 1;
};

} // namespace parlen
