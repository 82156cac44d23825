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

bool isBlank(const QString& text)
{
    return text::trimmedBlanks(text).isEmpty();
}

// Trims white space and line breaks; gives the offset of the trimmed part.
QString trimmedAll(const QString& text, int* offset)
{
    int begin = 0;
    int end = int(text.size());
    while (begin < end && text.at(begin).isSpace())
        ++begin;
    while (end > begin && text.at(end - 1).isSpace())
        --end;
    if (offset)
        *offset = begin;
    return text.mid(begin, end - begin);
}

struct SentenceCut {
    bool unchanged = false; // nothing to delete from
    int keep = 0;           // length of the kept part of the trimmed text
};

SentenceCut planSentenceDeletion(const QString& trimmed, int count)
{
    if (trimmed.isEmpty())
        return { true, 0 };
    // Compiled on every call: sentence deletions are rare.
    const QRegularExpression sentence(QStringLiteral("[^.!?]*[.!?]"));
    QList<int> ends;
    auto it = sentence.globalMatch(trimmed);
    while (it.hasNext())
        ends.append(int(it.next().capturedEnd()));
    const int c = int(ends.size());
    if (c == 0)
        return { false, 0 };
    const bool hasTail = !text::trimmedBlanks(trimmed.mid(ends.last())).isEmpty();
    const int t = hasTail ? count - 1 : count;
    if (t >= c)
        return { false, 0 };
    return { false, ends.at(c - t - 1) };
}

// Word spans (start, end) of `text`, split at spaces and tabs.
QList<std::pair<int, int>> wordSpans(const QString& text)
{
    QList<std::pair<int, int>> spans;
    int start = -1;
    for (const text::CodePoint& c : text::codePoints(text)) {
        if (text::isBlankCharacter(c.value)) {
            if (start >= 0)
                spans.append({ start, c.start });
            start = -1;
        } else if (start < 0) {
            start = c.start;
        }
    }
    if (start >= 0)
        spans.append({ start, int(text.size()) });
    return spans;
}

// What is kept of the previous insertion when the last `count` words are
// deleted from it: always a prefix of it, so the difference is exactly the
// characters to remove with backspaces.
QString keptAfterDeletingWords(const QString& previous, int count)
{
    const auto spans = wordSpans(previous);
    if (spans.isEmpty())
        return previous;
    const int keepWords = int(spans.size()) - std::min<int>(count, int(spans.size()));
    if (keepWords == 0)
        return QString();
    int end = spans.at(keepWords - 1).second;
    if (end < previous.size() && text::isBlankCharacter(previous.at(end).unicode()))
        ++end; // the separating space stays, as in the transcript
    return previous.left(end);
}

QString keptAfterDeletingSentences(const QString& previous, int count)
{
    int offset = 0;
    const QString trimmed = trimmedAll(previous, &offset);
    const SentenceCut cut = planSentenceDeletion(trimmed, count);
    if (cut.unchanged)
        return previous;
    if (cut.keep == 0)
        return QString();
    return previous.left(offset + cut.keep);
}

class Processor {
public:
    Processor(const QString& previous) : m_previous(previous) { }

    QString result;
    QList<ExternalAction> actions;

    void apply(const InlineVoiceCommands::CommandType& type)
    {
        using C = InlineVoiceCommands;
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
                else if constexpr (std::is_same_v<T, C::Replace>)
                    replace(command.find, command.replaceWith);
                else if constexpr (std::is_same_v<T, C::NewLine>)
                    result = C::trimTrailingSpaces(result) + (g_bulletListActive ? QStringLiteral("\n") + bullet : QStringLiteral("\n"));
                else if constexpr (std::is_same_v<T, C::NewParagraph>)
                    result = C::trimTrailingSpaces(result) + (g_bulletListActive ? QStringLiteral("\n\n") + bullet : QStringLiteral("\n\n"));
                else if constexpr (std::is_same_v<T, C::BulletListStart>) {
                    g_bulletListActive = true;
                    result = C::trimTrailingSpaces(result);
                    if (!result.isEmpty() && !result.endsWith(u'\n'))
                        result += u'\n';
                    result += bullet;
                } else if constexpr (std::is_same_v<T, C::BulletListEnd>) {
                    g_bulletListActive = false;
                    result = C::trimTrailingSpaces(result);
                }
            },
            type);
    }

private:
    // Removes from the end of what is left of the previous insertion, keeping `kept`.
    void deleteFromPrevious(const QString& kept)
    {
        const int removed = text::characterCount(m_previous) - text::characterCount(kept);
        if (removed >= 1)
            actions.append(ExternalAction::deleteCharacters(removed));
        m_previous = kept;
    }

    void deleteWords(int count)
    {
        if (!isBlank(result))
            result = InlineVoiceCommands::deleteLastWords(result, count);
        else if (!m_previous.isEmpty())
            deleteFromPrevious(keptAfterDeletingWords(m_previous, count));
    }

    void deleteSentences(int count)
    {
        if (!isBlank(result))
            result = InlineVoiceCommands::deleteLastSentences(result, count);
        else if (!m_previous.isEmpty())
            deleteFromPrevious(keptAfterDeletingSentences(m_previous, count));
    }

    void deleteAll()
    {
        if (!isBlank(result))
            result.clear();
        else if (!m_previous.isEmpty())
            deleteFromPrevious(QString());
    }

    void replace(const QString& find, const QString& replaceWith)
    {
        const QString needle = text::folded(find);
        if (needle.isEmpty())
            return;
        const text::FoldedText haystack = text::foldedWithMap(result);
        const qsizetype at = haystack.text.indexOf(needle);
        if (at < 0)
            return;
        const auto [from, to] = haystack.sourceRange(int(at), int(needle.size()));
        result.replace(from, to - from, replaceWith);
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
    const text::FoldedText folded = text::foldedWithMap(text);
    std::optional<CommandMatch> best;
    for (const CommandPattern& pattern : patterns()) {
        const QRegularExpressionMatch match = pattern.regex.match(folded.text);
        if (!match.hasMatch())
            continue;
        auto type = pattern.parser(match, folded, text);
        if (!type)
            continue;
        const auto [from, to] = folded.sourceRange(int(match.capturedStart()), int(match.capturedLength()));
        if (!best || from < best->start)
            best = CommandMatch { from, to - from, std::move(*type) };
    }
    return best;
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
    if (text::trimmedBlanks(text).isEmpty())
        return text;
    QStringList words = text::splitOnBlanks(text);
    words.resize(words.size() - std::min<qsizetype>(count, words.size()));
    if (words.isEmpty())
        return QString();
    return words.join(u' ') + u' ';
}

QString InlineVoiceCommands::deleteLastSentences(const QString& text, int count)
{
    const QString trimmed = trimmedAll(text, nullptr);
    const SentenceCut cut = planSentenceDeletion(trimmed, count);
    if (cut.unchanged)
        return text;
    return trimmed.left(cut.keep);
}

InlineVoiceCommands::Result InlineVoiceCommands::process(const QString& text, const QString& previous)
{
    Processor processor(previous);
    QString rest = text;
    while (!rest.isEmpty()) {
        const auto command = findFirstCommand(rest);
        if (!command) {
            processor.result += rest;
            break;
        }
        processor.result += rest.left(command->start);
        rest = trimLeadingPunctuation(rest.mid(command->start + command->length));
        processor.apply(command->type);
        const QString& r = processor.result;
        if (!r.isEmpty() && !rest.isEmpty() && r.back() != u' ' && !isLineBreak(r.back()))
            processor.result += u' ';
    }
    return { trimTrailingSpaces(processor.result), processor.actions };
}

} // namespace parlen
