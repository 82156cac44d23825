// The draft history record of a realtime dictation: made when the recording
// starts, rewritten every ten seconds with the live transcript, and at the end
// replaced by the final record, kept with the text reached so far after a
// failure, or removed.
#include "dictation/DictationManager.h"

#include "core/store/AppState.h"
#include "core/sync/EditClock.h"
#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/services/LocalWhisperService.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

namespace parlen {

namespace {

QString oneDecimal(double value)
{
    return QString::asprintf("%.1f", value);
}

std::optional<QString> selectedPresetName()
{
    const std::optional<Preset>& preset = AppState::shared().selectedPreset();
    return preset ? std::optional<QString>(preset->name) : std::nullopt;
}

} // namespace

QString DictationManager::currentDraftText() const
{
    if (!m_isUsingRealtimeMode)
        return {};
    // The stream this dictation started; the selected mode when none is known.
    const bool openAI = m_capture == Capture::openAIRealtime
        || (m_capture != Capture::soniox && currentTranscriptionMode() == TranscriptionMode::openaiRealtime);
    return openAI ? OpenAIRealtimeTranscriptionService::shared().partialText() : SonioxService::shared().partialText();
}

QString DictationManager::transcriptionModelLabel() const
{
    if (m_isUsingRealtimeMode) {
        const bool openAI = m_capture == Capture::openAIRealtime
            || (m_capture != Capture::soniox && currentTranscriptionMode() == TranscriptionMode::openaiRealtime);
        return openAI ? QStringLiteral("OpenAI") : QStringLiteral("Soniox");
    }
    if (isOffline())
        return onDeviceModelLabel();
    return QStringLiteral("Whisper");
}

QString DictationManager::onDeviceModelLabel()
{
    const std::optional<WhisperModelSize> model = LocalWhisperService::shared().activeModel();
    return model ? model->displayName() : QStringLiteral("Offline");
}

void DictationManager::createDraftRecord()
{
    const DictationRecord draft(QUuid::createUuid(), Clock::shared().now(), L(LocalizedString::draftRecordingInProgress),
                                QString(), selectedPresetName(), 0, isOffline(), std::nullopt, transcriptionModelLabel());
    m_draftRecordId = draft.id;
    AppState::shared().addRecord(draft);
    log(QStringLiteral("[DictationManager] Draft record created: ") + json::uuidString(draft.id));
    startDraftSaveTimer();
}

void DictationManager::startDraftSaveTimer()
{
    m_draftSaveTimer.cancel();
    m_draftSaveTimer = Clock::shared().repeating(draftSaveInterval, this, [this] { updateDraftRecord(); });
    log(QStringLiteral("[DictationManager] Draft save timer started (interval: %1s)")
            .arg(oneDecimal(double(draftSaveInterval.count()) / 1000.0)));
}

void DictationManager::updateDraftRecord()
{
    if (!m_draftRecordId)
        return;
    if (m_state != DictationState::recording && m_state != DictationState::commandRecording)
        return;
    const QString live = currentDraftText();
    if (live.isEmpty())
        return;
    const QDateTime now = Clock::shared().now();
    const double duration = m_recordingStartTime ? double(m_recordingStartTime->msecsTo(now)) / 1000.0 : 0.0;
    AppState::shared().updateRecord(DictationRecord(*m_draftRecordId, now, live, QString(), selectedPresetName(), duration,
                                                    isOffline(), std::nullopt, transcriptionModelLabel()));
    log(QStringLiteral("[DictationManager] Draft record updated: %1 chars, %2s")
            .arg(DictationRecord::countCharacters(live))
            .arg(QString::asprintf("%.1f", duration)));
}

void DictationManager::preserveDraftOnError()
{
    m_draftSaveTimer.cancel();
    if (!m_draftRecordId)
        return;
    // The live transcript; once the stream has ended, the transcript the
    // dictation is processing.
    QString live = currentDraftText();
    if (live.isEmpty())
        live = m_currentTranscription;
    if (!live.isEmpty() && live != L(LocalizedString::draftRecordingInProgress)) {
        const QDateTime now = Clock::shared().now();
        const double duration = m_recordingStartTime ? double(m_recordingStartTime->msecsTo(now)) / 1000.0 : 0.0;
        AppState::shared().updateRecord(DictationRecord(*m_draftRecordId, now, live, QString(), selectedPresetName(),
                                                        duration, isOffline(), std::nullopt, transcriptionModelLabel()));
        m_draftRecordId.reset();
        log(QStringLiteral("[DictationManager] Draft preserved on error: %1 chars, %2s")
                .arg(DictationRecord::countCharacters(live))
                .arg(QString::asprintf("%.1f", duration)));
        return;
    }
    log(QStringLiteral("[DictationManager] Draft has no real text, deleting on error"));
    finalizeDraftRecord(std::nullopt);
}

void DictationManager::finalizeDraftRecord(const std::optional<DictationRecord>& record)
{
    m_draftSaveTimer.cancel();
    if (!m_draftRecordId)
        return;
    const QUuid id = *m_draftRecordId;
    m_draftRecordId.reset();
    AppState& store = AppState::shared();
    std::optional<DictationRecord> before;
    for (const DictationRecord& existing : store.history()) {
        if (existing.id == id) {
            before = existing;
            break;
        }
    }

    if (!record) {
        if (!before) {
            log(QStringLiteral("[DictationManager] ⚠️ Draft record %1 not found in history for deletion").arg(json::uuidString(id)));
            return;
        }
        log(QStringLiteral("[DictationManager] Deleting empty draft record: %1 words, %2s, %3 chars")
                .arg(before->wordCount)
                .arg(QString::asprintf("%.1f", before->durationSeconds))
                .arg(DictationRecord::countCharacters(before->originalText)));
        store.deleteRecord(id);
        return;
    }

    const DictationRecord final(id, record->date, record->originalText, record->processedText, record->presetName,
                                record->durationSeconds, record->isOffline.value_or(false), record->audioFileName,
                                record->transcriptionModel, editTime());
    store.updateRecord(final);
    log(QStringLiteral("[DictationManager] Draft record finalized: %1 chars, %2 words, %3s")
            .arg(DictationRecord::countCharacters(final.originalText))
            .arg(final.wordCount)
            .arg(QString::asprintf("%.1f", final.durationSeconds)));
    if (before)
        log(QStringLiteral("[DictationManager] Draft before finalize: %1 words, %2s")
                .arg(before->wordCount)
                .arg(QString::asprintf("%.1f", before->durationSeconds)));
}

} // namespace parlen
