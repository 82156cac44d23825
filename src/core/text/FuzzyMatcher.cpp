#include "core/text/FuzzyMatcher.h"

#include "base/Log.h"
#include "core/text/CodePoints.h"
#include "core/text/TextMatching.h"

#include <QChar>
#include <QHash>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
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
    // Asked of every phrase: unit by unit where each unit is a character
    // that folds to one unit (the common case), without a piece per character.
    if (textmatch::detail::isSimple(text)) {
        const auto& table = foldTable();
        QString folded(text.size(), Qt::Uninitialized);
        QChar* out = folded.data();
        qsizetype i = 0;
        for (; i < text.size(); ++i) {
            const QString& piece = table[text.at(i).unicode()];
            if (piece.size() != 1)
                break;
            out[i] = piece.front();
        }
        if (i == text.size())
            return folded;
    }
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

// Whether `normalizeUncached` leaves anything of the text: not when it is
// only dashes and blanks. (Asked of every phrase of the expansion step, where
// building the normalised text, or a cache entry for it, would be wasted.)
bool hasNormalizedContent(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return u != u'-' && u != u'\u2013' && u != u'\u2014' && !text::isBlankCharacter(u);
    });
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

// A range of a text and what takes its place.
struct Edit {
    qsizetype start;
    qsizetype end;
    QString text;
};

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

    // For every character: where it is in `compact` (one more at the end),
    // whether it is white space, whether it is a space. Kept with their
    // capacity: a text prepared after a change reuses the memory.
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
        pairGrams.clear();
        tripleGrams.clear();
        clearWordEdges();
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

    // The white-space kind and the compact ids of character `i` of the text, appended.
    void appendCharacter(int i, std::vector<int>& indexOut, std::vector<char>& whiteOut, std::vector<char>& spaceOut,
                         Ids& compactOut)
    {
        bool isWhite = false, isSpace = false;
        if (unitsAreCharacters) {
            const char16_t u = text.at(i).unicode();
            isWhite = u < simpleFoldLimit ? ((*kinds)[u] & whiteKind) != 0 : isWhiteSpaceChar(size_t(i));
            isSpace = u == u' ';
        } else {
            isWhite = isWhiteSpaceChar(size_t(i));
            isSpace = isSpaceChar(size_t(i));
        }
        whiteOut.push_back(isWhite);
        spaceOut.push_back(isSpace);
        const int at = int(compactOut.size());
        indexOut.push_back(at);
        if (isSpace)
            return;
        const char16_t first = text.at(charStartOf(size_t(i))).unicode();
        const textmatch::Id lowered = charEndOf(size_t(i)) - charStartOf(size_t(i)) == 1 ? textmatch::loweredSimpleId(first) : 0;
        if (lowered)
            compactOut.push_back(lowered);
        else
            textmatch::appendLoweredIds(QStringView(text).mid(charStartOf(size_t(i)), charEndOf(size_t(i)) - charStartOf(size_t(i))),
                                        interner, compactOut);
        // A character may lower-case to one id only; keep the stream aligned.
        if (int(compactOut.size()) != at + 1)
            compactOut.resize(size_t(at) + 1);
    }

    // The words among characters [from, to) (both at a word's edge), appended;
    // `compactIn` ends where character `to` starts.
    static void appendWords(int from, int to, const std::vector<char>& whiteIn, const std::vector<int>& indexIn,
                            const Ids& compactIn, std::vector<Word>& out)
    {
        for (int i = from; i < to;) {
            if (whiteIn[size_t(i)]) {
                ++i;
                continue;
            }
            Word w {};
            w.firstChar = i;
            while (i < to && !whiteIn[size_t(i)])
                ++i;
            w.endChar = i;
            w.compactStart = indexIn[size_t(w.firstChar)];
            // The character at `to` may not be in `indexIn` yet: it starts where the stream ends.
            w.compactEnd = i < to ? indexIn[size_t(i)] : int(compactIn.size());
            w.mask = textmatch::classMask(compactIn.data() + w.compactStart, size_t(w.compactEnd - w.compactStart));
            out.push_back(w);
        }
    }

    void prepareWords()
    {
        if (hasWords)
            return;
        hasWords = true;
        const int count = int(characterCount());
        compactIndex.clear();
        white.clear();
        space.clear();
        compact.clear();
        compactIndex.reserve(size_t(count) + 1);
        white.reserve(size_t(count));
        space.reserve(size_t(count));
        compact.reserve(size_t(count));
        for (int i = 0; i < count; ++i)
            appendCharacter(i, compactIndex, white, space, compact);
        compactIndex.push_back(int(compact.size()));
        compactTrigrams.build(compact.data(), compact.size());
        words.clear();
        appendWords(0, count, white, compactIndex, compact, words);
        linkWords();
    }

    // What each word needs to know about its neighbours: the characters kept
    // between it and the next, whether a space comes before it, and where the
    // scan goes on when nothing matched at it.
    void linkWords()
    {
        linkWordsAround(0, int(words.size()) - 1);
    }

    // Whether one of the characters from `from` to `to` is a space.
    bool spaceBetween(int from, int to) const
    {
        for (int i = from; i < to; ++i) {
            if (space[size_t(i)])
                return true;
        }
        return false;
    }

    // The same for words `first` to `last` only (the rest linked already,
    // their places in the scan right for the words as they are now), and
    // for the words before them that the scan goes on from into them. Only
    // the white space between words is looked at: whether a space comes
    // before a word, and after the first space from a word's start on, the
    // word the scan goes on with.
    void linkWordsAround(int first, int last)
    {
        const int count = int(characterCount());
        const int wordTotal = int(words.size());
        firstWord = wordTotal > 0 ? 0 : -1;
        first = std::max(first, 0);
        last = std::min(last, wordTotal - 1);
        for (int k = first; k <= last; ++k) {
            Word& w = words[size_t(k)];
            const int gapEnd = k + 1 < wordTotal ? words[size_t(k + 1)].compactStart : w.compactEnd;
            w.gapMaskAfter = textmatch::classMask(compact.data() + w.compactEnd, size_t(gapEnd - w.compactEnd));
            w.afterSpace = spaceBetween(k > 0 ? words[size_t(k - 1)].endChar : 0, w.firstChar);
        }
        for (int k = last; k >= 0; --k) {
            Word& w = words[size_t(k)];
            const bool spaceAfter = spaceBetween(w.endChar, k + 1 < wordTotal ? words[size_t(k + 1)].firstChar : count);
            if (spaceAfter)
                w.nextWithoutMatch = k + 1 < wordTotal ? k + 1 : -1;
            else
                w.nextWithoutMatch = k + 1 < wordTotal ? words[size_t(k + 1)].nextWithoutMatch : -1;
            // Before the range, the first word with a space after it ends
            // what the range can change.
            if (k < first && spaceAfter)
                break;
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

    // Where each run of two (three) classes of `compact` starts. The index is
    // built for one text and carried over the changes that follow: its
    // positions are mapped to where they are now, and the runs that a change
    // touched are kept in a small index of their own until they are many.
    struct Grams {
        textmatch::ClassGramIndex base;
        size_t baseLength = 0;     // length of the compact stream it was built on
        std::vector<int> baseNow;  // base position → where it is now, -1: gone; empty: no change yet
        std::vector<int> added;    // places now whose run may not be base's, ascending
        std::vector<int> spare, spare2;
        textmatch::ClassGramIndex addedIndex;
        void clear()
        {
            base.clear();
            baseNow.clear();
            added.clear();
            addedIndex.clear();
        }
        // How many places the run at `gram` has, about.
        size_t count(const Id* gram) const
        {
            return base.positions(gram).size() + (addedIndex.isBuilt() ? addedIndex.positions(gram).size() : 0);
        }
        // The places now where the run at `gram` starts, ascending, maybe with
        // a few more; `scratch` holds them when they had to be worked out.
        std::span<const int> positions(const Id* gram, std::vector<int>& scratch) const
        {
            const std::span<const int> fromBase = base.positions(gram);
            if (baseNow.empty() && added.empty())
                return fromBase;
            const std::span<const int> more = addedIndex.isBuilt() ? addedIndex.positions(gram) : std::span<const int>();
            scratch.clear();
            auto m = more.begin();
            for (const int x : fromBase) {
                const int now = baseNow.empty() ? x : baseNow[size_t(x)];
                if (now < 0)
                    continue;
                while (m != more.end() && *m < now)
                    scratch.push_back(*m++);
                scratch.push_back(now);
            }
            scratch.insert(scratch.end(), m, more.end());
            return scratch;
        }
    };
    Grams pairGrams, tripleGrams;
    std::vector<std::vector<int>> runScratch; // places of a phrase's runs, one list per piece
    // Which positions of `compact` start a word, one bit each, and how many
    // words start before each run of 64 positions: the word at a position in
    // a few cache lines instead of an int per position (built again after
    // every replacement, looked up at random).
    struct WordStarts {
        std::vector<uint64_t> bits;
        std::vector<int> before;
        std::vector<uint64_t> endBits; // where a word ends (one past its last position)
        bool empty() const { return bits.empty(); }
        void clear() { bits.clear(); }
        bool endsWordAt(int x) const { return endBits[size_t(x) >> 6] >> (unsigned(x) & 63) & 1; }
        // The word that starts at `x`, -1 when none does.
        int wordAt(int x) const
        {
            const uint64_t block = bits[size_t(x) >> 6];
            const unsigned bit = unsigned(x) & 63;
            if (!(block >> bit & 1))
                return -1;
            return before[size_t(x) >> 6] + textmatch::bitCount(block & ((uint64_t(1) << bit) - 1));
        }
    };
    WordStarts wordAtCompact;

    Grams& grams(int q)
    {
        Grams& g = q == 2 ? pairGrams : tripleGrams;
        if (!g.base.isBuilt()) {
            g.clear();
            g.base.build(compact.data(), compact.size(), q);
            g.baseLength = compact.size();
        }
        return g;
    }

    // A stretch of `compact` before a change and where it is after it.
    struct Kept {
        int oldStart, oldEnd, newStart;
    };

    // Where the runs of two (three) classes that start a word of the text
    // start, and where those that end one start: a first piece of a phrase
    // is only looked for where a word starts, a last one where a word ends,
    // and there are far fewer of these places than of all. Carried over a
    // replacement as the indexes above are: the places kept are mapped to
    // where they are now (-1: gone), and the edges a change made or whose
    // run it reaches are kept in a small index of their own.
    struct Edges {
        textmatch::ClassGramIndex base;
        size_t baseCount = 0;
        std::vector<int> added; // places now whose run may not be base's, ascending
        textmatch::ClassGramIndex addedIndex;
        std::vector<int> spare;
        void clear()
        {
            base.clear();
            added.clear();
            addedIndex.clear();
        }
        // The places now where the run at `gram` starts, ascending, maybe
        // with a few more; `scratch` holds them when they had to be merged.
        std::span<const int> positions(const Id* gram, std::vector<int>& scratch) const
        {
            const std::span<const int> fromBase = base.positions(gram);
            if (!addedIndex.isBuilt())
                return fromBase;
            const std::span<const int> more = addedIndex.positions(gram);
            scratch.clear();
            auto m = more.begin();
            for (const int x : fromBase) {
                if (x < 0)
                    continue;
                while (m != more.end() && *m < x)
                    scratch.push_back(*m++);
                if (m != more.end() && *m == x)
                    ++m;
                scratch.push_back(x);
            }
            scratch.insert(scratch.end(), m, more.end());
            return scratch;
        }
    };
    Edges edgeIndexes[2][2]; // [at the start, at the end][two, three classes]
    std::vector<int> edgeScratch;

    // Where the run of `q` that starts (ends) word `w` starts, -1 when the text is too short for it.
    int edgeRunAt(const Word& w, bool atEnd, int q) const
    {
        const int at = atEnd ? w.compactEnd - q : w.compactStart;
        return at >= 0 && at + q <= int(compact.size()) ? at : -1;
    }

    const Edges& wordEdges(bool atEnd, int q)
    {
        Edges& edges = edgeIndexes[atEnd][q - 2];
        if (!edges.base.isBuilt()) {
            edges.clear();
            edgeScratch.clear();
            for (const Word& w : words) {
                if (const int at = edgeRunAt(w, atEnd, q); at >= 0)
                    edgeScratch.push_back(at);
            }
            edges.base.build(compact.data(), edgeScratch, q, 4);
            edges.baseCount = edgeScratch.size();
        }
        return edges;
    }
    void clearWordEdges()
    {
        for (auto& byEdge : edgeIndexes) {
            for (Edges& edges : byEdge)
                edges.clear();
        }
        wordAtCompact.clear();
    }

    // Moves a word-edge index through a change (see `carryGrams`); `fresh`
    // are the compact ranges worked out again, ascending.
    void carryEdges(Edges& edges, bool atEnd, int q, const std::vector<int>& oldToNew,
                    const std::vector<std::pair<int, int>>& fresh)
    {
        if (!edges.base.isBuilt())
            return;
        edges.base.mapPositions(oldToNew);
        std::vector<int>& carried = edges.spare;
        carried.clear();
        const int last = int(compact.size()) - q;
        for (const int x : edges.added) {
            if (const int y = oldToNew[size_t(x)]; y >= 0 && y <= last)
                carried.push_back(y);
        }
        // The edges whose run reaches into a range worked out again: new
        // words, and kept ones next to a change whose run now reads other classes.
        std::vector<int>& touched = edgeScratch;
        touched.clear();
        for (const auto& [from, to] : fresh) {
            auto w = std::lower_bound(words.begin(), words.end(), from - q,
                                      [](const Word& word, int at) { return word.compactEnd < at; });
            for (; w != words.end() && w->compactStart < to + q; ++w) {
                const int at = edgeRunAt(*w, atEnd, q);
                if (at >= 0 && at < to && at + q > from && (touched.empty() || touched.back() < at))
                    touched.push_back(at);
            }
        }
        std::vector<int> added = std::move(edges.added);
        added.resize(carried.size() + touched.size());
        added.erase(std::set_union(carried.begin(), carried.end(), touched.begin(), touched.end(), added.begin()), added.end());
        // Once the changed places are many, a new index costs less than carrying this one.
        if (added.size() * 4 > edges.baseCount) {
            edges.clear();
            return;
        }
        edges.added = std::move(added);
        if (edges.added.empty())
            edges.addedIndex.clear();
        else
            edges.addedIndex.build(compact.data(), edges.added, q, 4);
    }

    const WordStarts& wordStarts()
    {
        if (wordAtCompact.empty() && !compact.empty()) {
            const size_t blocks = (compact.size() + 63) / 64;
            wordAtCompact.bits.assign(blocks, 0);
            wordAtCompact.before.resize(blocks);
            wordAtCompact.endBits.assign(compact.size() / 64 + 1, 0);
            for (const Word& w : words) {
                wordAtCompact.bits[size_t(w.compactStart) >> 6] |= uint64_t(1) << (unsigned(w.compactStart) & 63);
                wordAtCompact.endBits[size_t(w.compactEnd) >> 6] |= uint64_t(1) << (unsigned(w.compactEnd) & 63);
            }
            int count = 0;
            for (size_t b = 0; b < blocks; ++b) {
                wordAtCompact.before[b] = count;
                count += textmatch::bitCount(wordAtCompact.bits[b]);
            }
        }
        return wordAtCompact;
    }

    // ---- a prepared text brought up to date after a replacement ----

    // Moves the index's places through a change: `kept` are the stretches of
    // the compact stream that stayed (ascending), `fresh` the ranges worked
    // out again.
    void carryGrams(Grams& g, int q, const std::vector<int>& oldToNew, const std::vector<std::pair<int, int>>& fresh)
    {
        if (!g.base.isBuilt())
            return;
        if (g.baseNow.empty()) {
            g.baseNow.resize(g.baseLength);
            for (size_t x = 0; x < g.baseNow.size(); ++x)
                g.baseNow[x] = int(x);
        }
        for (int& x : g.baseNow)
            x = x >= 0 ? oldToNew[size_t(x)] : -1;
        std::vector<int>& carried = g.spare;
        carried.clear();
        // (A run cut short by the end of the text is no run any more.)
        const int last = int(compact.size()) - q;
        for (const int x : g.added) {
            if (const int y = oldToNew[size_t(x)]; y >= 0 && y <= last)
                carried.push_back(y);
        }
        // Every run that reaches into a range worked out again, or spans where one was.
        std::vector<int>& touched = g.spare2;
        touched.clear();
        for (const auto& [from, to] : fresh) {
            for (int p = std::max(touched.empty() ? 0 : touched.back() + 1, from - q + 1); p <= std::min(to - 1, last); ++p)
                touched.push_back(p);
        }
        std::vector<int> added = std::move(g.added);
        added.resize(carried.size() + touched.size());
        added.erase(std::set_union(carried.begin(), carried.end(), touched.begin(), touched.end(), added.begin()), added.end());
        // Once the changed places are many, a new index costs less than carrying this one.
        if (added.size() * 4 > g.base.size()) {
            g.clear();
            return;
        }
        g.added = std::move(added);
        g.addedIndex.build(compact.data(), g.added, q);
    }

    // Brings everything prepared so far up to date with `newText`, which is
    // the text with `edits` made (ascending, not overlapping): only the words
    // around each change are worked out again, the rest is copied. False
    // (nothing changed) when the texts need the full preparation.
    bool applyEdits(const QString& newText, const std::vector<Edit>& edits)
    {
        if (edits.empty() || !unitsAreCharacters || !hasFolded || !foldsUnitForUnit || !hasWords)
            return false;
        // The new text is simple (each unit a character of its own) when what
        // came in is and no line break pair forms where it meets the text;
        // changes that meet each other are checked on the whole new text.
        bool touching = false;
        for (size_t k = 0; k < edits.size(); ++k) {
            const Edit& e = edits[k];
            if (!textmatch::detail::isSimple(e.text))
                return false;
            touching = touching || (k + 1 < edits.size() && edits[k + 1].start <= e.end);
            const bool crBefore = e.start > 0 && text.at(e.start - 1) == u'\r';
            const bool lfAfter = e.end < text.size() && text.at(e.end) == u'\n';
            if (e.text.isEmpty() ? crBefore && lfAfter
                                 : (crBefore && e.text.front() == u'\n') || (e.text.back() == u'\r' && lfAfter))
                return false;
        }
        if (touching && !textmatch::detail::isSimple(newText))
            return false;
        const auto& table = foldTable();
        for (const Edit& e : edits) {
            for (const QChar c : e.text) {
                if (table[c.unicode()].size() != 1)
                    return false;
            }
        }
        const int oldCount = int(text.size());
        const size_t oldCompactSize = compact.size();
        // The old text is worked out again from the white space before each
        // change to the white space after it; changes that meet share one region.
        struct Region {
            int oldFrom, oldTo, newFrom, newTo;
        };
        std::vector<Region> regions;
        qsizetype shift = 0;
        for (size_t k = 0; k < edits.size();) {
            int from = int(edits[k].start);
            while (from > 0 && !white[size_t(from - 1)])
                --from;
            const int newFrom = from + int(shift);
            int to = int(edits[k].end);
            shift += edits[k].text.size() - (edits[k].end - edits[k].start);
            ++k;
            while (true) {
                const int nextStart = k < edits.size() ? int(edits[k].start) : oldCount + 1;
                while (to < oldCount && to < nextStart && !white[size_t(to)])
                    ++to;
                if (nextStart > to)
                    break;
                to = int(edits[k].end);
                shift += edits[k].text.size() - (edits[k].end - edits[k].start);
                ++k;
            }
            regions.push_back({ from, to, newFrom, to + int(shift) });
        }

        const QString oldFolded = folded;
        text = newText;
        const int newCount = int(text.size());
        newCompactIndex.clear();
        newWhite.clear();
        newSpace.clear();
        newCompact.clear();
        newWords.clear();
        newCompactIndex.reserve(size_t(newCount) + 1);
        newWhite.reserve(size_t(newCount));
        newSpace.reserve(size_t(newCount));
        newCompact.reserve(compact.size() + size_t(std::max(0, newCount - oldCount)) + 16);
        newWords.reserve(words.size() + 16);
        QString newFolded = std::move(spareFolded);
        newFolded.resize(newCount);
        QChar* foldedOut = newFolded.data();
        std::vector<Kept> kept;
        std::vector<std::pair<int, int>> fresh;   // compact ranges now
        std::vector<std::pair<int, int>> freshCharacters;
        std::vector<std::pair<int, int>> relink; // the words around each change
        size_t oldWord = 0;

        const auto keep = [&](int from, int to) {
            const int newFrom = int(newWhite.size());
            std::copy(oldFolded.constData() + from, oldFolded.constData() + to, foldedOut + newFrom);
            newWhite.insert(newWhite.end(), white.begin() + from, white.begin() + to);
            newSpace.insert(newSpace.end(), space.begin() + from, space.begin() + to);
            const int compactFrom = compactIndex[size_t(from)], compactTo = compactIndex[size_t(to)];
            const int compactShift = int(newCompact.size()) - compactFrom;
            const size_t indexAt = newCompactIndex.size();
            newCompactIndex.resize(indexAt + size_t(to - from));
            for (int i = from; i < to; ++i)
                newCompactIndex[indexAt + size_t(i - from)] = compactIndex[size_t(i)] + compactShift;
            kept.push_back({ compactFrom, compactTo, int(newCompact.size()) });
            newCompact.insert(newCompact.end(), compact.begin() + compactFrom, compact.begin() + compactTo);
            for (; oldWord < words.size() && words[oldWord].firstChar < to; ++oldWord) {
                Word w = words[oldWord];
                w.firstChar += newFrom - from;
                w.endChar += newFrom - from;
                w.compactStart += compactShift;
                w.compactEnd += compactShift;
                // (Right where the word the scan goes on with is kept with
                // this one; the words around a change are linked again.)
                if (w.nextWithoutMatch >= 0)
                    w.nextWithoutMatch += int(newWords.size()) - int(oldWord);
                newWords.push_back(w);
            }
        };
        int copied = 0;
        for (const Region& r : regions) {
            keep(copied, r.oldFrom);
            while (oldWord < words.size() && words[oldWord].firstChar < r.oldTo)
                ++oldWord;
            const int compactFrom = int(newCompact.size());
            for (int i = r.newFrom; i < r.newTo; ++i) {
                appendCharacter(i, newCompactIndex, newWhite, newSpace, newCompact);
                foldedOut[i] = table[text.at(i).unicode()].front();
            }
            const int firstNewWord = int(newWords.size());
            appendWords(r.newFrom, r.newTo, newWhite, newCompactIndex, newCompact, newWords);
            relink.push_back({ firstNewWord - 1, int(newWords.size()) });
            fresh.push_back({ compactFrom, int(newCompact.size()) });
            freshCharacters.push_back({ r.newFrom, r.newTo });
            copied = r.oldTo;
        }
        keep(copied, oldCount);
        newCompactIndex.push_back(int(newCompact.size()));
        spareFolded = std::move(folded);
        folded = std::move(newFolded);
        compactIndex.swap(newCompactIndex);
        white.swap(newWhite);
        space.swap(newSpace);
        compact.swap(newCompact);
        words.swap(newWords);
        for (const auto& [first, last] : relink)
            linkWordsAround(first, last);
        windowsBySize.clear();
        wordAtCompact.clear();
        phrasesSearched = phrasesSearched > indexAfterPhrases ? indexAfterPhrases : 0;

        // The filters only ever say "maybe": what the changes added is added,
        // what they took away stays (it costs a few needless searches at most).
        for (const auto& [from, to] : freshCharacters) {
            const int pairFrom = std::max(0, from - 1), pairTo = std::min(newCount, to + 1);
            foldedPairs.add(QStringView(folded).mid(pairFrom, pairTo - pairFrom));
            for (int i = from; i < to;) {
                if (!isWordCharacterAt(size_t(i))) {
                    ++i;
                    continue;
                }
                const int first = i;
                while (i < to && isWordCharacterAt(size_t(i)))
                    ++i;
                const uint32_t b = foldedWordBit(QStringView(folded).mid(first, i - first));
                foldedWordBits[b >> 6] |= uint64_t(1) << (b & 63);
            }
        }
        for (const auto& [from, to] : fresh) {
            const int runFrom = std::max(0, from - 2), runTo = std::min(int(compact.size()), to + 2);
            compactTrigrams.add(compact.data() + runFrom, size_t(runTo - runFrom));
        }
        bool edgesBuilt = false;
        for (const auto& byEdge : edgeIndexes) {
            for (const Edges& edges : byEdge)
                edgesBuilt = edgesBuilt || edges.base.isBuilt();
        }
        if (pairGrams.base.isBuilt() || tripleGrams.base.isBuilt() || edgesBuilt) {
            // Where each place of the old compact stream is now, -1 when it was worked out again.
            // (One pass: the stretches in order, -1 between them.)
            oldToNew.resize(oldCompactSize);
            int* out = oldToNew.data();
            int done = 0;
            for (const Kept& k : kept) {
                std::fill(out + done, out + k.oldStart, -1);
                const int shift = k.newStart - k.oldStart;
                for (int x = k.oldStart; x < k.oldEnd; ++x)
                    out[x] = x + shift;
                done = std::max(done, k.oldEnd);
            }
            std::fill(out + done, out + oldCompactSize, -1);
            carryGrams(pairGrams, 2, oldToNew, fresh);
            carryGrams(tripleGrams, 3, oldToNew, fresh);
            for (int atEnd = 0; atEnd < 2; ++atEnd) {
                for (int q = 2; q <= 3; ++q)
                    carryEdges(edgeIndexes[atEnd][q - 2], atEnd != 0, q, oldToNew, fresh);
            }
        }
        return true;
    }
    // The last replacement in this text: what it gave, and the edits that made it.
    QString replacedText;
    std::vector<Edit> replacedEdits;

    // Buffers of the update above, kept with their capacity.
    QString spareFolded;
    std::vector<int> oldToNew;
    std::vector<int> newCompactIndex;
    std::vector<char> newWhite, newSpace;
    Ids newCompact;
    std::vector<Word> newWords;

    qsizetype wordStart(int w) const { return charStartOf(size_t(words[w].firstChar)); }
    qsizetype wordEnd(int w) const { return charEndOf(size_t(words[w].endChar - 1)); }
};

bool sameText(const QString& a, const QString& b)
{
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

PreparedText& prepared(const QString& text)
{
    thread_local std::unique_ptr<PreparedText> cached;
    if (!cached) {
        cached = std::make_unique<PreparedText>();
        cached->reset(text);
    }
    // The same string (shared data) is the common case: no need to compare it.
    else if (!sameText(cached->text, text)) {
        // The text a replacement in the one before gave: brought up to date
        // from the one before where it can be.
        if (!sameText(cached->replacedText, text) || !cached->applyEdits(text, cached->replacedEdits))
            cached->reset(text);
    }
    cached->replacedText.clear();
    cached->replacedEdits.clear();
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

// `edits` gets what was replaced, in text order.
std::optional<QString> replaceExact(const QString& phrase, const QString& replacement, const QString& text,
                                    std::vector<Edit>& edits)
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
        edits.push_back({ match.capturedStart(), match.capturedEnd(),
                          keepMark ? replacement + match.captured(1) : replacement });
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
// `edits` gets what was replaced, in text order.
template <typename LogLine>
QString replaceRanges(const QString& text, const std::vector<Occurrence>& ranges, const QString& replacement,
                      std::vector<Edit>& edits, LogLine&& logLine)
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
        Edit edit { o.start, o.end, replacement };
        // A mark right after the range is taken along and put back unless the replacement ends with its own.
        if (markAfter(i)) {
            if (!replacementHasMark) {
                result += text.at(o.end);
                edit.text += text.at(o.end);
            }
            copied = o.end + 1;
            edit.end = copied;
        }
        edits.push_back(std::move(edit));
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
//
// Count an edit to the piece of the phrase's character it changes, takes
// away or comes before (after the last one: to the last piece). A piece with
// none of them is then the same as the text where it is, and when it is the
// first piece the window starts right there, when it is the last the window
// ends right after it. Windows start and end with words, so a first (last)
// piece only counts where a word starts (ends) - most places it occurs are
// inside words, and are passed over at the cost of a bit test.
std::optional<std::vector<int>> candidateStarts(const Ids& p, int edits, PreparedText& prepared)
{
    const size_t pieces = size_t(edits) + 1;
    const size_t n = p.size();
    struct Run {
        std::span<const int> positions;
        int offset;     // where the run starts in the phrase
        int pieceStart; // where its piece starts in the phrase
        int pieceLength;
    };
    std::vector<Run> chosen;
    size_t total = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
        const size_t start = n * piece / pieces;
        const size_t end = n * (piece + 1) / pieces;
        if (end - start < 2)
            return std::nullopt; // a piece this short is everywhere
        const int q = end - start >= 3 ? 3 : 2;
        if (start == 0 || end == n) {
            // The run at the piece's edge that is a window's edge.
            const bool atEnd = start > 0;
            const int offset = atEnd ? int(end) - q : 0;
            if (prepared.runScratch.size() <= piece)
                prepared.runScratch.resize(piece + 1);
            const std::span<const int> edges = prepared.wordEdges(atEnd, q).positions(p.data() + offset, prepared.runScratch[piece]);
            total += edges.size();
            chosen.push_back({ edges, offset, int(start), int(end - start) });
            continue;
        }
        const PreparedText::Grams& grams = prepared.grams(q);
        Run rarest { {}, int(start), int(start), int(end - start) };
        size_t fewest = 0;
        for (size_t i = start; i + size_t(q) <= end; ++i) {
            const size_t count = grams.count(p.data() + i);
            if (i == start || count < fewest) {
                fewest = count;
                rarest.offset = int(i);
            }
        }
        total += fewest;
        if (prepared.runScratch.size() <= piece)
            prepared.runScratch.resize(piece + 1);
        rarest.positions = grams.positions(p.data() + rarest.offset, prepared.runScratch[piece]);
        chosen.push_back(rarest);
    }
    // Beyond this a plain pass over the words costs less.
    if (total > prepared.words.size())
        return std::nullopt;
    std::vector<int> starts;
    const int compactSize = int(prepared.compact.size());
    const PreparedText::WordStarts& wordStarts = prepared.wordStarts();
    for (const Run& run : chosen) {
        // The positions of a run ascend, so the words each one reaches do too
        // once the places a position before already covered are left out.
        const size_t segment = starts.size();
        int covered = -1;
        for (const int position : run.positions) {
            // The whole piece has to be there, not only its rarest run, and
            // the rest of the phrase within the edits around it.
            const int pieceAt = position - (run.offset - run.pieceStart);
            const Id* at = prepared.compact.data() + pieceAt;
            const int pieceEnd = run.pieceStart + run.pieceLength;
            if (pieceAt < 0 || pieceAt + run.pieceLength > compactSize
                || (run.pieceStart == 0 && wordStarts.wordAt(pieceAt) < 0)
                || (size_t(pieceEnd) == n && !wordStarts.endsWordAt(pieceAt + run.pieceLength))
                || !textmatch::sameClasses(at, p.data() + run.pieceStart, size_t(run.pieceLength)))
                continue;
            // (Read backwards from just before the piece.)
            const int before = run.pieceStart == 0 ? 0
                : textmatch::classEditsToAPrefix(p.data() + run.pieceStart - 1, -1, size_t(run.pieceStart),
                                                 pieceAt > 0 ? at - 1 : at, -1, size_t(pieceAt), edits);
            if (before > edits)
                continue;
            if (textmatch::classEditsToAPrefix(p.data() + pieceEnd, 1, n - size_t(pieceEnd), at + run.pieceLength, 1,
                                               size_t(compactSize - pieceAt - run.pieceLength), edits - before)
                > edits - before)
                continue;
            // (An unchanged first piece is where the window starts.)
            const int slack = run.pieceStart == 0 ? 0 : edits;
            const int from = std::max({ 0, position - run.offset - slack, covered + 1 });
            const int to = std::min(compactSize - 1, position - run.offset + slack);
            for (int x = from; x <= to; ++x) {
                if (const int word = wordStarts.wordAt(x); word >= 0)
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
    if (!hasNormalizedContent(phrase) || prepared.text.isEmpty())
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

// ---- phrases that compete for a place ----

// How closely the phrase `p` matches the window `c` (both lower-cased, without
// spaces), in tenths, by the two measures of the near search: the distance,
// within the phrase's limit at a similarity of 80 % or more, and for a window
// that starts with the whole phrase and has one to three characters more,
// half an edit for each of them; the closer of the two. Nothing when neither
// matches below `below`.
// (`pMask` and `cMask` are their class masks.)
std::optional<int> matchTenths(const Ids& p, uint64_t pMask, const Ids& c, uint64_t cMask, int below)
{
    const int lp = int(p.size());
    const int lc = int(c.size());
    if (lp == 0 || 100 * lc < 75 * lp || 100 * lc > 135 * lp)
        return std::nullopt;
    std::optional<int> closest;
    const int limit = std::min(textmatch::tenthsFloor(distanceLimit(lp)), below - 1);
    if (limit >= 0 && textmatch::masksWithin(pMask, cMask, limit / 10)) {
        const int d = textmatch::distanceTenthsWithin(p.data(), p.size(), c.data(), c.size(), limit);
        if (d <= limit && d <= 2 * std::max(lp, lc))
            closest = d;
    }
    const int extra = 5 * (lc - lp);
    if (lp >= 4 && lc - lp >= 1 && lc - lp <= 3 && extra < closest.value_or(below) && std::equal(p.begin(), p.end(), c.begin()))
        closest = extra;
    return closest;
}

// A hash of the look-alike classes of `n` characters at `ids`, told apart by
// `length` and `side` (the start or the end of a phrase).
uint64_t classKey(const textmatch::Id* ids, size_t n, size_t length, int side)
{
    uint64_t h = 1469598103934665603ull ^ (uint64_t(length) << 1 | uint64_t(side));
    for (size_t i = 0; i < n; ++i) {
        h ^= textmatch::lookAlikeClass(ids[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// The text of a place without the punctuation (anything but letters, marks
// and digits) at its ends, and without spaces.
QString placeCore(QStringView matched)
{
    qsizetype start = 0;
    qsizetype end = matched.size();
    while (start < end && !isWordCharacter(text::firstCodePoint(matched.mid(start))))
        start += text::firstCodePoint(matched.mid(start)) > 0xFFFF ? 2 : 1;
    while (end > start && !isWordCharacter(text::lastCodePoint(matched.mid(start, end - start))))
        end -= text::lastCodePoint(matched.mid(start, end - start)) > 0xFFFF ? 2 : 1;
    QString core = matched.mid(start, end - start).toString();
    core.remove(QLatin1Char(' '));
    return core;
}

} // namespace

// The phrases by length, each lower-cased without spaces, with one interner
// for them and the places they are compared with.
//
// A phrase one edit (and any look-alikes) from a place keeps either its first
// or its last (length − 1) / 2 characters' classes unchanged, at the start or
// at the end of the place: the edit is in the other part. So is a phrase that
// the place starts with. Both parts of every phrase are keyed; a place looks
// up its own start and end for each length instead of trying every phrase.
struct FuzzyMatcher::PhraseSet::Prepared {
    textmatch::Interner interner;
    struct Phrase {
        Ids ids;
        uint64_t mask;
        QString text;
    };
    std::vector<Phrase> phrases;
    std::vector<std::pair<uint64_t, int>> keys; // sorted; the index into `phrases`

    static size_t keyedPart(size_t length) { return (length - 1) / 2; }
};

FuzzyMatcher::PhraseSet::PhraseSet(QList<QString> phrases) : m_phrases(std::move(phrases)) { }

FuzzyMatcher::PhraseSet::~PhraseSet() = default;

bool FuzzyMatcher::PhraseSet::hasCloserThan(const QString& phrase, QStringView matched) const
{
    if (m_phrases.size() < 2)
        return false;
    if (!m_prepared) {
        m_prepared = std::make_unique<Prepared>();
        for (const QString& text : std::as_const(m_phrases)) {
            QString compact = text;
            compact.remove(QLatin1Char(' '));
            Ids ids = textmatch::loweredIds(compact, m_prepared->interner);
            if (!ids.empty()) {
                const uint64_t mask = textmatch::classMask(ids);
                m_prepared->phrases.push_back({ std::move(ids), mask, text });
            }
        }
        std::stable_sort(m_prepared->phrases.begin(), m_prepared->phrases.end(),
                         [](const Prepared::Phrase& a, const Prepared::Phrase& b) { return a.ids.size() < b.ids.size(); });
        for (int i = 0; i < int(m_prepared->phrases.size()); ++i) {
            const Ids& ids = m_prepared->phrases[size_t(i)].ids;
            const size_t part = Prepared::keyedPart(ids.size());
            if (part == 0)
                continue;
            m_prepared->keys.emplace_back(classKey(ids.data(), part, ids.size(), 0), i);
            m_prepared->keys.emplace_back(classKey(ids.data() + ids.size() - part, part, ids.size(), 1), i);
        }
        std::sort(m_prepared->keys.begin(), m_prepared->keys.end());
    }
    Prepared& prepared = *m_prepared;
    const Ids c = textmatch::loweredIds(placeCore(matched), prepared.interner);
    QString compactPhrase = phrase;
    compactPhrase.remove(QLatin1Char(' '));
    const Ids p = textmatch::loweredIds(compactPhrase, prepared.interner);
    if (c.empty())
        return false;
    const uint64_t cMask = textmatch::classMask(c);
    const int own = matchTenths(p, textmatch::classMask(p), c, cMask, std::numeric_limits<int>::max())
                        .value_or(std::numeric_limits<int>::max());
    if (own == 0)
        return false;
    // A closer phrase is at most as many characters longer as its distance
    // allows (an edit each), or shorter by that or by the half edits of the
    // characters a window has beyond a phrase it starts with.
    const int lc = int(c.size());
    const qsizetype longest = own == std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : lc + (own - 1) / 10;
    const qsizetype shortest = own == std::numeric_limits<int>::max() ? 0 : lc - (own - 1) / 5;
    const auto closer = [&](const Prepared::Phrase& candidate) {
        return matchTenths(candidate.ids, candidate.mask, c, cMask, own) && candidate.text != phrase;
    };
    auto it = std::lower_bound(prepared.phrases.begin(), prepared.phrases.end(), shortest,
                               [](const Prepared::Phrase& a, qsizetype length) { return qsizetype(a.ids.size()) < length; });
    // Two edits or more (a long phrase, or one that does not match the place
    // itself): every phrase of a fitting length is tried.
    constexpr int oneEdit = 10;
    if (own > 2 * oneEdit) {
        for (; it != prepared.phrases.end() && qsizetype(it->ids.size()) <= longest; ++it) {
            if (closer(*it))
                return true;
        }
        return false;
    }
    for (; it != prepared.phrases.end() && qsizetype(it->ids.size()) <= longest;) {
        const size_t length = it->ids.size();
        const size_t part = Prepared::keyedPart(length);
        if (part == 0 || part > c.size()) {
            // Too short to key: tried one by one.
            for (; it != prepared.phrases.end() && it->ids.size() == length; ++it) {
                if (closer(*it))
                    return true;
            }
            continue;
        }
        for (const uint64_t key :
             { classKey(c.data(), part, length, 0), classKey(c.data() + c.size() - part, part, length, 1) }) {
            auto [from, to] = std::equal_range(prepared.keys.begin(), prepared.keys.end(), std::make_pair(key, 0),
                                               [](const auto& a, const auto& b) { return a.first < b.first; });
            for (; from != to; ++from) {
                if (closer(prepared.phrases[size_t(from->second)]))
                    return true;
            }
        }
        while (it != prepared.phrases.end() && it->ids.size() == length)
            ++it;
    }
    return false;
}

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

QString FuzzyMatcher::replace(const QString& phrase, const QString& replacement, const QString& text, const PhraseSet* rivals)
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
        // Then one search of the folded text costs less than the pattern
        // search that would come next.
        if (needle.isEmpty())
            mayOccur = false;
        else if (firstWordEnd > 0 && !prep.mayHoldFoldedWord(foldText(QStringView(phrase).left(firstWordEnd))))
            mayOccur = false;
        else
            mayOccur = prep.foldedPairs.mayContain(needle) && prep.folded.contains(needle);
    }

    // The expansion step goes on with the new text: what was prepared for
    // this one is brought up to date when that text is searched next,
    // instead of being prepared again.
    std::vector<Edit> edits;
    const auto replaced = [&](const QString& result) {
        prep.replacedText = result;
        prep.replacedEdits = std::move(edits);
        return result;
    };
    // A place another phrase matches more closely is left for that one.
    const auto claimedByRival = [&](qsizetype start, qsizetype length) {
        return rivals && rivals->hasCloserThan(phrase, QStringView(text).mid(start, length));
    };
    if (mayOccur) {
        if (std::optional<QString> exact = replaceExact(phrase, replacement, text, edits))
            return replaced(*exact);
        std::vector<Occurrence> occurrences = diacriticsInsensitiveOccurrences(phrase, prep);
        std::erase_if(occurrences, [&](const Occurrence& o) { return claimedByRival(o.start, o.end - o.start); });
        if (!occurrences.empty()) {
            return replaced(replaceRanges(text, occurrences, replacement, edits, [&](size_t, QStringView occurrence, const QString& newText) {
                log(QStringLiteral("[FuzzyMatcher] Diacritics-insensitive replaced '%1' (%2 characters) with %3 characters")
                        .arg(phrase, textmatch::characterCountText(occurrence), textmatch::characterCountText(newText)));
            }));
        }
    }

    QList<FuzzyMatch> matches = findMatchesIn(phrase, prep);
    matches.removeIf([&](const FuzzyMatch& m) { return claimedByRival(m.start, m.length); });
    if (matches.isEmpty())
        return text;
    std::vector<Occurrence> ranges;
    ranges.reserve(size_t(matches.size()));
    for (const FuzzyMatch& m : matches)
        ranges.push_back({ m.start, m.start + m.length });
    return replaced(replaceRanges(text, ranges, replacement, edits, [&](size_t fromLast, QStringView, const QString& newText) {
        const FuzzyMatch& m = matches.at(matches.size() - 1 - qsizetype(fromLast));
        log(QStringLiteral("[FuzzyMatcher] Replaced '%1' (%2 characters) with %3 characters (distance: %4, similarity: %5%)")
                .arg(phrase, textmatch::characterCountText(m.matchedText), textmatch::characterCountText(newText),
                     textmatch::formatDistance(m.distance), QString::asprintf("%.0f", m.similarity * 100.0)));
    }));
}

} // namespace parlen
