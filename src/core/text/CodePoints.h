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

// Invisible characters that steer or split text without showing: the marks,
// embeddings, overrides and isolates of bidirectional text (U+200E, U+200F,
// U+061C, U+202A–U+202E, U+2066–U+2069), the zero width space, non-joiner and
// joiner (U+200B–U+200D) and the byte order mark (U+FEFF).
bool isInvisibleFormatCharacter(char32_t c);
// `text` without them. With `keepEmojiJoiners` a zero width joiner between two
// emoji stays: it makes them one picture (a family, a profession, a flag).
QString withoutInvisibleFormatCharacters(const QString& text, bool keepEmojiJoiners = false);

// `text` decomposed (NFD) with its non-spacing marks (Mn) removed: the
// letters without their diacritics.
QString withoutNonSpacingMarks(QStringView text);

} // namespace parlen::text
