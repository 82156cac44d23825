#include "core/text/DictionaryCorrector.h"

#include "base/Log.h"
#include "core/text/CodePoints.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <unordered_set>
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

bool isLetterOrDigitSlow(char32_t c)
{
    return QChar::isLetterOrNumber(c);
}

bool isWordCharacterSlow(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c) || QChar::category(c) == QChar::Punctuation_Connector
        || c == 0x200C || c == 0x200D;
}

bool isPatternSpaceSlow(char32_t c)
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

// The classes of the most frequent code points, looked up in a table.
enum CharacterClass : uint8_t { wordCharacter = 1, letterOrDigit = 2, patternSpace = 4, horizontalSpace = 8 };
constexpr char32_t tableLimit = 0x300;

const std::array<uint8_t, tableLimit>& classTable()
{
    static const auto table = [] {
        std::array<uint8_t, tableLimit> t {};
        for (char32_t c = 0; c < tableLimit; ++c) {
            t[c] = uint8_t((isWordCharacterSlow(c) ? wordCharacter : 0) | (isLetterOrDigitSlow(c) ? letterOrDigit : 0)
                           | (isPatternSpaceSlow(c) ? patternSpace : 0) | (text::isBlankCharacter(c) ? horizontalSpace : 0));
        }
        return t;
    }();
    return table;
}

inline bool isLetterOrDigit(char32_t c)
{
    return c < tableLimit ? (classTable()[c] & letterOrDigit) : isLetterOrDigitSlow(c);
}
inline bool isWordCharacter(char32_t c)
{
    return c < tableLimit ? (classTable()[c] & wordCharacter) : isWordCharacterSlow(c);
}
inline bool isPatternSpace(char32_t c)
{
    return c < tableLimit ? (classTable()[c] & patternSpace) : isPatternSpaceSlow(c);
}
// Spaces and tabs (space separators and U+0009), not line breaks.
inline bool isHorizontalSpace(char32_t c)
{
    return c < tableLimit ? (classTable()[c] & horizontalSpace) : text::isBlankCharacter(c);
}

struct TokenRange {
    qsizetype start;
    qsizetype end;
};

// The tokens of `text` and, for each pair of neighbours, whether only white space lies between them.
void findTokens(const QString& text, std::vector<TokenRange>& tokens, std::vector<char>& spaceAfter)
{
    const qsizetype size = text.size();
    const QChar* data = text.constData();
    // The code point at `i` and where the next one starts.
    const auto at = [&](qsizetype i, qsizetype* next) -> char32_t {
        const QChar c = data[i];
        if (c.isHighSurrogate() && i + 1 < size && data[i + 1].isLowSurrogate()) {
            *next = i + 2;
            return QChar::surrogateToUcs4(c, data[i + 1]);
        }
        *next = i + 1;
        return c.unicode();
    };
    qsizetype i = 0;
    while (i < size) {
        qsizetype next = 0;
        char32_t c = at(i, &next);
        if (!isWordCharacter(c)) {
            i = next;
            continue;
        }
        const qsizetype start = i;
        bool lettersAndDigitsOnly = true;
        while (i < size) {
            c = at(i, &next);
            if (!isWordCharacter(c))
                break;
            lettersAndDigitsOnly = lettersAndDigitsOnly && isLetterOrDigit(c);
            i = next;
        }
        if (lettersAndDigitsOnly)
            tokens.push_back({ start, i });
    }
    spaceAfter.assign(tokens.size(), 0);
    for (size_t t = 0; t + 1 < tokens.size(); ++t) {
        bool onlySpace = true;
        for (qsizetype u = tokens[t].end; u < tokens[t + 1].start && onlySpace; ++u) {
            const QChar c = data[u];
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

// ---- Czech case forms ----
// Names and words change their endings with their case ("Petr", "Petra",
// "Petrovi", "Petrem"; "Jana", "Jany", "Janě", "Janou"): a word that differs
// from a known one only there is that word in another case, not a misspelling
// of it. Two words are case forms of each other when both are one stem of at
// least two characters with a noun ending (the bare stem counts), or both the
// stem with an adjective ending ("Novotný", "Novotného", "Novotná"). A noun
// stem may also lose or gain the e that Czech drops before its endings
// ("Marek" – "Marka", "Pavel" – "Pavla", "Němec" – "Němce").

constexpr std::u32string_view nounEndings[] = { U"a",  U"u",  U"e", U"ě",   U"i",   U"í",   U"y",  U"o",   U"ou",  U"ovi",
                                                U"em", U"ům", U"ů", U"ech", U"ích", U"ách", U"ám", U"ami", U"ové", U"mi" };
constexpr std::u32string_view adjectiveEndings[] = { U"ý",  U"á",  U"é",   U"í",   U"ého", U"ému", U"ém",
                                                     U"ým", U"ou", U"ých", U"ými", U"ím",  U"ími" };
constexpr size_t shortestStem = 2;

bool isCzechVowel(Id c)
{
    return std::u32string_view(U"aáeéěiíoóuúůyý").find(c) != std::u32string_view::npos;
}

// Whether some case form of the lower-cased `word` (other than the word
// itself) is accepted by `isKnown`.
template <typename F>
bool hasKnownCaseForm(const Ids& word, F&& isKnown)
{
    Ids candidate;
    const auto withEndings = [&](std::u32string_view stem, std::span<const std::u32string_view> endings, bool bare) {
        if (stem.size() < shortestStem)
            return false;
        if (bare && stem.size() < word.size() && isKnown(Ids(stem)))
            return true;
        for (const std::u32string_view ending : endings) {
            candidate.assign(stem);
            candidate += ending;
            if (candidate != word && isKnown(candidate))
                return true;
        }
        return false;
    };
    const auto nounStem = [&](std::u32string_view stem) {
        if (withEndings(stem, nounEndings, true))
            return true;
        const size_t n = stem.size();
        if (n < 2 || std::u32string_view(U"kcl").find(stem.back()) == std::u32string_view::npos)
            return false;
        if (n >= 4 && stem[n - 2] == U'e' && !isCzechVowel(stem[n - 3])) {
            // "marek" → "mark" + "a"
            Ids shorter(stem.substr(0, n - 2));
            shorter += stem.back();
            return withEndings(shorter, nounEndings, false);
        }
        if (n >= 3 && !isCzechVowel(stem[n - 2])) {
            // "mark" (of "marka") → "marek"
            Ids longer(stem.substr(0, n - 1));
            longer += U'e';
            longer += stem.back();
            return longer != word && isKnown(longer);
        }
        return false;
    };
    const std::u32string_view view(word);
    if (nounStem(view))
        return true;
    for (const std::u32string_view ending : nounEndings) {
        if (view.size() > ending.size() && view.ends_with(ending) && nounStem(view.substr(0, view.size() - ending.size())))
            return true;
    }
    for (const std::u32string_view ending : adjectiveEndings) {
        if (view.size() > ending.size() && view.ends_with(ending)
            && withEndings(view.substr(0, view.size() - ending.size()), adjectiveEndings, false))
            return true;
    }
    return false;
}

template <typename F>
void forEachCodePoint(QStringView text, F&& f)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            f(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            f(char32_t(c.unicode()));
        }
    }
}

bool hasNumericCharacter(const QString& word)
{
    bool found = false;
    forEachCodePoint(word, [&](char32_t c) { found = found || QChar::isNumber(c); });
    return found;
}

int pieceCount(const QString& word)
{
    int pieces = 1;
    forEachCodePoint(word, [&](char32_t c) { pieces += isHorizontalSpace(c) ? 1 : 0; });
    return pieces;
}

// Case folding by code point that keeps every position (the folding Qt's
// case-insensitive search compares with); false when some code point would
// change its length.
bool foldKeepingPositions(const QString& text, QString& folded)
{
    static const auto simple = [] {
        std::array<char16_t, tableLimit> t {};
        for (char32_t c = 0; c < tableLimit; ++c)
            t[c] = char16_t(QChar::toCaseFolded(c)); // stays in the BMP below U+0300
        return t;
    }();
    folded.resize(text.size());
    QChar* out = folded.data();
    const QChar* in = text.constData();
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = in[i];
        if (c.unicode() < tableLimit) {
            out[i++] = QChar(simple[c.unicode()]);
        } else if (c.isHighSurrogate() && i + 1 < text.size() && in[i + 1].isLowSurrogate()) {
            const char32_t f = QChar::toCaseFolded(QChar::surrogateToUcs4(c, in[i + 1]));
            if (!QChar::requiresSurrogates(f))
                return false;
            out[i] = QChar::highSurrogate(f);
            out[i + 1] = QChar::lowSurrogate(f);
            i += 2;
        } else {
            const char32_t f = QChar::toCaseFolded(char32_t(c.unicode()));
            if (QChar::requiresSurrogates(f))
                return false;
            out[i++] = QChar(char16_t(f));
        }
    }
    return true;
}

} // namespace

// ---- what the searches know about the current text ----

struct DictionaryCorrector::Index {
    // The runs of k tokens of the text, and their distinct lower-cased joined
    // forms sorted by length.
    struct Spans {
        std::vector<TokenRange> ranges;   // UTF-16 ranges in text order
        std::vector<uint32_t> firstToken; // per span: its first token
        std::vector<int> formOfSpan;
        std::vector<int> previousOfForm;  // per span: the previous span of the same form, or -1
        struct Form {
            uint32_t start, length; // in `joined`
            uint64_t mask;
            int lastSpan;
        };
        Ids joined;
        std::vector<Form> forms;
        std::vector<int> formsByLength;    // form indices, shortest first
        std::vector<uint32_t> lengthStart; // length → first position in `formsByLength`
        std::vector<uint64_t> masksByLength; // the masks of `formsByLength`, in its order

        const Id* ids(const Form& form) const { return joined.data() + form.start; }

        // Built once several targets have been looked for: runs of two and of
        // three classes of `joined`, the form at every position of `joined`,
        // and a mark per form for collecting candidates without repeats.
        mutable int targetsSearched = 0;
        mutable textmatch::ClassGramIndex pairIndex, tripleIndex;
        mutable std::vector<int> formAt;
        mutable std::vector<uint32_t> seenIn;
        mutable uint32_t search = 0;

        const textmatch::ClassGramIndex& gramIndex(int q) const
        {
            textmatch::ClassGramIndex& index = q == 2 ? pairIndex : tripleIndex;
            if (!index.isBuilt())
                index.build(joined.data(), joined.size(), q);
            if (formAt.empty()) {
                formAt.resize(joined.size());
                for (size_t f = 0; f < forms.size(); ++f)
                    std::fill_n(formAt.begin() + forms[f].start, forms[f].length, int(f));
                seenIn.assign(forms.size(), 0);
            }
            return index;
        }
    };

    std::vector<TokenRange> tokens;
    std::vector<char> spaceAfter;
    Ids ids;                      // lower-cased tokens, one after the other
    std::vector<uint32_t> idStart; // token → its first id; one more entry at the end
    std::map<int, Spans> spansBySize;
    bool hasFolded = false;
    bool foldedUsable = false;
    QString folded;             // case-folded text, unit for unit
    textmatch::UnitPairs pairs; // of `folded`
    textmatch::UnitTriples triples;
    // Where each run of three units of `folded` starts (built when first asked).
    Ids foldedUnits;
    textmatch::ClassGramIndex foldedRuns;

    // Whether `folded` holds `needle`: a look at the places of the needle's
    // rarest run of three instead of a search of the whole text.
    bool foldedContains(const QString& needle)
    {
        if (needle.size() < 3)
            return folded.contains(needle);
        if (!foldedRuns.isBuilt()) {
            foldedUnits.assign(folded.utf16(), folded.utf16() + folded.size());
            foldedRuns.build(foldedUnits.data(), foldedUnits.size(), 3);
        }
        const Ids units(needle.utf16(), needle.utf16() + needle.size());
        std::span<const int> rarest;
        size_t offset = 0;
        for (size_t i = 0; i + 3 <= units.size(); ++i) {
            const std::span<const int> places = foldedRuns.positions(units.data() + i);
            if (i == 0 || places.size() < rarest.size()) {
                rarest = places;
                offset = i;
            }
        }
        for (const int place : rarest) {
            const qsizetype start = qsizetype(place) - qsizetype(offset);
            if (start >= 0 && start + needle.size() <= folded.size() && QStringView(folded).mid(start, needle.size()) == needle)
                return true;
        }
        return false;
    }

    Index(const QString& text, textmatch::Interner& interner)
    {
        findTokens(text, tokens, spaceAfter);
        idStart.reserve(tokens.size() + 1);
        ids.reserve(size_t(text.size()));
        for (const TokenRange& t : tokens) {
            idStart.push_back(uint32_t(ids.size()));
            textmatch::appendLoweredIds(QStringView(text).mid(t.start, t.end - t.start), interner, ids);
        }
        idStart.push_back(uint32_t(ids.size()));
    }

    bool tokenEquals(size_t token, const Ids& value) const
    {
        const size_t length = idStart[token + 1] - idStart[token];
        return length == value.size() && std::equal(value.begin(), value.end(), ids.begin() + idStart[token]);
    }

    const Spans& spans(int k)
    {
        auto it = spansBySize.find(k);
        if (it != spansBySize.end())
            return it->second;
        Spans& result = spansBySize[k];
        const std::vector<size_t> starts = spanStarts(spaceAfter, tokens.size(), size_t(k));
        // Distinct forms through a small open-addressing table keyed by a hash of the ids.
        size_t tableSize = 16;
        while (tableSize < starts.size() * 2)
            tableSize *= 2;
        std::vector<int> table(tableSize, -1);
        std::vector<uint64_t> formHash;
        for (size_t first : starts) {
            const uint32_t begin = idStart[first], end = idStart[first + size_t(k)];
            uint64_t hash = 1469598103934665603ull;
            for (uint32_t i = begin; i < end; ++i)
                hash = (hash ^ ids[i]) * 1099511628211ull;
            size_t slot = size_t(hash) & (tableSize - 1);
            int form = -1;
            while (table[slot] >= 0) {
                const Spans::Form& candidate = result.forms[size_t(table[slot])];
                if (formHash[size_t(table[slot])] == hash && candidate.length == end - begin
                    && std::equal(ids.begin() + begin, ids.begin() + end, result.joined.begin() + candidate.start)) {
                    form = table[slot];
                    break;
                }
                slot = (slot + 1) & (tableSize - 1);
            }
            if (form < 0) {
                form = int(result.forms.size());
                table[slot] = form;
                formHash.push_back(hash);
                const uint32_t at = uint32_t(result.joined.size());
                result.joined.append(ids.begin() + begin, ids.begin() + end);
                result.forms.push_back({ at, end - begin, textmatch::classMask(ids.data() + begin, end - begin), -1 });
            }
            const int span = int(result.ranges.size());
            result.ranges.push_back({ tokens[first].start, tokens[first + size_t(k) - 1].end });
            result.firstToken.push_back(uint32_t(first));
            result.formOfSpan.push_back(form);
            result.previousOfForm.push_back(result.forms[size_t(form)].lastSpan);
            result.forms[size_t(form)].lastSpan = span;
        }
        uint32_t longest = 0;
        for (const Spans::Form& form : result.forms)
            longest = std::max(longest, form.length);
        result.lengthStart.assign(longest + 2, 0);
        for (const Spans::Form& form : result.forms)
            ++result.lengthStart[form.length + 1];
        for (size_t l = 1; l < result.lengthStart.size(); ++l)
            result.lengthStart[l] += result.lengthStart[l - 1];
        result.formsByLength.resize(result.forms.size());
        std::vector<uint32_t> next(result.lengthStart.begin(), result.lengthStart.end() - 1);
        for (size_t f = 0; f < result.forms.size(); ++f)
            result.formsByLength[next[result.forms[f].length]++] = int(f);
        result.masksByLength.reserve(result.forms.size());
        for (int f : result.formsByLength)
            result.masksByLength.push_back(result.forms[size_t(f)].mask);
        return result;
    }
};

namespace {

using Spans = DictionaryCorrector::Index::Spans;

// Calls `f(formIndex, distance)` for every form of `spans` whose length ratio
// to `target` lies in [minRatio, maxRatio] and whose distance to it lies in
// (0 — or [0 with `allowZero` — , `limit`]; forms equal to the target are
// passed over unless `allowZero`.
template <typename F>
void forEachCloseForm(const Spans& spans, const Ids& target, double minRatio, double maxRatio, double limit, bool allowZero,
                      F&& f)
{
    const size_t targetLength = target.size();
    if (targetLength == 0 || spans.forms.empty())
        return;
    const int limitTenths = textmatch::tenthsFloor(limit);
    const int edits = limitTenths / 10;
    const uint64_t targetMask = textmatch::classMask(target);
    const auto lengthFits = [&](size_t length) {
        const double ratio = double(length) / double(targetLength);
        return ratio >= minRatio && ratio <= maxRatio;
    };
    const auto check = [&](int index) {
        const Spans::Form& form = spans.forms[size_t(index)];
        const size_t length = form.length;
        const Id* ids = spans.ids(form);
        if (!allowZero && length == targetLength && std::equal(target.begin(), target.end(), ids))
            return;
        if (textmatch::distanceTenthsWithin(target.data(), targetLength, ids, length, limitTenths) > limitTenths)
            return;
        const double d = textmatch::weightedDistance(target.data(), targetLength, ids, length);
        if ((d > 0 || allowZero) && d <= limit)
            f(index, d);
    };

    // Looking for many targets, only the forms that hold a piece of the target
    // are looked at: a form within `edits` edits (look-alikes free) holds one
    // of `edits + 1` pieces unchanged, so that piece's rarest run of two or
    // three classes, at most `edits` places from where it is in the target.
    if (++spans.targetsSearched > 1) {
        const size_t pieces = size_t(edits) + 1;
        struct Run {
            std::span<const int> positions;
            int offset, q;
        };
        std::vector<Run> chosen;
        size_t total = 0;
        for (size_t piece = 0; piece < pieces; ++piece) {
            const size_t start = targetLength * piece / pieces;
            const size_t end = targetLength * (piece + 1) / pieces;
            if (end - start < 2) {
                chosen.clear(); // a piece this short is everywhere
                break;
            }
            const int q = end - start >= 3 ? 3 : 2;
            const textmatch::ClassGramIndex& index = spans.gramIndex(q);
            Run rarest { {}, 0, q };
            for (size_t i = start; i + size_t(q) <= end; ++i) {
                const std::span<const int> positions = index.positions(target.data() + i);
                if (i == start || positions.size() < rarest.positions.size())
                    rarest = { positions, int(i), q };
            }
            total += rarest.positions.size();
            chosen.push_back(rarest);
        }
        if (!chosen.empty() && total < spans.forms.size()) {
            const uint32_t mark = ++spans.search;
            for (const Run& run : chosen) {
                for (const int position : run.positions) {
                    const int index = spans.formAt[size_t(position)];
                    const Spans::Form& form = spans.forms[size_t(index)];
                    const int offset = position - int(form.start);
                    if (offset + run.q > int(form.length) || std::abs(offset - run.offset) > edits
                        || spans.seenIn[size_t(index)] == mark)
                        continue;
                    spans.seenIn[size_t(index)] = mark;
                    if (lengthFits(form.length) && textmatch::masksWithin(targetMask, form.mask, edits))
                        check(index);
                }
            }
            return;
        }
    }

    // Forms of a fitting length whose classes rule them out cost one mask test each.
    const size_t longest = spans.lengthStart.size() - 2;
    for (size_t length = 1; length <= longest; ++length) {
        if (!lengthFits(length)) {
            if (double(length) / double(targetLength) > maxRatio)
                break;
            continue;
        }
        const uint64_t* masks = spans.masksByLength.data();
        for (uint32_t i = spans.lengthStart[length]; i < spans.lengthStart[length + 1]; ++i) {
            if (textmatch::masksWithin(targetMask, masks[i], edits))
                check(spans.formsByLength[i]);
        }
    }
}

} // namespace

namespace {

// Decomposed letters (a transcript or an entry typed in NFD) are composed
// first: a combining mark ends a token, so "c" + caron would split a word.
QString composed(QString text)
{
    for (QChar c : std::as_const(text)) {
        if (c.unicode() >= 0x300)
            return text.normalized(QString::NormalizationForm_C);
    }
    return text;
}

} // namespace

DictionaryCorrector::DictionaryCorrector(QString text) : m_text(composed(std::move(text))) { }
DictionaryCorrector::~DictionaryCorrector() = default;

DictionaryCorrector::Index& DictionaryCorrector::index()
{
    if (!m_index)
        m_index = std::make_unique<Index>(m_text, m_interner);
    return *m_index;
}

void DictionaryCorrector::replaceTokens(QString text, const std::vector<std::pair<size_t, QString>>& replaced)
{
    // A word made of letters and digits only is again exactly one token where
    // it replaced one: the tokens stay, only their places and forms change.
    bool sameTokens = m_index != nullptr;
    for (const auto& [token, inserted] : replaced) {
        forEachCodePoint(inserted, [&](char32_t c) { sameTokens = sameTokens && isLetterOrDigit(c); });
        sameTokens = sameTokens && !inserted.isEmpty();
    }
    if (!sameTokens) {
        setText(std::move(text));
        return;
    }
    Index& idx = *m_index;
    std::vector<const QString*> insertedAt(idx.tokens.size(), nullptr);
    for (const auto& [token, inserted] : replaced)
        insertedAt[token] = &inserted;
    Ids ids;
    ids.reserve(idx.ids.size());
    std::vector<uint32_t> idStart;
    idStart.reserve(idx.idStart.size());
    qsizetype shift = 0;
    for (size_t t = 0; t < idx.tokens.size(); ++t) {
        TokenRange& range = idx.tokens[t];
        const qsizetype oldLength = range.end - range.start;
        range.start += shift;
        idStart.push_back(uint32_t(ids.size()));
        if (const QString* inserted = insertedAt[t]) {
            range.end = range.start + inserted->size();
            shift += inserted->size() - oldLength;
            textmatch::appendLoweredIds(*inserted, m_interner, ids);
        } else {
            range.end = range.start + oldLength;
            ids.append(idx.ids, idx.idStart[t], idx.idStart[t + 1] - idx.idStart[t]);
        }
    }
    idStart.push_back(uint32_t(ids.size()));
    idx.ids = std::move(ids);
    idx.idStart = std::move(idStart);
    idx.spansBySize.clear();
    idx.hasFolded = false;
    m_text = std::move(text);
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
        if (idx.foldedUsable) {
            idx.pairs.build(idx.folded);
            idx.triples.build(idx.folded);
        }
    }
    QString& foldedWord = m_foldedWord;
    if (!idx.foldedUsable || !foldKeepingPositions(word, foldedWord))
        return m_text.contains(word, Qt::CaseInsensitive);
    return idx.pairs.mayContain(foldedWord) && idx.triples.mayContain(foldedWord) && idx.foldedContains(foldedWord);
}

void DictionaryCorrector::apply(const QString& word)
{
    applyAll({ word });
}

void DictionaryCorrector::applyAll(const QList<QString>& entries)
{
    QList<QString> singleWords;
    QList<QString> others; // words with digits and phrases, in list order
    for (const QString& entry : entries) {
        if (entry.isEmpty())
            continue;
        QString word = composed(entry);
        if (!hasNumericCharacter(word) && pieceCount(word) == 1)
            singleWords.append(std::move(word));
        else
            others.append(std::move(word));
    }
    if (!singleWords.isEmpty())
        correctSingleWords(singleWords);
    for (const QString& word : std::as_const(others)) {
        if (hasNumericCharacter(word))
            correctWordWithDigits(word);
        else
            correctPhrase(word, pieceCount(word));
    }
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

void DictionaryCorrector::correctSingleWords(const QList<QString>& words)
{
    struct Entry {
        const QString* word;
        Ids lowered;
        double limit;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(words.size()));
    std::unordered_set<Ids> isEntry; // the lowered forms of all entries
    for (const QString& word : words) {
        Ids lowered = textmatch::loweredIds(word, m_interner);
        if (lowered.empty())
            continue;
        isEntry.insert(lowered);
        entries.push_back({ &word, std::move(lowered), maximumDistance(textmatch::characterCount(word)) });
    }
    if (entries.empty())
        return;
    constexpr double none = std::numeric_limits<double>::infinity();
    // An entry in any of its cases, or another entry, is not a misspelling.
    const auto isEntryInSomeCase = [&](const Ids& word) {
        return isEntry.count(word) > 0 || hasKnownCaseForm(word, [&](const Ids& form) { return isEntry.count(form) > 0; });
    };

    // Every close token takes the closest entry (the first of equally close
    // ones). A token that is itself an entry, or an entry in another case,
    // stays as it is: "Petra" is not a misheard "Petr", and "Petr" not a
    // misheard "Petra" when both are in the dictionary.
    {
        const Spans& tokens = index().spans(1);
        std::vector<std::pair<double, int>> best(tokens.forms.size(), { none, -1 }); // per form: distance, entry
        for (size_t e = 0; e < entries.size(); ++e) {
            forEachCloseForm(tokens, entries[e].lowered, 0.75, 1.35, entries[e].limit, false, [&](int form, double d) {
                if (d < best[size_t(form)].first)
                    best[size_t(form)] = { d, int(e) };
            });
        }
        std::vector<std::pair<int, int>> places; // span, entry
        for (size_t form = 0; form < best.size(); ++form) {
            if (best[form].second < 0)
                continue;
            const Spans::Form& f = tokens.forms[form];
            if (isEntryInSomeCase(Ids(tokens.ids(f), f.length)))
                continue;
            for (int span = f.lastSpan; span >= 0; span = tokens.previousOfForm[size_t(span)])
                places.push_back({ span, best[form].second });
        }
        if (!places.empty()) {
            std::sort(places.begin(), places.end());
            // Built front to back in one pass; each place sees the text before
            // it as it was (the corrections never change what ends a sentence
            // before a later place).
            const QString& original = m_text;
            QString corrected;
            corrected.reserve(original.size() + original.size() / 8);
            std::vector<std::pair<size_t, QString>> replaced; // token, inserted text
            qsizetype copied = 0;
            for (const auto& [span, e] : places) {
                const QString& word = *entries[size_t(e)].word;
                const TokenRange& range = tokens.ranges[size_t(span)];
                // A word that reaches beyond its token (one ending in a period,
                // say) and already stands here is left as it is.
                if (word.size() > range.end - range.start
                    && QStringView(original).mid(range.start).startsWith(word, Qt::CaseInsensitive))
                    continue;
                QString inserted = capitalizeIfSentenceStart(word, range.start, original);
                log(QStringLiteral("[AppState] Dictionary correction: %1 characters → '%2' (distance: %3)")
                        .arg(textmatch::characterCountText(QStringView(original).mid(range.start, range.end - range.start)),
                             inserted, textmatch::formatDistance(best[size_t(tokens.formOfSpan[size_t(span)])].first)));
                corrected += QStringView(original).mid(copied, range.start - copied);
                corrected += inserted;
                copied = range.end;
                replaced.push_back({ size_t(span), std::move(inserted) });
            }
            if (!replaced.empty()) {
                corrected += QStringView(original).mid(copied);
                replaceTokens(std::move(corrected), replaced);
            }
        }
    }

    // Split words: for each entry at most one pair of neighbouring tokens that
    // joined is close to it (the last one); a pair close to several entries
    // takes the closest. A pair that holds an entry is not a split form: joining
    // it would only swallow the neighbour ("Novotný a" is not "Novotný").
    Index& idx = index();
    const Spans& pairs = idx.spans(2);
    if (pairs.forms.empty())
        return;
    const auto tokenIsEntry = [&](size_t token) {
        return isEntryInSomeCase(Ids(idx.ids.data() + idx.idStart[token], idx.idStart[token + 1] - idx.idStart[token]));
    };
    std::vector<signed char> holdsEntry(pairs.ranges.size(), -1); // per span: unknown, no, yes
    std::map<int, std::pair<double, int>> chosen;                   // span → distance, entry
    for (size_t e = 0; e < entries.size(); ++e) {
        int best = -1;
        double bestDistance = 0;
        forEachCloseForm(pairs, entries[e].lowered, 0.6, 1.6, entries[e].limit, false, [&](int form, double d) {
            for (int span = pairs.forms[size_t(form)].lastSpan; span > best; span = pairs.previousOfForm[size_t(span)]) {
                signed char& holds = holdsEntry[size_t(span)];
                if (holds < 0) {
                    const size_t first = pairs.firstToken[size_t(span)];
                    holds = (tokenIsEntry(first) || tokenIsEntry(first + 1)) ? 1 : 0;
                }
                if (holds)
                    continue;
                best = span;
                bestDistance = d;
                break;
            }
        });
        if (best < 0)
            continue;
        auto it = chosen.find(best);
        if (it == chosen.end() || bestDistance < it->second.first)
            chosen[best] = { bestDistance, int(e) };
    }
    if (chosen.empty())
        return;
    const QString& original = m_text;
    QString corrected;
    corrected.reserve(original.size());
    qsizetype copied = 0;
    for (const auto& [span, choice] : chosen) {
        const TokenRange range = pairs.ranges[size_t(span)];
        const QString inserted = capitalizeIfSentenceStart(*entries[size_t(choice.second)].word, range.start, original);
        log(QStringLiteral("[AppState] Dictionary correction (multi-word): %1 characters → '%2' (distance: %3)")
                .arg(textmatch::characterCountText(QStringView(original).mid(range.start, range.end - range.start)), inserted,
                     textmatch::formatDistance(choice.first)));
        corrected += QStringView(original).mid(copied, range.start - copied);
        corrected += inserted;
        copied = range.end;
    }
    corrected += QStringView(original).mid(copied);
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
                    .arg(textmatch::characterCountText(QStringView(corrected).mid(found, word.size())), inserted));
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
    // The phrase's words, for telling the phrase in another case ("Jana
    // Nováka" for "Jan Novák"), which is no misspelling of it.
    std::vector<Ids> pieces;
    {
        qsizetype start = 0;
        for (qsizetype i = 0; i <= word.size(); ++i) {
            if (i < word.size() && !isHorizontalSpace(word.at(i).unicode()))
                continue;
            pieces.push_back(textmatch::loweredIds(QStringView(word).mid(start, i - start), m_interner));
            start = i + 1;
        }
    }
    const bool piecesUsable = std::none_of(pieces.begin(), pieces.end(), [](const Ids& piece) { return piece.empty(); });
    const auto isPhraseInAnotherCase = [&](const Spans& spans, int span) {
        if (!piecesUsable)
            return false;
        const Index& idx = *m_index;
        const size_t first = spans.firstToken[size_t(span)];
        // The same words only spaced differently are the phrase to correct.
        bool inflected = false;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const size_t token = first + i;
            if (token + 1 >= idx.idStart.size())
                return false;
            const Ids ids(idx.ids.data() + idx.idStart[token], idx.idStart[token + 1] - idx.idStart[token]);
            if (ids == pieces[i])
                continue;
            if (!hasKnownCaseForm(ids, [&](const Ids& form) { return form == pieces[i]; }))
                return false;
            inflected = true;
        }
        return inflected;
    };
    for (int k = std::max(1, wordCount - 1); k <= wordCount + 1; ++k) {
        const Spans& spans = index().spans(k);
        int best = -1;
        double bestDistance = 0;
        const bool samePieceCount = size_t(k) == pieces.size();
        forEachCloseForm(spans, target, 0.6, 1.6, limit, true, [&](int form, double d) {
            for (int span = spans.forms[size_t(form)].lastSpan; span > best; span = spans.previousOfForm[size_t(span)]) {
                const TokenRange& range = spans.ranges[size_t(span)];
                if (samePieceCount && isPhraseInAnotherCase(spans, span))
                    continue;
                if (QStringView(m_text).mid(range.start, range.end - range.start).toString().toLower() != loweredWord) {
                    best = span;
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
                .arg(textmatch::characterCountText(QStringView(m_text).mid(range.start, range.end - range.start)), inserted,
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
    if (!QChar::isLower(text::firstCodePoint(QStringView(word).left(firstEnd))))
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
