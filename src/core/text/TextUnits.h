#pragma once
// Small text helpers shared by the transcript cleaners: counting user-perceived
// characters, folding case and diacritics while remembering where each folded
// unit came from, and the white-space classes the cleaners split on. Code
// points and blank characters come from core/text/CodePoints.h.

#include "core/text/CodePoints.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace parlen::text {

// Number of user-perceived characters (extended grapheme clusters).
int characterCount(const QString& text);

// The first `count` user-perceived characters of `text` (all of it when it
// has no more).
QString firstCharacters(const QString& text, int count);

// True when `text` is empty or one user-perceived character.
bool isAtMostOneCharacter(const QStringView text);

// The first `count` user-perceived characters of `text` (all of it when it
// has fewer).
QString leadingCharacters(const QString& text, int count);

// Lower-cased with full Unicode case mapping.
QString lowerCased(const QString& text);

// Diacritics removed (canonical decomposition, non-spacing marks dropped,
// recomposed), then lower-cased: "Žilina" → "zilina".
QString folded(const QString& text);

// The folded form of a text together with, for every UTF-16 unit of the
// folded text, the range of the original text it came from. Folding works
// one user-perceived character at a time, so a range found in the folded
// text maps back onto whole characters of the original.
struct FoldedText {
    QString text;
    QList<int> sourceStart; // per folded unit: start of its source character
    QList<int> sourceEnd;   // per folded unit: end of its source character
    int sourceLength = 0;

    // The original range [start, end) behind the folded range [start, start + length).
    // An empty folded range maps to an empty range at the matching place.
    std::pair<int, int> sourceRange(int start, int length) const;
};
FoldedText foldedWithMap(const QString& text);

// Splits on runs of blank characters and drops empty pieces.
QStringList splitOnBlanks(const QString& text);

// Unicode punctuation (the P* categories), whole code points.
bool isPunctuation(char32_t c);

} // namespace parlen::text
