#include "core/services/KeptRecordings.h"

#include "base/Json.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"

#include <utility>

namespace parlen {

bool KeptRecordings::holdsOnlyRecording(const DictationRecord& record)
{
    return record.processedText.isEmpty() && record.audioFileName && !record.audioFileName->isEmpty();
}

bool KeptRecordings::canBeTranscribed(const DictationRecord& record)
{
    return holdsOnlyRecording(record) && record.hasAudioFile();
}

QString KeptRecordings::noteShown(const DictationRecord& record)
{
    if (!holdsOnlyRecording(record) || record.hasAudioFile())
        return record.originalText;
    return L(LocalizedString::keptRecordingGone);
}

void KeptRecordings::transcribe(const QUuid& id)
{
    if (!m_transcriber) {
        log(QStringLiteral("[KeptRecordings] No dictation engine to transcribe record %1 with").arg(json::uuidString(id)));
        return;
    }
    m_transcriber(id);
}

KeptRecordings::Transcriber KeptRecordings::setTranscriber(Transcriber transcriber)
{
    return std::exchange(m_transcriber, std::move(transcriber));
}

void KeptRecordings::setTranscribing(const QUuid& id, bool running)
{
    if (running == m_running.contains(id))
        return;
    if (running)
        m_running.insert(id);
    else
        m_running.remove(id);
    emit transcribingChanged();
}

} // namespace parlen
