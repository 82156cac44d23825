#include "core/text/TextUnits.h"

#include "core/text/TextMatching.h"

#include <QTextBoundaryFinder>

namespace parlen::text {

int characterCount(const QString& text)
{
    return int(textmatch::characterCount(text));
}

QString firstCharacters(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

bool isAtMostOneCharacter(const QStringView text)
{
    if (text.isEmpty())
        return true;
    const QString copy = text.toString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, copy);
    return finder.toNextBoundary() == copy.size();
}

QString leadingCharacters(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

QString lowerCased(const QString& text)
{
    return text.toLower();
}

QString folded(const QString& text)
{
    return withoutNonSpacingMarks(text).normalized(QString::NormalizationForm_C).toLower();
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

} // namespace parlen::text
