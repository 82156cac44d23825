// The two clean-up steps the store applies to every transcript: dictionary
// correction, then text expansion.
#include "core/store/AppState.h"

#include "base/Log.h"
#include "core/text/DictionaryCorrector.h"
#include "core/text/FuzzyMatcher.h"
#include "core/text/TextMatching.h"

#include <algorithm>

namespace parlen {

QString AppState::applyDictionaryCorrections(const QString& text) const
{
    QList<QString> words;
    for (const DictionaryEntry& entry : m_dictionary) {
        if (entry.isEnabled)
            words.append(entry.word);
    }
    if (words.isEmpty())
        return text;
    DictionaryCorrector corrector(text);
    for (const QString& word : std::as_const(words)) {
        if (!word.isEmpty())
            corrector.apply(word);
    }
    return corrector.text();
}

QString AppState::applyDictionaryCorrection(const QString& word, const QString& text)
{
    DictionaryCorrector corrector(text);
    corrector.apply(word);
    return corrector.text();
}

QString AppState::capitalizeIfSentenceStart(const QString& word, qsizetype position, const QString& text)
{
    return DictionaryCorrector::capitalizeIfSentenceStart(word, position, text);
}

QString AppState::applyTextExpansions(const QString& text) const
{
    const bool presetActive = m_selectedPreset && !m_selectedPreset->systemPrompt.isEmpty();

    struct Candidate {
        const TextExpansion* expansion;
        qsizetype triggerLength;
    };
    const QList<TextExpansion> expansions = m_textExpansions;
    std::vector<Candidate> candidates;
    for (const TextExpansion& expansion : expansions) {
        if (expansion.isEnabled)
            candidates.push_back({ &expansion, textmatch::characterCount(expansion.triggerPhrase) });
    }
    // Longest trigger first, so a phrase that contains a shorter trigger wins;
    // equally long triggers keep their order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.triggerLength > b.triggerLength; });

    QString current = text;
    for (const Candidate& candidate : candidates) {
        const TextExpansion& expansion = *candidate.expansion;
        // The clipboard is not put into text that a language model will rewrite.
        if (presetActive && TextExpansion::containsClipboardPlaceholder(expansion.expandedText)) {
            log(QStringLiteral("[AppState] Skipping clipboard expansion '%1' (preset is active)").arg(expansion.triggerPhrase));
            continue;
        }
        const QString filled = expansion.expandPlaceholders();
        const QString result = FuzzyMatcher::replace(expansion.triggerPhrase, filled, current);
        if (result == current)
            continue;
        current = result;
        // The filled text may hold the clipboard: only its length is logged.
        log(QStringLiteral("[AppState] ✅ Expansion triggered: '%1' → %2 characters")
                .arg(expansion.triggerPhrase)
                .arg(textmatch::characterCount(filled)));
    }
    return current;
}

} // namespace parlen
