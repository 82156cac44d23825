// The engine's state machine: the state setter and its notification, the
// per-state watchdog, the forced reset after sleep, the error hold, and the
// reaction to the network path and to failed realtime streams.
#include "dictation/DictationManager.h"

#include "core/store/AppState.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/services/LocalWhisperService.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/KeptRecordings.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/SoundFeedbackService.h"
#include "input/VoiceActivationService.h"
#include "platform/SleepWakeMonitor.h"
#include "processing/TextInserter.h"
#include "core/services/ToastManager.h"
#include "base/Log.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace parlen {

namespace {
constexpr Milliseconds errorHoldWithCard { 6000 };
constexpr Milliseconds errorHoldWithoutCard { 1500 };

// The reason, as the error card said it, ends as a sentence: another one follows it.
QString asSentence(const QString& reason)
{
    QString text = reason.trimmed();
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1Char('!'))
        && !text.endsWith(QLatin1Char('?')))
        text += QLatin1Char('.');
    return text;
}

QString raw(DictationState state)
{
    return dictationStateRawValue(state);
}

// Awaits a service's stop on its own, so that whoever waits for it can give up.
QCoro::Task<> relayStop(QCoro::Task<QString> stop, std::shared_ptr<std::optional<QString>> result,
                        std::shared_ptr<CancelSource> answered)
{
    *result = co_await std::move(stop);
    answered->cancel();
}
} // namespace

QCoro::Task<std::optional<QString>> DictationManager::withinBackstop(QCoro::Task<QString> stop)
{
    auto result = std::make_shared<std::optional<QString>>();
    auto answered = std::make_shared<CancelSource>();
    relayStop(std::move(stop), result, answered);
    // Ends early (false) as soon as the service has answered.
    if (co_await Clock::shared().sleep(serviceStopBackstop, answered->token()))
        log(QStringLiteral("[DictationManager] ⚠️ A transcription service did not stop within %1 s, going on without it")
                .arg(serviceStopBackstop.count() / 1000));
    co_return *result;
}

DictationManager::DictationManager()
{
    log(QStringLiteral("[DictationManager] Initialized"));

    m_networkMonitor = NetworkMonitorFactory::shared().makeMonitor();
    m_networkMonitor->start([self = QPointer<DictationManager>(this)](const NetworkPath& path) {
        if (self)
            QMetaObject::invokeMethod(self, [self, path] {
                if (self)
                    self->handleNetworkPathUpdate(path);
            }, Qt::QueuedConnection);
    });

    auto& hub = NotificationHub::shared();
    connect(&hub, &NotificationHub::sonioxStreamingError, this, &DictationManager::handleSonioxStreamingError,
            Qt::QueuedConnection);
    connect(&hub, &NotificationHub::openAIRealtimeStreamingError, this,
            &DictationManager::handleOpenAIRealtimeStreamingError, Qt::QueuedConnection);

    connect(&SleepWakeMonitor::shared(), &SleepWakeMonitor::didWake, this, &DictationManager::handleSystemWake,
            Qt::QueuedConnection);
    connect(&AudioRecorder::shared(), &AudioRecorder::recordingFailed, this, &DictationManager::handleRecordingFailure,
            Qt::QueuedConnection);

    // The store's preset selection flashes its notice through us.
    m_previousNotices = Registry<DictationNotices>::install(this);
    // The capture services, the trigger keys and the global shortcuts drive us.
    m_previousControl = Registry<DictationControl>::install(this);
    // The history's views transcribe kept recordings through us.
    m_previousTranscriber = KeptRecordings::shared().setTranscriber([self = QPointer<DictationManager>(this)](const QUuid& id) {
        if (self)
            self->transcribeKeptRecord(id); // runs on by itself
    });
}

DictationManager::~DictationManager()
{
    m_stateWatchdog.cancel();
    if (m_notificationHideTask)
        m_notificationHideTask->cancel();
    // A speculative rewrite still under way is not left running without us.
    m_speculativePauseMonitor.cancel();
    if (m_speculativeCancel)
        m_speculativeCancel->cancel();
    // Hand the notices back, unless the process is ending (the registries may
    // already be gone then).
    if (QCoreApplication::instance()) {
        DictationNotices* current = Registry<DictationNotices>::install(m_previousNotices);
        if (current != this)
            Registry<DictationNotices>::install(current);
        DictationControl* control = Registry<DictationControl>::install(m_previousControl);
        if (control != this)
            Registry<DictationControl>::install(control);
        KeptRecordings& kept = KeptRecordings::shared();
        kept.setTranscriber(std::move(m_previousTranscriber));
        // What this engine was transcribing ends with it.
        for (const QUuid& id : std::as_const(m_recordsTranscribed))
            kept.setTranscribing(id, false);
    }
}

bool DictationManager::isOffline() const
{
    auto& store = AppState::shared();
    return store.offlineModeEnabled() || store.isAutoOffline();
}

// ---- state ----

void DictationManager::setState(DictationState state)
{
    m_state = state;
    emit stateChanged(state);
    stateDidChange();
}

void DictationManager::stateDidChange()
{
    const QString rawState = raw(m_state);
    NotificationHub::shared().post(QString::fromLatin1(Notifications::DictationStateChanged),
                                   { { QStringLiteral("state"), rawState } });
    log(QStringLiteral("[DictationManager] Posted state notification: ") + rawState);
    startStateWatchdog();

    // Not for a program that is ending: the listener would open the microphone again.
    if (m_state == DictationState::idle && AppState::shared().voiceActivationEnabled() && !m_quitting)
        VoiceActivationService::shared().scheduleResumeAfterDictation();

    if (m_state == DictationState::idle && m_pendingDictationRequest) {
        m_pendingDictationRequest = false;
        log(QStringLiteral("[DictationManager] Auto-starting queued dictation request"));
        QMetaObject::invokeMethod(this, [this] { startDictation(false); }, Qt::QueuedConnection);
    }
}

void DictationManager::startStateWatchdog()
{
    m_stateWatchdog.cancel();
    const std::optional<double> limit = dictationStateWatchdogLimit(m_state);
    if (!limit)
        return;
    const DictationState armed = m_state;
    const double seconds = *limit;
    m_stateWatchdog = Clock::shared().singleShot(Clock::seconds(seconds), this, [this, armed, seconds] {
        if (m_state == armed)
            watchdogFired(armed, seconds);
    });
}

QCoro::Task<> DictationManager::watchdogFired(DictationState armed, double limit)
{
    QPointer<DictationManager> self(this);
    log(QStringLiteral("[DictationManager] ⚠️ Watchdog: state '%1' stuck for %2s, forcing idle")
            .arg(raw(armed), QString::number(limit, 'f', 1)));
    const quint64 generation = ++m_generation;
    switch (armed) {
    case DictationState::recording:
    case DictationState::commandWaiting:
    case DictationState::commandRecording:
        preserveDraftOnError();
        stopRecordingWatchers();
        co_await stopCaptureOfInterruptedDictation(m_capture);
        if (!self || !isCurrent(generation))
            co_return;
        RealtimePreviewController::shared().hide();
        m_isUsingRealtimeMode = false;
        break;
    case DictationState::processing:
    case DictationState::commandProcessing:
        preserveDraftOnError();
        break;
    default:
        break;
    }
    forcedReset();
}

QCoro::Task<> DictationManager::stopCaptureOfInterruptedDictation(Capture capture)
{
    // The capture this dictation started; when none is known (command mode),
    // the realtime service of the selected transcription mode.
    if (capture == Capture::none) {
        switch (currentTranscriptionMode()) {
        case TranscriptionMode::openaiRealtime:
            capture = Capture::openAIRealtime;
            break;
        case TranscriptionMode::soniox:
            capture = Capture::soniox;
            break;
        case TranscriptionMode::standard:
            break;
        }
    }
    switch (capture) {
    case Capture::soniox:
        co_await withinBackstop(SonioxService::shared().stopStreaming());
        break;
    case Capture::openAIRealtime:
        co_await withinBackstop(OpenAIRealtimeTranscriptionService::shared().stopStreaming());
        break;
    case Capture::file: {
        // A recorder left running would hand its old file to the next start.
        auto& recorder = AudioRecorder::shared();
        recorder.stopRecording();
        recorder.deleteRecording();
        break;
    }
    case Capture::earlyRecording:
        // The dictation's own capture, recording while its key is read, goes with it.
        if (const std::shared_ptr<KeyWait> wait = recordingKeyWait())
            forgetKeyWait(wait);
        break;
    case Capture::none:
        break;
    }
}

void DictationManager::forcedReset()
{
    // Dictations let go while their key was read, and still waiting for it,
    // keep what they recorded, as an interrupted recording does.
    std::vector<std::shared_ptr<KeyWait>> waiting;
    for (const auto& [generation, wait] : m_keyWaits) {
        if (wait->stopped && wait->capture)
            waiting.push_back(wait);
    }
    for (const std::shared_ptr<KeyWait>& wait : waiting)
        keepEarlyCapture(wait, L(LocalizedString::draftRecordingInterrupted)); // runs on by itself
    // Dictations still delivering in the background are abandoned with it
    // (a transcription from the history goes on: it has nothing to do with
    // the engine's state).
    for (auto& [generation, delivery] : m_deliveries) {
        if (!delivery.background || delivery.intoRecord)
            continue;
        delivery.background = false;
        if (delivery.cancel)
            delivery.cancel->cancel();
    }
    // Nothing of the abandoned dictation may still reach a language model or
    // another window.
    stopSpeculativePauseMonitor();
    cancelPipeline();
    m_capture = Capture::none;
    m_activeStreamId = 0;
    m_commandTargetText.clear();
    m_commandPreviousApp.reset();
    // Whatever start was under way has been abandoned with the dictation.
    m_startsUnderWay.clear();
    m_stopRequestedWhileStarting.reset();
    setState(DictationState::idle);
    setErrorMessage(std::nullopt);
    setErrorInfo(std::nullopt);
    ErrorRecoveryPanel::shared().dismiss(true);
    archiveKeptRecording();
    AppState::shared().setIsRecording(false);
}

void DictationManager::stopRecordingWatchers()
{
    stopStopPhraseMonitoring();
    stopCancelPhraseMonitoring();
    stopSpeculativePauseMonitor();
}

void DictationManager::handleSystemWake()
{
    const DictationState state = m_state;
    switch (state) {
    case DictationState::recording:
    case DictationState::processing:
    case DictationState::commandRecording:
    case DictationState::commandProcessing:
    case DictationState::loading:
        break;
    default:
        log(QStringLiteral("[DictationManager] Wake from sleep — state '%1' is fine, no action needed").arg(raw(state)));
        return;
    }
    log(QStringLiteral("[DictationManager] ⚠️ Wake from sleep: state '%1' stuck, forcing idle").arg(raw(state)));
    ++m_generation;
    switch (state) {
    case DictationState::recording:
    case DictationState::commandRecording:
        preserveDraftOnError();
        stopRecordingWatchers();
        if (m_capture == Capture::file)
            keepInterruptedRecording();
        else if (const std::shared_ptr<KeyWait> wait = recordingKeyWait(); wait && m_capture == Capture::earlyRecording)
            keepEarlyCapture(wait, L(LocalizedString::draftRecordingInterrupted)); // runs on by itself
        else
            stopCaptureOfInterruptedDictation(m_capture); // not awaited
        RealtimePreviewController::shared().hide();
        m_isUsingRealtimeMode = false;
        break;
    case DictationState::processing:
    case DictationState::commandProcessing:
        preserveDraftOnError();
        break;
    default:
        break;
    }
    m_stateWatchdog.cancel();
    if (m_notificationHideTask)
        m_notificationHideTask->cancel();
    forcedReset();
}

void DictationManager::keepInterruptedRecording()
{
    auto& recorder = AudioRecorder::shared();
    std::optional<QUrl> recording = recorder.stopRecording();
    // The microphone may have gone away with the sleep and stopped the
    // recorder by itself: its file is still the dictation's speech.
    if (!recording)
        recording = recorder.recordingURL() ? recorder.recordingURL() : m_recordingURL;
    if (!recording)
        return;
    const std::optional<QString> saved = AudioHistoryService::shared().saveAudio(*recording);
    if (!saved) {
        // Nowhere else to keep it: the temporary file stays where it is.
        log(QStringLiteral("[DictationManager] ⚠️ The interrupted recording could not be kept in the audio history; it stays at %1")
                .arg(recording->toLocalFile()));
        return;
    }
    const QDateTime now = Clock::shared().now();
    const double duration = m_recordingStartTime ? double(m_recordingStartTime->msecsTo(now)) / 1000.0 : 0.0;
    const std::optional<Preset>& preset = AppState::shared().selectedPreset();
    const DictationRecord record(QUuid::createUuid(), now, L(LocalizedString::draftRecordingInterrupted), QString(),
                                 preset ? std::optional<QString>(preset->name) : std::nullopt, duration, isOffline(), saved,
                                 transcriptionModelLabel());
    AppState::shared().addRecord(record);
    log(QStringLiteral("[DictationManager] Interrupted recording kept in the history (%1s, audio: %2)")
            .arg(QString::asprintf("%.1f", duration), *saved));
    recorder.deleteRecordingFile(*recording);
}

void DictationManager::returnToIdleAfterError(Milliseconds delay)
{
    holdErrorThenIdle(delay, m_generation);
}

QCoro::Task<> DictationManager::holdErrorThenIdle(Milliseconds delay, quint64 generation)
{
    QPointer<DictationManager> self(this);
    co_await Clock::shared().sleep(delay);
    // Only the error this hold belongs to ends here; anything newer keeps its state.
    if (!self || m_state != DictationState::error || !isCurrent(generation))
        co_return;
    setState(DictationState::idle);
    setErrorMessage(std::nullopt);
    setErrorInfo(std::nullopt);
    ErrorRecoveryPanel::shared().dismiss(true);
    // The card is gone without the user's word: a recording it offered to
    // retry goes to the audio history.
    archiveKeptRecording();
}

// ---- outside events ----

void DictationManager::handleNetworkPathUpdate(const NetworkPath& path)
{
    const bool wasOnline = m_isOnline;
    m_isOnline = path.isSatisfied;
    if (wasOnline == m_isOnline)
        return;
    emit isOnlineChanged();
    log(QStringLiteral("[DictationManager] Network status changed: ")
        + (m_isOnline ? QStringLiteral("ONLINE") : QStringLiteral("OFFLINE")));
}

void DictationManager::handleSonioxStreamingError(const QVariantMap& userInfo)
{
    handleStreamingError(Capture::soniox, userInfo);
}

void DictationManager::handleOpenAIRealtimeStreamingError(const QVariantMap& userInfo)
{
    handleStreamingError(Capture::openAIRealtime, userInfo);
}

void DictationManager::handleStreamingError(Capture service, const QVariantMap& userInfo)
{
    const bool soniox = service == Capture::soniox;
    const QVariant errorValue = userInfo.value(QStringLiteral("error"));
    const QString reason = errorValue.typeId() == QMetaType::QString ? errorValue.toString()
                                                                     : QStringLiteral("Unknown error");
    log((soniox ? QStringLiteral("[DictationManager] ⚠️ Soniox streaming error: ")
                : QStringLiteral("[DictationManager] ⚠️ OpenAI Realtime streaming error: "))
        + reason);
    // The speech of a stream that lost its connection for good: the running
    // dictation records on with it; any other goes now (its microphone stops).
    std::shared_ptr<EarlyCapture> failedCapture = soniox
        ? SonioxService::shared().takeCaptureOfFailedStream()
        : OpenAIRealtimeTranscriptionService::shared().takeCaptureOfFailedStream();

    // Only the stream of the running recording counts: not a notification of
    // the other service, nor a late one of an earlier stream (the OpenAI client
    // posts one after nearly every stop).
    if (m_state != DictationState::recording || !m_isUsingRealtimeMode)
        return;
    if (m_capture != service) {
        log(QStringLiteral("[DictationManager] Ignoring the error: the recording does not stream through this service"));
        return;
    }
    if (userInfo.contains(QStringLiteral("stream"))) {
        bool valid = false;
        const quint64 stream = userInfo.value(QStringLiteral("stream")).toULongLong(&valid);
        if (!valid || m_activeStreamId == 0 || stream != m_activeStreamId) {
            log(QStringLiteral("[DictationManager] Ignoring the error of an earlier stream"));
            return;
        }
    }
    // The stop already ends this stream and waits for what it gives back:
    // that text is the dictation's, error or not.
    if (m_stoppingGeneration == m_generation) {
        log(QStringLiteral("[DictationManager] The stream is being stopped; its final text is kept"));
        return;
    }
    if (failedCapture && !userInfo.value(QStringLiteral("microphoneLost")).toBool()) {
        auto wait = std::make_shared<KeyWait>();
        wait->generation = m_generation;
        wait->mode = soniox ? TranscriptionMode::soniox : TranscriptionMode::openaiRealtime;
        wait->capture = std::move(failedCapture);
        recordOnWithoutTheStream(wait, reason);
        return;
    }

    ++m_generation;
    log(soniox ? QStringLiteral("[DictationManager] Resetting from recording due to Soniox error")
               : QStringLiteral("[DictationManager] Resetting from recording due to OpenAI Realtime error"));
    // A description the service gave for the user (a refused model) replaces the general message.
    const QVariant messageValue = userInfo.value(QStringLiteral("message"));
    const QString description = messageValue.typeId() == QMetaType::QString ? messageValue.toString() : QString();
    setErrorMessage(description.isEmpty() ? L(LocalizedString::errorServerConnection) : description);
    // A lost microphone is told as in a file recording, not as a lost connection.
    if (userInfo.value(QStringLiteral("microphoneLost")).toBool())
        setErrorInfo(DictationErrorInfo::captureFailed(description, false));
    else
        setErrorInfo(DictationErrorInfo::streamingFailed(description));
    setState(DictationState::error);
    AppState::shared().setIsRecording(false);
    SoundFeedbackService::shared().play(FeedbackSound::error);
    ErrorRecoveryPanel::shared().show(*m_errorInfo);
    // The draft keeps the stream's live text, read before the dictation lets go of it.
    preserveDraftOnError();
    m_isUsingRealtimeMode = false;
    RealtimePreviewController::shared().hide();
    stopRecordingWatchers();
    // A client that reports a server error may still be capturing: end it, so
    // the microphone does not stay open.
    const bool stillStreaming = soniox ? SonioxService::shared().isStreaming()
                                       : OpenAIRealtimeTranscriptionService::shared().isStreaming();
    if (stillStreaming)
        stopCaptureOfInterruptedDictation(service);
    m_capture = Capture::none;
    m_activeStreamId = 0;
    returnToIdleAfterError(m_errorInfo ? errorHoldWithCard : errorHoldWithoutCard);
}

void DictationManager::handleRecordingFailure(const QString& description)
{
    log(QStringLiteral("[DictationManager] ⚠️ Recording failed: ") + description);
    // Only the file recording of the running dictation counts.
    if (m_state != DictationState::recording || m_isUsingRealtimeMode || m_capture != Capture::file)
        return;
    ++m_generation;
    // What was recorded up to the failure is the user's speech: it is kept,
    // and the card's retry transcribes it.
    auto& recorder = AudioRecorder::shared();
    const std::optional<QUrl> recorded = recorder.recordingURL() ? recorder.recordingURL() : m_recordingURL;
    const double duration = m_recordingStartTime ? double(m_recordingStartTime->msecsTo(Clock::shared().now())) / 1000.0 : 0.0;
    if (recorded)
        keepFailedRecording(*recorded, duration, failedRecordingNote(description));
    setErrorMessage(description);
    setErrorInfo(recorded ? DictationErrorInfo::transcriptionFailed(description)
                          : DictationErrorInfo::captureFailed(description, false));
    setState(DictationState::error);
    AppState::shared().setIsRecording(false);
    SoundFeedbackService::shared().play(FeedbackSound::error);
    ErrorRecoveryPanel::shared().show(*m_errorInfo);
    finalizeDraftRecord(std::nullopt);
    RealtimePreviewController::shared().hide();
    stopRecordingWatchers();
    releaseCapture();
    FileLogger::shared().endSession(false, std::nullopt, description);
    returnToIdleAfterError(errorHoldWithCard);
}

// ---- a recording whose text was not delivered ----

void DictationManager::keepFailedRecording(const QUrl& recording, double duration, QString note)
{
    // A history record's recording stays with its record; the history's flow
    // tells the user what went wrong.
    for (auto& [flow, delivery] : m_deliveries) {
        if (delivery.intoRecord && delivery.intoRecord->recording == recording) {
            delivery.intoRecord->failure = std::move(note);
            return;
        }
    }
    if (m_keptRecording && *m_keptRecording != recording)
        archiveKeptRecording();
    m_keptRecording = recording;
    m_keptRecordingDuration = duration;
    m_keptRecordingNote = std::move(note);
    log(QStringLiteral("[DictationManager] Recording kept for a retry (%1s)").arg(QString::asprintf("%.1f", duration)));
}

void DictationManager::archiveKeptRecording()
{
    if (!m_keptRecording)
        return;
    const QUrl recording = *m_keptRecording;
    m_keptRecording.reset();
    const std::optional<QString> saved = AudioHistoryService::shared().saveAudio(recording);
    if (!saved) {
        log(QStringLiteral("[DictationManager] ⚠️ The untranscribed recording could not be kept in the audio history; it stays at %1")
                .arg(recording.toLocalFile()));
        return;
    }
    const std::optional<Preset>& preset = AppState::shared().selectedPreset();
    const DictationRecord record(QUuid::createUuid(), Clock::shared().now(), m_keptRecordingNote, QString(),
                                 preset ? std::optional<QString>(preset->name) : std::nullopt, m_keptRecordingDuration,
                                 isOffline(), saved, transcriptionModelLabel());
    AppState::shared().addRecord(record);
    log(QStringLiteral("[DictationManager] Untranscribed recording kept in the history (audio: %1)").arg(*saved));
    AudioRecorder::shared().deleteRecordingFile(recording);
}

QString DictationManager::failedTranscriptionNote(const QString& reason)
{
    return L(LocalizedString::draftRecordingKeptAfterFailedTranscription).arg(asSentence(reason));
}

QString DictationManager::failedRecordingNote(const QString& reason)
{
    return L(LocalizedString::draftRecordingKeptAfterFailedRecording).arg(asSentence(reason));
}

void DictationManager::errorCardClosed(bool byUser)
{
    if (!m_keptRecording)
        return;
    if (!byUser) {
        archiveKeptRecording();
        return;
    }
    log(QStringLiteral("[DictationManager] Error card dismissed, the failed recording is deleted"));
    const QUrl recording = *m_keptRecording;
    m_keptRecording.reset();
    AudioRecorder::shared().deleteRecordingFile(recording);
}

QCoro::Task<> DictationManager::retryKeptRecording()
{
    QPointer<DictationManager> self(this);
    // A kept recording is archived by the quit itself.
    if (refusedWhileQuitting(QStringLiteral("a retry")))
        co_return;
    if (!m_keptRecording) {
        co_await startDictation(false);
        co_return;
    }
    if (m_state == DictationState::error) {
        setState(DictationState::idle);
        setErrorMessage(std::nullopt);
        setErrorInfo(std::nullopt);
    }
    if (m_state != DictationState::idle) {
        // Busy with another dictation: the recording stays kept for later.
        log(QStringLiteral("[DictationManager] Cannot retry now (state: %1); the recording stays kept")
                .arg(dictationStateRawValue(m_state)));
        ToastManager::shared().showInfo(L(LocalizedString::processingTranscribing), QString());
        co_return;
    }
    FileLogger::shared().startSession();
    const QUrl recording = *m_keptRecording;
    const double duration = m_keptRecordingDuration;
    log(QStringLiteral("[DictationManager] Retrying the transcription of the kept recording"));
    const quint64 generation = ++m_generation;
    m_insertionTarget = TextInserter::shared().activeWindow();
    m_pipelineCancel = std::make_shared<CancelSource>();
    m_capture = Capture::file;
    m_deliveries[generation] = Delivery { m_insertionTarget, m_pipelineCancel, std::nullopt, false };
    const DeliveryTicket ticket(this, generation);
    RealtimePreviewController::shared().show(RealtimePreviewMode::dictation);
    co_await transcribeRecording(recording, duration, generation);
}

// ---- dictations delivered in the background ----

bool DictationManager::isLive(quint64 generation) const
{
    if (isCurrent(generation))
        return true;
    const auto delivery = m_deliveries.find(generation);
    return delivery != m_deliveries.end() && delivery->second.background;
}

bool DictationManager::moveDeliveryToBackground()
{
    if (m_state != DictationState::processing)
        return false;
    const auto delivery = m_deliveries.find(m_generation);
    if (delivery == m_deliveries.end())
        return false;
    log(QStringLiteral("[DictationManager] The previous dictation is finished in the background; the new one starts at once"));
    delivery->second.background = true;
    delivery->second.draftRecordId = m_draftRecordId;
    m_draftRecordId.reset();
    m_draftSaveTimer.cancel();
    // Its cancel stays with it: a cancel of the new dictation must not reach it.
    m_pipelineCancel.reset();
    m_capture = Capture::none;
    m_activeStreamId = 0;
    m_isUsingRealtimeMode = false;
    m_recordingURL.reset();
    m_stoppingGeneration.reset();
    setProcessingStep(QString());
    setProcessingStepType(ProcessingStepType::none);
    setState(DictationState::idle);
    return true;
}

QCoro::Task<bool> DictationManager::waitForTurnToDeliver(quint64 generation, CancelToken cancel)
{
    QPointer<DictationManager> self(this);
    bool waited = false;
    while (self && isLive(generation) && !cancel.isCancelled() && !m_deliveries.empty()
           && m_deliveries.begin()->first < generation) {
        if (!waited)
            log(QStringLiteral("[DictationManager] Waiting for an earlier dictation to be delivered first"));
        waited = true;
        co_await Clock::shared().sleep(Milliseconds(20), cancel);
    }
    co_return waited;
}

void DictationManager::finalizeDraftOf(quint64 generation, const std::optional<DictationRecord>& record)
{
    if (ownsEngine(generation)) {
        finalizeDraftRecord(record);
        return;
    }
    const auto delivery = m_deliveries.find(generation);
    if (delivery == m_deliveries.end() || !delivery->second.draftRecordId)
        return;
    // The engine's draft fields belong to the newer dictation: lend them for
    // the moment of the finalization.
    const std::optional<QUuid> newer = std::exchange(m_draftRecordId, delivery->second.draftRecordId);
    delivery->second.draftRecordId.reset();
    const bool timerRunning = m_draftSaveTimer.isActive();
    finalizeDraftRecord(record);
    m_draftRecordId = newer;
    if (timerRunning)
        startDraftSaveTimer();
}

// ---- setters ----

void DictationManager::setLoadingMessage(const QString& text)
{
    assignPublished(m_loadingMessage, text, &DictationManager::loadingMessageChanged);
}

void DictationManager::setCurrentTranscription(const QString& text)
{
    assignPublished(m_currentTranscription, text, &DictationManager::currentTranscriptionChanged);
}

void DictationManager::setFinalText(const QString& text)
{
    assignPublished(m_finalText, text, &DictationManager::finalTextChanged);
}

void DictationManager::setErrorMessage(const std::optional<QString>& text)
{
    assignPublished(m_errorMessage, text, &DictationManager::errorMessageChanged);
}

void DictationManager::setErrorInfo(const std::optional<DictationErrorInfo>& info)
{
    if (!m_errorInfo && !info)
        return;
    m_errorInfo = info;
    emit errorInfoChanged();
}

void DictationManager::setProcessingStep(const QString& text)
{
    assignPublished(m_processingStep, text, &DictationManager::processingStepChanged);
}

void DictationManager::setProcessingStepType(ProcessingStepType type)
{
    assignPublished(m_processingStepType, type, &DictationManager::processingStepTypeChanged);
}

void DictationManager::setUsedOfflineMode(bool value)
{
    assignPublished(m_usedOfflineMode, value, &DictationManager::usedOfflineModeChanged);
}

} // namespace parlen
