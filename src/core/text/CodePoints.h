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

// Invisible characters that steer or split text without showing: every code
// point Unicode marks as default ignorable (the soft hyphen, the zero width
// space, joiners and word joiner, the marks, embeddings, overrides and
// isolates of bidirectional text, invisible operators, variation selectors,
// fillers, tag characters, the byte order mark, …) and the interlinear
// annotation characters (U+FFF9–U+FFFB).
bool isInvisibleFormatCharacter(char32_t c);
// `text` without them, except the zero width joiner and non-joiner inside a
// word, where they are spelling: between two letters or marks (a virama among
// them), and after a virama at a word's end. With `keepEmojiSequences` what is
// part of an emoji stays too: a zero width joiner between two emoji (a
// family, a profession), a presentation selector after an emoji (❤️) or inside
// a keycap (1️⃣), and the tags of a subdivision flag (a black flag, three to
// seven tag letters or digits and the cancel tag: England's flag).
QString withoutInvisibleFormatCharacters(const QString& text, bool keepEmojiSequences = false);

// `text` decomposed (NFD) with its non-spacing marks (Mn) removed: the
// letters without their diacritics.
QString withoutNonSpacingMarks(QStringView text);

} // namespace parlen::text
