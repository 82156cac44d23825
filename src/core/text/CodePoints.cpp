#include "core/text/CodePoints.h"

#include <QChar>

#include <algorithm>
#include <array>

namespace parlen::text {

QList<CodePoint> codePoints(QStringView text)
{
    QList<CodePoint> out;
    out.reserve(text.size());
    for (int i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append({ QChar::surrogateToUcs4(c, text.at(i + 1)), i, i + 2 });
            i += 2;
        } else {
            out.append({ c.unicode(), i, i + 1 });
            ++i;
        }
    }
    return out;
}

char32_t firstCodePoint(QStringView text)
{
    if (text.isEmpty())
        return 0;
    if (text.at(0).isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate())
        return QChar::surrogateToUcs4(text.at(0), text.at(1));
    return text.at(0).unicode();
}

char32_t lastCodePoint(QStringView text)
{
    if (text.isEmpty())
        return 0;
    const qsizetype n = text.size();
    if (n >= 2 && text.at(n - 1).isLowSurrogate() && text.at(n - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(n - 2), text.at(n - 1));
    return text.at(n - 1).unicode();
}

bool isBlankCharacter(char32_t c)
{
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

QString trimmedBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlankCharacter(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isBlankCharacter(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Unicode's Default_Ignorable_Code_Point property (DerivedCoreProperties.txt,
// Unicode 15.1) with its unassigned code points, as the property lists them
// (a character assigned there later shows nothing either), and the
// interlinear annotation characters, which the property leaves out although
// they show nothing in plain text. In order.
constexpr std::array<CodePointRange, 18> invisibleRanges { {
    { 0x00AD, 0x00AD }, // soft hyphen
    { 0x034F, 0x034F }, // combining grapheme joiner
    { 0x061C, 0x061C }, // Arabic letter mark
    { 0x115F, 0x1160 }, // Hangul choseong and jungseong fillers
    { 0x17B4, 0x17B5 }, // Khmer inherent vowels
    { 0x180B, 0x180F }, // Mongolian free variation selectors, vowel separator
    { 0x200B, 0x200F }, // zero width space, non-joiner and joiner; left-to-right and right-to-left marks
    { 0x202A, 0x202E }, // bidirectional embeddings and overrides
    { 0x2060, 0x206F }, // word joiner, invisible operators, isolates, deprecated format characters
    { 0x3164, 0x3164 }, // Hangul filler
    { 0xFE00, 0xFE0F }, // variation selectors 1–16 (text and emoji presentation among them)
    { 0xFEFF, 0xFEFF }, // zero width no-break space, the byte order mark
    { 0xFFA0, 0xFFA0 }, // halfwidth Hangul filler
    { 0xFFF0, 0xFFF8 }, // unassigned
    { 0xFFF9, 0xFFFB }, // interlinear annotation anchor, separator and terminator (not default ignorable)
    { 0x1BCA0, 0x1BCA3 }, // shorthand format controls
    { 0x1D173, 0x1D17A }, // musical beam, tie, slur and phrase controls
    { 0xE0000, 0xE0FFF }, // language tag, tag characters, variation selectors 17–256, unassigned
} };

constexpr char32_t zeroWidthNonJoiner = 0x200C;
constexpr char32_t zeroWidthJoiner = 0x200D;
constexpr char32_t textPresentation = 0xFE0E;
constexpr char32_t emojiPresentation = 0xFE0F;
constexpr char32_t combiningKeycap = 0x20E3;
constexpr char32_t blackFlag = 0x1F3F4;
constexpr char32_t cancelTag = 0xE007F;

// A code point that is an emoji or takes part in one: the pictographs (with
// the skin tones and regional indicators), the arrows, technical and
// geometric symbols, the dingbats, and the letter-like symbols that have an
// emoji form.
bool isEmojiCharacter(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2300 && c <= 0x23FF)
        || (c >= 0x25A0 && c <= 0x27BF) || (c >= 0x2900 && c <= 0x297F) || (c >= 0x2B00 && c <= 0x2BFF) || c == 0x00A9
        || c == 0x00AE || c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139 || c == 0x24C2 || c == 0x3030 || c == 0x303D
        || c == 0x3297 || c == 0x3299;
}

bool isKeycapBase(char32_t c)
{
    return (c >= U'0' && c <= U'9') || c == U'#' || c == U'*';
}

// The tags of a subdivision flag from `at` on (right after a black flag): a
// subdivision code of three to seven tag letters (a–z) or digits, then the
// cancel tag. How many code points they are, or 0 when they are no such
// sequence; so no more than eight tags ever ride along behind a flag.
qsizetype subdivisionTagCount(const QList<CodePoint>& points, qsizetype at)
{
    qsizetype code = 0;
    while (at + code < points.size() && code <= 7) {
        const char32_t c = points.at(at + code).value;
        if (!((c >= 0xE0061 && c <= 0xE007A) || (c >= 0xE0030 && c <= 0xE0039)))
            break;
        ++code;
    }
    if (code < 3 || code > 7 || at + code >= points.size() || points.at(at + code).value != cancelTag)
        return 0;
    return code + 1;
}

// A letter or a mark (a vowel sign, a virama) that shows.
bool isVisibleLetterOrMark(char32_t c)
{
    return (QChar::isLetter(c) || QChar::isMark(c)) && !isInvisibleFormatCharacter(c);
}

// A joiner or non-joiner inside a word is part of its spelling: between two
// letters, a letter and a mark, or a virama and a letter it chooses the shape
// the script gives them (the Persian non-joiner before a suffix, the Sinhala
// and Devanagari joiner after a virama, the Bengali ya-phala). After a virama
// it may also end a word: the consonant takes its final form (a Malayalam
// chillu). Elsewhere (at a word's edge, beside a space or a punctuation mark,
// doubled) it joins nothing.
bool joinsWithinWord(char32_t before, char32_t after)
{
    constexpr unsigned char viramaClass = 9;
    if (!isVisibleLetterOrMark(before))
        return false;
    const bool endsWord = after == 0 || QChar::isSpace(after) || QChar::isPunct(after);
    return isVisibleLetterOrMark(after) || (QChar::combiningClass(before) == viramaClass && endsWord);
}

bool containsInvisibleFormatCharacter(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit < invisibleRanges.front().first)
            continue;
        const char32_t c = firstCodePoint(text.sliced(i));
        if (c > 0xFFFF)
            ++i; // its low surrogate
        if (isInvisibleFormatCharacter(c))
            return true;
    }
    return false;
}

} // namespace

bool isInvisibleFormatCharacter(char32_t c)
{
    const auto after = std::upper_bound(invisibleRanges.begin(), invisibleRanges.end(), c,
                                        [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return after != invisibleRanges.begin() && c <= std::prev(after)->last;
}

// Emoji sequences are judged by what is kept: a joiner or selector that
// follows only invisible characters follows nothing. A joiner of a word is
// judged by its neighbours as they come: one beside another invisible
// character joins nothing.
QString withoutInvisibleFormatCharacters(const QString& text, bool keepEmojiSequences)
{
    if (!containsInvisibleFormatCharacter(text))
        return text;
    const QList<CodePoint> points = codePoints(text);
    QString kept;
    kept.reserve(text.size());
    char32_t lastKept = 0;
    const auto keep = [&](const CodePoint& point) {
        kept += QStringView(text).mid(point.start, point.end - point.start);
        lastKept = point.value;
    };
    for (qsizetype i = 0; i < points.size(); ++i) {
        const CodePoint& point = points.at(i);
        if (!isInvisibleFormatCharacter(point.value)) {
            keep(point);
            if (keepEmojiSequences && point.value == blackFlag) {
                const qsizetype tags = subdivisionTagCount(points, i + 1);
                for (qsizetype t = 1; t <= tags; ++t)
                    keep(points.at(i + t));
                i += tags;
            }
            continue;
        }
        const char32_t next = i + 1 < points.size() ? points.at(i + 1).value : 0;
        if ((point.value == zeroWidthJoiner || point.value == zeroWidthNonJoiner)
            && joinsWithinWord(i > 0 ? points.at(i - 1).value : 0, next)) {
            keep(point);
            continue;
        }
        if (!keepEmojiSequences)
            continue;
        bool partOfEmoji = false;
        if (point.value == zeroWidthJoiner)
            partOfEmoji = (isEmojiCharacter(lastKept) || lastKept == emojiPresentation) && isEmojiCharacter(next);
        else if (point.value == emojiPresentation)
            partOfEmoji = isEmojiCharacter(lastKept) || (isKeycapBase(lastKept) && next == combiningKeycap);
        else if (point.value == textPresentation)
            partOfEmoji = isEmojiCharacter(lastKept);
        if (partOfEmoji)
            keep(point);
    }
    return kept;
}

QString withoutNonSpacingMarks(QStringView text)
{
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_D);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (const CodePoint& c : codePoints(decomposed))
        if (QChar::category(c.value) != QChar::Mark_NonSpacing)
            stripped.append(QStringView(decomposed).mid(c.start, c.end - c.start));
    return stripped;
}

} // namespace parlen::text
