// Starting a dictation: admission (a notice in the way, a busy engine, the
// API keys of the selected mode, the on-device engine as fallback, loading
// its model), then the capture start of the chosen path.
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
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

namespace parlen {

namespace {
constexpr Milliseconds busyPollInterval { 50 };
constexpr int busyPollsAtMost = 10;
constexpr Milliseconds leftoverStreamPause { 200 };
constexpr Milliseconds captureErrorHoldWithCard { 6000 };
constexpr Milliseconds captureErrorHoldWithoutCard { 1500 };
// Speech recorded while the key was read that is shorter than this is no dictation.
constexpr double shortestDictation = 0.5;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The keychain account of the key a transcription mode sends with its audio.
QString requiredKeyAccount(TranscriptionMode mode)
{
    return mode == TranscriptionMode::soniox ? KeychainManager::sonioxAccount : KeychainManager::openAIAccount;
}

void endFailedSession(const QString& error)
{
    FileLogger::shared().endSession(false, std::nullopt, error);
}

// The realtime stream's microphone records while the keyring is asked for the
// stream's key, and the stream goes on from what it recorded.
void startEarlyCapture(TranscriptionMode mode)
{
    if (mode == TranscriptionMode::soniox)
        SonioxService::shared().startEarlyPreBuffering();
    else if (mode == TranscriptionMode::openaiRealtime)
        OpenAIRealtimeTranscriptionService::shared().startEarlyPreBuffering();
}
} // namespace

void DictationManager::cancelEarlyCapture(TranscriptionMode mode, bool keepWhatItHolds)
{
    if (mode == TranscriptionMode::soniox) {
        SonioxService& soniox = SonioxService::shared();
        keepWhatItHolds ? soniox.endEarlyCapture() : soniox.cancelEarlyConnection();
    } else if (mode == TranscriptionMode::openaiRealtime) {
        OpenAIRealtimeTranscriptionService& openAI = OpenAIRealtimeTranscriptionService::shared();
        keepWhatItHolds ? openAI.endEarlyCapture() : openAI.cancelEarlyConnection();
    }
}

QCoro::Task<Outcome<StreamRecording::Saved>> DictationManager::saveEarlyCapture(TranscriptionMode mode)
{
    if (mode == TranscriptionMode::soniox)
        co_return co_await SonioxService::shared().keepEarlyCapture();
    co_return co_await OpenAIRealtimeTranscriptionService::shared().keepEarlyCapture();
}

QCoro::Task<> DictationManager::keepEarlyCapture(TranscriptionMode mode, QString note)
{
    QPointer<DictationManager> self(this);
    const Outcome<StreamRecording::Saved> saved = co_await saveEarlyCapture(mode);
    if (!self)
        co_return;
    if (!saved) {
        log(QStringLiteral("[DictationManager] ⚠️ The speech recorded while the key was read could not be kept: ") + saved.error());
        co_return;
    }
    const QUrl recording = QUrl::fromLocalFile(saved.value().path);
    if (saved.value().seconds < shortestDictation) {
        deleteRecordingFile(recording);
        co_return;
    }
    keepFailedRecording(recording, saved.value().seconds, std::move(note));
    archiveKeptRecording();
}

// Lives as long as one start (its admission, a model load, the capture
// start). When it ends, a stop asked for meanwhile is forgotten unless a
// queued start is still to come.
struct DictationManager::StartUnderWay {
    QPointer<DictationManager> engine;
    quint64 sequence = 0;

    explicit StartUnderWay(DictationManager* manager) : engine(manager), sequence(++manager->m_startSequence)
    {
        manager->m_startsUnderWay.insert(sequence);
    }
    ~StartUnderWay()
    {
        if (!engine || !engine->m_startsUnderWay.remove(sequence))
            return;
        if (engine->m_startsUnderWay.isEmpty() && !engine->m_pendingDictationRequest)
            engine->m_stopRequestedWhileStarting.reset();
    }
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;
};

QCoro::Task<> DictationManager::startDictation(bool recursive)
{
    QPointer<DictationManager> self(this);
    if (refusedWhileQuitting(QStringLiteral("a new dictation"))) {
        if (recursive)
            endFailedSession(QStringLiteral("The program is quitting"));
        co_return;
    }
    // The re-entry after a model load belongs to the start that loaded it.
    std::optional<StartUnderWay> underWay;
    if (!recursive)
        underWay.emplace(this);
    if (!recursive)
        FileLogger::shared().startSession();
    log(QStringLiteral("[DictationManager] startDictation() called, current state: %1, recursive: %2")
            .arg(dictationStateRawValue(m_state), boolText(recursive)),
        LogCategory::dictation);

    // A notice in the way is cleared at once, and a dictation still being
    // transcribed or pasted goes on in the background; any other busy state
    // is waited for briefly, then the request is queued.
    if (isNoticeState(m_state)) {
        log(QStringLiteral("[DictationManager] Cancelling notification, allowing immediate start"));
        if (m_notificationHideTask)
            m_notificationHideTask->cancel();
        setState(DictationState::idle);
        if (m_state != DictationState::idle) {
            queueStartRequest(recursive);
            co_return;
        }
    } else if (m_state == DictationState::processing && moveDeliveryToBackground()) {
        // The previous dictation is transcribed and pasted in the background:
        // the microphone must not wait for it.
    }
    if (m_state != DictationState::idle && !isNoticeState(m_state)) {
        log(QStringLiteral("[DictationManager] Not idle, waiting briefly..."));
        for (int polls = 1;; ++polls) {
            co_await Clock::shared().sleep(busyPollInterval);
            if (!self)
                co_return;
            if (m_state == DictationState::idle || polls == busyPollsAtMost)
                break;
        }
        if (m_state != DictationState::idle) {
            queueStartRequest(recursive);
            co_return;
        }
    }

    m_pendingDictationRequest = false;
    const quint64 generation = ++m_generation;
    auto& store = AppState::shared();
    auto& whisper = LocalWhisperService::shared();
    const TranscriptionMode mode = transcriptionModeFromSetting(store.transcriptionMode());
    bool offline = isOffline();

    // Online, the selected mode needs its own key and no other: the Soniox
    // key for the Soniox stream, the OpenAI key for the OpenAI stream and for
    // the file transcription. The rewrite of the text asks for its key only
    // when it runs. Without the mode's key a model on disk takes over for good.
    std::optional<ApiKeyCache::Answer> key;
    std::optional<QDateTime> recordingSince;
    if (!offline) {
        key = ApiKeyCache::shared().known(requiredKeyAccount(mode));
        if (!key) {
            QCoro::Task<ApiKeyCache::Answer> reading = ApiKeyCache::shared().read(requiredKeyAccount(mode));
            if (reading.isReady()) {
                key = co_await std::move(reading);
            } else if (mode == TranscriptionMode::standard) {
                // The keyring is slow, or asks the user to unlock it: the file
                // recording starts at once, and its stop awaits the key before
                // the recording is sent (or kept, when no key comes).
                log(QStringLiteral("[DictationManager] The keyring is still asked for the API key - recording meanwhile, the key is awaited before sending"));
                m_keyReadWhileRecording.emplace(std::move(reading));
                m_keyReadGeneration = generation;
            } else {
                // The keyring is slow, or asks the user to unlock it: waited for
                // without holding up the interface, with the microphone on.
                log(QStringLiteral("[DictationManager] Waiting for the keyring to give the API key (recording meanwhile)..."));
                startEarlyCapture(mode);
                recordingSince = Clock::shared().now();
                m_streamKeyWait = StreamKeyWait { generation, mode };
                key = co_await std::move(reading);
                if (!self)
                    co_return;
                if (m_streamKeyWait && m_streamKeyWait->generation == generation)
                    m_streamKeyWait.reset();
                if (!isCurrent(generation))
                    co_return;
            }
        }
    }
    if (key && !key->present()) {
        const std::optional<MissingKeyCard> card = withoutTheKey(*key, mode, QStringLiteral("blocking"));
        // What was said while the keyring was asked is kept, as a file
        // recording made meanwhile is.
        if (card && recordingSince) {
            co_await keepEarlyCapture(mode, failedTranscriptionNote(card->info.message));
            if (!self)
                co_return;
        } else if (!card && recordingSince) {
            // The model on disk takes over: the recording goes on (or, let go
            // already, ends there) and all of it is transcribed on the device
            // at the stop, which loads the model when it is not loaded yet.
            log(QStringLiteral("[DictationManager] The speech recorded while the key was read goes on to the on-device model"));
            co_await startCapture(mode, generation, recordingSince, true);
            co_return;
        } else {
            cancelEarlyCapture(mode);
        }
        if (card) {
            // Not a toast that is gone before it is read: the card names what
            // is missing and offers the ways out.
            setErrorInfo(card->info);
            ErrorRecoveryPanel::shared().show(*m_errorInfo);
            if (!recursive)
                endFailedSession(card->sessionError);
            co_return;
        }
        offline = true;
    }

    // Offline with the model on disk but not in memory: load it, then start again.
    if (offline && !whisper.isModelLoaded()) {
        if (!whisper.downloadedModels().isEmpty()) {
            log(QStringLiteral("[DictationManager] Offline mode: model on disk but not loaded, loading before dictation..."));
            Outcome<> loaded = Outcome<>::success();
            if (recursive) {
                // A load that reported success without leaving a model in
                // memory must not make the start go round in circles.
                loaded = Outcome<>::failure(QStringLiteral("the model is still not loaded after loading it"));
            } else {
                setLoadingMessage(L(LocalizedString::errorModelLoadingWait));
                setState(DictationState::loading);
                loaded = co_await whisper.preloadActiveModel();
                if (!self || !isCurrent(generation))
                    co_return;
            }
            if (loaded) {
                log(QStringLiteral("[DictationManager] Model loaded, continuing to dictation..."));
                setState(DictationState::idle);
                co_await startDictation(true);
                co_return;
            }
            log(QStringLiteral("[DictationManager] Failed to load model: ") + loaded.error());
            setState(DictationState::idle);
            ToastManager::shared().showError(L(LocalizedString::errorModelLoadFailed), QString());
            if (!recursive)
                endFailedSession(QStringLiteral("Model load failed: ") + loaded.error());
            co_return;
        }
        // The download is hundreds of megabytes: it starts from the card's
        // button, never from a key press.
        log(QStringLiteral("[DictationManager] Offline mode active but model not downloaded - showing the card"));
        setErrorInfo(DictationErrorInfo::modelNotDownloaded());
        ErrorRecoveryPanel::shared().show(*m_errorInfo);
        if (!recursive)
            endFailedSession(QStringLiteral("Offline model not downloaded"));
        co_return;
    }

    co_await startCapture(mode, generation, recordingSince);
}

void DictationManager::queueStartRequest(bool recursive)
{
    log(QStringLiteral("[DictationManager] Cannot start - still not idle (state: %1), queuing request")
            .arg(dictationStateRawValue(m_state)));
    m_pendingDictationRequest = true;
    ToastManager::shared().showInfo(L(LocalizedString::processingTranscribing), QString());
    if (!recursive)
        endFailedSession(QStringLiteral("Queued - not idle"));
}

void DictationManager::cancelPendingDictationRequest()
{
    if (!m_pendingDictationRequest)
        return;
    m_pendingDictationRequest = false;
    // A stop asked for meanwhile was meant for the dropped start.
    if (m_startsUnderWay.isEmpty())
        m_stopRequestedWhileStarting.reset();
    log(QStringLiteral("[DictationManager] Queued dictation request dropped"));
}

std::optional<DictationManager::MissingKeyCard> DictationManager::withoutTheKey(const ApiKeyCache::Answer& key,
                                                                                TranscriptionMode mode, const QString& then)
{
    if (key.unread()) {
        // The key may well be stored: the keyring would not give it. Nothing
        // is switched: the card says how to go on once the keyring opens.
        log(QStringLiteral("[DictationManager] The keyring did not give the API key (locked or unavailable) - ") + then);
        return MissingKeyCard { DictationErrorInfo::keyringLocked(mode), QStringLiteral("API key locked in the keyring") };
    }
    if (LocalWhisperService::shared().downloadedModels().isEmpty()) {
        log(QStringLiteral("[DictationManager] No API key for online mode and not in offline - ") + then);
        return MissingKeyCard { DictationErrorInfo::nothingToDictateWith(mode), QStringLiteral("API key required") };
    }
    log(QStringLiteral("[DictationManager] No API key - auto-switching to offline mode (model available)"));
    AppState::shared().setOfflineModeEnabled(true);
    ToastManager::shared().showInfo(L(LocalizedString::switchedToOfflineMode), QString());
    return std::nullopt;
}

QCoro::Task<> DictationManager::startCapture(TranscriptionMode mode, quint64 generation, std::optional<QDateTime> recordingSince,
                                             bool onDevice)
{
    QPointer<DictationManager> self(this);
    auto& store = AppState::shared();
    auto& soniox = SonioxService::shared();
    auto& openAI = OpenAIRealtimeTranscriptionService::shared();
    auto& whisper = LocalWhisperService::shared();
    auto& preview = RealtimePreviewController::shared();
    // After every wait: the dictation still records and nothing newer took over.
    const auto stillStarting = [&] { return self && isCurrent(generation) && m_state == DictationState::recording; };
    // The quit began while the start waited (for a busy engine, for its
    // model). A stream that has recorded while its key was read goes on: the
    // quit waits for its speech as for any recording.
    if (!recordingSince && refusedWhileQuitting(QStringLiteral("a new dictation"))) {
        endFailedSession(QStringLiteral("The program is quitting"));
        co_return;
    }

    // Enter recording at once: the user hears the start and sees the preview
    // while the capture is being prepared.
    SoundFeedbackService::shared().play(FeedbackSound::start);
    setState(DictationState::recording);
    setCurrentTranscription(QString());
    setFinalText(QString());
    setProcessingStep(QString());
    setErrorMessage(std::nullopt);
    // A description left from an earlier refusal must not stand for this dictation.
    setErrorInfo(std::nullopt);
    setProcessingStepType(ProcessingStepType::none);
    setUsedOfflineMode(false);
    m_recordingStartTime = recordingSince.value_or(Clock::shared().now());
    m_detectedStopPhrase.reset();
    store.setIsRecording(true);

    // Choose the capture.
    const bool online = m_isOnline && !store.offlineModeEnabled() && !store.isAutoOffline();
    const bool realtimeMode = mode == TranscriptionMode::soniox || mode == TranscriptionMode::openaiRealtime;
    bool hasModeKey = false;
    if (online && realtimeMode) {
        // Kept since the admission: answered at once.
        const ApiKeyCache::Answer key = co_await ApiKeyCache::shared().read(requiredKeyAccount(mode));
        if (!stillStarting())
            co_return;
        hasModeKey = key.present();
    }
    Capture capture = Capture::file;
    if (onDevice && realtimeMode)
        capture = Capture::earlyRecording;
    else if (online && hasModeKey && mode == TranscriptionMode::soniox)
        capture = Capture::soniox;
    else if (online && hasModeKey && mode == TranscriptionMode::openaiRealtime)
        capture = Capture::openAIRealtime;
    // A microphone opened for the stream while its key was read is not left on.
    if (capture == Capture::file && realtimeMode)
        cancelEarlyCapture(mode);
    m_capture = capture;
    m_earlyRecordingMode = mode;
    m_activeStreamId = 0;
    m_isUsingRealtimeMode = capture == Capture::soniox || capture == Capture::openAIRealtime;
    m_isUsingOfflineStreaming = false;

    soniox.setPartialText(QString());
    log(QStringLiteral("[SonioxService] partialText cleared"));
    openAI.resetText();
    log(QStringLiteral("[DictationManager] Reset partialText for both services before showing preview"));
    preview.show(RealtimePreviewMode::dictation);
    log(QStringLiteral("[DictationManager] State changed to recording (online: %1, realtime: %2, offlineStreaming: %3)")
            .arg(boolText(m_isOnline), boolText(m_isUsingRealtimeMode), boolText(m_isUsingOfflineStreaming)));
    if (m_isUsingRealtimeMode)
        createDraftRecord();

    // Streams still running from an earlier dictation.
    if (soniox.isStreaming() || soniox.isConnected()) {
        log(QStringLiteral("[DictationManager] Stopping Soniox streaming before new recording..."));
        log(QStringLiteral("[DictationManager] Soniox state - isStreaming: %1, isConnected: %2")
                .arg(boolText(soniox.isStreaming()), boolText(soniox.isConnected())));
        co_await withinBackstop(soniox.stopStreaming());
        if (!stillStarting())
            co_return;
        co_await Clock::shared().sleep(leftoverStreamPause);
        if (!stillStarting())
            co_return;
        log(QStringLiteral("[DictationManager] ✅ Soniox cleanup completed"));
        soniox.setPartialText(QString());
        log(QStringLiteral("[SonioxService] partialText cleared"));
    }
    if (openAI.isStreaming() || openAI.isConnected()) {
        log(QStringLiteral("[DictationManager] Stopping OpenAI Realtime streaming before new recording..."));
        co_await withinBackstop(openAI.stopStreaming());
        if (!stillStarting())
            co_return;
        co_await Clock::shared().sleep(leftoverStreamPause);
        if (!stillStarting())
            co_return;
        log(QStringLiteral("[DictationManager] ✅ OpenAI Realtime cleanup completed"));
        openAI.resetText();
    }
    if (whisper.isStreaming()) {
        log(QStringLiteral("[DictationManager] Stopping on-device streaming before new recording..."));
        co_await withinBackstop(whisper.stopStreaming());
        if (!stillStarting())
            co_return;
    }

    // Start the capture.
    Outcome<> started = Outcome<>::success();
    std::optional<QString> translationTarget;
    std::optional<QUrl> recordingURL;
    switch (capture) {
    case Capture::soniox: {
        const std::optional<Preset>& preset = store.selectedPreset();
        if (store.sonioxPreviewEnabled() && preset && preset->translationTargetLanguage
            && !preset->translationTargetLanguage->isEmpty())
            translationTarget = preset->translationTargetLanguage;
        if (translationTarget)
            log(QStringLiteral("[DictationManager] Starting Soniox realtime translation (CS/SK → %1)...")
                    .arg(translationTarget->toUpper()));
        else
            log(QStringLiteral("[DictationManager] Starting Soniox realtime streaming..."));
        started = co_await soniox.startStreaming(translationTarget);
        break;
    }
    case Capture::openAIRealtime:
        log(QStringLiteral("[DictationManager] Starting OpenAI Realtime streaming..."));
        started = co_await openAI.startStreaming();
        break;
    case Capture::earlyRecording:
        // Its microphone has recorded since the press.
        break;
    case Capture::file:
    case Capture::none: {
        Outcome<QUrl> recording = co_await AudioRecorder::shared().startRecording();
        if (recording)
            recordingURL = recording.value();
        else
            started = Outcome<>::failure(recording.error());
        break;
    }
    }
    if (!self)
        co_return;
    if (!isCurrent(generation) || m_state != DictationState::recording) {
        // Cancelled, reset or stopped while the capture was starting: nobody
        // else will end a capture that came up only now.
        log(QStringLiteral("[DictationManager] Dictation ended while its capture was starting, not continuing"));
        if (started)
            stopCaptureOfInterruptedDictation(capture);
        co_return;
    }

    if (!started) {
        const QString description = started.error();
        log(QStringLiteral("[DictationManager] Recording/streaming start error: ") + description);
        finalizeDraftRecord(std::nullopt);
        const bool realtime = m_isUsingRealtimeMode;
        setErrorMessage(description);
        setErrorInfo(DictationErrorInfo::captureFailed(description, realtime));
        setState(DictationState::error);
        store.setIsRecording(false);
        m_isUsingRealtimeMode = false;
        m_isUsingOfflineStreaming = false;
        m_capture = Capture::none;
        preview.hide();
        if (m_errorInfo)
            ErrorRecoveryPanel::shared().show(*m_errorInfo);
        returnToIdleAfterError(m_errorInfo ? captureErrorHoldWithCard : captureErrorHoldWithoutCard);
        co_return;
    }

    switch (capture) {
    case Capture::soniox:
        m_activeStreamId = soniox.streamId();
        log(QStringLiteral("[DictationManager] Soniox streaming started")
                + (translationTarget ? QStringLiteral(" (translation to %1)").arg(translationTarget->toUpper()) : QString()),
            LogCategory::recording);
        break;
    case Capture::openAIRealtime:
        m_activeStreamId = openAI.streamId();
        log(QStringLiteral("[DictationManager] OpenAI Realtime streaming started"), LogCategory::recording);
        break;
    case Capture::earlyRecording:
        log(QStringLiteral("[DictationManager] Recording on for the on-device model"), LogCategory::recording);
        break;
    case Capture::file:
    case Capture::none:
        m_recordingURL = recordingURL;
        log(QStringLiteral("[DictationManager] Recording started to: ")
                + (m_recordingURL ? m_recordingURL->fileName() : QStringLiteral("unknown")),
            LogCategory::recording);
        break;
    }

    // Watchers of the recording.
    const std::optional<Preset>& preset = store.selectedPreset();
    if (preset && !preset->systemPrompt.isEmpty() && !store.offlineModeEnabled() && !store.isAutoOffline()
        && m_isOnline && m_isUsingRealtimeMode)
        startSpeculativePauseMonitor();
    startStopPhraseMonitoring();
    startCancelPhraseMonitoring();

    // The key was let go while the dictation was still starting: the stop
    // takes the moment it was asked for.
    if (m_stopRequestedWhileStarting) {
        log(QStringLiteral("[DictationManager] A stop was asked for while the dictation was starting, stopping now"));
        stopDictation();
    }
}

} // namespace parlen
