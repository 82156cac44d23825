#include "transcription/SpeculativeCorrections.h"

#include "core/store/AppState.h"
#include "base/Log.h"
#include "core/text/TextUnits.h"

#include <QRegularExpression>

namespace parlen {

void SpeculativeCorrections::load()
{
    const AppState& state = AppState::shared();
    load(state.dictionary(), state.textExpansions());
}

void SpeculativeCorrections::load(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& textExpansions)
{
    m_map.clear();
    for (const DictionaryEntry& entry : dictionary) {
        if (!entry.isEnabled)
            continue;
        const QString& word = entry.word;
        const QString foldedForm = text::folded(word);
        const QString lower = text::lowerCased(word);
        if (foldedForm != lower)
            m_map.insert(foldedForm, word);
        if (lower != word)
            m_map.insert(lower, word);
    }
    for (const TextExpansion& expansion : textExpansions) {
        if (!expansion.isEnabled)
            continue;
        for (const QString& piece : expansion.triggerPhrase.split(QRegularExpression(QStringLiteral("[ \\t]")), Qt::SkipEmptyParts)) {
            const QString foldedForm = text::folded(piece);
            if (foldedForm != text::lowerCased(piece) && !m_map.contains(foldedForm))
                m_map.insert(foldedForm, piece);
        }
    }
    if (!m_map.isEmpty())
        log(QStringLiteral("%1 🔧 Loaded %2 speculative corrections").arg(m_tag).arg(m_map.size()));
}

namespace {
// Length in UTF-16 units of the punctuation at the start / end of `word`.
int leadingPunctuation(const QList<text::CodePoint>& points)
{
    int end = 0;
    for (const text::CodePoint& c : points) {
        if (!text::isPunctuation(c.value))
            break;
        end = c.end;
    }
    return end;
}

int trailingPunctuation(const QList<text::CodePoint>& points, int length, int floor)
{
    int start = length;
    for (auto it = points.crbegin(); it != points.crend() && it->start >= floor; ++it) {
        if (!text::isPunctuation(it->value))
            break;
        start = it->start;
    }
    return length - start;
}
} // namespace

QString SpeculativeCorrections::apply(const QString& text) const
{
    if (m_map.isEmpty())
        return text;
    QStringList words = text.split(QRegularExpression(QStringLiteral("[ \\t]")));
    int corrections = 0;
    for (QString& word : words) {
        const QList<text::CodePoint> points = text::codePoints(word);
        const int lead = leadingPunctuation(points);
        const int trail = trailingPunctuation(points, int(word.size()), lead);
        const QString core = word.mid(lead, word.size() - lead - trail);
        if (core.isEmpty())
            continue;
        const auto it = m_map.constFind(text::lowerCased(core));
        if (it == m_map.cend())
            continue;
        word = word.left(lead) + it.value() + word.right(trail);
        ++corrections;
    }
    if (corrections == 0)
        return text;
    log(QStringLiteral("%1 🔧 Applied %2 speculative correction(s)").arg(m_tag).arg(corrections));
    return words.join(u' ');
}

} // namespace parlen
