#include "processing/TextUnits.h"

#include "core/text/TextMatching.h"

#include <QTextBoundaryFinder>

namespace parlen::text {

int characterCount(const QString& text)
{
    return int(textmatch::characterCount(text));
}

bool isAtMostOneCharacter(const QStringView text)
{
    if (text.isEmpty())
        return true;
    const QString copy = text.toString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, copy);
    return finder.toNextBoundary() == copy.size();
}

QString lowerCased(const QString& text)
{
    return text.toLower();
}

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

namespace {
QString stripMarks(const QString& text)
{
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (const CodePoint& c : codePoints(decomposed))
        if (QChar::category(c.value) != QChar::Mark_NonSpacing)
            out.append(QStringView(decomposed).mid(c.start, c.end - c.start));
    return out.normalized(QString::NormalizationForm_C);
}
} // namespace

QString folded(const QString& text)
{
    return stripMarks(text).toLower();
}

std::pair<int, int> FoldedText::sourceRange(int start, int length) const
{
    if (text.isEmpty())
        return { 0, 0 };
    if (start >= text.size())
        return { sourceLength, sourceLength };
    const int from = sourceStart.value(start, sourceLength);
    if (length <= 0)
        return { from, from };
    const int last = std::min<int>(start + length, text.size()) - 1;
    return { from, sourceEnd.value(last, sourceLength) };
}

FoldedText foldedWithMap(const QString& text)
{
    FoldedText result;
    result.sourceLength = text.size();
    if (text.isEmpty())
        return result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int start = 0;
    int end;
    while ((end = finder.toNextBoundary()) != -1) {
        const QString piece = folded(text.mid(start, end - start));
        result.text += piece;
        for (int i = 0; i < piece.size(); ++i) {
            result.sourceStart.append(start);
            result.sourceEnd.append(end);
        }
        start = end;
    }
    return result;
}

bool isBlankCharacter(char32_t c)
{
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

QStringList splitOnBlanks(const QString& text)
{
    QStringList out;
    QString current;
    for (const CodePoint& c : codePoints(text)) {
        if (isBlankCharacter(c.value)) {
            if (!current.isEmpty())
                out.append(current);
            current.clear();
        } else {
            current.append(QStringView(text).mid(c.start, c.end - c.start));
        }
    }
    if (!current.isEmpty())
        out.append(current);
    return out;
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

bool isPunctuation(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
        return true;
    default:
        return false;
    }
}

char32_t lastCodePoint(const QString& text)
{
    if (text.isEmpty())
        return 0;
    const qsizetype n = text.size();
    if (n >= 2 && text.at(n - 1).isLowSurrogate() && text.at(n - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(n - 2), text.at(n - 1));
    return text.at(n - 1).unicode();
}

} // namespace parlen::text
