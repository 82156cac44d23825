#include "processing/PostProcessor.h"

#include "base/Log.h"
#include "core/store/AppState.h"
#include "core/text/CodePoints.h"
#include "core/text/TextUnits.h"

#include <QRegularExpression>

#include <algorithm>

namespace parlen {

namespace {

const QRegularExpression& wordPattern()
{
    // \b and \p{L} must know Unicode letters, or "Dvořák" splits in three.
    static const QRegularExpression pattern(QStringLiteral("\\b[\\p{L}]+\\b"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

bool isLetterAt(const QString& text, int index)
{
    if (index < 0 || index >= text.size())
        return false;
    const QStringView view(text);
    // A surrogate pair is one letter whichever half we land on.
    if (text.at(index).isLowSurrogate() && index > 0)
        --index;
    return QChar::isLetter(text::firstCodePoint(view.mid(index)));
}

QString upperFirst(const QString& word)
{
    if (word.isEmpty())
        return word;
    const int firstLength = QChar::isSurrogate(word.at(0).unicode()) && word.size() > 1 ? 2 : 1;
    return word.left(firstLength).toUpper() + word.mid(firstLength);
}

bool startsWithUpperCaseLetter(const QString& word)
{
    const char32_t first = text::firstCodePoint(word);
    return QChar::isLetter(first) && QChar::isUpper(first);
}

bool startsWithLowerCaseLetter(const QString& word)
{
    const char32_t first = text::firstCodePoint(word);
    return QChar::isLetter(first) && QChar::isLower(first);
}

// The leading and trailing runs of punctuation and the part between them.
struct Stripped {
    QString leading;
    QString core;
    QString trailing;
};

Stripped stripPunctuation(const QString& word)
{
    const QList<text::CodePoint> points = text::codePoints(word);
    int first = 0;
    while (first < points.size() && text::isPunctuation(points[first].value))
        ++first;
    int last = int(points.size());
    while (last > first && text::isPunctuation(points[last - 1].value))
        --last;
    const int coreStart = first < points.size() ? points[first].start : int(word.size());
    const int coreEnd = last > first ? points[last - 1].end : coreStart;
    return { word.left(coreStart), word.mid(coreStart, coreEnd - coreStart), word.mid(coreEnd) };
}

} // namespace

// ---- proper nouns ----

ProperNounManager::ProperNounManager()
{
    loadDictionary();
}

void ProperNounManager::loadDictionary()
{
    if (m_isDictionaryLoaded)
        return;
    for (const DictionaryEntry& entry : AppState::shared().dictionary()) {
        m_knownProperNouns.insert(entry.word);
        if (startsWithLowerCaseLetter(entry.word))
            m_knownProperNouns.insert(upperFirst(entry.word));
    }
    m_isDictionaryLoaded = true;
    log(QStringLiteral("[ProperNounManager] Loaded %1 proper nouns from dictionary").arg(m_knownProperNouns.size()));
}

bool ProperNounManager::isProperNounCandidate(const QString& word, const QString& text, int start) const
{
    if (m_knownProperNouns.contains(word))
        return true;
    if (start <= 0)
        return false;
    const QString before = text::trimmedBlanks(text.left(start));
    // Only blanks before it: the word opens the text, like a sentence.
    if (before.isEmpty())
        return false;
    const char32_t last = text::lastCodePoint(before);
    return last != U'.' && last != U'!' && last != U'?';
}

QSet<QString> ProperNounManager::extract(const QString& text) const
{
    QSet<QString> nouns = m_knownProperNouns;
    QRegularExpressionMatchIterator it = wordPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString word = match.captured(0);
        const int length = text::characterCount(word);
        if (length < 2)
            continue;
        if (word == word.toUpper() && length < 6)
            continue;
        if (!startsWithUpperCaseLetter(word))
            continue;
        if (isProperNounCandidate(word, text, int(match.capturedStart(0))))
            nouns.insert(word);
    }
    return nouns;
}

QString ProperNounManager::fixCapitalization(const QString& text, const QSet<QString>& nouns)
{
    if (nouns.isEmpty())
        return text;
    // A fixed order. Spellings that differ only in letter case are applied
    // capitalised first, so a spelling the user wrote in lower case (the
    // dictionary's own) is the one that stays.
    QStringList ordered(nouns.begin(), nouns.end());
    std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) {
        const QString la = a.toLower();
        const QString lb = b.toLower();
        if (la != lb)
            return la < lb;
        return a < b; // upper-case letters sort before lower-case ones
    });

    QString result = text;
    for (const QString& noun : ordered) {
        if (noun.isEmpty())
            continue;
        const QString lowerNoun = noun.toLower();
        int from = 0;
        while (from <= result.size()) {
            const qsizetype found = result.indexOf(noun, from, Qt::CaseInsensitive);
            if (found < 0)
                break;
            const int at = int(found);
            const int end = at + int(noun.size());
            const QString occurrence = result.mid(at, noun.size());
            const bool wholeWord = !isLetterAt(result, at - 1) && !isLetterAt(result, end);
            if (wholeWord && occurrence.toLower() == lowerNoun && occurrence != noun) {
                result.replace(at, noun.size(), noun);
                log(QStringLiteral("[ProperNounManager] Fixed capitalization: '%1' → '%2'").arg(occurrence, noun));
            }
            from = end;
        }
    }
    return result;
}

// ---- post-processor ----

PostProcessor::PostProcessor(ProperNounManager* properNouns)
    : m_properNouns(properNouns ? *properNouns : ProperNounManager::shared())
{
    log(QStringLiteral("[PostProcessor] Initialized"));
}

const QList<std::pair<QString, QString>>& PostProcessor::czechCorrections()
{
    static const QList<std::pair<QString, QString>> table = {
        { QStringLiteral("utery"), QStringLiteral("úterý") },
        { QStringLiteral("streda"), QStringLiteral("středa") },
        { QStringLiteral("ctvrtek"), QStringLiteral("čtvrtek") },
        { QStringLiteral("patek"), QStringLiteral("pátek") },
        { QStringLiteral("nedele"), QStringLiteral("neděle") },
        { QStringLiteral("pondeli"), QStringLiteral("pondělí") },
        { QStringLiteral("dekuji"), QStringLiteral("děkuji") },
        { QStringLiteral("prosim"), QStringLiteral("prosím") },
        { QStringLiteral("neni"), QStringLiteral("není") },
        { QStringLiteral("muze"), QStringLiteral("může") },
        { QStringLiteral("muzete"), QStringLiteral("můžete") },
        { QStringLiteral("protoze"), QStringLiteral("protože") },
        { QStringLiteral("takze"), QStringLiteral("takže") },
        { QStringLiteral("jeste"), QStringLiteral("ještě") },
        { QStringLiteral("potom"), QStringLiteral("potom") },
        { QStringLiteral("treba"), QStringLiteral("třeba") },
        { QStringLiteral("bychom"), QStringLiteral("bychom") },
        { QStringLiteral("samozrejme"), QStringLiteral("samozřejmě") },
        { QStringLiteral("bohuzel"), QStringLiteral("bohužel") },
        { QStringLiteral("dulezite"), QStringLiteral("důležité") },
        { QStringLiteral("nemuzeme"), QStringLiteral("nemůžeme") },
        { QStringLiteral("muzeme"), QStringLiteral("můžeme") },
    };
    return table;
}

QString PostProcessor::process(const QString& llmOutput, const QString& originalText) const
{
    log(QStringLiteral("[PostProcessor] Starting post-processing"));
    log(QStringLiteral("[PostProcessor] Original text: %1 chars").arg(text::characterCount(originalText)));
    log(QStringLiteral("[PostProcessor] LLM output: %1 chars").arg(text::characterCount(llmOutput)));

    const QSet<QString> nouns = m_properNouns.extract(originalText);
    log(QStringLiteral("[PostProcessor] Detected %1 proper nouns in original text").arg(nouns.size()));

    QString result = ProperNounManager::fixCapitalization(llmOutput, nouns);
    result = capitalizeSentences(result);
    result = applyCzechCorrections(result);

    log(QStringLiteral("[PostProcessor] Final result: %1 chars").arg(text::characterCount(result)));
    return result;
}

QString PostProcessor::capitalizeSentences(const QString& text)
{
    if (text.isEmpty())
        return text;
    const QList<text::CodePoint> points = text::codePoints(text);
    QString result = text;
    bool atSentenceStart = true;
    int offset = 0; // how much longer the result is than the text so far
    for (int i = 0; i < points.size(); ++i) {
        const char32_t c = points[i].value;
        // A sentence that opens with a number keeps its next word as it is ("1. ledna").
        if (atSentenceStart && QChar::isDigit(c)) {
            atSentenceStart = false;
            continue;
        }
        if (atSentenceStart && QChar::isLetter(c)) {
            atSentenceStart = false;
            if (QChar::isLower(c)) {
                const QString original = text.mid(points[i].start, points[i].end - points[i].start);
                const QString upper = original.toUpper();
                result.replace(points[i].start + offset, original.size(), upper);
                offset += int(upper.size() - original.size());
            }
            continue;
        }
        if (c != U'.' && c != U'!' && c != U'?')
            continue;
        const bool atEnd = i + 1 >= points.size();
        const bool followedByBlank = !atEnd && QChar::isSpace(points[i + 1].value);
        // "3.5", "www.example.cz": the mark sits inside a word or number.
        if (!atEnd && !followedByBlank)
            continue;
        // "1. ledna": an ordinal number, not the end of a sentence.
        if (c == U'.' && i > 0 && QChar::isDigit(points[i - 1].value))
            continue;
        atSentenceStart = true;
    }
    return result;
}

QString PostProcessor::removeDuplicateWords(const QString& text)
{
    const QStringList words = text.split(u' ');
    if (words.size() < 2)
        return text;
    QStringList kept { words.first() };
    int removed = 0;
    for (int i = 1; i < words.size(); ++i) {
        if (words[i].toLower() == words[i - 1].toLower()) {
            ++removed;
            continue;
        }
        kept.append(words[i]);
    }
    if (removed > 0)
        log(QStringLiteral("[PostProcessor] Removed %1 duplicate word(s)").arg(removed));
    return kept.join(u' ');
}

QString PostProcessor::removeRepeatingTrailingPhrase(const QString& text)
{
    QStringList words = text.split(u' ');
    const int count = int(words.size());
    if (count < 4)
        return text;
    const int longest = count < 8 ? count / 2 : 4;
    for (int length = 2; length <= longest; ++length) {
        bool repeats = true;
        for (int i = 0; i < length && repeats; ++i)
            repeats = words[count - length + i].toLower() == words[count - 2 * length + i].toLower();
        if (!repeats)
            continue;
        words.erase(words.end() - length, words.end());
        log(QStringLiteral("[PostProcessor] Removed repeating trailing phrase (%1 words)").arg(length));
        return words.join(u' ');
    }
    return text;
}

QString PostProcessor::applyCzechCorrections(const QString& text)
{
    if (text.isEmpty())
        return text;
    const QString cleaned = removeRepeatingTrailingPhrase(removeDuplicateWords(text));
    QStringList words = cleaned.split(u' ');
    int replaced = 0;
    for (QString& word : words) {
        const Stripped parts = stripPunctuation(word);
        const QString key = parts.core.toLower();
        const auto& table = czechCorrections();
        const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& pair) { return pair.first == key; });
        if (entry == table.end())
            continue;
        // A word that began with a capital keeps it ("Neni" → "Není").
        const QString form = startsWithUpperCaseLetter(parts.core) ? upperFirst(entry->second) : entry->second;
        word = parts.leading + form + parts.trailing;
        ++replaced;
    }
    if (replaced == 0)
        return cleaned;
    log(QStringLiteral("[PostProcessor] Applied %1 Czech correction(s)").arg(replaced));
    return words.join(u' ');
}

} // namespace parlen
