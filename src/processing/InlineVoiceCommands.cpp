#include "processing/InlineVoiceCommands.h"

#include "core/text/TextUnits.h"

#include <QHash>
#include <QRegularExpressionMatch>

namespace parlen {

namespace {

bool g_bulletListActive = false;

const QString bullet = QStringLiteral("\u2022 ");

struct CommandPattern {
    QRegularExpression regex;
    // Gives the command for a match in the folded text, or nothing when the
    // match is not a command. `original` is the text the folded text came from.
    std::function<std::optional<InlineVoiceCommands::CommandType>(const QRegularExpressionMatch&, const text::FoldedText&,
                                                                   const QString& original)>
        parser;
};

QRegularExpression compiled(const QString& pattern)
{
    QRegularExpression re(pattern,
                          QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    if (!re.isValid())
        qFatal("InlineVoiceCommands: pattern does not compile: %s", qPrintable(pattern));
    re.optimize();
    return re;
}

// The original wording behind capture group `group`.
QString originalGroup(const QRegularExpressionMatch& match, int group, const text::FoldedText& folded, const QString& original)
{
    const auto [from, to] = folded.sourceRange(int(match.capturedStart(group)), int(match.capturedLength(group)));
    return original.mid(from, to - from);
}

const QList<CommandPattern>& patterns()
{
    using C = InlineVoiceCommands;
    static const QList<CommandPattern> list = [] {
        auto fixed = [](C::CommandType type) {
            return [type](const QRegularExpressionMatch&, const text::FoldedText&, const QString&) -> std::optional<C::CommandType> {
                return type;
            };
        };
        auto replace = [](const QRegularExpressionMatch& m, const text::FoldedText& f, const QString& original)
            -> std::optional<C::CommandType> {
            return C::Replace { originalGroup(m, 1, f, original), originalGroup(m, 2, f, original) };
        };
        // Command wording only counts as whole words.
        const QString b = QStringLiteral("\\b");
        return QList<CommandPattern> {
            { compiled(b + QStringLiteral("odr[aá][zž]kov[yý]\\s+seznam") + b), fixed(C::BulletListStart {}) },
            { compiled(b + QStringLiteral("konec\\s+(?:odr[aá][zž]kov[eé]ho\\s+)?seznamu") + b), fixed(C::BulletListEnd {}) },
            { compiled(b + QStringLiteral("sma[zž]\\s+(?:(?:ty|t[eě]ch)\\s+)?posledn[ií](?:ch)?\\s+(\\S+)\\s+v[eě]t[yuae]?") + b),
              [](const QRegularExpressionMatch& m, const text::FoldedText&, const QString&) -> std::optional<C::CommandType> {
                  if (auto n = C::parseNumber(m.captured(1)))
                      return C::DeleteLastNSentences { *n };
                  return std::nullopt;
              } },
            { compiled(b + QStringLiteral("sma[zž]\\s+(?:(?:ty|ta)\\s+)?posledn[ií]\\s+(\\S+)\\s+slov[ao]?") + b),
              [](const QRegularExpressionMatch& m, const text::FoldedText&, const QString&) -> std::optional<C::CommandType> {
                  if (auto n = C::parseNumber(m.captured(1)))
                      return C::DeleteLastNWords { *n };
                  return std::nullopt;
              } },
            { compiled(b + QStringLiteral("sma[zž]\\s+(?:(?:tu|to)\\s+)?posledn[ií]\\s+v[eě]tu") + b), fixed(C::DeleteLastSentence {}) },
            { compiled(b + QStringLiteral("sma[zž]\\s+(?:to\\s+)?posledn[ií]\\s+slovo") + b), fixed(C::DeleteLastWord {}) },
            { compiled(b + QStringLiteral("sma[zž]\\s+(?:to|v[sš]echno|v[sš]e)") + b), fixed(C::DeleteAll {}) },
            { compiled(b + QStringLiteral("zm[eě][nň]\\s+(.+?)\\s+na\\s+(.+)")), replace },
            { compiled(b + QStringLiteral("nahra[dď]\\s+(.+?)\\s+za\\s+(.+)")), replace },
            { compiled(b + QStringLiteral("nov[yý]\\s+odstavec") + b), fixed(C::NewParagraph {}) },
            { compiled(b + QStringLiteral("nov[yý]\\s+[rř][aá]dek") + b), fixed(C::NewLine {}) },
        };
    }();
    return list;
}

const QHash<QString, int>& numberWords()
{
    static const QHash<QString, int> words = {
        { QStringLiteral("dva"), 2 },  { QStringLiteral("dve"), 2 },   { QStringLiteral("tri"), 3 },
        { QStringLiteral("ctyri"), 4 }, { QStringLiteral("pet"), 5 },  { QStringLiteral("sest"), 6 },
        { QStringLiteral("sedm"), 7 },  { QStringLiteral("osm"), 8 },  { QStringLiteral("devet"), 9 },
        { QStringLiteral("deset"), 10 },
    };
    return words;
}

bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029);
}

// Spaces and tabs (every blank character is a single UTF-16 unit).
bool isBlank(QChar c)
{
    return text::isBlankCharacter(c.unicode());
}

bool isTerminator(QChar c)
{
    return c == u'.' || c == u'!' || c == u'?';
}

// [begin, end) of `text` without white space and line breaks at either end.
std::pair<qsizetype, qsizetype> trimmedRange(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).isSpace())
        ++begin;
    while (end > begin && text.at(end - 1).isSpace())
        --end;
    return { begin, end };
}

// What is left of `text` when its last `count` sentences are deleted: the
// stretch [begin, end) of it, or nothing when the text stays as it is (it is
// blank, or the count is below 1). Sentences end with ".", "!" or "?"; a
// stretch after the last of them counts as one more, unterminated sentence.
// Read from the end, so the time goes with what is deleted.
std::optional<std::pair<qsizetype, qsizetype>> sentenceCut(QStringView text, int count)
{
    if (count < 1)
        return std::nullopt;
    const auto [begin, end] = trimmedRange(text);
    if (begin == end)
        return std::nullopt;
    // The text is trimmed, so anything after the last terminator is a tail.
    const int completeToDelete = isTerminator(text.at(end - 1)) ? count : count - 1;
    int seen = 0;
    for (qsizetype i = end; i > begin; --i) {
        if (isTerminator(text.at(i - 1)) && ++seen == completeToDelete + 1)
            return std::make_pair(begin, i);
    }
    return std::make_pair(begin, begin); // no more sentences than that: nothing is left
}

// The end of the last word that stays when the last `count` words of `text`
// go (0 when none stays). Words are separated by blanks; read from the end.
qsizetype endOfKeptWords(QStringView text, int count)
{
    qsizetype i = text.size();
    while (i > 0 && isBlank(text.at(i - 1)))
        --i;
    for (int w = 0; w < count && i > 0; ++w) {
        while (i > 0 && !isBlank(text.at(i - 1)))
            --i;
        while (i > 0 && isBlank(text.at(i - 1)))
            --i;
    }
    return i;
}

// The length of what is kept of `text` when its last `count` words are
// deleted: it ends after the last kept word and the blank that follows it, so
// the rest is exactly what backspaces remove. All of it when it holds no word.
qsizetype keptAfterDeletingWords(QStringView text, int count)
{
    if (count < 1 || endOfKeptWords(text, 0) == 0)
        return text.size();
    const qsizetype end = endOfKeptWords(text, count);
    if (end == 0)
        return 0;
    return isBlank(text.at(end)) ? end + 1 : end;
}

// The text built from a transcript, with what is known about it kept up to
// date, so that each command costs time in proportion to the text it touches
// and not to the whole text: a transcript full of commands takes linear time.
//   - The first `m_blankUpTo` units are known to be blank.
//   - The first `m_normalizedUpTo` units are in the form a word deletion
//     leaves: no leading blank, words separated by single spaces (it may end
//     in a space or inside a word).
//   - `m_folded` is the case- and diacritic-folded form of a prefix of the
//     text, for replacements.
class ResultText {
public:
    const QString& text() const { return m_text; }
    qsizetype size() const { return m_text.size(); }
    bool isEmpty() const { return m_text.isEmpty(); }

    void append(QStringView part) { m_text += part; }

    void truncate(qsizetype length)
    {
        if (length >= m_text.size())
            return;
        m_text.truncate(length);
        m_blankUpTo = std::min(m_blankUpTo, length);
        m_normalizedUpTo = std::min(m_normalizedUpTo, length);
        truncateFolded(length);
    }

    void clear() { truncate(0); }

    void trimTrailingSpaces()
    {
        qsizetype end = m_text.size();
        while (end > 0 && m_text.at(end - 1) == u' ')
            --end;
        truncate(end);
    }

    // Empty after trimming blanks (a line break is not blank).
    bool isBlank()
    {
        while (m_blankUpTo < m_text.size() && ::parlen::isBlank(m_text.at(m_blankUpTo)))
            ++m_blankUpTo;
        return m_blankUpTo == m_text.size();
    }

    // Drops the last `count` words and rebuilds the rest with single spaces
    // and one space at the end; a blank text stays as it is.
    void deleteLastWords(int count)
    {
        if (count < 1 || isBlank())
            return;
        const qsizetype i = endOfKeptWords(m_text, count);
        if (i == 0) {
            clear();
            return;
        }
        // Only the part after the already rebuilt start needs rebuilding.
        const qsizetype rebuilt = std::min(m_normalizedUpTo, i);
        QString rest;
        const bool afterPrefixWord = rebuilt > 0 && m_text.at(rebuilt - 1) != u' ';
        bool separated = false; // blanks since the last word
        bool inWord = false;
        for (qsizetype k = rebuilt; k < i; ++k) {
            const QChar c = m_text.at(k);
            if (::parlen::isBlank(c)) {
                separated = true;
                inWord = false;
                continue;
            }
            if (!inWord && separated && (!rest.isEmpty() || afterPrefixWord))
                rest += u' ';
            inWord = true;
            separated = false;
            rest += c;
        }
        truncate(rebuilt);
        m_text += rest;
        m_text += u' ';
        m_normalizedUpTo = m_text.size();
    }

    void deleteLastSentences(int count)
    {
        const auto cut = sentenceCut(m_text, count);
        if (!cut)
            return;
        const auto [begin, end] = *cut;
        truncate(end);
        if (begin > 0) {
            // Leading white space goes too (rare: only a text that begins with a line break has it).
            m_text.remove(0, std::min(begin, m_text.size()));
            m_blankUpTo = 0;
            m_normalizedUpTo = 0;
            m_folded = {};
        }
    }

    // Puts `replacement` in place of the first occurrence of `find`, compared
    // without case and diacritics; false (and nothing changed) when there is none.
    bool replaceFirst(const QString& find, const QString& replacement)
    {
        const QString needle = text::folded(find);
        if (needle.isEmpty())
            return false;
        extendFolded();
        const qsizetype at = m_folded.text.indexOf(needle);
        if (at < 0)
            return false;
        const auto [from, to] = m_folded.sourceRange(int(at), int(needle.size()));
        m_text.replace(from, to - from, replacement);
        m_blankUpTo = std::min<qsizetype>(m_blankUpTo, from);
        m_normalizedUpTo = std::min<qsizetype>(m_normalizedUpTo, from);

        // The folded form of the replacement takes the place of the folded match.
        text::FoldedText piece = text::foldedWithMap(replacement);
        const int shift = int(replacement.size()) - (to - from);
        for (int& v : piece.sourceStart)
            v += from;
        for (int& v : piece.sourceEnd)
            v += from;
        const int units = int(needle.size());
        for (qsizetype k = at + units; k < m_folded.text.size(); ++k) {
            m_folded.sourceStart[k] += shift;
            m_folded.sourceEnd[k] += shift;
        }
        m_folded.text.replace(at, units, piece.text);
        m_folded.sourceStart.remove(at, units);
        m_folded.sourceEnd.remove(at, units);
        m_folded.sourceStart.insert(at, piece.sourceStart.size(), 0);
        m_folded.sourceEnd.insert(at, piece.sourceEnd.size(), 0);
        std::copy(piece.sourceStart.cbegin(), piece.sourceStart.cend(), m_folded.sourceStart.begin() + at);
        std::copy(piece.sourceEnd.cbegin(), piece.sourceEnd.cend(), m_folded.sourceEnd.begin() + at);
        m_folded.sourceLength += shift;
        return true;
    }

private:
    // Folds what was added since the last time, starting again at the last
    // folded character (a combining mark added after it belongs to it).
    void extendFolded()
    {
        if (m_folded.sourceLength == m_text.size())
            return;
        int from = m_folded.sourceLength;
        if (!m_folded.text.isEmpty()) {
            from = m_folded.sourceStart.last();
            truncateFolded(from);
        }
        const text::FoldedText added = text::foldedWithMap(m_text.mid(from));
        m_folded.text += added.text;
        for (qsizetype k = 0; k < added.sourceStart.size(); ++k) {
            m_folded.sourceStart.append(added.sourceStart.at(k) + from);
            m_folded.sourceEnd.append(added.sourceEnd.at(k) + from);
        }
        m_folded.sourceLength = int(m_text.size());
    }

    // Keeps the folded form of the text's first `length` units at most.
    void truncateFolded(qsizetype length)
    {
        if (m_folded.sourceLength <= length)
            return;
        qsizetype units = m_folded.text.size();
        while (units > 0 && m_folded.sourceEnd.at(units - 1) > length)
            --units;
        m_folded.text.truncate(units);
        m_folded.sourceStart.resize(units);
        m_folded.sourceEnd.resize(units);
        m_folded.sourceLength = units > 0 ? m_folded.sourceEnd.at(units - 1) : 0;
    }

    QString m_text;
    qsizetype m_blankUpTo = 0;
    qsizetype m_normalizedUpTo = 0;
    text::FoldedText m_folded;
};

// Finds the commands of one transcript from left to right. The transcript is
// folded once, and each pattern's next match is remembered until the text
// before it has been used up, so every pattern searches the transcript once.
class CommandScanner {
public:
    explicit CommandScanner(const QString& text)
        : m_text(text), m_folded(text::foldedWithMap(text)), m_next(patterns().size())
    {
    }

    // The earliest command that starts at `position` or later.
    std::optional<InlineVoiceCommands::CommandMatch> next(qsizetype position)
    {
        // The first folded unit whose character starts at `position` or later.
        const qsizetype from = std::lower_bound(m_folded.sourceStart.cbegin(), m_folded.sourceStart.cend(), int(position))
            - m_folded.sourceStart.cbegin();
        std::optional<InlineVoiceCommands::CommandMatch> best;
        const QList<CommandPattern>& list = patterns();
        for (qsizetype i = 0; i < list.size(); ++i) {
            Candidate& candidate = m_next[i];
            if (candidate.exhausted)
                continue;
            if (candidate.foldedStart < from) {
                const QRegularExpressionMatch match = list.at(i).regex.match(m_folded.text, from);
                if (!match.hasMatch()) {
                    candidate.exhausted = true;
                    continue;
                }
                candidate.foldedStart = match.capturedStart();
                const auto [start, end] = m_folded.sourceRange(int(match.capturedStart()), int(match.capturedLength()));
                candidate.start = start;
                candidate.length = end - start;
                candidate.type = list.at(i).parser(match, m_folded, m_text);
            }
            // A first match that is no command hides the pattern until the text passes it.
            if (candidate.type && (!best || candidate.start < best->start))
                best = InlineVoiceCommands::CommandMatch { candidate.start, candidate.length, *candidate.type };
        }
        return best;
    }

private:
    struct Candidate {
        qsizetype foldedStart = -1;
        bool exhausted = false;
        int start = 0;
        int length = 0;
        std::optional<InlineVoiceCommands::CommandType> type;
    };

    const QString& m_text;
    const text::FoldedText m_folded;
    std::vector<Candidate> m_next;
};

class Processor {
public:
    Processor(const QString& previous) : m_previous(previous) { }

    ResultText result;
    QList<ExternalAction> actions;

    // Carries out a command; false for a replacement whose text is not there.
    bool apply(const InlineVoiceCommands::CommandType& type)
    {
        using C = InlineVoiceCommands;
        if (const auto* replace = std::get_if<C::Replace>(&type))
            return result.replaceFirst(replace->find, replace->replaceWith);
        std::visit(
            [this](const auto& command) {
                using T = std::decay_t<decltype(command)>;
                if constexpr (std::is_same_v<T, C::DeleteLastNWords>)
                    deleteWords(command.count);
                else if constexpr (std::is_same_v<T, C::DeleteLastWord>)
                    deleteWords(1);
                else if constexpr (std::is_same_v<T, C::DeleteLastNSentences>)
                    deleteSentences(command.count);
                else if constexpr (std::is_same_v<T, C::DeleteLastSentence>)
                    deleteSentences(1);
                else if constexpr (std::is_same_v<T, C::DeleteAll>)
                    deleteAll();
                else if constexpr (std::is_same_v<T, C::NewLine>) {
                    result.trimTrailingSpaces();
                    result.append(g_bulletListActive ? QStringLiteral("\n") + bullet : QStringLiteral("\n"));
                } else if constexpr (std::is_same_v<T, C::NewParagraph>) {
                    result.trimTrailingSpaces();
                    result.append(g_bulletListActive ? QStringLiteral("\n\n") + bullet : QStringLiteral("\n\n"));
                } else if constexpr (std::is_same_v<T, C::BulletListStart>) {
                    g_bulletListActive = true;
                    result.trimTrailingSpaces();
                    if (!result.isEmpty() && !result.text().endsWith(u'\n'))
                        result.append(u"\n");
                    result.append(bullet);
                } else if constexpr (std::is_same_v<T, C::BulletListEnd>) {
                    g_bulletListActive = false;
                    result.trimTrailingSpaces();
                }
            },
            type);
        return true;
    }

private:
    // Removes from the end of what is left of the previous insertion, keeping
    // its first `kept` units.
    void deleteFromPrevious(qsizetype kept)
    {
        const int removed = text::characterCount(m_previous.mid(kept));
        if (removed >= 1)
            actions.append(ExternalAction::deleteCharacters(removed));
        m_previous.truncate(kept);
    }

    void deleteWords(int count)
    {
        if (!result.isBlank())
            result.deleteLastWords(count);
        else if (!m_previous.isEmpty())
            deleteFromPrevious(keptAfterDeletingWords(m_previous, count));
    }

    void deleteSentences(int count)
    {
        if (!result.isBlank()) {
            result.deleteLastSentences(count);
        } else if (!m_previous.isEmpty()) {
            if (const auto cut = sentenceCut(m_previous, count))
                deleteFromPrevious(cut->second > cut->first ? cut->second : 0);
        }
    }

    void deleteAll()
    {
        if (!result.isBlank())
            result.clear();
        else if (!m_previous.isEmpty())
            deleteFromPrevious(0);
    }

    // What is still left of the previous insertion after earlier deletions.
    QString m_previous;
};

} // namespace

bool InlineVoiceCommands::bulletListActive()
{
    return g_bulletListActive;
}

void InlineVoiceCommands::setBulletListActive(bool active)
{
    g_bulletListActive = active;
}

std::optional<InlineVoiceCommands::CommandMatch> InlineVoiceCommands::findFirstCommand(const QString& text)
{
    return CommandScanner(text).next(0);
}

std::optional<int> InlineVoiceCommands::parseNumber(const QString& word)
{
    const QString f = text::folded(word);
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    if (integer.match(f).hasMatch()) {
        bool ok = false;
        const int value = f.toInt(&ok);
        if (!ok || value < 1)
            return std::nullopt;
        return value;
    }
    const auto it = numberWords().constFind(f);
    if (it == numberWords().cend())
        return std::nullopt;
    return it.value();
}

QString InlineVoiceCommands::trimLeadingPunctuation(const QString& text)
{
    int i = 0;
    while (i < text.size() && (text.at(i) == u'.' || text.at(i) == u',' || text.at(i) == u' '))
        ++i;
    return text.mid(i);
}

QString InlineVoiceCommands::trimTrailingSpaces(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == u' ')
        --end;
    return text.left(end);
}

QString InlineVoiceCommands::deleteLastWords(const QString& text, int count)
{
    ResultText result;
    result.append(text);
    result.deleteLastWords(count);
    return result.text();
}

QString InlineVoiceCommands::deleteLastSentences(const QString& text, int count)
{
    const auto cut = sentenceCut(text, count);
    if (!cut)
        return text;
    return text.mid(cut->first, cut->second - cut->first);
}

InlineVoiceCommands::Result InlineVoiceCommands::process(const QString& text, const QString& previous)
{
    Processor processor(previous);
    CommandScanner scanner(text);
    qsizetype position = 0;
    while (position < text.size()) {
        const auto command = scanner.next(position);
        if (!command) {
            processor.result.append(QStringView(text).mid(position));
            break;
        }
        processor.result.append(QStringView(text).mid(position, command->start - position));
        if (std::holds_alternative<InlineVoiceCommands::Replace>(command->type)
            && !processor.apply(command->type)) {
            // "změň X na Y" with no X before it is what was said, not a command
            // ("prosím změň termín na pondělí"): its first word stays as text
            // and the scan goes on after it.
            qsizetype wordEnd = command->start;
            while (wordEnd < text.size() && !text.at(wordEnd).isSpace())
                ++wordEnd;
            processor.result.append(QStringView(text).mid(command->start, wordEnd - command->start));
            position = wordEnd;
            continue;
        }
        position = command->start + command->length;
        while (position < text.size() && (text.at(position) == u'.' || text.at(position) == u',' || text.at(position) == u' '))
            ++position;
        if (!std::holds_alternative<InlineVoiceCommands::Replace>(command->type))
            processor.apply(command->type);
        const QString& r = processor.result.text();
        if (!r.isEmpty() && position < text.size() && r.back() != u' ' && !isLineBreak(r.back()))
            processor.result.append(u" ");
    }
    processor.result.trimTrailingSpaces();
    return { processor.result.text(), processor.actions };
}

} // namespace parlen
