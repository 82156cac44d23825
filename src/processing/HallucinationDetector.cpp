#include "processing/HallucinationDetector.h"

#include "core/store/AppState.h"
#include "base/Log.h"
#include "processing/HallucinationTables.h"
#include "core/text/TextUnits.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace parlen {

namespace {

constexpr auto regexOptions = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;

QRegularExpression compiled(const QString& pattern)
{
    QRegularExpression re(pattern, regexOptions);
    if (!re.isValid())
        qFatal("HallucinationDetector: pattern does not compile: %s", qPrintable(pattern));
    re.optimize();
    return re;
}

struct Tables {
    QSet<QString> exactPhrases;
    QStringList containedPhrases;
    QStringList trailingPhrases; // longest first, stable
    QStringList urlPrefixes;
    QRegularExpression domainOnly;
    QList<QRegularExpression> trailingURLPatterns;
    QList<QRegularExpression> subtitleCreditPatterns;
};

const Tables& tables()
{
    static const Tables t = [] {
        Tables t;
        for (const QString& phrase : hallucination_tables::exactPhrases)
            t.exactPhrases.insert(phrase.toLower());
        for (const QString& phrase : hallucination_tables::containedPhrases)
            t.containedPhrases.append(phrase);
        QList<std::pair<int, QString>> trailing;
        for (const QString& phrase : hallucination_tables::trailingPhrases) {
            const QString lower = phrase.toLower();
            trailing.append({ text::characterCount(lower), lower });
        }
        std::stable_sort(trailing.begin(), trailing.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [length, phrase] : trailing)
            t.trailingPhrases.append(phrase);
        t.urlPrefixes = { QStringLiteral("www."), QStringLiteral("http://"), QStringLiteral("https://") };
        t.domainOnly = compiled(QStringLiteral("^[a-z0-9-]+\\.(cz|com|net|org|eu|sk|de|uk|io)$"));
        t.trailingURLPatterns = {
            compiled(QStringLiteral("www\\.[a-z0-9.-]+\\.[a-z]{2,}")),
            compiled(QStringLiteral("http://[a-z0-9.-]+\\.[a-z]{2,}")),
            compiled(QStringLiteral("https://[a-z0-9.-]+\\.[a-z]{2,}")),
        };
        t.subtitleCreditPatterns = {
            compiled(QStringLiteral("titulky\\s+vytvořil\\s+[a-záčďéěíňóřšťúůýž]+\\.?\\s*$")),
            compiled(QStringLiteral("titulky\\s+vytvoril\\s+[a-záčďéěíňóřšťúůýž]+\\.?\\s*$")),
            compiled(QStringLiteral("titulky\\s+vytvořila\\s+[a-záčďéěíňóřšťúůýž]+\\.?\\s*$")),
            compiled(QStringLiteral("titulky\\s+vytvorila\\s+[a-záčďéěíňóřšťúůýž]+\\.?\\s*$")),
        };
        return t;
    }();
    return t;
}

bool anyCodePoint(const QString& text, bool (*test)(char32_t))
{
    for (const text::CodePoint& c : text::codePoints(text))
        if (test(c.value))
            return true;
    return false;
}

bool isNumeric(char32_t c)
{
    return QChar::isNumber(c);
}

bool isLetter(char32_t c)
{
    return QChar::isLetter(c);
}

bool isLetterOrNumber(char32_t c)
{
    return QChar::isLetterOrNumber(c);
}

// Words (pieces between any white space, line breaks included) that hold a
// letter or a digit.
int countRealWords(const QString& text)
{
    int count = 0;
    for (const QString& piece : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        if (anyCodePoint(piece, isLetterOrNumber))
            ++count;
    return count;
}

// True when a tell-tale phrase occurs in `lower` and, with every occurrence of
// every such phrase taken out, at most the allowed number of words is left.
bool isMadeOfTellTales(const QString& lower)
{
    QList<bool> covered(lower.size(), false);
    bool found = false;
    for (const QString& phrase : tables().containedPhrases) {
        for (qsizetype at = lower.indexOf(phrase); at >= 0; at = lower.indexOf(phrase, at + 1)) {
            found = true;
            for (qsizetype i = at; i < at + phrase.size(); ++i)
                covered[i] = true;
        }
    }
    if (!found)
        return false;
    QString rest;
    for (qsizetype i = 0; i < lower.size(); ++i)
        rest.append(covered[i] ? QChar(u' ') : lower.at(i));
    return countRealWords(rest) <= HallucinationDetector::maxWordsBesideTellTale;
}

// The word without the punctuation marks and symbols around it.
QString withoutEdgePunctuation(const QString& word)
{
    qsizetype start = 0;
    qsizetype end = word.size();
    while (start < end && !word.at(start).isLetterOrNumber())
        ++start;
    while (end > start && !word.at(end - 1).isLetterOrNumber() && !word.at(end - 1).isMark())
        --end;
    return word.mid(start, end - start);
}

// Whether a word of a very short transcript is something a person says in
// reply ("Souhlasím.", "Už jdu.", "přelož to"): two letters or more with a
// vowel (or a syllabic r or l: "krk"), not in brackets ("[Hudba]"), and not a
// filler or greeting that engines invent on their own ("hm", "jo", "ahoj").
bool isSpokenWord(const QString& word)
{
    if (word.startsWith(u'[') || word.startsWith(u'(') || word.startsWith(u'*') || word.startsWith(u'♪'))
        return false;
    const QString bare = withoutEdgePunctuation(word).toLower();
    if (text::characterCount(bare) < 2 || tables().exactPhrases.contains(bare))
        return false;
    static const QString vowels = QStringLiteral("aeiouyáéěíóúůýäöüàèìòù");
    bool vowel = false;
    int letters = 0;
    bool syllabic = false;
    for (QChar c : bare) {
        if (!c.isLetter())
            continue;
        ++letters;
        vowel = vowel || vowels.contains(c);
        syllabic = syllabic || c == u'r' || c == u'l';
    }
    return vowel || (syllabic && letters >= 3);
}

// The text after the first run of non-white-space characters.
QString afterFirstToken(const QString& text)
{
    const qsizetype end = text.indexOf(QRegularExpression(QStringLiteral("\\s")));
    return end < 0 ? QString() : text.mid(end);
}

// A match counts as trailing when at most one user-perceived character
// follows it. Returns the text before the match, trimmed, or nothing.
std::optional<QString> cutTrailingMatch(const QString& current, const QRegularExpression& pattern)
{
    const QRegularExpressionMatch match = pattern.match(current);
    if (!match.hasMatch())
        return std::nullopt;
    const qsizetype end = match.capturedEnd();
    if (!text::isAtMostOneCharacter(QStringView(current).mid(end)))
        return std::nullopt;
    return current.left(match.capturedStart()).trimmed();
}

// Removes `phrase` when the current text ends with it and it stands as a
// sentence of its own.
bool removeTrailingPhrase(QString& current, const QString& phrase)
{
    if (!current.toLower().endsWith(phrase))
        return false;
    const qsizetype at = current.lastIndexOf(phrase, -1, Qt::CaseInsensitive);
    if (at < 0)
        return false;
    const QString before = current.left(at).trimmed();
    if (!before.isEmpty() && !text::isPunctuation(text::lastCodePoint(before)))
        return false;
    current = before;
    log(QStringLiteral("[HallucinationDetector] Removed trailing hallucination '%1' from text").arg(phrase));
    return true;
}

} // namespace

bool HallucinationDetector::isHallucination(const QString& text)
{
    return isHallucination(text, AppState::shared().dictionary());
}

bool HallucinationDetector::isHallucination(const QString& input, const QList<DictionaryEntry>& dictionary)
{
    const QString trimmed = input.trimmed();
    if (trimmed.isEmpty())
        return true;
    const QString lower = trimmed.toLower();
    const int n = text::characterCount(input);
    auto detected = [n](const char* reason) {
        log(QStringLiteral("[HallucinationDetector] Hallucination detected (%1, %2 chars)").arg(QLatin1String(reason)).arg(n));
        return true;
    };
    const Tables& t = tables();

    if (t.exactPhrases.contains(lower))
        return detected("exact match");

    if (isMadeOfTellTales(lower))
        return detected("contains pattern");

    const QStringList words = text::splitOnBlanks(trimmed);
    if (words.size() <= 2 && !anyCodePoint(trimmed, isNumeric) && text::characterCount(trimmed) <= 15
        && text::characterCount(words.join(QString())) <= 10 && !std::any_of(words.cbegin(), words.cend(), isSpokenWord))
        return detected("very short text");

    for (const QString& prefix : t.urlPrefixes) {
        if (lower.startsWith(prefix.toLower()) && countRealWords(afterFirstToken(lower)) <= maxWordsBesideTellTale)
            return detected("URL pattern");
    }

    if (t.domainOnly.match(lower).hasMatch())
        return detected("domain only");

    if (!anyCodePoint(trimmed, isLetter))
        return detected("no letters");

    if (isDictionaryWordsOnly(trimmed, dictionary))
        return detected("dictionary words only");

    return false;
}

bool HallucinationDetector::isDictionaryWordsOnly(const QString& input, const QList<DictionaryEntry>& dictionary)
{
    QStringList dictionaryWords;
    for (const DictionaryEntry& entry : dictionary)
        if (entry.isEnabled)
            dictionaryWords.append(entry.word.toLower());
    if (dictionaryWords.isEmpty())
        return false;

    QString cleaned = input;
    for (QChar c : { u',', u'.', u';', u':', u'-' })
        cleaned.replace(c, u' ');
    const QStringList words = text::splitOnBlanks(cleaned.toLower());
    if (words.size() > 5)
        return false;

    int matching = 0;
    for (const QString& word : words) {
        // Whole words only (the word as written, or without the marks around
        // it): a whole word of a dictionary phrase counts; a piece of a longer
        // word ("na" in "grafana") or a dictionary word inside one ("it" in
        // "spustit") does not.
        const QString bare = withoutEdgePunctuation(word);
        const bool counts = std::any_of(dictionaryWords.cbegin(), dictionaryWords.cend(), [&](const QString& d) {
            const QStringList phraseWords = text::splitOnBlanks(d);
            return word == d || (!bare.isEmpty() && (bare == d || phraseWords.contains(bare))) || phraseWords.contains(word);
        });
        if (counts)
            ++matching;
    }
    if (words.isEmpty())
        return false;
    if (words.size() < 5 && double(matching) / double(words.size()) > 0.5)
        return true;
    return matching == words.size();
}

QString HallucinationDetector::removeTrailingHallucinations(const QString& input)
{
    QString current = input.trimmed();
    if (current.isEmpty())
        return input;
    const Tables& t = tables();

    for (const QRegularExpression& pattern : t.trailingURLPatterns) {
        if (auto before = cutTrailingMatch(current, pattern)) {
            current = *before;
            log(QStringLiteral("[HallucinationDetector] Removed trailing URL hallucination from text"));
        }
    }

    for (const QRegularExpression& pattern : t.subtitleCreditPatterns) {
        if (auto before = cutTrailingMatch(current, pattern)) {
            current = *before;
            log(QStringLiteral("[HallucinationDetector] Removed trailing subtitle hallucination from text"));
            break;
        }
    }

    static const QString variants[] = { QStringLiteral("!"), QStringLiteral("?"), QStringLiteral("…") };
    for (const QString& phrase : t.trailingPhrases) {
        if (removeTrailingPhrase(current, phrase))
            continue;
        for (const QString& suffix : variants)
            removeTrailingPhrase(current, phrase + suffix);
    }

    return current.isEmpty() ? input : current;
}

} // namespace parlen
