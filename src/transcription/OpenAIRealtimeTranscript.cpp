#include "transcription/OpenAIRealtimeTranscript.h"

namespace parlen {

namespace {
QString joined(const QString& first, const QString& second)
{
    if (second.isEmpty())
        return first;
    if (first.isEmpty())
        return second;
    return first + QLatin1Char(' ') + second;
}
} // namespace

void OpenAIRealtimeTranscript::clear()
{
    m_segments.clear();
    m_current.clear();
}

void OpenAIRealtimeTranscript::speechStarted()
{
    m_current = placeholder;
}

void OpenAIRealtimeTranscript::appendDelta(const QString& delta)
{
    m_current += delta;
}

void OpenAIRealtimeTranscript::committed(const QString& itemId, const QString& previousItemId)
{
    if (itemId.isEmpty())
        return;
    for (const Segment& segment : std::as_const(m_segments)) {
        if (segment.itemId == itemId)
            return;
    }
    qsizetype at = m_segments.size();
    if (!previousItemId.isEmpty()) {
        for (qsizetype i = 0; i < m_segments.size(); ++i) {
            if (m_segments[i].itemId == previousItemId) {
                at = i + 1;
                break;
            }
        }
    }
    m_segments.insert(at, Segment { itemId, QString() });
}

void OpenAIRealtimeTranscript::accept(const QString& itemId, const QString& transcript)
{
    m_current.clear();
    if (!itemId.isEmpty()) {
        for (Segment& segment : m_segments) {
            if (segment.itemId == itemId && segment.text.isEmpty()) {
                segment.text = transcript;
                return;
            }
        }
    }
    m_segments.append(Segment { itemId, transcript });
}

QString OpenAIRealtimeTranscript::accumulatedText() const
{
    QString text;
    for (const Segment& segment : m_segments)
        text = joined(text, segment.text);
    return text;
}

QString OpenAIRealtimeTranscript::displayText() const
{
    return joined(accumulatedText(), m_current);
}

QString OpenAIRealtimeTranscript::finalText() const
{
    // The placeholder only stands for speech still being transcribed; it is
    // never part of what was said.
    QString current = m_current;
    if (current.startsWith(placeholder))
        current.remove(0, placeholder.size());
    return joined(accumulatedText(), current.trimmed()).trimmed();
}

} // namespace parlen
