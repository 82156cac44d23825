// Ending a dictation: the stop entry with its two flows (a realtime stream's
// final text, or a recorded file transcribed in the cloud or on the device),
// the drops of recordings that hold nothing to insert, and the cancel that
// throws the capture away.
#include "dictation/DictationManager.h"

#include "core/store/AppState.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/services/ToastManager.h"
#include "core/services/LocalWhisperService.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/SoundFeedbackService.h"
#include "processing/HallucinationDetector.h"
#include "processing/TextInserter.h"
#include "core/text/TextUnits.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"
#include "transcription/WhisperService.h"
#include "base/Files.h"
#include "base/OwnThread.h"

#include <QFile>
#include <QFuture>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace parlen {

namespace {
// Recordings shorter than this are dropped.
constexpr double minimumDuration = 0.5;
// File recordings whose loudest moment stays below this (0 to 1) are silence.
constexpr double silencePeakLevel = 0.12;
// How long a failed transcription shows the error state.
constexpr Milliseconds transcriptionErrorHold { 150 };

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

double secondsSince(const std::optional<QDateTime>& start, const QDateTime& now)
{
    return start ? double(start->msecsTo(now)) / 1000.0 : 0.0;
}
} // namespace

void DictationManager::requestStopDictation()
{
    QMetaObject::invokeMethod(this, [this] { stopDictation(); }, Qt::QueuedConnection);
}

QCoro::Task<> DictationManager::stopDictation(std::optional<TargetWindow> letGoIn, TextDelivery delivery)
{
    // The text goes to the window the user was in when letting go, not to
    // one they went to while the recording's tail ran.
    const TargetWindow stopWindow = letGoIn ? *letGoIn : TextInserter::shared().activeWindow();
    log(QStringLiteral("[DictationManager] stopDictation() called, current state: %1, realtime: %2, offlineStreaming: %3")
            .arg(dictationStateRawValue(m_state), boolText(m_isUsingRealtimeMode), boolText(m_isUsingOfflineStreaming)));
    stopStopPhraseMonitoring();
    stopCancelPhraseMonitoring();
    if (m_state != DictationState::recording) {
        if (!m_startsUnderWay.isEmpty() || m_pendingDictationRequest) {
            // Let go while the dictation is admitted or its model loads: the
            // capture that comes up stops at once.
            log(QStringLiteral("[DictationManager] Stop requested while the dictation is starting; it stops once recording runs"));
            // Its text goes to the window the user was in when letting go.
            if (!m_stopRequestedWhileStarting)
                m_stopRequestedWhileStarting = StopRequest { Clock::shared().now(), stopWindow, delivery };
            co_return;
        }
        log(QStringLiteral("[DictationManager] Cannot stop - not recording"));
        co_return;
    }
    // The dictation recorded while its key was read and its stream is coming
    // up now: it stops once the stream runs, which sends what was said until
    // here and nothing more.
    if (const auto wait = m_keyWaits.find(m_generation); wait != m_keyWaits.end() && wait->second->streamStarting) {
        log(QStringLiteral("[DictationManager] Stop requested while the stream comes up; it stops once the stream runs"));
        if (!wait->second->stopWhileStreamStarts)
            wait->second->stopWhileStreamStarts = StopRequest { Clock::shared().now(), stopWindow, delivery };
        if (wait->second->capture)
            wait->second->capture->end();
        co_return;
    }
    // Let go while its realtime stream comes up (the service is slow to
    // connect): its microphone stops here, and the stream sends what was
    // said until now once it runs, then stops with the moment and the window
    // of the release. (One too short to be a dictation ends at once.)
    if (m_streamComingUp == m_generation
        && secondsSince(m_recordingStartTime, Clock::shared().now()) >= minimumDuration) {
        log(QStringLiteral("[DictationManager] Stop requested while the stream comes up; it stops once the stream runs"));
        if (!m_stopRequestedWhileStarting)
            m_stopRequestedWhileStarting = StopRequest { Clock::shared().now(), stopWindow, delivery };
        cancelEarlyCapture(m_capture == Capture::soniox ? TranscriptionMode::soniox : TranscriptionMode::openaiRealtime, true);
        co_return;
    }
    // A second request (the stop phrase and the key together) while this
    // dictation's stop waits for its service.
    if (m_stoppingGeneration == m_generation) {
        log(QStringLiteral("[DictationManager] Stop already under way"));
        co_return;
    }
    // Asked for while the dictation was still starting: the recording ended
    // then, and in the window the user was in then.
    const std::optional<StopRequest> letGo = std::exchange(m_stopRequestedWhileStarting, std::nullopt);
    const std::optional<QDateTime> letGoAt = letGo ? std::optional<QDateTime>(letGo->at) : std::nullopt;
    m_stoppingGeneration = m_generation;
    // The text goes to the window the user was in when the dictation stopped.
    m_insertionTarget = letGo && letGo->target ? *letGo->target : stopWindow;
    m_pipelineCancel = std::make_shared<CancelSource>();
    // From here until its text is delivered the dictation may be moved to the
    // background by a newer one; it keeps its own target and cancel.
    m_deliveries[m_generation] = Delivery { m_insertionTarget, m_pipelineCancel, std::nullopt, false };
    if ((letGo ? letGo->delivery : delivery) == TextDelivery::keepAndTell) {
        log(QStringLiteral(
            "[DictationManager] The user typed while holding the key: the text goes to the history, not into a window"));
        m_deliveries[m_generation].keepAndTell = true;
    }
    const DeliveryTicket ticket(this, m_generation);
    SoundFeedbackService::shared().play(FeedbackSound::stop);
    if (m_isUsingRealtimeMode)
        co_await stopRealtimeDictation(letGoAt);
    else if (m_capture == Capture::earlyRecording)
        co_await stopEarlyRecording(letGoAt);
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
    // Nothing of a cancelled dictation may still reach a language model or
    // another window.
    stopSpeculativePauseMonitor();
    cancelPipeline();
    RealtimePreviewController::shared().hide();
    // A cancelled dictation leaves no placeholder record in the history.
    finalizeDraftRecord(std::nullopt);
    m_stopRequestedWhileStarting.reset();
    // A dictation or command recording on its own capture while its key is
    // read throws it away (a command's early connection goes with it).
    if (const std::shared_ptr<KeyWait> wait = recordingKeyWait()) {
        if (wait->command)
            cancelEarlyCapture(TranscriptionMode::soniox);
        forgetKeyWait(wait);
    }

    if (m_isUsingRealtimeMode) {
        auto& soniox = SonioxService::shared();
        if (soniox.isStreaming()) {
            co_await withinBackstop(soniox.stopStreaming());
            if (!self)
                co_return;
            // The stream's recording of what was thrown away goes with it.
            deleteRecordingFile(soniox.currentRecordingURL());
        }
        auto& openAI = OpenAIRealtimeTranscriptionService::shared();
        if (openAI.isStreaming()) {
            co_await withinBackstop(openAI.stopStreaming());
            if (!self)
                co_return;
        }
    } else if (m_capture != Capture::earlyRecording) {
        // (A dictation's own capture was thrown away above.)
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
    releaseCapture();
    setState(DictationState::idle);
    setProcessingStep(QString());
    setProcessingStepType(ProcessingStepType::none);
    AppState::shared().setIsRecording(false);
    m_commandTargetText.clear();
    m_commandPreviousApp.reset();
    log(QStringLiteral("[DictationManager] Recording cancelled successfully"));
}

void DictationManager::releaseCapture()
{
    m_capture = Capture::none;
    m_activeStreamId = 0;
    m_isUsingRealtimeMode = false;
    m_recordingURL.reset();
}

void DictationManager::cancelPipeline()
{
    if (m_pipelineCancel)
        m_pipelineCancel->cancel();
    m_pipelineCancel.reset();
}

void DictationManager::dropDictation(const QString& sessionError, std::optional<QUrl> recording,
                                     std::optional<quint64> generation)
{
    const quint64 flow = generation.value_or(m_generation);
    finalizeDraftOf(flow, std::nullopt);
    if (ownsEngine(flow)) {
        RealtimePreviewController::shared().hide();
        stopSpeculativePauseMonitor();
        releaseCapture();
        setState(DictationState::idle);
        AppState::shared().setIsRecording(false);
    }
    deleteRecordingFile(recording);
    FileLogger::shared().endSession(false, std::nullopt, sessionError);
}

void DictationManager::deleteRecordingFile(const std::optional<QUrl>& recording)
{
    if (!recording)
        return;
    // A kept recording transcribed from the history goes only with its record.
    for (const auto& [flow, delivery] : m_deliveries) {
        if (delivery.intoRecord && delivery.intoRecord->recording == *recording)
            return;
    }
    AudioRecorder::shared().deleteRecordingFile(*recording);
}

QCoro::Task<> DictationManager::stopRealtimeDictation(std::optional<QDateTime> letGoAt)
{
    QPointer<DictationManager> self(this);
    const quint64 generation = m_generation;
    log(QStringLiteral("[DictationManager] Stopping realtime dictation..."));
    // Only the pause monitor ends here: a speculative rewrite under way keeps
    // running, so that processing can take its answer.
    stopPauseMonitorOnly();

    const QDateTime stoppedAt = Clock::shared().now();
    const double duration = secondsSince(m_recordingStartTime, letGoAt.value_or(stoppedAt));
    log(QStringLiteral("[DictationManager] Realtime stopped, duration: %1s").arg(QString::asprintf("%.2f", duration)),
        LogCategory::recording);

    // The stream this dictation started, if it still runs.
    auto& soniox = SonioxService::shared();
    auto& openAI = OpenAIRealtimeTranscriptionService::shared();
    const bool sonioxActive = m_capture == Capture::soniox && soniox.isStreaming();
    const bool openAIActive = m_capture == Capture::openAIRealtime && openAI.isStreaming();

    if (duration < minimumDuration) {
        log(QStringLiteral("[DictationManager] Recording too short, ignoring"));
        if (sonioxActive)
            co_await withinBackstop(soniox.stopStreaming());
        else if (openAIActive)
            co_await withinBackstop(openAI.stopStreaming());
        if (!self || !isCurrent(generation))
            co_return;
        dropDictation(QStringLiteral("Recording too short"), std::nullopt);
        co_return;
    }

    const QDateTime processingStartTime = stoppedAt;
    std::optional<QString> stopped = QString();
    QString label;
    if (sonioxActive) {
        stopped = co_await withinBackstop(soniox.stopStreaming());
        label = QStringLiteral("Soniox");
    } else if (openAIActive) {
        stopped = co_await withinBackstop(openAI.stopStreaming());
        label = QStringLiteral("OpenAI");
    } else {
        log(QStringLiteral("[DictationManager] ⚠️ No active realtime service found"));
        label = QStringLiteral("Unknown");
    }
    if (!self || !isCurrent(generation))
        co_return;
    if (!stopped) {
        // The service never answered: the engine is free again, and the
        // draft keeps the live text the dictation reached.
        log(QStringLiteral("[DictationManager] ⚠️ %1 did not stop within %2 s, resetting (the draft keeps the live text)")
                .arg(label)
                .arg(serviceStopBackstop.count() / 1000));
        ++m_generation;
        preserveDraftOnError();
        stopRecordingWatchers();
        RealtimePreviewController::shared().hide();
        m_isUsingRealtimeMode = false;
        forcedReset();
        FileLogger::shared().endSession(false, std::nullopt, QStringLiteral("Realtime stop did not finish"));
        co_return;
    }
    QString text = *stopped;
    bool translated = false;
    if (sonioxActive || openAIActive) {
        text = removeStopPhrase(text);
        translated = sonioxActive && soniox.isTranslationMode();
    }

    // The stream's text counts only where the stream heard and answered all
    // of the speech; otherwise the recording, which holds all of it, is
    // transcribed.
    if ((sonioxActive || openAIActive) && !(sonioxActive ? soniox.heardAll() : openAI.heardAll())) {
        const std::optional<QUrl> recording = sonioxActive ? soniox.currentRecordingURL() : openAI.currentRecordingURL();
        if (recording) {
            const StreamedRecording streamed { sonioxActive ? TranscriptionMode::soniox : TranscriptionMode::openaiRealtime, text,
                                               translated };
            co_await transcribeStreamRecording(streamed, *recording, duration, generation);
            co_return;
        }
        log(QStringLiteral("[DictationManager] ⚠️ The %1 stream did not hear all of the speech, and its recording "
                           "was not written: its text is used")
                .arg(label));
    }

    if (sonioxActive || openAIActive)
        log(QStringLiteral("[DictationManager] %1 transcription: %2 chars").arg(label).arg(text::characterCount(text)));

    m_isUsingRealtimeMode = false;
    setState(DictationState::processing);
    setProcessingStep(L(LocalizedString::processingTranscribing));
    setProcessingStepType(ProcessingStepType::transcribing);

    if (text.trimmed().isEmpty()) {
        log(QStringLiteral("[DictationManager] Empty realtime transcription"));
        dropDictation(QStringLiteral("Empty transcription"), std::nullopt);
        co_return;
    }
    if (HallucinationDetector::isHallucination(text)) {
        log(QStringLiteral("[DictationManager] Detected AI hallucination in %1 streaming (%2 chars)")
                .arg(label)
                .arg(text::characterCount(text)));
        dropDictation(QStringLiteral("AI hallucination detected"), std::nullopt);
        co_return;
    }

    const std::optional<Preset>& preset = AppState::shared().selectedPreset();
    if (!preset || preset->systemPrompt.isEmpty() || translated)
        RealtimePreviewController::shared().hide();
    else
        RealtimePreviewController::shared().switchToProcessing(text, preset->name);
    setCurrentTranscription(text);
    // The Soniox client keeps the stream's recording; the OpenAI client keeps its own.
    const std::optional<QUrl> audioURL = sonioxActive ? soniox.currentRecordingURL() : std::nullopt;
    m_capture = Capture::none;
    m_activeStreamId = 0;
    co_await processTranscription(text, processingStartTime, audioURL, label, duration, translated, generation);
}

QCoro::Task<> DictationManager::transcribeStreamRecording(StreamedRecording streamed, QUrl recording, double duration,
                                                          quint64 generation)
{
    QPointer<DictationManager> self(this);
    const bool soniox = streamed.service == TranscriptionMode::soniox;
    const QString service = soniox ? QStringLiteral("Soniox") : QStringLiteral("OpenAI");
    log(QStringLiteral("[DictationManager] ⚠️ The %1 stream did not hear or answer all of the speech; its recording "
                       "is transcribed as a file")
            .arg(service));
    m_isUsingRealtimeMode = false;
    m_capture = Capture::none;
    m_activeStreamId = 0;
    setState(DictationState::processing);
    setProcessingStep(L(LocalizedString::processingTranscribing));
    setProcessingStepType(ProcessingStepType::transcribing);
    // The stream's live text goes: the text comes from the recording.
    stopSpeculativePauseMonitor();
    RealtimePreviewController::shared().switchToProcessing(std::nullopt, std::nullopt);
    ToastManager::shared().showInfo(L(LocalizedString::streamingTranscribedFromRecording),
                                    L(LocalizedString::streamingTranscribedFromRecordingReason).arg(service));
    // The client keeps its recording among the user's recordings; a copy,
    // named as a stream's recording in progress, is what is transcribed: the
    // next start takes it in should the program end (a quit, a logout)
    // before its text is delivered.
    const QString folder = files::recordingsInProgressDirectory();
    const QString source = recording.toLocalFile();
    const QString target = folder.isEmpty()
        ? QString()
        : folder + QLatin1Char('/') + (soniox ? QStringLiteral("soniox_audio_") : QStringLiteral("openai_audio_"))
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav");
    QFuture<QString> copying = QtConcurrent::run(&workerPool(), [source, target] {
        QString error = QStringLiteral("no folder for recordings in progress");
        return !target.isEmpty() && files::copyFilePrivately(source, target, &error) ? QString() : error;
    });
    const QString failed = co_await copying;
    if (!self || !isLive(generation)) {
        if (failed.isEmpty())
            QFile::remove(target);
        co_return;
    }
    if (!failed.isEmpty()) {
        log(QStringLiteral("[DictationManager] ⚠️ The stream's recording could not be copied: ") + failed);
        co_await failTranscription(L(LocalizedString::errorRecordingNotSaved), generation);
        co_return;
    }
    co_await transcribeRecording(QUrl::fromLocalFile(target), duration, generation, std::nullopt, std::move(streamed));
}

QCoro::Task<> DictationManager::stopFileRecording()
{
    const quint64 generation = m_generation;
    // A dictation that started while its key was being read awaits that read.
    std::optional<QCoro::Task<ApiKeyCache::Answer>> keyRead = std::exchange(m_keyReadWhileRecording, std::nullopt);
    if (m_keyReadGeneration != generation)
        keyRead.reset();
    auto& recorder = AudioRecorder::shared();
    const std::optional<QUrl> recording = recorder.stopRecording();
    const double peak = recorder.peakAudioLevel();
    const double average = recorder.averageAudioLevel();

    const QDateTime stoppedAt = Clock::shared().now();
    const double duration = secondsSince(m_recordingStartTime, stoppedAt);
    log(QStringLiteral("[DictationManager] Recording stopped, duration: %1s").arg(QString::asprintf("%.2f", duration)),
        LogCategory::recording);

    if (duration < minimumDuration) {
        log(QStringLiteral("[DictationManager] Recording too short, ignoring"));
        dropDictation(QStringLiteral("Recording too short"), recording.value_or(QUrl()));
        co_return;
    }
    log(QStringLiteral("[DictationManager] Audio levels - peak: %1, avg: %2")
            .arg(QString::asprintf("%.3f", peak), QString::asprintf("%.3f", average)));
    if (peak < silencePeakLevel) {
        log(QStringLiteral("[DictationManager] Audio level too low (peak: %1), likely silence - ignoring").arg(QString::number(peak)));
        dropDictation(QStringLiteral("Audio level too low - likely silence"), recording.value_or(QUrl()));
        co_return;
    }
    if (!recording) {
        log(QStringLiteral("[DictationManager] No audio URL"));
        dropDictation(QStringLiteral("No audio URL"), std::nullopt);
        co_return;
    }
    co_await transcribeRecording(*recording, duration, generation, std::move(keyRead));
}

QCoro::Task<> DictationManager::transcribeRecording(QUrl recording, double duration, quint64 generation,
                                                    std::optional<QCoro::Task<ApiKeyCache::Answer>> keyRead,
                                                    std::optional<StreamedRecording> streamed)
{
    QPointer<DictationManager> self(this);
    const auto stale = [&] { return !self || !isLive(generation); };
    // A dictation in the background (its key came late) leaves the engine's state to the newer one.
    const bool owner = ownsEngine(generation);
    if (owner) {
        setState(DictationState::processing);
        setProcessingStep(L(LocalizedString::processingTranscribing));
        setProcessingStepType(ProcessingStepType::transcribing);
    }
    bool effectivelyOffline = isOffline();
    if (effectivelyOffline && owner)
        RealtimePreviewController::shared().switchToProcessing(std::nullopt, std::nullopt);
    const QDateTime processingStartTime = Clock::shared().now();

    // An empty key counts as none: clearing the settings field stores one.
    // Two statements, not a conditional expression with a co_await in each
    // branch: GCC 12 gets the temporaries of such an expression wrong.
    ApiKeyCache::Answer key;
    if (keyRead)
        key = co_await std::move(*keyRead);
    else
        key = co_await ApiKeyCache::shared().read(KeychainManager::openAIAccount);
    if (stale())
        co_return;
    const bool hasApiKey = key.present();
    if (keyRead && !hasApiKey && m_isOnline && !effectivelyOffline) {
        if (endWithoutTheKey(key, recording, duration, generation))
            co_return;
        effectivelyOffline = true;
        RealtimePreviewController::shared().switchToProcessing(std::nullopt, std::nullopt);
    }
    const bool useOnlineWhisper = m_isOnline && hasApiKey && !effectivelyOffline;
    log(QStringLiteral("[DictationManager] Mode decision: isOnline=%1, hasApiKey=%2, isEffectivelyOffline=%3")
            .arg(boolText(m_isOnline), boolText(hasApiKey), boolText(effectivelyOffline)));
    log(QStringLiteral("[DictationManager] -> useOnlineWhisper=") + boolText(useOnlineWhisper));
    const auto delivery = m_deliveries.find(generation);
    const CancelToken cancel = delivery != m_deliveries.end() && delivery->second.cancel ? delivery->second.cancel->token()
        : m_pipelineCancel                                                               ? m_pipelineCancel->token()
                                                                                         : CancelToken();

    if (useOnlineWhisper) {
        log(QStringLiteral("[DictationManager] Starting Whisper transcription (online, auto-detect)..."));
        setProcessingStep(L(LocalizedString::processingWhisper));
        setProcessingStepType(ProcessingStepType::transcribing);
        const WhisperResult result = co_await WhisperService::shared().transcribe(recording.toLocalFile(), std::nullopt, cancel);
        if (stale())
            co_return;
        if (!result.ok()) {
            co_await failTranscription(result.error.description(), generation, recording, duration);
            co_return;
        }
        co_await continueWithFileTranscript(*result.text, true, processingStartTime, recording, duration, generation);
        co_return;
    }

    // A user of Soniox without the file transcription's key: the recording
    // goes once more through Soniox, on a connection of its own. (A stream
    // that could not reach Soniox at all goes to a model on disk first; and
    // with offline work chosen by the user the model is what they chose.)
    std::optional<QString> serviceFailure;
    auto& whisper = LocalWhisperService::shared();
    const bool modelOnDisk = whisper.isModelLoaded() || !whisper.downloadedModels().isEmpty();
    const bool sonioxUser = streamed ? streamed->service == TranscriptionMode::soniox
                                     : currentTranscriptionMode() == TranscriptionMode::soniox;
    if (sonioxUser && !AppState::shared().offlineModeEnabled() && !(streamed && streamed->serviceUnreachable && modelOnDisk)) {
        const ApiKeyCache::Answer sonioxKey = co_await ApiKeyCache::shared().read(KeychainManager::sonioxAccount);
        if (stale())
            co_return;
        if (sonioxKey.present() && (!m_isOnline || effectivelyOffline)) {
            // The network is gone: Soniox cannot be reached now.
            serviceFailure = L(LocalizedString::errorServerConnection);
        } else if (sonioxKey.present()) {
            log(QStringLiteral("[DictationManager] Sending the recording through Soniox once more..."));
            const Outcome<ServiceText> sent = co_await transcribeThroughSoniox(recording, generation);
            if (stale())
                co_return;
            if (sent) {
                co_await continueWithServiceTranscript(sent.value().text, QStringLiteral("Soniox"), sent.value().translated,
                                                       processingStartTime, recording, duration, generation);
                co_return;
            }
            log(QStringLiteral("[DictationManager] ⚠️ Soniox could not transcribe the recording: ") + sent.error());
            serviceFailure = sent.error();
        }
    }

    if (!modelOnDisk && (streamed || serviceFailure)) {
        // Nothing here can transcribe it now: the user's service could not
        // be reached, and no model was ever downloaded (the user never chose one).
        const QString reason = serviceFailure.value_or(L(LocalizedString::errorServerConnection));
        log(QStringLiteral("[DictationManager] ⚠️ No service can transcribe the recording now (%1)").arg(reason));
        if (streamed)
            co_await deliverWhatTheStreamGave(*streamed, recording, duration, processingStartTime, reason, generation);
        else
            co_await failTranscription(reason, generation, recording, duration);
        co_return;
    }

    setUsedOfflineMode(true);
    log(QStringLiteral("[DictationManager] Starting on-device Whisper transcription (offline, auto-detect)..."));
    setProcessingStep(L(LocalizedString::processingLocalWhisper));
    setProcessingStepType(ProcessingStepType::transcribing);
    if (!whisper.isModelLoaded()) {
        if (whisper.downloadedModels().isEmpty()) {
            log(QStringLiteral("[DictationManager] Whisper model not downloaded - showing toast"));
            // While the model downloads, the toast says how far it got.
            ToastManager::shared().showError(L(LocalizedString::errorOfflineModelNotDownloaded),
                                             runningModelDownloadText().value_or(QString()));
            // The speech is kept like that of any failed transcription: it
            // can be transcribed once a model or a key is there. No card
            // offers a retry here, so it goes to the audio history at once.
            keepFailedRecording(recording, duration, failedTranscriptionNote(L(LocalizedString::errorOfflineModelNotDownloaded)));
            archiveKeptRecording();
            dropDictation(QStringLiteral("Whisper model not downloaded"), std::nullopt, generation);
            co_return;
        }
        log(QStringLiteral("[DictationManager] Whisper model on disk but not loaded - loading..."));
        const Outcome<> loaded = co_await whisper.preloadActiveModel();
        if (stale())
            co_return;
        if (!loaded) {
            log(QStringLiteral("[DictationManager] Failed to load Whisper model: ") + loaded.error());
            co_await failTranscription(OfflineModelNotReadyError { false }.description(), generation, recording, duration);
            co_return;
        }
    }
    log(QStringLiteral("[DictationManager] Using auto language detection"));
    Outcome<LocalWhisperService::Transcription> result = co_await whisper.transcribe(recording);
    if (stale())
        co_return;
    if (!result) {
        co_await failTranscription(result.error(), generation, recording, duration);
        co_return;
    }
    if (result.value().language)
        log(QStringLiteral("[DictationManager] Detected language: ") + *result.value().language);
    co_await continueWithFileTranscript(result.value().text, false, processingStartTime, recording, duration, generation);
}

bool DictationManager::endWithoutTheKey(const ApiKeyCache::Answer& key, const QUrl& recording, double duration,
                                        quint64 generation)
{
    const std::optional<MissingKeyCard> card
        = withoutTheKey(key, TranscriptionMode::standard, QStringLiteral("the recording is kept"));
    if (!card)
        return false;
    // The speech is kept like that of any transcription that could not run:
    // the card offers no retry of it, so it goes to the audio history at once.
    keepFailedRecording(recording, duration, failedTranscriptionNote(card->info.message));
    archiveKeptRecording();
    const bool owner = ownsEngine(generation);
    dropDictation(card->sessionError, std::nullopt, generation);
    if (owner)
        setErrorInfo(card->info);
    ErrorRecoveryPanel::shared().show(card->info);
    return true;
}

QCoro::Task<> DictationManager::continueWithFileTranscript(QString text, bool online, QDateTime processingStartTime,
                                                           QUrl recording, double duration, quint64 generation)
{
    const bool owner = ownsEngine(generation);
    if (owner)
        setCurrentTranscription(text);
    log(QStringLiteral("[DictationManager] Transcription result (%1): %2 chars")
            .arg(online ? QStringLiteral("Online") : QStringLiteral("Offline"))
            .arg(text::characterCount(text)));
    if (text.trimmed().isEmpty()) {
        log(QStringLiteral("[DictationManager] Empty transcription"));
        dropDictation(QStringLiteral("Empty transcription"), recording, generation);
        co_return;
    }
    const QString shortened = HallucinationDetector::removeTrailingHallucinations(text);
    if (!shortened.trimmed().isEmpty()) {
        text = shortened;
    } else if (HallucinationDetector::isHallucination(text)) {
        log(QStringLiteral("[DictationManager] Detected AI hallucination (%1 chars)").arg(text::characterCount(text)));
        dropDictation(QStringLiteral("AI hallucination detected"), recording, generation);
        co_return;
    }

    QString label = QStringLiteral("Whisper");
    if (!online) {
        const std::optional<Preset>& preset = AppState::shared().selectedPreset();
        const bool rewrites = preset && !preset->systemPrompt.isEmpty();
        if (owner)
            RealtimePreviewController::shared().switchToProcessing(text, rewrites ? std::optional<QString>(preset->name)
                                                                                  : std::nullopt);
        label = onDeviceModelLabel();
    }
    if (!isLive(generation))
        co_return;
    if (owner)
        m_capture = Capture::none;
    co_await processTranscription(text, processingStartTime, recording, label, duration, false, generation);
}

QCoro::Task<> DictationManager::failTranscription(QString description, quint64 generation, std::optional<QUrl> recording,
                                                  double duration)
{
    QPointer<DictationManager> self(this);
    log(QStringLiteral("[DictationManager] Transcription error: ") + description, LogCategory::error);
    if (Delivery::IntoRecord* into = intoRecordOf(generation)) {
        // A kept recording transcribed from the history: it stays with its
        // record, and the history's flow tells why (no card: its "Try again"
        // would paste into whatever window is in front).
        into->failure = failedTranscriptionNote(description);
        FileLogger::shared().endSession(false, std::nullopt, description);
        co_return;
    }
    // The speech is not lost with a server error: the recording stays for the
    // card's retry.
    if (recording)
        keepFailedRecording(*recording, duration, failedTranscriptionNote(description));
    finalizeDraftOf(generation, std::nullopt);
    FileLogger::shared().endSession(false, std::nullopt, description);
    DictationErrorInfo info = DictationErrorInfo::captureFailed(description, false);
    if (recording)
        info = DictationErrorInfo::transcriptionFailed(description);
    if (!ownsEngine(generation)) {
        // A dictation in the background: the card tells the user, the engine
        // goes on with the newer dictation.
        ErrorRecoveryPanel::shared().show(info);
        co_return;
    }
    setErrorMessage(description);
    setState(DictationState::error);
    AppState::shared().setIsRecording(false);
    stopSpeculativePauseMonitor();
    releaseCapture();
    // The preview of a dictation that has ended does not stay on the screen.
    RealtimePreviewController::shared().hide();
    ErrorRecoveryPanel::shared().show(info);
    co_await Clock::shared().sleep(transcriptionErrorHold);
    if (!self || !isCurrent(generation) || m_state != DictationState::error)
        co_return;
    setState(DictationState::idle);
    setProcessingStep(QString());
    setProcessingStepType(ProcessingStepType::none);
}

} // namespace parlen
