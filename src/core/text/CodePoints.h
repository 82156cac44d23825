#pragma once
// Code points of UTF-16 text and the blank characters (spaces and tabs, not
// line breaks) that the text cleaners and matchers split and trim on.

#include <QList>
#include <QString>
#include <QStringView>

namespace parlen::text {

// One code point of a text and its UTF-16 range.
struct CodePoint {
    char32_t value;
    int start;
    int end;
};
// The code points of `text`, in order; a lone surrogate stands for itself.
QList<CodePoint> codePoints(QStringView text);

// The first / last code point of `text`, or 0 when it is empty.
char32_t firstCodePoint(QStringView text);
char32_t lastCodePoint(QStringView text);

// Space separators (Zs) and the tab; line breaks are not white space here.
bool isBlankCharacter(char32_t c);
// Trims blank characters (not line breaks) at both ends.
QString trimmedBlanks(const QString& text);

// `text` decomposed (NFD) with its non-spacing marks (Mn) removed: the
// letters without their diacritics.
QString withoutNonSpacingMarks(QStringView text);

} // namespace parlen::text
