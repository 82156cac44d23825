// Ending a dictation: the stop entry with its hand-over to the flow of the
// capture in use, and the cancel that throws the capture away.
#include "dictation/DictationManager.h"

#include "core/AppState.h"
#include "core/Log.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/SoundFeedbackService.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

namespace parlen {

namespace {
QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

QCoro::Task<> DictationManager::stopDictation()
{
    log(QStringLiteral("[DictationManager] stopDictation() called, current state: %1, realtime: %2, offlineStreaming: %3")
            .arg(dictationStateRawValue(m_state), boolText(m_isUsingRealtimeMode), boolText(m_isUsingOfflineStreaming)));
    stopStopPhraseMonitoring();
    stopCancelPhraseMonitoring();
    if (m_state != DictationState::recording) {
        log(QStringLiteral("[DictationManager] Cannot stop - not recording"));
        co_return;
    }
    SoundFeedbackService::shared().play(FeedbackSound::stop);
    if (m_isUsingRealtimeMode)
        co_await stopRealtimeDictation();
    else
        co_await stopFileRecording();
}

QCoro::Task<> DictationManager::cancelRecording()
{
    QPointer<DictationManager> self(this);
    const quint64 generation = ++m_generation;
    log(QStringLiteral("[DictationManager] ========== CANCEL RECORDING =========="));
    log(QStringLiteral("[DictationManager] Current state: %1, realtime: %2, offlineStreaming: %3")
            .arg(dictationStateRawValue(m_state), boolText(m_isUsingRealtimeMode), boolText(m_isUsingOfflineStreaming)));
    stopStopPhraseMonitoring();
    stopCancelPhraseMonitoring();
    // Nothing of a cancelled dictation may still reach a language model.
    stopSpeculativePauseMonitor();
    RealtimePreviewController::shared().hide();
    // A cancelled dictation leaves no placeholder record in the history.
    finalizeDraftRecord(std::nullopt);

    if (m_isUsingRealtimeMode) {
        auto& soniox = SonioxService::shared();
        if (soniox.isStreaming()) {
            co_await soniox.stopStreaming();
            if (!self)
                co_return;
        }
        auto& openAI = OpenAIRealtimeTranscriptionService::shared();
        if (openAI.isStreaming()) {
            co_await openAI.stopStreaming();
            if (!self)
                co_return;
        }
    } else {
        auto& recorder = AudioRecorder::shared();
        recorder.stopRecording();
        recorder.deleteRecording();
    }

    if (!isCurrent(generation)) {
        // Another cancel or a forced reset took over while the streams stopped,
        // and a newer dictation may already run: leave its state alone.
        log(QStringLiteral("[DictationManager] Recording cancelled (state already taken over)"));
        co_return;
    }
    m_capture = Capture::none;
    m_activeStreamId = 0;
    setState(DictationState::idle);
    setProcessingStep(QString());
    setProcessingStepType(ProcessingStepType::none);
    AppState::shared().setIsRecording(false);
    m_isUsingRealtimeMode = false;
    m_commandTargetText.clear();
    m_commandPreviousApp.reset();
    log(QStringLiteral("[DictationManager] Recording cancelled successfully"));
}

// The stop of a realtime stream. This first version ends the stream and
// returns to idle without processing its text; the transcript pipeline takes
// its place.
QCoro::Task<> DictationManager::stopRealtimeDictation()
{
    QPointer<DictationManager> self(this);
    const quint64 generation = m_generation;
    const Capture capture = m_capture;
    stopSpeculativePauseMonitor();
    setState(DictationState::processing);
    RealtimePreviewController::shared().switchToProcessing(std::nullopt, std::nullopt);
    QString text;
    if (capture == Capture::openAIRealtime)
        text = co_await OpenAIRealtimeTranscriptionService::shared().stopStreaming();
    else
        text = co_await SonioxService::shared().stopStreaming();
    if (!self || !isCurrent(generation))
        co_return;
    finalizeDraftRecord(std::nullopt);
    RealtimePreviewController::shared().hide();
    m_isUsingRealtimeMode = false;
    m_capture = Capture::none;
    m_activeStreamId = 0;
    AppState::shared().setIsRecording(false);
    setState(DictationState::idle);
    FileLogger::shared().endSession(false, text, QStringLiteral("Stopped without processing"));
}

// The stop of a file recording. This first version stops the recorder, drops
// the file and returns to idle; transcription and the pipeline take its place.
QCoro::Task<> DictationManager::stopFileRecording()
{
    auto& recorder = AudioRecorder::shared();
    recorder.stopRecording();
    recorder.deleteRecording();
    m_recordingURL.reset();
    RealtimePreviewController::shared().hide();
    m_capture = Capture::none;
    AppState::shared().setIsRecording(false);
    setState(DictationState::idle);
    FileLogger::shared().endSession(false, std::nullopt, QStringLiteral("Stopped without processing"));
    co_return;
}

} // namespace parlen
