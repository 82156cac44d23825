#include "core/text/DictionaryCorrector.h"

#include "core/Log.h"

#include <QChar>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

namespace parlen {

using textmatch::Id;
using textmatch::Ids;

namespace {

// ---- character classes of the token patterns ----
// Tokens are "\b[\p{L}\p{N}]+\b" and runs of k tokens
// "\b[\p{L}\p{N}]+(?:\s+[\p{L}\p{N}]+){k-1}\b" in the ICU syntax: word
// characters are letters, digits, marks, connector punctuation (the
// underscore) and the zero-width joiners; white space is the tab, the line
// feed, the form feed, the carriage return and the separators. A token is
// therefore a maximal run of word characters made only of letters and digits:
// a word with an underscore or a combining mark has no token.

bool isLetterOrDigit(char32_t c)
{
    return QChar::isLetterOrNumber(c);
}

bool isWordCharacter(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c) || QChar::category(c) == QChar::Punctuation_Connector
        || c == 0x200C || c == 0x200D;
}

bool isPatternSpace(char32_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D:
        return true;
    default:
        break;
    }
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Spaces and tabs (space separators and U+0009), not line breaks.
bool isHorizontalSpace(char32_t c)
{
    return c == U'\t' || QChar::category(c) == QChar::Separator_Space;
}

struct CodePoint {
    char32_t value;
    qsizetype start;
    qsizetype end;
};

std::vector<CodePoint> codePoints(QStringView text)
{
    std::vector<CodePoint> points;
    points.reserve(size_t(text.size()));
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            points.push_back({ QChar::surrogateToUcs4(c, text.at(i + 1)), i, i + 2 });
            i += 2;
        } else {
            points.push_back({ c.unicode(), i, i + 1 });
            ++i;
        }
    }
    return points;
}

struct TokenRange {
    qsizetype start;
    qsizetype end;
};

// The tokens of `text` and, for each pair of neighbours, whether only white space lies between them.
void findTokens(const QString& text, std::vector<TokenRange>& tokens, std::vector<char>& spaceAfter)
{
    const std::vector<CodePoint> points = codePoints(text);
    const size_t count = points.size();
    size_t i = 0;
    while (i < count) {
        if (!isWordCharacter(points[i].value)) {
            ++i;
            continue;
        }
        size_t j = i;
        bool lettersAndDigitsOnly = true;
        while (j < count && isWordCharacter(points[j].value)) {
            lettersAndDigitsOnly = lettersAndDigitsOnly && isLetterOrDigit(points[j].value);
            ++j;
        }
        if (lettersAndDigitsOnly)
            tokens.push_back({ points[i].start, points[j - 1].end });
        i = j;
    }
    spaceAfter.assign(tokens.size(), 0);
    for (size_t t = 0; t + 1 < tokens.size(); ++t) {
        bool onlySpace = true;
        for (qsizetype u = tokens[t].end; u < tokens[t + 1].start && onlySpace; ++u) {
            const QChar c = text.at(u);
            onlySpace = !c.isSurrogate() && isPatternSpace(c.unicode());
        }
        spaceAfter[t] = onlySpace;
    }
}

// The runs of `k` tokens joined by white space, left to right without overlap,
// as token index ranges [first, first + k).
std::vector<size_t> spanStarts(const std::vector<char>& spaceAfter, size_t tokenCount, size_t k)
{
    std::vector<size_t> starts;
    size_t i = 0;
    while (k > 0 && i + k <= tokenCount) {
        size_t j = i;
        while (j + 1 < i + k && spaceAfter[j])
            ++j;
        if (j + 1 == i + k) {
            starts.push_back(i);
            i += k;
        } else {
            i = j + 1;
        }
    }
    return starts;
}

double maximumDistance(qsizetype compactLength)
{
    if (compactLength <= 3)
        return 0.3;
    if (compactLength <= 5)
        return 1.0;
    if (compactLength <= 8)
        return 1.5;
    return 2.0;
}

bool hasNumericCharacter(const QString& word)
{
    for (const CodePoint& p : codePoints(word)) {
        if (QChar::isNumber(p.value))
            return true;
    }
    return false;
}

int pieceCount(const QString& word)
{
    int pieces = 1;
    for (const CodePoint& p : codePoints(word)) {
        if (isHorizontalSpace(p.value))
            ++pieces;
    }
    return pieces;
}

// Case folding by code point that keeps every position (the folding Qt's
// case-insensitive search compares with); false when some code point would
// change its length.
bool foldKeepingPositions(const QString& text, QString& folded)
{
    folded.resize(text.size());
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t f = QChar::toCaseFolded(QChar::surrogateToUcs4(c, text.at(i + 1)));
            if (!QChar::requiresSurrogates(f))
                return false;
            folded[i] = QChar::highSurrogate(f);
            folded[i + 1] = QChar::lowSurrogate(f);
            i += 2;
        } else {
            const char32_t f = QChar::toCaseFolded(char32_t(c.unicode()));
            if (QChar::requiresSurrogates(f))
                return false;
            folded[i] = QChar(char16_t(f));
            ++i;
        }
    }
    return true;
}

QString characterCountText(QStringView text)
{
    return QString::number(textmatch::characterCount(text));
}

} // namespace

// ---- what the searches know about the current text ----

struct DictionaryCorrector::Index {
    // One distinct lower-cased (joined) form and where it occurs.
    struct Form {
        Ids ids;
        uint64_t mask;
        std::vector<int> spans; // indices into `Spans::ranges`, increasing
    };
    struct Spans {
        std::vector<TokenRange> ranges; // UTF-16 ranges in text order
        std::vector<size_t> firstToken; // per range: index of its first token
        std::vector<Form> forms;
        std::vector<std::vector<int>> formsByLength; // length → forms
    };

    std::vector<TokenRange> tokens;
    std::vector<char> spaceAfter;
    std::vector<Ids> tokenIds; // lower-cased tokens
    std::map<int, Spans> spansBySize;
    bool hasFolded = false;
    bool foldedUsable = false;
    QString folded;

    Index(const QString& text, textmatch::Interner& interner)
    {
        findTokens(text, tokens, spaceAfter);
        tokenIds.reserve(tokens.size());
        for (const TokenRange& t : tokens)
            tokenIds.push_back(textmatch::loweredIds(QStringView(text).mid(t.start, t.end - t.start), interner));
    }

    const Spans& spans(int k)
    {
        auto it = spansBySize.find(k);
        if (it != spansBySize.end())
            return it->second;
        Spans& result = spansBySize[k];
        std::unordered_map<Ids, int> formOf;
        for (size_t first : spanStarts(spaceAfter, tokens.size(), size_t(k))) {
            Ids joined;
            for (size_t t = first; t < first + size_t(k); ++t)
                joined += tokenIds[t];
            auto [pos, inserted] = formOf.try_emplace(joined, int(result.forms.size()));
            if (inserted) {
                Form form;
                form.mask = textmatch::classMask(joined);
                form.ids = std::move(joined);
                result.forms.push_back(std::move(form));
            }
            result.forms[size_t(pos->second)].spans.push_back(int(result.ranges.size()));
            result.ranges.push_back({ tokens[first].start, tokens[first + size_t(k) - 1].end });
            result.firstToken.push_back(first);
        }
        for (size_t f = 0; f < result.forms.size(); ++f) {
            const size_t length = result.forms[f].ids.size();
            if (result.formsByLength.size() <= length)
                result.formsByLength.resize(length + 1);
            result.formsByLength[length].push_back(int(f));
        }
        return result;
    }
};

// Calls `f(form, distance)` for every form of `spans` whose length ratio to
// `target` lies in [minRatio, maxRatio] and whose distance to it lies in
// (0 or [0 when `allowZero`), `limit`]; forms equal to the target are passed over.
template <typename SpanSet, typename F>
static void forEachCloseForm(const SpanSet& spans, const Ids& target, double minRatio,
                             double maxRatio, double limit, bool allowZero, F&& f)
{
    const size_t targetLength = target.size();
    if (targetLength == 0)
        return;
    const int limitTenths = textmatch::tenthsFloor(limit);
    const uint64_t targetMask = textmatch::classMask(target);
    for (size_t length = 0; length < spans.formsByLength.size(); ++length) {
        const double ratio = double(length) / double(targetLength);
        if (ratio < minRatio || ratio > maxRatio)
            continue;
        for (int index : spans.formsByLength[length]) {
            const auto& form = spans.forms[size_t(index)];
            if (form.ids == target && !allowZero)
                continue;
            if (textmatch::maskLowerBound(targetMask, form.mask) * 10 > limitTenths)
                continue;
            if (textmatch::distanceTenthsWithin(target.data(), targetLength, form.ids.data(), form.ids.size(), limitTenths)
                > limitTenths)
                continue;
            const double d = textmatch::weightedDistance(target, form.ids);
            if ((d > 0 || allowZero) && d <= limit)
                f(form, d);
        }
    }
}

DictionaryCorrector::DictionaryCorrector(QString text) : m_text(std::move(text)) { }
DictionaryCorrector::~DictionaryCorrector() = default;

DictionaryCorrector::Index& DictionaryCorrector::index()
{
    if (!m_index)
        m_index = std::make_unique<Index>(m_text, m_interner);
    return *m_index;
}

void DictionaryCorrector::setText(QString text)
{
    if (text == m_text)
        return;
    m_text = std::move(text);
    m_index.reset();
}

bool DictionaryCorrector::mayContainIgnoringCase(const QString& word)
{
    Index& idx = index();
    if (!idx.hasFolded) {
        idx.hasFolded = true;
        idx.foldedUsable = foldKeepingPositions(m_text, idx.folded);
    }
    QString foldedWord;
    if (!idx.foldedUsable || !foldKeepingPositions(word, foldedWord))
        return m_text.contains(word, Qt::CaseInsensitive);
    return idx.folded.contains(foldedWord);
}

void DictionaryCorrector::apply(const QString& word)
{
    if (word.isEmpty())
        return;
    if (hasNumericCharacter(word)) {
        correctWordWithDigits(word);
        return;
    }
    const int pieces = pieceCount(word);
    if (pieces == 1)
        correctSingleWord(word);
    else
        correctPhrase(word, pieces);
}

void DictionaryCorrector::correctWordWithDigits(const QString& word)
{
    // A plain search: occurrences inside longer words take the spelling too
    // (only their letter case can change).
    if (!mayContainIgnoringCase(word))
        return;
    QString corrected = m_text;
    corrected.replace(word, word, Qt::CaseInsensitive);
    setText(std::move(corrected));
}

void DictionaryCorrector::correctSingleWord(const QString& word)
{
    const Ids lowered = textmatch::loweredIds(word, m_interner);
    QString compact = word;
    compact.remove(QLatin1Char(' '));
    const double limit = maximumDistance(textmatch::characterCount(compact));

    // Every close token, from the last to the first. Each place is corrected
    // once: the inserted word is not searched again, so a word that still
    // looks close to itself after insertion (one ending in a period, say)
    // cannot make the correction run forever.
    {
        const Index::Spans& tokens = index().spans(1);
        std::vector<double> distanceOfForm(tokens.forms.size(), -1.0);
        bool any = false;
        forEachCloseForm(tokens, lowered, 0.75, 1.35, limit, false, [&](const Index::Form& form, double d) {
            distanceOfForm[size_t(&form - tokens.forms.data())] = d;
            any = true;
        });
        if (any) {
            std::vector<int> formOfSpan(tokens.ranges.size());
            for (size_t f = 0; f < tokens.forms.size(); ++f) {
                for (int s : tokens.forms[f].spans)
                    formOfSpan[size_t(s)] = int(f);
            }
            QString corrected = m_text;
            for (size_t s = tokens.ranges.size(); s-- > 0;) {
                const double d = distanceOfForm[size_t(formOfSpan[s])];
                if (d < 0)
                    continue;
                const TokenRange& range = tokens.ranges[s];
                // A word that reaches beyond its token (one ending in a period,
                // say) and already stands here is left as it is.
                if (word.size() > range.end - range.start
                    && QStringView(corrected).mid(range.start).startsWith(word, Qt::CaseInsensitive))
                    continue;
                const QString inserted = capitalizeIfSentenceStart(word, range.start, corrected);
                log(QStringLiteral("[AppState] Dictionary correction: %1 characters → '%2' (distance: %3)")
                        .arg(characterCountText(QStringView(corrected).mid(range.start, range.end - range.start)), inserted,
                             textmatch::formatDistance(d)));
                corrected.replace(range.start, range.end - range.start, inserted);
            }
            setText(std::move(corrected));
        }
    }

    // At most one pair of neighbouring tokens that joined is close to the word.
    // A pair that holds the word itself is not a split form of it: joining it
    // would only swallow the neighbour ("Novotný a" is not "Novotný").
    Index& idx = index();
    const Index::Spans& pairs = idx.spans(2);
    int best = -1;
    double bestDistance = 0;
    forEachCloseForm(pairs, lowered, 0.6, 1.6, limit, false, [&](const Index::Form& form, double d) {
        for (auto it = form.spans.rbegin(); it != form.spans.rend() && *it > best; ++it) {
            const size_t first = pairs.firstToken[size_t(*it)];
            if (idx.tokenIds[first] == lowered || idx.tokenIds[first + 1] == lowered)
                continue;
            best = *it;
            bestDistance = d;
            break;
        }
    });
    if (best < 0)
        return;
    const TokenRange range = pairs.ranges[size_t(best)];
    const QString inserted = capitalizeIfSentenceStart(word, range.start, m_text);
    log(QStringLiteral("[AppState] Dictionary correction (multi-word): %1 characters → '%2' (distance: %3)")
            .arg(characterCountText(QStringView(m_text).mid(range.start, range.end - range.start)), inserted,
                 textmatch::formatDistance(bestDistance)));
    QString corrected = m_text;
    corrected.replace(range.start, range.end - range.start, inserted);
    setText(std::move(corrected));
}

void DictionaryCorrector::correctPhrase(const QString& word, int wordCount)
{
    bool present = false;
    if (!m_text.isEmpty() && mayContainIgnoringCase(word)) {
        // Occurrences in other letter case take the phrase's spelling.
        QString corrected = m_text;
        bool changed = false;
        qsizetype position = 0;
        while (position < corrected.size()) {
            const qsizetype found = corrected.indexOf(word, position, Qt::CaseInsensitive);
            if (found < 0)
                break;
            present = true;
            const QString inserted = capitalizeIfSentenceStart(word, found, corrected);
            if (QStringView(corrected).mid(found, word.size()) == inserted) {
                position = found + word.size();
                continue;
            }
            log(QStringLiteral("[AppState] Dictionary correction (exact multi-word): %1 characters → '%2'")
                    .arg(characterCountText(QStringView(corrected).mid(found, word.size())), inserted));
            corrected.replace(found, word.size(), inserted);
            changed = true;
            position = found + inserted.size();
        }
        if (changed) {
            setText(std::move(corrected));
            return;
        }
    }
    // The phrase is there and already right: nothing to search for.
    if (present)
        return;

    QString compact = word;
    compact.remove(QLatin1Char(' '));
    const Ids target = textmatch::loweredIds(compact, m_interner);
    if (target.empty())
        return;
    const double limit = maximumDistance(textmatch::characterCount(compact));
    const QString loweredWord = word.toLower();
    for (int k = std::max(1, wordCount - 1); k <= wordCount + 1; ++k) {
        const Index::Spans& spans = index().spans(k);
        int best = -1;
        double bestDistance = 0;
        forEachCloseForm(spans, target, 0.6, 1.6, limit, true, [&](const Index::Form& form, double d) {
            for (auto it = form.spans.rbegin(); it != form.spans.rend() && *it > best; ++it) {
                const TokenRange& range = spans.ranges[size_t(*it)];
                if (QStringView(m_text).mid(range.start, range.end - range.start).toString().toLower() != loweredWord) {
                    best = *it;
                    bestDistance = d;
                    break;
                }
            }
        });
        if (best < 0)
            continue;
        const TokenRange range = spans.ranges[size_t(best)];
        const QString inserted = capitalizeIfSentenceStart(word, range.start, m_text);
        log(QStringLiteral("[AppState] Dictionary correction (multi-word fuzzy): %1 characters → '%2' (distance: %3)")
                .arg(characterCountText(QStringView(m_text).mid(range.start, range.end - range.start)), inserted,
                     textmatch::formatDistance(bestDistance)));
        QString corrected = m_text;
        corrected.replace(range.start, range.end - range.start, inserted);
        if (corrected != m_text) {
            setText(std::move(corrected));
            return;
        }
    }
}

QString DictionaryCorrector::capitalizeIfSentenceStart(const QString& word, qsizetype position, const QString& text)
{
    if (word.isEmpty())
        return word;
    qsizetype firstEnd = 0;
    textmatch::forEachCharacter(word, [&](qsizetype start, qsizetype end) {
        if (start == 0)
            firstEnd = end;
    });
    const std::vector<CodePoint> first = codePoints(QStringView(word).left(firstEnd));
    if (first.empty() || !QChar::isLower(first.front().value))
        return word;
    const QString raised = word.left(firstEnd).toUpper() + word.mid(firstEnd);
    if (position <= 0)
        return raised;
    // The last character before the position that is not a space or tab.
    qsizetype i = std::min(position, text.size());
    char32_t last = 0;
    while (i > 0) {
        qsizetype start = i - 1;
        char32_t c = text.at(start).unicode();
        if (text.at(start).isLowSurrogate() && start > 0 && text.at(start - 1).isHighSurrogate()) {
            --start;
            c = QChar::surrogateToUcs4(text.at(start), text.at(start + 1));
        }
        if (!isHorizontalSpace(c)) {
            last = c;
            break;
        }
        i = start;
    }
    if (i == 0)
        return word; // only spaces and tabs before it
    return (last == U'.' || last == U'!' || last == U'?') ? raised : word;
}

QList<std::pair<qsizetype, qsizetype>> DictionaryCorrector::spans(const QString& text, int count)
{
    std::vector<TokenRange> tokens;
    std::vector<char> spaceAfter;
    findTokens(text, tokens, spaceAfter);
    QList<std::pair<qsizetype, qsizetype>> result;
    for (size_t first : spanStarts(spaceAfter, tokens.size(), size_t(std::max(count, 0))))
        result.append({ tokens[first].start, tokens[first + size_t(count) - 1].end });
    return result;
}

} // namespace parlen
