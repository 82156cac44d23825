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
#include "transcription/StreamingMicrophone.h"

namespace parlen {

namespace {
constexpr Milliseconds busyPollInterval { 50 };
constexpr int busyPollsAtMost = 10;
constexpr Milliseconds leftoverStreamPause { 200 };
constexpr Milliseconds captureErrorHoldWithCard { 6000 };
constexpr Milliseconds captureErrorHoldWithoutCard { 1500 };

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
} // namespace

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
                // The keyring is slow, or asks the user to unlock it: the
                // dictation records at once, on a capture of its own, and
                // goes on once the key is there (its stop, when it comes
                // first, awaits the key before the speech is sent).
                log(QStringLiteral("[DictationManager] Waiting for the keyring to give the API key (recording meanwhile)..."));
                co_await recordWhileTheKeyIsRead(mode, generation, std::move(reading));
                co_return;
            }
        }
    }
    if (key && !key->present()) {
        const std::optional<MissingKeyCard> card = withoutTheKey(*key, mode, QStringLiteral("blocking"));
        // A microphone opened for the stream while the key was held is not left on.
        cancelEarlyCapture(mode);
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

    co_await startCapture(mode, generation);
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

QCoro::Task<> DictationManager::startCapture(TranscriptionMode mode, quint64 generation, std::shared_ptr<KeyWait> wait)
{
    QPointer<DictationManager> self(this);
    auto& store = AppState::shared();
    auto& soniox = SonioxService::shared();
    auto& openAI = OpenAIRealtimeTranscriptionService::shared();
    auto& whisper = LocalWhisperService::shared();
    auto& preview = RealtimePreviewController::shared();
    // The dictation has recorded on its own capture while its key was read,
    // the key has come and it still records: it goes on live from there.
    const bool goesLive = wait && wait->key;
    // After every wait: the dictation still records and nothing newer took over.
    const auto stillStarting = [&] { return self && isCurrent(generation) && m_state == DictationState::recording; };
    // A dictation going live ends its key wait, whatever becomes of its start.
    std::optional<ForgetKeyWait> forget;
    if (goesLive) {
        forget.emplace(this, wait);
        wait->streamStarting = true;
    }

    if (!goesLive) {
        // The quit began while the start waited (for a busy engine, for its model).
        if (refusedWhileQuitting(QStringLiteral("a new dictation"))) {
            endFailedSession(QStringLiteral("The program is quitting"));
            co_return;
        }
        // Enter recording at once: the user hears the start and sees the
        // preview while the capture is being prepared.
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
        m_recordingStartTime = Clock::shared().now();
        m_detectedStopPhrase.reset();
        store.setIsRecording(true);
    }

    // Choose the capture.
    const bool online = m_isOnline && !store.offlineModeEnabled() && !store.isAutoOffline();
    const bool realtimeMode = mode == TranscriptionMode::soniox || mode == TranscriptionMode::openaiRealtime;
    bool hasModeKey = false;
    std::optional<ApiKeyCache::Answer> modeKey;
    if (wait && !goesLive) {
        // The key is still read: nothing to ask here.
    } else if (online && realtimeMode) {
        // Kept since the admission (or the key wait): answered at once.
        modeKey = co_await ApiKeyCache::shared().read(requiredKeyAccount(mode));
        if (!stillStarting())
            co_return;
        hasModeKey = modeKey->present();
    }
    Capture capture = Capture::file;
    if (wait && !goesLive)
        capture = Capture::earlyRecording;
    else if (online && hasModeKey && mode == TranscriptionMode::soniox)
        capture = Capture::soniox;
    else if (online && hasModeKey && mode == TranscriptionMode::openaiRealtime)
        capture = Capture::openAIRealtime;
    // A microphone opened for the stream while the key was held is not left on.
    if (capture == Capture::file && realtimeMode)
        cancelEarlyCapture(mode);
    m_capture = capture;
    m_activeStreamId = 0;
    m_isUsingRealtimeMode = capture == Capture::soniox || capture == Capture::openAIRealtime;
    m_isUsingOfflineStreaming = false;
    // The dictation whose stream starts from a capture of its own: one going
    // live from its key wait, or one that records on such a capture from its
    // start, so that its speech stays its own whatever becomes of the stream.
    std::shared_ptr<KeyWait> own = goesLive ? wait : nullptr;
    Outcome<> ownCaptureStarted = Outcome<>::success();
    if (!own && m_isUsingRealtimeMode) {
        Outcome<std::shared_ptr<EarlyCapture>> taken = capture == Capture::soniox ? soniox.takeEarlyCapture()
                                                                                  : openAI.takeEarlyCapture();
        if (!taken) {
            ownCaptureStarted = Outcome<>::failure(taken.error());
        } else if (taken.value()) {
            own = std::make_shared<KeyWait>();
            own->generation = generation;
            own->mode = mode;
            own->capture = std::move(taken).value();
            own->key = modeKey;
            own->answered->cancel();
            own->streamStarting = true;
            m_keyWaits[generation] = own;
            forget.emplace(this, own);
        }
    }
    // Until its stream runs, a release is kept for it (see `stopDictation`).
    // A dictation streaming from its own capture keeps it in its key wait.
    struct StreamComingUp {
        QPointer<DictationManager> engine;
        quint64 generation;
        ~StreamComingUp() { end(); }
        void end()
        {
            if (engine && engine->m_streamComingUp == generation)
                engine->m_streamComingUp.reset();
        }
    } comingUp { self, generation };
    if (m_isUsingRealtimeMode && !own)
        m_streamComingUp = generation;

    if (!goesLive) {
        soniox.setPartialText(QString());
        log(QStringLiteral("[SonioxService] partialText cleared"));
        openAI.resetText();
        log(QStringLiteral("[DictationManager] Reset partialText for both services before showing preview"));
        preview.show(RealtimePreviewMode::dictation);
    }
    if (capture == Capture::earlyRecording) {
        // It records on its own capture until its key comes (or its stop);
        // the capture it goes on with is told then.
        log(QStringLiteral("[DictationManager] Recording while the keyring is asked for the API key"), LogCategory::recording);
        startStopPhraseMonitoring();
        startCancelPhraseMonitoring();
        co_return;
    }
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

    // Start the capture. A dictation with a capture of its own hands it to
    // its stream, which takes it over once it runs.
    const std::shared_ptr<EarlyCapture> ownCapture = own ? own->capture : nullptr;
    // A stream that does not come up within the limit is given up: the
    // speech leaves it for a capture of the dictation's own, which records on.
    ScopedTimer givingUp;
    if (own && ownCapture) {
        const std::weak_ptr<KeyWait> waiting = own;
        givingUp = Clock::shared().singleShot(streamStartLimit, this, [this, waiting, generation] {
            const std::shared_ptr<KeyWait> wait = waiting.lock();
            if (!wait || !wait->streamStarting || !wait->capture || !isCurrent(generation)
                || m_state != DictationState::recording)
                return;
            const bool soniox = wait->mode == TranscriptionMode::soniox;
            auto detached = std::make_shared<EarlyCapture>(wait->capture->sampleRate(),
                                                           soniox ? QStringLiteral("soniox_audio_") : QStringLiteral("openai_audio_"),
                                                           QStringLiteral("[DictationManager]"));
            detached->continueFrom(wait->capture->takeMicrophone(), wait->capture->takeAudio(), wait->capture->recording());
            wait->capture = std::move(detached);
            recordOnWithoutTheStream(wait, QStringLiteral("the connection did not come up within %1 s")
                                               .arg(streamStartLimit.count() / 1000));
        });
    }
    Outcome<> started = ownCaptureStarted;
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
        if (started)
            started = co_await soniox.startStreamingFrom(translationTarget, ownCapture);
        break;
    }
    case Capture::openAIRealtime:
        log(QStringLiteral("[DictationManager] Starting OpenAI Realtime streaming..."));
        if (started)
            started = co_await openAI.startStreamingFrom(ownCapture);
        break;
    case Capture::earlyRecording:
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
    comingUp.end();
    givingUp.cancel();
    if (own && own->streamFailed) {
        // Given up while it came up: the dictation went on without it, and
        // a stream that came up late has nothing of it to send.
        log(QStringLiteral("[DictationManager] The stream given up has ended its start"));
        forget->wait.reset();
        forget.reset();
        // (Unless a newer dictation streams through the same service by now.)
        if (started && !(m_isUsingRealtimeMode && m_capture == capture))
            stopCaptureOfInterruptedDictation(capture);
        co_return;
    }
    if (!isCurrent(generation) || m_state != DictationState::recording) {
        // Cancelled, reset or stopped while the capture was starting: nobody
        // else will end a capture that came up only now.
        log(QStringLiteral("[DictationManager] Dictation ended while its capture was starting, not continuing"));
        if (started)
            stopCaptureOfInterruptedDictation(capture);
        co_return;
    }

    if (!started && own && own->capture) {
        // The speech is not lost with the stream: the dictation records on
        // (or, let go meanwhile, stops now) and its recording is transcribed.
        forget->wait.reset();
        forget.reset();
        recordOnWithoutTheStream(own, started.error());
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
        // What was said while the key was read is not lost with the stream.
        if (goesLive)
            co_await keepEarlyCapture(wait, failedTranscriptionNote(description));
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

    // The key was let go while the dictation was still starting (or its
    // stream came up): the stop takes the moment and the window it was
    // asked for in.
    if (own && own->stopWhileStreamStarts)
        m_stopRequestedWhileStarting = own->stopWhileStreamStarts;
    forget.reset();
    if (m_stopRequestedWhileStarting) {
        log(QStringLiteral("[DictationManager] A stop was asked for while the dictation was starting, stopping now"));
        stopDictation();
    }
}

} // namespace parlen
