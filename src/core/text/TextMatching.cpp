#include "core/text/TextMatching.h"

#include <QChar>
#include <QLocale>

#include <algorithm>
#include <array>
#include <vector>

namespace parlen::textmatch {

namespace {

constexpr char32_t simpleLimit = 0x300; // combining marks start here

// Lower-cased form of the code points below `simpleLimit`; 0 where the
// lower-cased form is longer than one code point (U+0130).
const std::array<char32_t, simpleLimit>& lowerTable()
{
    static const auto table = [] {
        std::array<char32_t, simpleLimit> t {};
        for (char32_t c = 0; c < simpleLimit; ++c) {
            const QString lowered = QString(QChar(char16_t(c))).toLower();
            t[c] = lowered.size() == 1 ? char32_t(lowered.at(0).unicode()) : 0;
        }
        return t;
    }();
    return table;
}

// The 15 look-alike pairs.
constexpr std::pair<char32_t, char32_t> lookAlikePairs[] = {
    { U'ž', U'z' }, { U'ž', U'š' }, { U'š', U's' }, { U'č', U'c' }, { U'ř', U'r' },
    { U'ě', U'e' }, { U'é', U'e' }, { U'ý', U'y' }, { U'á', U'a' }, { U'í', U'i' },
    { U'ú', U'u' }, { U'ů', U'u' }, { U'ň', U'n' }, { U'ď', U'd' }, { U'ť', U't' },
};
using detail::lookAlikeLimit;

struct LookAlikeTable {
    std::array<int8_t, lookAlikeLimit> index {};
    std::array<uint32_t, 32> partners {};
    std::array<char32_t, lookAlikeLimit> classOf {};
};

constexpr LookAlikeTable makeLookAlikeTable()
{
    LookAlikeTable t;
    for (char32_t c = 0; c < lookAlikeLimit; ++c) {
        t.index[c] = -1;
        t.classOf[c] = c;
    }
    int next = 0;
    for (const auto& [a, b] : lookAlikePairs) {
        for (char32_t c : { a, b }) {
            if (t.index[c] < 0)
                t.index[c] = int8_t(next++);
        }
        t.partners[size_t(t.index[a])] |= 1u << t.index[b];
        t.partners[size_t(t.index[b])] |= 1u << t.index[a];
    }
    // Classes are the connected groups of the relation, named by their
    // smallest member (a plain letter).
    bool changed = true;
    while (changed) {
        changed = false;
        for (const auto& [a, b] : lookAlikePairs) {
            const char32_t m = std::min(t.classOf[a], t.classOf[b]);
            if (t.classOf[a] != m || t.classOf[b] != m) {
                t.classOf[a] = t.classOf[b] = m;
                changed = true;
            }
        }
    }
    return t;
}

constexpr LookAlikeTable lookAlikes = makeLookAlikeTable();

} // namespace

const std::array<Id, lookAlikeLimit> detail::lookAlikeClasses = lookAlikes.classOf;

namespace {

inline bool lookAlike(Id a, Id b)
{
    if (a >= lookAlikeLimit || b >= lookAlikeLimit)
        return false;
    const int ia = lookAlikes.index[a], ib = lookAlikes.index[b];
    return ia >= 0 && ib >= 0 && (lookAlikes.partners[size_t(ia)] >> ib & 1u);
}

inline int maskBit(char32_t c)
{
    if (c >= U'a' && c <= U'z')
        return int(c - U'a');
    if (c >= U'0' && c <= U'9')
        return 26 + int(c - U'0');
    return 36 + int((uint32_t(c) * 2654435761u) >> 16) % 28;
}

// Decodes the code point starting at `i` of `text`; sets `next` past it.
inline char32_t codePointAt(QStringView text, qsizetype i, qsizetype* next)
{
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *next = i + 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    *next = i + 1;
    return c.unicode();
}

} // namespace

namespace detail {
bool isSimple(QStringView text)
{
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c >= simpleLimit)
            return false;
        if (c == u'\r' && i + 1 < n && p[i + 1] == u'\n')
            return false;
    }
    return true;
}
} // namespace detail

Id Interner::id(QStringView cluster)
{
    qsizetype next = 0;
    if (!cluster.isEmpty()) {
        const char32_t first = codePointAt(cluster, 0, &next);
        if (next == cluster.size())
            return first;
    }
    // One character, one id, in whichever normal form the text came: a
    // decomposed letter ("c" + caron) is its precomposed code point ("č").
    const QString key = cluster.toString().normalized(QString::NormalizationForm_C);
    if (!key.isEmpty()) {
        const char32_t first = codePointAt(key, 0, &next);
        if (next == key.size())
            return first;
    }
    auto it = m_ids.constFind(key);
    if (it != m_ids.cend())
        return *it;
    const Id id = m_next++;
    m_ids.insert(key, id);
    return id;
}

qsizetype characterCount(QStringView text)
{
    if (detail::isSimple(text))
        return text.size();
    qsizetype count = 0;
    forEachCharacter(text, [&](qsizetype, qsizetype) { ++count; });
    return count;
}

QString characterCountText(QStringView text)
{
    return QString::number(characterCount(text));
}

void appendLoweredIds(QStringView text, Interner& interner, Ids& out)
{
    const auto& lower = lowerTable();
    if (detail::isSimple(text)) {
        out.reserve(out.size() + size_t(text.size()));
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text.at(i).unicode();
            const char32_t l = lower[c];
            if (l)
                out.push_back(l);
            else
                out.push_back(interner.id(QString(QChar(c)).toLower()));
        }
        return;
    }
    forEachCharacter(text, [&](qsizetype start, qsizetype end) {
        const QStringView cluster = text.mid(start, end - start);
        if (end - start == 1 && cluster.at(0).unicode() < simpleLimit && lower[cluster.at(0).unicode()]) {
            out.push_back(lower[cluster.at(0).unicode()]);
            return;
        }
        out.push_back(interner.id(cluster.toString().toLower()));
    });
}

Id loweredSimpleId(char16_t c)
{
    return c < simpleLimit ? lowerTable()[c] : 0;
}

Ids loweredIds(QStringView text, Interner& interner)
{
    Ids ids;
    appendLoweredIds(text, interner, ids);
    return ids;
}

bool isLookAlike(Id a, Id b)
{
    return lookAlike(a, b);
}

int detail::classEditsToAPrefixTable(const Id* a, ptrdiff_t aStep, size_t m, const Id* b, ptrdiff_t bStep, size_t available,
                                     int limit)
{
    // A first part longer than m + limit costs more than limit.
    const size_t n = std::min(available, m + size_t(limit));
    if (n + size_t(limit) < m)
        return limit + 1;
    constexpr size_t inline_ = 64;
    std::array<int, inline_> rowBuffer, nextBuffer;
    std::vector<int> rowHeap, nextHeap;
    int* row = rowBuffer.data();
    int* next = nextBuffer.data();
    if (n + 1 > inline_) {
        rowHeap.resize(n + 1);
        nextHeap.resize(n + 1);
        row = rowHeap.data();
        next = nextHeap.data();
    }
    for (size_t j = 0; j <= n; ++j)
        row[j] = int(j);
    for (size_t i = 1; i <= m; ++i) {
        const char32_t ca = lookAlikeClass(a[ptrdiff_t(i - 1) * aStep]);
        next[0] = int(i);
        int rowMin = next[0];
        for (size_t j = 1; j <= n; ++j) {
            const int cost = lookAlikeClass(b[ptrdiff_t(j - 1) * bStep]) == ca ? 0 : 1;
            next[j] = std::min({ row[j - 1] + cost, row[j] + 1, next[j - 1] + 1 });
            rowMin = std::min(rowMin, next[j]);
        }
        if (rowMin > limit)
            return limit + 1;
        std::swap(row, next);
    }
    int best = limit + 1;
    for (size_t j = m > size_t(limit) ? m - size_t(limit) : 0; j <= n; ++j)
        best = std::min(best, row[j]);
    return best;
}

double weightedDistance(const Id* a, size_t m, const Id* b, size_t n)
{
    if (m == 0)
        return double(n);
    if (n == 0)
        return double(m);
    std::vector<double> previous(n + 1), current(n + 1);
    for (size_t j = 0; j <= n; ++j)
        previous[j] = double(j);
    for (size_t i = 1; i <= m; ++i) {
        current[0] = double(i);
        for (size_t j = 1; j <= n; ++j) {
            const double cost = a[i - 1] == b[j - 1] ? 0.0 : lookAlike(a[i - 1], b[j - 1]) ? 0.3 : 1.0;
            current[j] = std::min({ previous[j] + 1.0, current[j - 1] + 1.0, previous[j - 1] + cost });
        }
        std::swap(previous, current);
    }
    return previous[n];
}

int distanceTenthsWithin(const Id* a, size_t m, const Id* b, size_t n, int limit)
{
    const int lengthGap = int(m > n ? m - n : n - m) * 10;
    if (lengthGap > limit)
        return limit + 1;
    if (m == 0 || n == 0)
        return lengthGap;
    // Only cells within `band` of the diagonal can stay within the limit:
    // every step off it is an insertion or a deletion.
    const size_t band = size_t(limit / 10);
    constexpr int outside = 1 << 28;
    constexpr size_t stackSize = 128;
    int stackRows[2 * (stackSize + 1)];
    std::vector<int> heapRows;
    int* previous = stackRows;
    int* current = stackRows + stackSize + 1;
    if (n > stackSize) {
        heapRows.resize(2 * (n + 1));
        previous = heapRows.data();
        current = heapRows.data() + n + 1;
    }
    for (size_t j = 0; j <= n; ++j)
        previous[j] = j <= band ? int(j) * 10 : outside;
    for (size_t i = 1; i <= m; ++i) {
        const size_t from = i > band ? i - band : 1;
        const size_t to = std::min(n, i + band);
        current[from - 1] = from == 1 ? int(i) * 10 : outside;
        int rowMin = from == 1 ? current[0] : outside;
        const Id ai = a[i - 1];
        for (size_t j = from; j <= to; ++j) {
            const int cost = ai == b[j - 1] ? 0 : lookAlike(ai, b[j - 1]) ? 3 : 10;
            const int value = std::min({ previous[j] + 10, current[j - 1] + 10, previous[j - 1] + cost });
            current[j] = value;
            rowMin = std::min(rowMin, value);
        }
        if (to < n)
            current[to + 1] = outside;
        if (rowMin > limit)
            return limit + 1;
        std::swap(previous, current);
    }
    return previous[n] > limit ? limit + 1 : previous[n];
}

uint64_t classMask(const Id* ids, size_t n)
{
    uint64_t mask = 0;
    for (size_t i = 0; i < n; ++i)
        mask |= uint64_t(1) << maskBit(lookAlikeClass(ids[i]));
    return mask;
}

uint32_t ClassTrigrams::bit(Id a, Id b, Id c)
{
    uint64_t h = (uint64_t(lookAlikeClass(a)) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(lookAlikeClass(b)) * 0xC2B2AE3D27D4EB4Full)
        ^ (uint64_t(lookAlikeClass(c)) * 0x165667B19E3779F9ull);
    h ^= h >> 29;
    return uint32_t(h * 0xBF58476D1CE4E5B9ull >> 44); // 20 bits
}

void ClassTrigrams::build(const Id* ids, size_t n)
{
    m_bits.assign((size_t(1) << 20) / 64, 0);
    add(ids, n);
}

void ClassTrigrams::add(const Id* ids, size_t n)
{
    if (m_bits.empty())
        return; // not built: holds everything already
    for (size_t i = 0; i + 2 < n; ++i) {
        const uint32_t b = bit(ids[i], ids[i + 1], ids[i + 2]);
        m_bits[b >> 6] |= uint64_t(1) << (b & 63);
    }
}

bool ClassTrigrams::mayHoldWithin(const Id* ids, size_t n, int edits) const
{
    if (m_bits.empty() || edits < 0)
        return true;
    const size_t pieces = size_t(edits) + 1;
    for (size_t p = 0; p < pieces; ++p) {
        const size_t start = n * p / pieces;
        const size_t end = n * (p + 1) / pieces;
        if (end - start < 3)
            return true; // a piece this short says nothing
        bool all = true;
        for (size_t i = start; i + 2 < end && all; ++i) {
            const uint32_t b = bit(ids[i], ids[i + 1], ids[i + 2]);
            all = (m_bits[b >> 6] >> (b & 63)) & 1;
        }
        if (all)
            return true;
    }
    return false;
}

uint32_t ClassGramIndex::bucket(const Id* gram) const
{
    uint64_t h = (uint64_t(lookAlikeClass(gram[0])) * 0x9E3779B97F4A7C15ull)
        ^ (uint64_t(lookAlikeClass(gram[1])) * 0xC2B2AE3D27D4EB4Full);
    if (m_q > 2)
        h ^= uint64_t(lookAlikeClass(gram[2])) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    return uint32_t((h * 0xBF58476D1CE4E5B9ull) >> m_shift);
}

template <typename StartAt>
void ClassGramIndex::buildFrom(const Id* ids, size_t count, int q, int perBucket, StartAt startAt)
{
    m_q = q;
    // About `perBucket` positions per bucket (at least 2^10 buckets), so few runs share one.
    int bits = 10;
    while (bits < 24 && (size_t(1) << bits) * size_t(perBucket) < count)
        ++bits;
    m_shift = 64 - bits;
    const size_t buckets = size_t(1) << bits;
    m_bucketOf.resize(count);
    m_offsets.assign(buckets + 1, 0);
    for (size_t i = 0; i < count; ++i) {
        m_bucketOf[i] = bucket(ids + startAt(i));
        ++m_offsets[m_bucketOf[i] + 1];
    }
    for (size_t b = 0; b < buckets; ++b)
        m_offsets[b + 1] += m_offsets[b];
    m_positions.resize(count);
    m_next.assign(m_offsets.begin(), m_offsets.end() - 1);
    for (size_t i = 0; i < count; ++i)
        m_positions[size_t(m_next[m_bucketOf[i]]++)] = startAt(i);
}

void ClassGramIndex::build(const Id* ids, size_t n, int q)
{
    const size_t count = n >= size_t(q) ? n - size_t(q) + 1 : 0;
    buildFrom(ids, count, q, 1, [](size_t i) { return int(i); });
}

void ClassGramIndex::build(const Id* ids, std::span<const int> starts, int q, int perBucket)
{
    buildFrom(ids, starts.size(), q, perBucket, [starts](size_t i) { return starts[i]; });
}

void ClassGramIndex::mapPositions(const std::vector<int>& newPosition)
{
    for (int& x : m_positions)
        x = x >= 0 ? newPosition[size_t(x)] : -1;
}

std::span<const int> ClassGramIndex::positions(const Id* gram) const
{
    if (m_q == 0)
        return {};
    const uint32_t b = bucket(gram);
    return std::span<const int>(m_positions.data() + m_offsets[b], size_t(m_offsets[b + 1] - m_offsets[b]));
}

void UnitTriples::build(QStringView text)
{
    m_bits.assign((size_t(1) << 20) / 64, 0);
    for (qsizetype i = 0; i + 2 < text.size(); ++i) {
        const uint32_t b = bit(text.at(i), text.at(i + 1), text.at(i + 2));
        m_bits[b >> 6] |= uint64_t(1) << (b & 63);
    }
}

bool UnitTriples::mayContain(QStringView needle) const
{
    if (m_bits.empty())
        return true;
    for (qsizetype i = 0; i + 2 < needle.size(); ++i) {
        const uint32_t b = bit(needle.at(i), needle.at(i + 1), needle.at(i + 2));
        if (!(m_bits[b >> 6] >> (b & 63) & 1))
            return false;
    }
    return true;
}

void UnitPairs::build(QStringView text)
{
    m_bits.assign(1024, 0);
    add(text);
}

void UnitPairs::add(QStringView text)
{
    if (m_bits.empty())
        return; // not built: holds everything already
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        const uint32_t b = bit(text.at(i), text.at(i + 1));
        m_bits[b >> 6] |= uint64_t(1) << (b & 63);
    }
}

bool UnitPairs::mayContain(QStringView needle) const
{
    if (m_bits.empty())
        return true;
    for (qsizetype i = 0; i + 1 < needle.size(); ++i) {
        const uint32_t b = bit(needle.at(i), needle.at(i + 1));
        if (!(m_bits[b >> 6] >> (b & 63) & 1))
            return false;
    }
    return true;
}

QString formatDistance(double distance)
{
    QString text = QString::number(distance, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')))
        text += QStringLiteral(".0");
    return text;
}


} // namespace parlen::textmatch
