#include "transcription/soniox/SonioxTranscript.h"

#include "base/Log.h"
#include "core/text/CodePoints.h"
#include "core/text/TextUnits.h"
#include "transcription/soniox/SonioxProtocol.h"

#include <QChar>
#include <QRegularExpression>

#include <array>
#include <utility>

namespace parlen {

void SonioxTranscript::clear()
{
    m_final.clear();
    m_nonFinal.clear();
}

void SonioxTranscript::apply(const QList<SonioxToken>& tokens)
{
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
        if (token.isFinal)
            m_final.append(token);
        else
            nonFinal.append(token);
    }
    m_nonFinal = std::move(nonFinal);
}

QString SonioxTranscript::currentText(bool translationMode) const
{
    QString joined;
    const auto add = [&](const QList<SonioxToken>& tokens) {
        for (const SonioxToken& token : tokens) {
            // While translating, the spoken words are not what the user asked for.
            if (translationMode && token.translationStatus == SonioxTranslationStatus::original)
                continue;
            if (token.text == soniox::endMarker || token.text == soniox::finMarker)
                continue;
            joined += token.text;
        }
    };
    add(m_final);
    add(m_nonFinal);
    return joined.trimmed();
}

QString SonioxTranscript::applyJoinFixes(const QString& text)
{
    // Not inside longer words: "teď kam" stays as it is.
    static const auto fixes = [] {
        const std::array<std::pair<const char*, const char*>, 5> pairs { {
            { "teď ka", "teďka" },
            { "ně co", "něco" },
            { "teď kom", "teďkom" },
            { "teraz ka", "terazka" },
            { "nie čo", "niečo" },
        } };
        QList<std::pair<QRegularExpression, QString>> compiled;
        for (const auto& [split, joined] : pairs) {
            const QString pattern = QStringLiteral("(?<![\\p{L}\\p{M}\\p{N}])%1(?![\\p{L}\\p{M}\\p{N}])")
                                        .arg(QRegularExpression::escape(QString::fromUtf8(split)));
            compiled.append({ QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption),
                              QString::fromUtf8(joined) });
        }
        return compiled;
    }();
    QString result = text;
    for (const auto& [pattern, joined] : fixes)
        result.replace(pattern, joined);
    return result;
}

SonioxTranscript::ScriptCheck SonioxTranscript::checkScript(const QString& tokenText)
{
    ScriptCheck check;
    if (tokenText.isEmpty() || tokenText.startsWith(u'<') || tokenText.trimmed().isEmpty())
        return check;
    for (const text::CodePoint& point : text::codePoints(tokenText)) {
        const char32_t c = point.value;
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
    // A text of exactly the cap counts as reaching it.
    const bool atCap = text::characterCount(text) >= characterCap;
    if (reached)
        *reached = atCap;
    return atCap ? text::firstCharacters(text, characterCap) : text;
}

} // namespace parlen
