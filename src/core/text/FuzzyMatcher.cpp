#include "core/text/FuzzyMatcher.h"

#include "base/Log.h"
#include "core/text/CodePoints.h"
#include "core/text/TextMatching.h"

#include <QChar>
#include <QHash>

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace parlen {

using textmatch::Id;
using textmatch::Ids;

namespace {

// ---- characters ----

bool isPunctuationMark(QChar c)
{
    switch (c.unicode()) {
    case u'.':
    case u'!':
    case u'?':
    case u',':
    case u';':
    case u':':
        return true;
    default:
        return false;
    }
}

bool endsWithPunctuationMark(const QString& text)
{
    return !text.isEmpty() && isPunctuationMark(text.back());
}

// Letters, marks and digits: what a word is made of.
bool isWordCharacter(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

// The code point just before `position` / at `position` of `text`, 0 at the ends.
char32_t codePointBefore(const QString& text, qsizetype position)
{
    return position <= 0 ? 0 : text::lastCodePoint(QStringView(text).left(position));
}
char32_t codePointAt(const QString& text, qsizetype position)
{
    return position >= text.size() ? 0 : text::firstCodePoint(QStringView(text).mid(position));
}

// ---- folding (case and diacritics) ----

QString foldClusterSlow(QStringView cluster)
{
    return text::withoutNonSpacingMarks(cluster).toCaseFolded();
}

constexpr char16_t simpleFoldLimit = 0x300;

const std::array<QString, simpleFoldLimit>& foldTable()
{
    static const auto table = [] {
        std::array<QString, simpleFoldLimit> t;
        for (char16_t c = 0; c < simpleFoldLimit; ++c)
            t[c] = foldClusterSlow(QStringView(&c, 1));
        return t;
    }();
    return table;
}

QString foldCluster(QStringView cluster)
{
    if (cluster.size() == 1 && cluster.at(0).unicode() < simpleFoldLimit)
        return foldTable()[cluster.at(0).unicode()];
    return foldClusterSlow(cluster);
}

// Word characters and white space among the code points below U+0300.
constexpr uint8_t wordKind = 1, whiteKind = 2;
const std::array<uint8_t, simpleFoldLimit>& simpleCharacterKinds()
{
    static const auto table = [] {
        std::array<uint8_t, simpleFoldLimit> t {};
        for (char16_t c = 0; c < simpleFoldLimit; ++c)
            t[c] = uint8_t((isWordCharacter(c) ? wordKind : 0) | (QChar::isSpace(char32_t(c)) ? whiteKind : 0));
        return t;
    }();
    return table;
}

QString foldText(QStringView text)
{
    QString folded;
    folded.reserve(text.size());
    textmatch::forEachCharacter(text, [&](qsizetype start, qsizetype end) { folded += foldCluster(text.mid(start, end - start)); });
    return folded;
}

// Whether a phrase is made only of characters for which the folded search is
// known to find everything a case-insensitive literal search finds.
bool foldCoversCaseInsensitiveSearch(const QString& phrase)
{
    for (QChar c : phrase) {
        if (c.unicode() >= simpleFoldLimit)
            return false;
    }
    return true;
}

QString normalizeUncached(const QString& text)
{
    QString result;
    result.reserve(text.size());
    bool previousSpace = false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'-' || u == u'\u2013' || u == u'\u2014')
            continue;
        if (u == u' ') {
            if (!previousSpace)
                result.append(c);
            previousSpace = true;
            continue;
        }
        previousSpace = false;
        result.append(c);
    }
    return text::trimmedBlanks(result).toLower();
}

// ---- shared caches ----

struct Caches {
    std::mutex mutex;
    // Normalised phrases, least recently used first.
    std::list<QString> normalizeOrder;
    QHash<QString, std::pair<QString, std::list<QString>::iterator>> normalized;
    // Compiled patterns in the order they were added.
    std::deque<QString> regexOrder;
    QHash<QString, QRegularExpression> regexes;
};

Caches& caches()
{
    static Caches c;
    return c;
}

// ---- the searched text, prepared once per text ----

// From this many phrases against the same text on, candidate windows come
// from an index of the text instead of a pass over all of them.
constexpr int indexAfterPhrases = 1;

// Everything the three searches need to know about one text. The expansion
// step runs every trigger phrase against the same text, so the last prepared
// text is kept (per thread) and reused while the text stays the same.
struct PreparedText {
    QString text;
    // Looked up once: the table is asked about every character of the text.
    const std::array<uint8_t, simpleFoldLimit>* kinds = &simpleCharacterKinds();
    textmatch::Interner interner;

    // Characters of the text (UTF-16 ranges).
    // Empty when every UTF-16 unit is a character of its own (the common case).
    std::vector<qsizetype> charStart, charEnd;
    bool unitsAreCharacters = false;
    size_t characterCount() const { return unitsAreCharacters ? size_t(text.size()) : charStart.size(); }
    qsizetype charStartOf(size_t i) const { return unitsAreCharacters ? qsizetype(i) : charStart[i]; }
    qsizetype charEndOf(size_t i) const { return unitsAreCharacters ? qsizetype(i) + 1 : charEnd[i]; }

    // Folded text: every character folded on its own, concatenated.
    bool hasFolded = false;
    QString folded;
    // Empty when every character folds to one UTF-16 unit.
    std::vector<int> foldedUnitChar;          // folded unit → character
    std::vector<qsizetype> pieceStart, pieceEnd; // character → its folded piece
    bool foldsUnitForUnit = false;
    int foldedUnitCharOf(size_t u) const { return foldsUnitForUnit ? int(u) : foldedUnitChar[u]; }
    qsizetype pieceStartOf(size_t i) const { return foldsUnitForUnit ? qsizetype(i) : pieceStart[i]; }
    qsizetype pieceEndOf(size_t i) const { return foldsUnitForUnit ? qsizetype(i) + 1 : pieceEnd[i]; }
    textmatch::UnitPairs foldedPairs;
    // The folded form of every word of the text (a maximal run of characters
    // that start with a letter, mark or digit), hashed onto 2^21 bits.
    std::vector<uint64_t> foldedWordBits;
    static uint32_t foldedWordBit(QStringView word) { return uint32_t(qHash(word, size_t(0x9E3779B9)) & ((1u << 21) - 1)); }
    bool mayHoldFoldedWord(QStringView word) const
    {
        const uint32_t b = foldedWordBit(word);
        return !foldedWordBits.empty() && (foldedWordBits[b >> 6] >> (b & 63) & 1);
    }

    // Words (maximal runs of characters that are not white space, line breaks
    // included) and the compact stream: the lower-cased characters of the text
    // without its space characters (U+0020).
    bool hasWords = false;
    Ids compact;
    textmatch::ClassTrigrams compactTrigrams;
    struct Word {
        int firstChar, endChar;       // character range
        int compactStart, compactEnd; // range in `compact`
        uint64_t mask;
        uint64_t gapMaskAfter;        // characters kept in `compact` between this word and the next
        int nextWithoutMatch;         // where the scan goes on when nothing matched here; -1 ends it
        bool afterSpace;              // the first word after a space: the scan goes on only at these
    };
    std::vector<Word> words;
    int firstWord = -1;

    // Scratch space of the preparation, kept with its capacity: a text
    // prepared after a change reuses the memory of the one before.
    std::vector<int> compactIndex;
    std::vector<char> white, space;

    // Prepares `t` in place of the text before, keeping the buffers.
    void reset(const QString& t)
    {
        text = t;
        interner = {};
        charStart.clear();
        charEnd.clear();
        hasFolded = false;
        folded.clear();
        foldedUnitChar.clear();
        pieceStart.clear();
        pieceEnd.clear();
        foldedWordBits.clear();
        hasWords = false;
        compact.clear();
        words.clear();
        firstWord = -1;
        windowsBySize.clear();
        // A text that follows one searched for many phrases (the expansion
        // step after a replacement) will be too: its index pays from the start.
        phrasesSearched = phrasesSearched > indexAfterPhrases ? indexAfterPhrases : 0;
        pairIndex.clear();
        tripleIndex.clear();
        wordAtCompact.clear();
        foldsUnitForUnit = false;
        unitsAreCharacters = textmatch::detail::isSimple(text);
        if (unitsAreCharacters)
            return;
        charStart.reserve(size_t(text.size()));
        charEnd.reserve(size_t(text.size()));
        textmatch::forEachCharacter(text, [&](qsizetype start, qsizetype end) {
            charStart.push_back(start);
            charEnd.push_back(end);
        });
    }

    void prepareFolded()
    {
        if (hasFolded)
            return;
        hasFolded = true;
        const size_t count = characterCount();
        folded.reserve(text.size());
        const auto& table = foldTable();
        if (unitsAreCharacters) {
            // Written unit by unit: appending a piece per character costs more
            // than the folding itself on a long text.
            foldsUnitForUnit = true;
            folded.resize(qsizetype(count));
            QChar* out = folded.data();
            const QChar* in = text.constData();
            for (size_t i = 0; i < count; ++i) {
                const QString& piece = table[in[i].unicode()];
                if (piece.size() != 1) {
                    foldsUnitForUnit = false;
                    break;
                }
                out[i] = piece.front();
            }
            if (!foldsUnitForUnit)
                folded.clear();
        }
        if (!foldsUnitForUnit) {
            pieceStart.resize(count);
            pieceEnd.resize(count);
            foldedUnitChar.reserve(size_t(text.size()));
        }
        for (size_t i = 0; i < count && !foldsUnitForUnit; ++i) {
            pieceStart[i] = folded.size();
            const qsizetype length = charEndOf(i) - charStartOf(i);
            const char16_t first = text.at(charStartOf(i)).unicode();
            if (length == 1 && first < simpleFoldLimit)
                folded += table[first];
            else
                folded += foldClusterSlow(QStringView(text).mid(charStartOf(i), length));
            pieceEnd[i] = folded.size();
            for (qsizetype u = pieceStart[i]; u < pieceEnd[i]; ++u)
                foldedUnitChar.push_back(int(i));
        }
        foldedPairs.build(folded);
        foldedWordBits.assign((size_t(1) << 21) / 64, 0);
        for (size_t i = 0; i < count;) {
            if (!isWordCharacterAt(i)) {
                ++i;
                continue;
            }
            const size_t first = i;
            while (i < count && isWordCharacterAt(i))
                ++i;
            const uint32_t b = foldedWordBit(QStringView(folded).mid(pieceStartOf(first), pieceEndOf(i - 1) - pieceStartOf(first)));
            foldedWordBits[b >> 6] |= uint64_t(1) << (b & 63);
        }
    }

    bool isWordCharacterAt(size_t i) const
    {
        const char16_t first = text.at(charStartOf(i)).unicode();
        if (first < simpleFoldLimit)
            return (*kinds)[first] & wordKind;
        return isWordCharacter(text::firstCodePoint(QStringView(text).mid(charStartOf(i), charEndOf(i) - charStartOf(i))));
    }

    bool isWhiteSpaceChar(size_t i) const
    {
        const char16_t first = text.at(charStartOf(i)).unicode();
        if (first < simpleFoldLimit)
            return (*kinds)[first] & whiteKind;
        return QChar::isSpace(text::firstCodePoint(QStringView(text).mid(charStartOf(i), charEndOf(i) - charStartOf(i))));
    }
    bool isSpaceChar(size_t i) const { return charEndOf(i) - charStartOf(i) == 1 && text.at(charStartOf(i)) == u' '; }

    void prepareWords()
    {
        if (hasWords)
            return;
        hasWords = true;
        const int count = int(characterCount());
        compactIndex.assign(size_t(count) + 1, 0);
        white.assign(size_t(count), 0);
        space.assign(size_t(count), 0);
        compact.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            if (unitsAreCharacters) {
                const char16_t u = text.at(i).unicode();
                white[i] = u < simpleFoldLimit ? ((*kinds)[u] & whiteKind) != 0 : isWhiteSpaceChar(size_t(i));
                space[i] = u == u' ';
            } else {
                white[i] = isWhiteSpaceChar(size_t(i));
                space[i] = isSpaceChar(size_t(i));
            }
            compactIndex[i] = int(compact.size());
            if (!space[i]) {
                const char16_t first = text.at(charStartOf(i)).unicode();
                const textmatch::Id lowered = charEndOf(i) - charStartOf(i) == 1 ? textmatch::loweredSimpleId(first) : 0;
                if (lowered)
                    compact.push_back(lowered);
                else
                    textmatch::appendLoweredIds(QStringView(text).mid(charStartOf(i), charEndOf(i) - charStartOf(i)), interner, compact);
            }
            // A character may lower-case to one id only; keep the stream aligned.
            if (!space[i] && int(compact.size()) != compactIndex[i] + 1)
                compact.resize(compactIndex[i] + 1);
        }
        compactIndex[count] = int(compact.size());
        compactTrigrams.build(compact.data(), compact.size());

        for (int i = 0; i < count;) {
            if (white[i]) {
                ++i;
                continue;
            }
            Word w {};
            w.firstChar = i;
            while (i < count && !white[i])
                ++i;
            w.endChar = i;
            w.compactStart = compactIndex[w.firstChar];
            w.compactEnd = compactIndex[w.endChar];
            w.mask = textmatch::classMask(compact.data() + w.compactStart, size_t(w.compactEnd - w.compactStart));
            words.push_back(w);
        }
        for (size_t k = 0; k < words.size(); ++k) {
            const int gapStart = words[k].compactEnd;
            const int gapEnd = k + 1 < words.size() ? words[k + 1].compactStart : gapStart;
            words[k].gapMaskAfter = textmatch::classMask(compact.data() + gapStart, size_t(gapEnd - gapStart));
        }

        // Only the white space between words is looked at: whether a space
        // comes before a word, and after the first space from a word's start
        // on, the word the scan goes on with.
        const auto firstSpaceIn = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                if (space[size_t(i)])
                    return i;
            }
            return -1;
        };
        const int wordTotal = int(words.size());
        firstWord = wordTotal > 0 ? 0 : -1;
        int goOnWith = -1;
        for (int k = wordTotal - 1; k >= 0; --k) {
            Word& w = words[size_t(k)];
            w.afterSpace = firstSpaceIn(k > 0 ? words[size_t(k - 1)].endChar : 0, w.firstChar) >= 0;
            if (firstSpaceIn(w.endChar, k + 1 < wordTotal ? words[size_t(k + 1)].firstChar : count) >= 0)
                goOnWith = k + 1 < wordTotal ? k + 1 : -1;
            w.nextWithoutMatch = goOnWith;
        }
    }

    // For windows of k words: the compact length and the class mask of the
    // window starting at each word (as far as k words remain).
    struct Windows {
        std::vector<int> length;
        std::vector<uint64_t> mask;
    };
    std::map<int, Windows> windowsBySize;

    const Windows& windows(int k)
    {
        auto it = windowsBySize.find(k);
        if (it != windowsBySize.end())
            return it->second;
        Windows& result = windowsBySize[k];
        const int count = std::max(0, int(words.size()) - k + 1);
        result.length.resize(size_t(count));
        result.mask.resize(size_t(count));
        for (int w = 0; w < count; ++w) {
            const Word& last = words[size_t(w + k - 1)];
            result.length[size_t(w)] = last.compactEnd - words[size_t(w)].compactStart;
            uint64_t mask = last.mask;
            for (int v = w; v < w + k - 1; ++v)
                mask |= words[size_t(v)].mask | words[size_t(v)].gapMaskAfter;
            result.mask[size_t(w)] = mask;
        }
        return result;
    }

    // Phrases looked for in this text so far; from a few on, the indexes
    // below pay for themselves.
    int phrasesSearched = 0;
    // Runs of two and of three classes of `compact`, and for every position
    // of `compact` the word that starts there (-1: none).
    textmatch::ClassGramIndex pairIndex, tripleIndex;
    std::vector<int> wordAtCompact;

    const textmatch::ClassGramIndex& gramIndex(int q)
    {
        textmatch::ClassGramIndex& index = q == 2 ? pairIndex : tripleIndex;
        if (!index.isBuilt())
            index.build(compact.data(), compact.size(), q);
        if (wordAtCompact.empty() && !compact.empty()) {
            wordAtCompact.assign(compact.size(), -1);
            for (size_t w = 0; w < words.size(); ++w)
                wordAtCompact[size_t(words[w].compactStart)] = int(w);
        }
        return index;
    }

    qsizetype wordStart(int w) const { return charStartOf(size_t(words[w].firstChar)); }
    qsizetype wordEnd(int w) const { return charEndOf(size_t(words[w].endChar - 1)); }
};

PreparedText& prepared(const QString& text)
{
    thread_local std::unique_ptr<PreparedText> cached;
    if (!cached) {
        cached = std::make_unique<PreparedText>();
        cached->reset(text);
    }
    // The same string (shared data) is the common case: no need to compare it.
    else if (cached->text.size() != text.size() || (cached->text.constData() != text.constData() && cached->text != text))
        cached->reset(text);
    return *cached;
}

// ---- the three searches ----


struct Occurrence {
    qsizetype start;
    qsizetype end;
};

// Whole-word check around [start, end): where the phrase begins (ends) with a
// letter, mark or digit, the text must not continue the word on that side.
bool isWholeWord(const QString& phrase, const QString& text, qsizetype start, qsizetype end)
{
    if (isWordCharacter(text::firstCodePoint(phrase)) && isWordCharacter(codePointBefore(text, start)))
        return false;
    if (isWordCharacter(text::lastCodePoint(phrase)) && isWordCharacter(codePointAt(text, end)))
        return false;
    return true;
}

QString exactPattern(const QString& phrase)
{
    QString pattern = QStringLiteral("(?i)");
    if (isWordCharacter(text::firstCodePoint(phrase)))
        pattern += QStringLiteral("(?<![\\p{L}\\p{M}\\p{N}])");
    pattern += QRegularExpression::escape(phrase);
    if (isWordCharacter(text::lastCodePoint(phrase)))
        pattern += QStringLiteral("(?![\\p{L}\\p{M}\\p{N}])");
    pattern += QStringLiteral("([.,!?;:]?)");
    return pattern;
}

std::optional<QString> replaceExact(const QString& phrase, const QString& replacement, const QString& text)
{
    const std::optional<QRegularExpression> regex = FuzzyMatcher::cachedRegex(exactPattern(phrase));
    if (!regex)
        return std::nullopt;
    QRegularExpressionMatchIterator it = regex->globalMatch(text);
    if (!it.hasNext())
        return std::nullopt;
    const bool keepMark = !endsWithPunctuationMark(replacement);
    QString result;
    result.reserve(text.size() + replacement.size());
    qsizetype last = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(text).mid(last, match.capturedStart() - last);
        result += replacement;
        if (keepMark)
            result += match.capturedView(1);
        last = match.capturedEnd();
    }
    result += QStringView(text).mid(last);
    return result;
}

std::vector<Occurrence> diacriticsInsensitiveOccurrences(const QString& phrase, PreparedText& prepared)
{
    std::vector<Occurrence> found;
    const QString needle = foldText(phrase);
    if (needle.isEmpty())
        return found;
    prepared.prepareFolded();
    const QString& haystack = prepared.folded;
    qsizetype from = 0;
    while (from < haystack.size()) {
        const qsizetype index = haystack.indexOf(needle, from);
        if (index < 0)
            break;
        const qsizetype endUnit = index + needle.size();
        const int firstChar = prepared.foldedUnitCharOf(size_t(index));
        const int lastChar = prepared.foldedUnitCharOf(size_t(endUnit - 1));
        const qsizetype start = prepared.charStartOf(size_t(firstChar));
        const qsizetype end = prepared.charEndOf(size_t(lastChar));
        if (prepared.pieceStartOf(size_t(firstChar)) == index && prepared.pieceEndOf(size_t(lastChar)) == endUnit
            && isWholeWord(phrase, prepared.text, start, end)) {
            found.push_back({ start, end });
            from = endUnit;
        } else {
            from = index + 1;
        }
    }
    return found;
}

// Replaces the ranges (in text order, not overlapping) from the last to the
// first; a punctuation mark right after a range is taken along and put back
// after the replacement unless the replacement ends with its own.
template <typename LogLine>
QString replaceRanges(const QString& text, const std::vector<Occurrence>& ranges, const QString& replacement,
                      LogLine&& logLine)
{
    // Logged from the last to the first; the text is built front to back in one pass.
    const bool replacementHasMark = endsWithPunctuationMark(replacement);
    // A mark that starts the next range stays with that range.
    const auto markAfter = [&](size_t i) {
        const qsizetype end = ranges[i].end;
        return end < text.size() && isPunctuationMark(text.at(end)) && (i + 1 == ranges.size() || ranges[i + 1].start > end);
    };
    for (size_t i = ranges.size(); i-- > 0;) {
        const QString newText = replacementHasMark || !markAfter(i) ? replacement : replacement + text.at(ranges[i].end);
        logLine(ranges.size() - 1 - i, QStringView(text).mid(ranges[i].start, ranges[i].end - ranges[i].start), newText);
    }
    QString result;
    result.reserve(text.size() + qsizetype(ranges.size()) * (replacement.size() + 1));
    qsizetype copied = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const Occurrence& o = ranges[i];
        result += QStringView(text).mid(copied, o.start - copied);
        result += replacement;
        copied = o.end;
        // A mark right after the range is taken along and put back unless the replacement ends with its own.
        if (markAfter(i)) {
            if (!replacementHasMark)
                result += text.at(o.end);
            copied = o.end + 1;
        }
    }
    result += QStringView(text).mid(copied);
    return result;
}

double distanceLimit(int phraseLength)
{
    if (phraseLength <= 3)
        return 0.3;
    if (phraseLength <= 6)
        return 1.0;
    if (phraseLength <= 10)
        return 1.5;
    if (phraseLength <= 20)
        return 2.0;
    return 0.12 * phraseLength;
}

int wordCount(const QString& phrase)
{
    int count = 0;
    bool inWord = false;
    for (qsizetype i = 0; i < phrase.size(); ++i) {
        const bool blank = text::isBlankCharacter(phrase.at(i).unicode());
        if (!blank && !inWord)
            ++count;
        inWord = !blank;
    }
    return count;
}

// The words where a window close to the phrase may start, ascending, or
// nothing when every word has to be looked at. A window within `edits` edits
// (look-alikes free) holds one of `edits + 1` pieces of the phrase unchanged,
// and so that piece's rarest run of two or three classes, at most `edits`
// places from where the run is in the phrase; a window that starts with the
// whole phrase holds them all where they are in the phrase.
std::optional<std::vector<int>> candidateStarts(const Ids& p, int edits, PreparedText& prepared)
{
    const size_t pieces = size_t(edits) + 1;
    const size_t n = p.size();
    struct Run {
        std::span<const int> positions;
        int offset; // where the run starts in the phrase
    };
    std::vector<Run> chosen;
    size_t total = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
        const size_t start = n * piece / pieces;
        const size_t end = n * (piece + 1) / pieces;
        if (end - start < 2)
            return std::nullopt; // a piece this short is everywhere
        const int q = end - start >= 3 ? 3 : 2;
        const textmatch::ClassGramIndex& index = prepared.gramIndex(q);
        Run rarest { {}, 0 };
        for (size_t i = start; i + size_t(q) <= end; ++i) {
            const std::span<const int> positions = index.positions(p.data() + i);
            if (i == start || positions.size() < rarest.positions.size())
                rarest = { positions, int(i) };
        }
        total += rarest.positions.size();
        chosen.push_back(rarest);
    }
    // Beyond this a plain pass over the words costs less.
    if (total > prepared.words.size())
        return std::nullopt;
    std::vector<int> starts;
    const int compactSize = int(prepared.compact.size());
    for (const Run& run : chosen) {
        // The positions of a run ascend, so the words each one reaches do too
        // once the places a position before already covered are left out.
        const size_t segment = starts.size();
        int covered = -1;
        for (const int position : run.positions) {
            const int from = std::max({ 0, position - run.offset - edits, covered + 1 });
            const int to = std::min(compactSize - 1, position - run.offset + edits);
            for (int x = from; x <= to; ++x) {
                if (const int word = prepared.wordAtCompact[size_t(x)]; word >= 0)
                    starts.push_back(word);
            }
            covered = std::max(covered, to);
        }
        std::inplace_merge(starts.begin(), starts.begin() + qsizetype(segment), starts.end());
    }
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

QList<FuzzyMatcher::FuzzyMatch> findMatchesIn(const QString& phrase, PreparedText& prepared)
{
    QList<FuzzyMatcher::FuzzyMatch> matches;
    const bool shortPhrase = textmatch::characterCount(phrase) < 4;
    const QString normalized = shortPhrase ? normalizeUncached(phrase) : FuzzyMatcher::normalize(phrase);
    if (normalized.isEmpty() || prepared.text.isEmpty())
        return matches;

    QString compactPhrase = phrase;
    compactPhrase.remove(QLatin1Char(' '));
    const Ids p = textmatch::loweredIds(compactPhrase, prepared.interner);
    const int lp = int(p.size());
    if (lp == 0)
        return matches;
    const int n = wordCount(phrase);
    const int minSize = std::max(1, n - 1);
    const int maxSize = n + 1;
    const double limit = distanceLimit(lp);
    const int limitTenths = textmatch::tenthsFloor(limit);
    const uint64_t phraseMask = textmatch::classMask(p);

    prepared.prepareWords();
    const auto& words = prepared.words;
    const int wordTotal = int(words.size());
    // Most phrases are nowhere near the text: a look at the text's runs of
    // three characters rules them out at once.
    if (!prepared.compactTrigrams.mayHoldWithin(p.data(), p.size(), limitTenths / 10))
        return matches;

    // With many phrases against one text, only the words near a piece of the
    // phrase are looked at.
    std::optional<std::vector<int>> starts;
    if (++prepared.phrasesSearched > indexAfterPhrases)
        starts = candidateStarts(p, limitTenths / 10, prepared);
    if (starts && starts->empty())
        return matches;

    // Most phrases are nowhere near the text: a pass over the windows with the
    // cheap tests (a little wider than the real ones) says whether any window
    // could be a candidate at all.
    bool possible = starts.has_value();
    for (int k = minSize; k <= maxSize && !possible; ++k) {
        const auto& windows = prepared.windows(k);
        for (size_t start = 0; start < windows.length.size(); ++start) {
            const int lc = windows.length[start];
            if (100 * lc < 74 * lp || 100 * lc > 136 * lp)
                continue;
            const Id* c = prepared.compact.data() + words[start].compactStart;
            if ((textmatch::masksWithin(phraseMask, windows.mask[start], limitTenths / 10)
                 && textmatch::distanceTenthsWithin(p.data(), p.size(), c, size_t(lc), limitTenths) <= limitTenths)
                || (lp >= 4 && lc - lp >= 1 && lc - lp <= 3
                    && std::equal(p.begin(), p.end(), prepared.compact.begin() + words[start].compactStart))) {
                possible = true;
                break;
            }
        }
    }
    if (!possible)
        return matches;

    // The scan only moves forward, and so does its place among the starts.
    std::vector<int>::const_iterator cursor;
    if (starts)
        cursor = starts->cbegin();
    int w = prepared.firstWord;
    while (w >= 0 && w < wordTotal) {
        if (starts) {
            while (cursor != starts->cend() && *cursor < w)
                ++cursor;
            if (cursor == starts->cend() || *cursor != w) {
                // Nothing matches here: on to the next word after a space that
                // may start a match, where the word-by-word scan would look next.
                auto next = cursor;
                while (next != starts->cend() && !words[size_t(*next)].afterSpace)
                    ++next;
                w = next == starts->cend() ? -1 : *next;
                continue;
            }
        }
        std::optional<FuzzyMatcher::FuzzyMatch> best;
        int bestSize = 0;
        uint64_t windowMask = 0;
        for (int k = 1; k <= maxSize; ++k) {
            const int lastWord = w + k - 1;
            if (lastWord >= wordTotal)
                break; // fewer than k words remain
            windowMask |= words[size_t(lastWord)].mask;
            if (k > 1)
                windowMask |= words[size_t(lastWord - 1)].gapMaskAfter;
            if (k < minSize)
                continue;
            const int cs = words[size_t(w)].compactStart;
            const int lc = words[size_t(lastWord)].compactEnd - cs;
            const double ratio = double(lc) / double(lp);
            if (ratio < 0.75 || ratio > 1.35)
                continue;
            const Id* c = prepared.compact.data() + cs;

            std::optional<std::pair<double, double>> candidate; // distance, similarity
            bool withinLimit = false;
            if (textmatch::masksWithin(phraseMask, windowMask, limitTenths / 10)
                && textmatch::distanceTenthsWithin(p.data(), p.size(), c, size_t(lc), limitTenths) <= limitTenths) {
                const double d = textmatch::weightedDistance(p.data(), p.size(), c, size_t(lc));
                if (d <= limit) {
                    withinLimit = true;
                    const double similarity = 1.0 - d / double(std::max(lp, lc));
                    if (similarity >= 0.8)
                        candidate = std::make_pair(d, similarity);
                }
            }
            if (!withinLimit && lp >= 4 && lc - lp >= 1 && lc - lp <= 3 && std::equal(p.begin(), p.end(), c))
                candidate = std::make_pair(0.5 * double(lc - lp), double(lp) / double(lc));
            if (candidate && (!best || candidate->second > best->similarity)) {
                FuzzyMatcher::FuzzyMatch match;
                match.start = prepared.wordStart(w);
                match.length = prepared.wordEnd(lastWord) - match.start;
                match.distance = candidate->first;
                match.similarity = candidate->second;
                best = match;
                bestSize = k;
            }
        }
        if (best) {
            best->matchedText = prepared.text.mid(best->start, best->length);
            matches.append(*best);
            w += bestSize;
        } else {
            w = words[size_t(w)].nextWithoutMatch;
        }
    }
    return matches;
}

} // namespace

// ---- public operations ----

QString FuzzyMatcher::normalize(const QString& text)
{
    Caches& c = caches();
    {
        std::lock_guard lock(c.mutex);
        auto it = c.normalized.find(text);
        if (it != c.normalized.end()) {
            c.normalizeOrder.splice(c.normalizeOrder.end(), c.normalizeOrder, it->second);
            return it->first;
        }
    }
    const QString result = normalizeUncached(text);
    std::lock_guard lock(c.mutex);
    if (c.normalized.contains(text))
        return result;
    while (c.normalized.size() >= normalizeCacheLimit && !c.normalizeOrder.empty()) {
        c.normalized.remove(c.normalizeOrder.front());
        c.normalizeOrder.pop_front();
    }
    c.normalizeOrder.push_back(text);
    c.normalized.insert(text, { result, std::prev(c.normalizeOrder.end()) });
    return result;
}

std::optional<QRegularExpression> FuzzyMatcher::cachedRegex(const QString& pattern)
{
    Caches& c = caches();
    {
        std::lock_guard lock(c.mutex);
        auto it = c.regexes.constFind(pattern);
        if (it != c.regexes.cend())
            return *it;
    }
    QRegularExpression regex(pattern);
    if (!regex.isValid())
        return std::nullopt;
    std::lock_guard lock(c.mutex);
    if (c.regexes.contains(pattern))
        return regex;
    while (c.regexes.size() >= regexCacheLimit && !c.regexOrder.empty()) {
        c.regexes.remove(c.regexOrder.front());
        c.regexOrder.pop_front();
    }
    c.regexOrder.push_back(pattern);
    c.regexes.insert(pattern, regex);
    return regex;
}

bool FuzzyMatcher::isNormalizeCached(const QString& text)
{
    std::lock_guard lock(caches().mutex);
    return caches().normalized.contains(text);
}

bool FuzzyMatcher::isRegexCached(const QString& pattern)
{
    std::lock_guard lock(caches().mutex);
    return caches().regexes.contains(pattern);
}

int FuzzyMatcher::normalizeCacheSize()
{
    std::lock_guard lock(caches().mutex);
    return int(caches().normalized.size());
}

int FuzzyMatcher::regexCacheSize()
{
    std::lock_guard lock(caches().mutex);
    return int(caches().regexes.size());
}

void FuzzyMatcher::clearCaches()
{
    std::lock_guard lock(caches().mutex);
    caches().normalized.clear();
    caches().normalizeOrder.clear();
    caches().regexes.clear();
    caches().regexOrder.clear();
}

double FuzzyMatcher::distance(const QString& a, const QString& b)
{
    textmatch::Interner interner;
    return textmatch::weightedDistance(textmatch::loweredIds(a, interner), textmatch::loweredIds(b, interner));
}

QList<FuzzyMatcher::FuzzyMatch> FuzzyMatcher::findMatches(const QString& phrase, const QString& text)
{
    if (text.isEmpty())
        return {};
    return findMatchesIn(phrase, prepared(text));
}

QString FuzzyMatcher::replace(const QString& phrase, const QString& replacement, const QString& text)
{
    if (phrase.isEmpty() || text.isEmpty())
        return text;
    PreparedText& prep = prepared(text);

    // The first two searches can only find something where the phrase occurs
    // ignoring case and diacritics; that one search rules out most phrases.
    bool mayOccur = true;
    if (foldCoversCaseInsensitiveSearch(phrase)) {
        prep.prepareFolded();
        const QString needle = foldText(phrase);
        // Both searches match whole words: where the phrase starts with a
        // word, that word must be one of the text's (one look-up instead of a
        // search of the whole text).
        qsizetype firstWordEnd = 0;
        while (firstWordEnd < phrase.size() && isWordCharacter(phrase.at(firstWordEnd).unicode()))
            ++firstWordEnd;
        if (needle.isEmpty())
            mayOccur = false;
        else if (firstWordEnd > 0)
            mayOccur = prep.mayHoldFoldedWord(foldText(QStringView(phrase).left(firstWordEnd)));
        else
            mayOccur = prep.foldedPairs.mayContain(needle) && prep.folded.contains(needle);
    }

    if (mayOccur) {
        if (std::optional<QString> exact = replaceExact(phrase, replacement, text))
            return *exact;
        const std::vector<Occurrence> occurrences = diacriticsInsensitiveOccurrences(phrase, prep);
        if (!occurrences.empty()) {
            return replaceRanges(text, occurrences, replacement, [&](size_t, QStringView occurrence, const QString& newText) {
                log(QStringLiteral("[FuzzyMatcher] Diacritics-insensitive replaced '%1' (%2 characters) with %3 characters")
                        .arg(phrase, textmatch::characterCountText(occurrence), textmatch::characterCountText(newText)));
            });
        }
    }

    const QList<FuzzyMatch> matches = findMatchesIn(phrase, prep);
    if (matches.isEmpty())
        return text;
    std::vector<Occurrence> ranges;
    ranges.reserve(size_t(matches.size()));
    for (const FuzzyMatch& m : matches)
        ranges.push_back({ m.start, m.start + m.length });
    return replaceRanges(text, ranges, replacement, [&](size_t fromLast, QStringView, const QString& newText) {
        const FuzzyMatch& m = matches.at(matches.size() - 1 - qsizetype(fromLast));
        log(QStringLiteral("[FuzzyMatcher] Replaced '%1' (%2 characters) with %3 characters (distance: %4, similarity: %5%)")
                .arg(phrase, textmatch::characterCountText(m.matchedText), textmatch::characterCountText(newText),
                     textmatch::formatDistance(m.distance), QString::asprintf("%.0f", m.similarity * 100.0)));
    });
}

} // namespace parlen
