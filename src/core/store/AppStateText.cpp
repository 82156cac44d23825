// The two clean-up steps the store applies to every transcript: dictionary
// correction, then text expansion.
#include "core/store/AppState.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "platform/Clipboard.h"
#include "core/text/DictionaryCorrector.h"
#include "core/text/FuzzyMatcher.h"
#include "core/text/TextMatching.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace parlen {

namespace {

QList<QString> enabledWords(const QList<DictionaryEntry>& dictionary)
{
    QList<QString> words;
    for (const DictionaryEntry& entry : dictionary) {
        if (entry.isEnabled)
            words.append(entry.word);
    }
    return words;
}

QString correctedText(const QList<QString>& words, const QString& text)
{
    if (words.isEmpty())
        return text;
    DictionaryCorrector corrector(text);
    corrector.applyAll(words);
    return corrector.text();
}

// The enabled expansions, longest trigger first (equally long ones keep their order).
std::vector<const TextExpansion*> expansionOrder(const QList<TextExpansion>& expansions)
{
    struct Candidate {
        const TextExpansion* expansion;
        qsizetype triggerLength;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(size_t(expansions.size()));
    for (const TextExpansion& expansion : expansions) {
        if (expansion.isEnabled)
            candidates.push_back({ &expansion, textmatch::characterCount(expansion.triggerPhrase) });
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.triggerLength > b.triggerLength; });
    std::vector<const TextExpansion*> ordered;
    ordered.reserve(candidates.size());
    for (const Candidate& candidate : candidates)
        ordered.push_back(candidate.expansion);
    return ordered;
}

QList<TextExpansion> orderedExpansions(const QList<TextExpansion>& expansions)
{
    const std::vector<const TextExpansion*> order = expansionOrder(expansions);
    QList<TextExpansion> ordered;
    ordered.reserve(qsizetype(order.size()));
    for (const TextExpansion* expansion : order)
        ordered.append(*expansion);
    return ordered;
}

// `fill` gives an expansion's text with its placeholders filled.
QString expandedText(const std::vector<const TextExpansion*>& ordered, bool presetActive, const QString& text,
                     const std::function<QString(const TextExpansion&)>& fill)
{
    QString current = text;
    // Every trigger competes for the places it matches: one said exactly (or
    // most closely) gets its own text, not that of a longer or earlier
    // trigger a near match away.
    QList<QString> triggers;
    triggers.reserve(qsizetype(ordered.size()));
    for (const TextExpansion* entry : ordered)
        triggers.append(entry->triggerPhrase);
    const FuzzyMatcher::PhraseSet rivals(std::move(triggers));
    for (const TextExpansion* entry : ordered) {
        const TextExpansion& expansion = *entry;
        // The clipboard is not put into text that a language model will rewrite.
        if (presetActive && TextExpansion::containsClipboardPlaceholder(expansion.expandedText)) {
            log(QStringLiteral("[AppState] Skipping clipboard expansion '%1' (preset is active)").arg(expansion.triggerPhrase));
            continue;
        }
        const QString filled = fill(expansion);
        const QString result = FuzzyMatcher::replace(expansion.triggerPhrase, filled, current, &rivals);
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

} // namespace

QString AppState::applyDictionaryCorrections(const QString& text) const
{
    return correctedText(enabledWords(m_dictionary), text);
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
    // The time and the clipboard are looked up once for the whole step, as the
    // clean-up snapshot does: a local-time look-up per expansion is slow, and
    // every expansion of one step should see the same moment.
    std::optional<QDateTime> now;
    std::optional<QString> clipboardText;
    // The store's own list outlives the step: no copy of it is needed.
    return expandedText(expansionOrder(m_textExpansions), presetActive, text,
                        [&now, &clipboardText](const TextExpansion& expansion) {
                            if (!expansion.expandedText.contains(QLatin1Char('{')))
                                return expansion.expandedText;
                            if (!now)
                                now = Clock::shared().now().toLocalTime();
                            return expansion.expandPlaceholders(*now, [&clipboardText] {
                                if (!clipboardText)
                                    clipboardText = Clipboard::shared().text().value_or(QString());
                                return *clipboardText;
                            });
                        });
}

AppState::CleanUp AppState::cleanUpSnapshot() const
{
    CleanUp snapshot;
    snapshot.dictionaryWords = enabledWords(m_dictionary);
    snapshot.expansions = orderedExpansions(m_textExpansions);
    snapshot.presetActive = m_selectedPreset && !m_selectedPreset->systemPrompt.isEmpty();
    snapshot.localNow = Clock::shared().now().toLocalTime();
    if (!snapshot.presetActive
        && std::any_of(snapshot.expansions.cbegin(), snapshot.expansions.cend(), [](const TextExpansion& expansion) {
               return TextExpansion::containsClipboardPlaceholder(expansion.expandedText);
           }))
        snapshot.clipboard = Clipboard::shared().text().value_or(QString());
    return snapshot;
}

QString AppState::CleanUp::run(const QString& text, QString* correctedOnly) const
{
    const QString corrected = correctedText(dictionaryWords, text);
    if (correctedOnly)
        *correctedOnly = corrected;
    const QDateTime now = localNow;
    const QString clipboardText = clipboard;
    std::vector<const TextExpansion*> ordered;
    ordered.reserve(size_t(expansions.size()));
    for (const TextExpansion& expansion : expansions)
        ordered.push_back(&expansion);
    return expandedText(ordered, presetActive, corrected, [now, clipboardText](const TextExpansion& expansion) {
        return expansion.expandPlaceholders(now, [&clipboardText] { return clipboardText; });
    });
}

} // namespace parlen
