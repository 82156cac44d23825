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
