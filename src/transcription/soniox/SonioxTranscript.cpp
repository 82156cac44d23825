#include "transcription/soniox/SonioxTranscript.h"

#include "base/Log.h"
#include "core/text/CodePoints.h"
#include "core/text/TextUnits.h"
#include "transcription/soniox/SonioxProtocol.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <utility>

namespace parlen {

namespace {

// A letter, mark or digit: what the split-word repairs count as inside a word.
// The halves of a surrogate pair count as inside, so a text is never cut there.
bool isWordUnit(QChar c)
{
    return c.isLetterOrNumber() || c.isMark() || c.isSurrogate();
}

// A letter, mark or number: what the split-word repairs count as inside a
// word, code point by code point (a lone surrogate is none of them).
bool isWordCharacter(char32_t c)
{
    return c != 0 && (QChar::isLetterOrNumber(c) || QChar::isMark(c));
}

// The code point that ends at `at`, or 0 at the start of `text`.
char32_t codePointBefore(QStringView text, qsizetype at)
{
    return text::lastCodePoint(text.first(at));
}

// The code point that starts at `at`, or 0 at the end of `text`.
char32_t codePointAt(QStringView text, qsizetype at)
{
    return text::firstCodePoint(text.sliced(at));
}

// The words the service splits, as split and as they are written.
constexpr std::array<std::pair<const char*, const char*>, 5> joinFixPairs { {
    { "teď ka", "teďka" },
    { "ně co", "něco" },
    { "teď kom", "teďkom" },
    { "teraz ka", "terazka" },
    { "nie čo", "niečo" },
} };

// Whether `word` is the first half of a split word ("teď", "ně" …).
bool isFirstHalf(QStringView word)
{
    static const QStringList halves = [] {
        QStringList all;
        for (const auto& [split, joined] : joinFixPairs)
            all << QString::fromUtf8(split).section(u' ', 0, 0);
        return all;
    }();
    return halves.contains(word);
}

// Where `raw` can be cut so that the repairs of both parts, joined, are the
// repairs of the whole: after a character that is no part of a word, unless
// it is the space behind the first half of a split word. Every repair joins a
// first half, one space and a second half standing as whole words, so none
// can reach over such a cut, and a joined word is never a first half. The
// last such place at or before `limit`, or 0. (The part before `raw` ends at
// such a place too, so a word at the start of `raw` is whole.)
qsizetype lastSafeCut(const QString& raw, qsizetype limit)
{
    for (qsizetype cut = std::min(limit, raw.size()); cut >= 2; --cut) {
        const QChar before = raw.at(cut - 1);
        if (isWordUnit(before))
            continue;
        if (before == u' ' && isWordUnit(raw.at(cut - 2))) {
            qsizetype start = cut - 2;
            while (start > 0 && isWordUnit(raw.at(start - 1)))
                --start;
            if (isFirstHalf(QStringView(raw).mid(start, cut - 1 - start)))
                continue;
        }
        return cut;
    }
    return 0;
}

// The unrepaired end of the final text is kept this long at least, so that a
// repair still to come (a word split over two tokens) finds both halves.
constexpr qsizetype openTail = 64;

} // namespace

void SonioxTranscript::Text::clear()
{
    finalText.clear();
    repaired.clear();
    settledLength = 0;
    nonFinalText.clear();
}

void SonioxTranscript::Text::appendFinal(const QString& text)
{
    finalText += text;
    if (finalText.size() - settledLength < 2 * openTail)
        return;
    // The part before the open end is repaired once and kept.
    const QString open = finalText.mid(settledLength);
    const qsizetype cut = lastSafeCut(open, open.size() - openTail);
    if (cut == 0)
        return;
    repaired += applyJoinFixes(open.left(cut));
    settledLength += cut;
}

QString SonioxTranscript::Text::repairedText() const
{
    return (repaired + applyJoinFixes(finalText.mid(settledLength) + nonFinalText)).trimmed();
}

bool SonioxTranscript::isShown(const SonioxToken& token, bool translationMode)
{
    // While translating, the spoken words are not what the user asked for.
    if (translationMode && token.translationStatus == SonioxTranslationStatus::original)
        return false;
    return token.text != soniox::endMarker && token.text != soniox::finMarker;
}

void SonioxTranscript::clear()
{
    m_final.clear();
    m_nonFinal.clear();
    m_all.clear();
    m_translated.clear();
    m_held = false;
}

void SonioxTranscript::apply(const QList<SonioxToken>& tokens)
{
    if (m_held)
        return;
    QList<SonioxToken> nonFinal;
    for (const SonioxToken& token : tokens) {
        const ScriptCheck check = checkScript(token.text);
        if (check.verdict == ScriptCheck::Verdict::nonLatin) {
            log(QStringLiteral("[SonioxService] 🚫 Filtering out non-Latin token (%1 chars)").arg(text::characterCount(token.text)));
            continue;
        }
        if (check.verdict == ScriptCheck::Verdict::mostlyNonLatin) {
            log(QStringLiteral("[SonioxService] 🚫 Filtering out mostly non-Latin token (%1 chars, latin: %2, non-latin: %3)")
                    .arg(text::characterCount(token.text))
                    .arg(check.latin)
                    .arg(check.nonLatin));
            continue;
        }
        if (!token.isFinal) {
            nonFinal.append(token);
            continue;
        }
        m_final.append(token);
        for (const bool translationMode : { false, true })
            if (isShown(token, translationMode))
                text(translationMode).appendFinal(token.text);
    }
    m_nonFinal = std::move(nonFinal);
    for (const bool translationMode : { false, true }) {
        QString& joined = text(translationMode).nonFinalText;
        joined.clear();
        for (const SonioxToken& token : m_nonFinal)
            if (isShown(token, translationMode))
                joined += token.text;
    }
}

QString SonioxTranscript::currentText(bool translationMode) const
{
    const Text& shown = text(translationMode);
    return (shown.finalText + shown.nonFinalText).trimmed();
}

QString SonioxTranscript::repairedText(bool translationMode) const
{
    return text(translationMode).repairedText();
}

QString SonioxTranscript::applyJoinFixes(const QString& text)
{
    // A repair takes a first half, one space and a second half, each a whole
    // word: not inside longer words ("teď kam" stays as it is). No word is
    // both a first and a second half, so no two repairs overlap and a joined
    // word starts none: one look at every space does all the repairs at once.
    // A stream may send thousands of long messages, each repaired anew: the
    // look costs one step through the text, and a little more only at a
    // space behind the last letter of a first half.
    struct Fix {
        QString first;
        QString second;
        QString joined;
    };
    static const QList<Fix> fixes = [] {
        QList<Fix> all;
        for (const auto& [split, joined] : joinFixPairs) {
            const QString pair = QString::fromUtf8(split);
            all.append({ pair.section(u' ', 0, 0), pair.section(u' ', 1), QString::fromUtf8(joined) });
        }
        return all;
    }();
    // The last letters of the first halves.
    static const std::array<char16_t, joinFixPairs.size()> lastLetters = [] {
        std::array<char16_t, joinFixPairs.size()> letters {};
        for (qsizetype i = 0; i < fixes.size(); ++i)
            letters[size_t(i)] = fixes[i].first.back().unicode();
        return letters;
    }();
    const auto endsFirstHalf = [](QChar c) {
        return std::find(lastLetters.begin(), lastLetters.end(), c.unicode()) != lastLetters.end();
    };
    const auto holdsAt = [](QStringView text, qsizetype at, const QString& word) {
        return at >= 0 && at + word.size() <= text.size() && text.sliced(at, word.size()) == word;
    };
    const QStringView view(text);
    QString result;
    qsizetype copied = 0; // the end of what `result` holds
    for (qsizetype space = 1; space < view.size(); ++space) {
        if (view[space] != u' ' || !endsFirstHalf(view[space - 1]))
            continue;
        for (const Fix& fix : fixes) {
            const qsizetype start = space - fix.first.size();
            const qsizetype end = space + 1 + fix.second.size();
            if (start < copied || !holdsAt(view, start, fix.first) || !holdsAt(view, space + 1, fix.second)
                || isWordCharacter(codePointBefore(view, start)) || isWordCharacter(codePointAt(view, end)))
                continue;
            if (copied == 0)
                result.reserve(text.size());
            result += view.sliced(copied, start - copied);
            result += fix.joined;
            copied = end;
            break;
        }
    }
    if (copied == 0)
        return text;
    result += view.sliced(copied);
    return result;
}

SonioxTranscript::ScriptCheck SonioxTranscript::checkScript(const QString& tokenText)
{
    ScriptCheck check;
    const QStringView view(tokenText);
    if (view.isEmpty() || view.startsWith(u'<') || view.trimmed().isEmpty())
        return check;
    // Code point by code point as the text stands (a lone surrogate stands
    // for itself): a long token costs no copy of itself.
    for (qsizetype i = 0; i < view.size(); ++i) {
        const char32_t c = text::firstCodePoint(view.sliced(i));
        if (c > 0xFFFF)
            ++i; // its low surrogate
        if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
            ++check.latin;
            continue;
        }
        if (QChar::isSpace(c) || text::isPunctuation(c) || QChar::category(c) == QChar::Number_DecimalDigit)
            continue;
        const bool latin = (c >= 0x41 && c <= 0x7A) || (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF);
        if (latin)
            ++check.latin;
        else if (c >= 0x250)
            ++check.nonLatin;
    }
    if (check.latin == 0 && check.nonLatin > 0)
        check.verdict = ScriptCheck::Verdict::nonLatin;
    else if (check.nonLatin > 0 && double(check.nonLatin) / double(check.latin + check.nonLatin) > 0.5)
        check.verdict = ScriptCheck::Verdict::mostlyNonLatin;
    return check;
}

QString SonioxTranscript::capped(const QString& text, bool* reached)
{
    // A text of exactly the cap counts as reaching it. A character is at
    // least one UTF-16 unit: a shorter text is not counted.
    const bool atCap = text.size() >= characterCap && text::characterCount(text) >= characterCap;
    if (reached)
        *reached = atCap;
    return atCap ? text::firstCharacters(text, characterCap) : text;
}

} // namespace parlen
