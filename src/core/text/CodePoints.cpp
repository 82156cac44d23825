#include "core/text/CodePoints.h"

#include <QChar>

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

bool isInvisibleFormatCharacter(char32_t c)
{
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF
        || c == 0x061C;
}

namespace {

// A code point that takes part in an emoji sequence on the side of a joiner:
// a pictograph, a symbol of the dingbat blocks, a skin tone or the emoji
// presentation selector.
bool joinsAsEmoji(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2300 && c <= 0x23FF) || (c >= 0x2600 && c <= 0x27BF)
        || (c >= 0x2B00 && c <= 0x2BFF) || c == 0xFE0F || c == 0x00A9 || c == 0x00AE || c == 0x203C || c == 0x2049;
}

} // namespace

QString withoutInvisibleFormatCharacters(const QString& text, bool keepEmojiJoiners)
{
    bool any = false;
    for (const QChar c : text)
        any = any || isInvisibleFormatCharacter(c.unicode());
    if (!any)
        return text;
    const QList<CodePoint> points = codePoints(text);
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < points.size(); ++i) {
        const CodePoint& point = points.at(i);
        if (isInvisibleFormatCharacter(point.value)) {
            const bool emojiJoiner = keepEmojiJoiners && point.value == 0x200D && i > 0 && i + 1 < points.size()
                && joinsAsEmoji(points.at(i - 1).value) && joinsAsEmoji(points.at(i + 1).value);
            if (!emojiJoiner)
                continue;
        }
        kept += QStringView(text).mid(point.start, point.end - point.start);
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
