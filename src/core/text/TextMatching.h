#pragma once
// Building blocks of the fuzzy matcher and the dictionary correction:
// user-perceived characters (grapheme clusters) as integer ids, the weighted
// edit distance on them, and a cheap lower bound of that distance that rules
// most pairs out before the distance table is filled.

#include <QHash>
#include <QString>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace parlen::textmatch {

// One user-perceived character: a single code point is its own id; a longer
// cluster gets an id above the code-point range from an `Interner`. Clusters
// are compared in composed form (NFC), so a decomposed "č" is the same
// character as a precomposed one.
using Id = char32_t;
using Ids = std::u32string;

class Interner {
public:
    // The id of a (lower-cased) character.
    Id id(QStringView cluster);

private:
    QHash<QString, Id> m_ids;
    Id m_next = 0x110000;
};

namespace detail {
// True when every UTF-16 unit of `text` is a character of its own (no
// combining marks, joiners, surrogates or CR LF pairs).
bool isSimple(QStringView text);
} // namespace detail

// Calls `f(start, end)` with the UTF-16 range of every user-perceived character of `text`.
template <typename F>
void forEachCharacter(QStringView text, F&& f)
{
    if (detail::isSimple(text)) {
        for (qsizetype i = 0; i < text.size(); ++i)
            f(i, i + 1);
        return;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), int(text.size()));
    qsizetype start = 0;
    while (true) {
        const qsizetype end = finder.toNextBoundary();
        if (end < 0)
            break;
        if (end > start)
            f(start, end);
        start = end;
    }
}

// Number of user-perceived characters.
qsizetype characterCount(QStringView text);
// The same number as decimal text, for log lines.
QString characterCountText(QStringView text);

// Appends the ids of the characters of `text`, each lower-cased.
void appendLoweredIds(QStringView text, Interner& interner, Ids& out);
Ids loweredIds(QStringView text, Interner& interner);
// The id of a code point below U+0300 lower-cased, or 0 when that takes an
// `Interner` (it lower-cases to more than one code point) or `c` is higher.
Id loweredSimpleId(char16_t c);

// The matcher's look-alike relation: a Czech letter with a diacritic and its
// plain letter (and ž–š), in either direction, lower case only.
bool isLookAlike(Id a, Id b);
namespace detail {
constexpr Id lookAlikeLimit = 0x180;
// Every character below `lookAlikeLimit` named by its look-alike class.
extern const std::array<Id, lookAlikeLimit> lookAlikeClasses;
int classEditsToAPrefixTable(const Id* a, ptrdiff_t aStep, size_t m, const Id* b, ptrdiff_t bStep, size_t available, int limit);
} // namespace detail

// The look-alike class of a character (the plain letter for a Czech letter
// with a diacritic); inline, for the searches that ask it of every place.
inline Id lookAlikeClass(Id id)
{
    return id < detail::lookAlikeLimit ? detail::lookAlikeClasses[id] : id;
}

// Whether the `n` characters at `a` and at `b` are pairwise equal or look-alikes.
inline bool sameClasses(const Id* a, const Id* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i] && lookAlikeClass(a[i]) != lookAlikeClass(b[i]))
            return false;
    }
    return true;
}

// The fewest edits (insert, delete or substitute one character; look-alikes
// are equal) that turn the `m` characters read from `a` into some first part
// of the at most `available` characters read from `b`; reading goes forwards
// or backwards by `aStep` / `bStep` (1 or -1). Stops as soon as the result
// must exceed `limit` and then returns `limit + 1`.
inline int classEditsToAPrefix(const Id* a, ptrdiff_t aStep, size_t m, const Id* b, ptrdiff_t bStep, size_t available, int limit)
{
    if (limit < 0)
        return limit + 1;
    if (m == 0)
        return 0;
    if (limit > 1)
        return detail::classEditsToAPrefixTable(a, aStep, m, b, bStep, available, limit);
    // Asked of every place a piece of a phrase occurs: kept inline, and with
    // at most one edit no table is needed. Equal up to the first difference;
    // one edit there (substitute, drop a's character or take b's) and the
    // rest equal, or more than one.
    const auto same = [&](size_t i, size_t j) {
        const Id x = a[ptrdiff_t(i) * aStep], y = b[ptrdiff_t(j) * bStep];
        return x == y || lookAlikeClass(x) == lookAlikeClass(y);
    };
    size_t i = 0;
    while (i < m && i < available && same(i, i))
        ++i;
    if (i == m)
        return 0;
    if (limit == 0)
        return 1;
    const auto restEqual = [&](size_t from, size_t to) {
        if (to + (m - from) > available)
            return false;
        for (; from < m; ++from, ++to) {
            if (!same(from, to))
                return false;
        }
        return true;
    };
    return restEqual(i + 1, i + 1) || restEqual(i + 1, i) || restEqual(i, i + 1) ? 1 : 2;
}

// Levenshtein distance where a substitution costs 0 for equal characters, 0.3
// for look-alikes and 1 otherwise; insertions and deletions cost 1.
double weightedDistance(const Id* a, size_t m, const Id* b, size_t n);
inline double weightedDistance(const Ids& a, const Ids& b)
{
    return weightedDistance(a.data(), a.size(), b.data(), b.size());
}

// The same distance in tenths (look-alike 3, other edits 10). Stops as soon as
// the result must exceed `limit` and then returns `limit + 1`.
int distanceTenthsWithin(const Id* a, size_t m, const Id* b, size_t n, int limit);

// The number of bits set (without the instruction that not every x86-64 processor has).
inline int bitCount(uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return int((x * 0x0101010101010101ull) >> 56);
}

// Bit set of the look-alike classes of `ids` (a letter and its look-alikes
// share a class; classes are hashed onto 64 bits).
uint64_t classMask(const Id* ids, size_t n);
inline uint64_t classMask(const Ids& ids)
{
    return classMask(ids.data(), ids.size());
}
// Every class present in one string and absent in the other costs at least
// one edit; false when that alone makes the distance of two strings with
// these masks exceed `edits`.
inline bool masksWithin(uint64_t a, uint64_t b, int edits)
{
    uint64_t onlyA = a & ~b, onlyB = b & ~a;
    for (int i = 0; i < edits && (onlyA | onlyB); ++i) {
        onlyA &= onlyA - 1;
        onlyB &= onlyB - 1;
    }
    return (onlyA | onlyB) == 0;
}

// The pairs of neighbouring UTF-16 units of a text, hashed onto 65,536 bits.
// A string holding a pair the text lacks cannot occur in it; one pass over a
// short string rules most strings out before a search of the text.
class UnitPairs {
public:
    void build(QStringView text);
    // Adds the pairs of `part` (a built set then also holds a text that gained it).
    void add(QStringView part);
    bool mayContain(QStringView needle) const;

private:
    static uint32_t bit(QChar first, QChar second)
    {
        return (((uint32_t(first.unicode()) << 16) | second.unicode()) * 2654435761u) >> 16;
    }
    std::vector<uint64_t> m_bits;
};

// The runs of three neighbouring UTF-16 units of a text, hashed onto 2^20
// bits: a stronger test than `UnitPairs` for longer strings.
class UnitTriples {
public:
    void build(QStringView text);
    bool mayContain(QStringView needle) const;

private:
    static uint32_t bit(QChar a, QChar b, QChar c)
    {
        const uint64_t key = (uint64_t(a.unicode()) << 32) | (uint64_t(b.unicode()) << 16) | c.unicode();
        return uint32_t((key * 0x9E3779B97F4A7C15ull) >> 44);
    }
    std::vector<uint64_t> m_bits;
};

// The runs of three neighbouring characters of a string, each character
// taken as its look-alike class, hashed onto 2^20 bits. A string within
// `edits` edits of some part of the indexed string (look-alikes free) holds,
// split into `edits + 1` pieces, one piece that occurs there unchanged: when
// no piece has all its runs in the index, nothing is that close. One pass
// over the phrase rules most phrases out without a look at the text.
class ClassTrigrams {
public:
    void build(const Id* ids, size_t n);
    // Adds the runs of `ids` (a built set then also holds a string that gained them).
    void add(const Id* ids, size_t n);
    bool mayHoldWithin(const Id* ids, size_t n, int edits) const;

private:
    static uint32_t bit(Id a, Id b, Id c);
    std::vector<uint64_t> m_bits;
};

// Where each run of `q` (2 or 3) neighbouring look-alike classes of a
// string starts, grouped by a hash of the run: the positions of one run, and
// of the few runs that share its hash, in ascending order. Built in one pass
// (a counting sort), so a search for a phrase among many can visit only the
// places that hold a piece of it.
class ClassGramIndex {
public:
    void build(const Id* ids, size_t n, int q);
    // The same for the runs starting at `starts` only (each at most n - q,
    // ascending), with about `perBucket` of them sharing a hash bucket.
    void build(const Id* ids, std::span<const int> starts, int q, int perBucket = 1);
    bool isBuilt() const { return m_q > 0; }
    size_t size() const { return m_positions.size(); }
    void clear() { m_q = 0; } // keeps the memory for the next build
    // The positions of the run that starts at `gram` (q ids), with maybe a few more.
    std::span<const int> positions(const Id* gram) const;
    // Moves every position `x` to `newPosition[x]`, which must keep the order
    // of those it keeps; -1 (gone) stays among them, to be passed over.
    void mapPositions(const std::vector<int>& newPosition);

private:
    uint32_t bucket(const Id* gram) const;
    template <typename StartAt>
    void buildFrom(const Id* ids, size_t count, int q, int perBucket, StartAt startAt);
    int m_q = 0;
    int m_shift = 64;
    std::vector<int> m_offsets;   // bucket → its first position, one past the end last
    std::vector<int> m_positions; // grouped by bucket, ascending within one
    std::vector<uint32_t> m_bucketOf; // scratch: the bucket of every position
    std::vector<int> m_next;          // scratch: where the next position of a bucket goes
};

// A distance for log lines: the shortest decimal form that reads back as the
// same number, always with a fractional part ("1.0", "0.3", "1.3").
QString formatDistance(double distance);

// A distance limit in tenths for the filters: `limit` rounded down.
inline int tenthsFloor(double limit)
{
    return int(limit * 10.0 + 1e-9);
}

} // namespace parlen::textmatch
