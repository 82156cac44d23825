// A realtime dictation whose key the keyring has not given yet (it is slow,
// stopped, or asks the user to unlock it): the dictation records at once on a
// capture of its own (`EarlyCapture`), as a file dictation records at once
// while its key is read. While the key is held and the key comes, it goes on
// live from what it recorded. Let go first, its stop takes its times, its
// window and its place among the deliveries, and its delivery awaits the key:
// then all it recorded goes out through the realtime service on a client of
// its own (a newer dictation may stream meanwhile), or on to the on-device
// model when the key is missing, or into the history with the reason. A later
// press starts another dictation with a capture of its own; nothing it does
// (nor a tap, nor a cancel of the early connection) reaches this one's.
//
// A command whose Soniox key has not come waits the same way: its
// instruction records on a capture of its own, and once let go it is a
// delivery of its own, with its selection, its window and its times, while a
// newer dictation or command records.
#include "dictation/DictationManager.h"

#include "base/Files.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/LocalWhisperService.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "dictation/FeedbackWindows.h"
#include "core/text/TextUnits.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

#include <QLocale>

namespace parlen {

namespace {
// Recordings shorter than this are no dictation.
constexpr double shortestDictation = 0.5;
// One round of the wait for a key the keyring has not given yet; the wait
// ends as soon as the key comes or the dictation is given up.
constexpr Milliseconds keyWaitRound { 3600000 };

void endFailedSession(const QString& error)
{
    FileLogger::shared().endSession(false, std::nullopt, error);
}

double secondsSince(const std::optional<QDateTime>& start, const QDateTime& now)
{
    return start ? double(start->msecsTo(now)) / 1000.0 : 0.0;
}
} // namespace

// ---- the early capture of a stream ----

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

QCoro::Task<Outcome<StreamRecording::Saved>> DictationManager::saveEarlyCapture(std::shared_ptr<EarlyCapture> capture,
                                                                                TranscriptionMode mode)
{
    if (!capture)
        co_return Outcome<StreamRecording::Saved>::failure(QStringLiteral("no early recording"));
    // Where the recordings of the mode's streams go.
    const bool soniox = mode == TranscriptionMode::soniox;
    const QString target = StreamRecording::newRecordingPath(soniox ? QStringLiteral("recordings") : QStringLiteral("Recordings"),
                                                             soniox ? QStringLiteral("soniox_") : QStringLiteral("openai_"),
                                                             Clock::shared().now());
    co_return co_await capture->saveAsWav(target);
}

QCoro::Task<Outcome<StreamRecording::Saved>> DictationManager::saveFailedStreamCapture(std::shared_ptr<EarlyCapture> capture,
                                                                                       TranscriptionMode mode)
{
    const QString folder = files::recordingsInProgressDirectory();
    if (!capture || folder.isEmpty())
        co_return co_await saveEarlyCapture(std::move(capture), mode);
    // Named as a stream's recording in progress, which the next start takes in.
    const QString target = folder + QLatin1Char('/')
        + (mode == TranscriptionMode::soniox ? QStringLiteral("soniox_audio_") : QStringLiteral("openai_audio_"))
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav");
    co_return co_await capture->saveAsWav(target);
}

QCoro::Task<> DictationManager::keepEarlyCapture(std::shared_ptr<KeyWait> wait, QString note)
{
    QPointer<DictationManager> self(this);
    // Forgotten once kept (or found to hold nothing): till then a quit waits for it.
    const ForgetKeyWait forget(this, wait);
    const std::shared_ptr<EarlyCapture> capture = std::exchange(wait->capture, nullptr);
    if (!capture)
        co_return;
    wait->kept = std::make_shared<CancelSource>();
    struct Kept {
        std::shared_ptr<CancelSource> done;
        ~Kept() { done->cancel(); }
    } const kept { wait->kept };
    const Outcome<StreamRecording::Saved> saved = co_await saveEarlyCapture(capture, wait->mode);
    if (!self)
        co_return;
    if (!saved) {
        log(QStringLiteral("[DictationManager] ⚠️ The speech recorded while the key was read could not be kept: ")
            + saved.error());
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

// ---- a stream that could not start or was lost ----

void DictationManager::recordOnWithoutTheStream(std::shared_ptr<KeyWait> wait, const QString& reason)
{
    const QString service = wait->mode == TranscriptionMode::soniox ? QStringLiteral("Soniox") : QStringLiteral("OpenAI");
    log(QStringLiteral("[DictationManager] ⚠️ The %1 stream could not go on (%2); the dictation records on and its "
                       "recording is transcribed as a file")
            .arg(service, reason));
    wait->streamFailed = true;
    wait->streamStarting = false;
    m_keyWaits[wait->generation] = wait;
    // The stream's live text goes with it: the record comes from the recording.
    finalizeDraftRecord(std::nullopt);
    stopSpeculativePauseMonitor();
    m_capture = Capture::earlyRecording;
    m_isUsingRealtimeMode = false;
    m_activeStreamId = 0;
    ToastManager::shared().showInfo(L(LocalizedString::streamingRecordsOn),
                                    L(LocalizedString::streamingRecordsOnReason).arg(service));
    // Let go while the stream came up (or the microphone has ended): the
    // dictation stops with the moment and the window of the release.
    if (const std::optional<StopRequest> letGo = std::exchange(wait->stopWhileStreamStarts, std::nullopt))
        m_stopRequestedWhileStarting = letGo;
    if (m_stopRequestedWhileStarting || !wait->capture->isRecording())
        stopDictation(); // runs on by itself
}

// ---- the key wait ----

std::shared_ptr<DictationManager::KeyWait> DictationManager::recordingKeyWait() const
{
    for (const auto& [generation, wait] : m_keyWaits) {
        if (!wait->stopped)
            return wait;
    }
    return nullptr;
}

void DictationManager::forgetKeyWait(const std::shared_ptr<KeyWait>& wait)
{
    if (!wait)
        return;
    // What it recorded is on its way into the history: the keep forgets it
    // once it is there (till then a quit waits for it).
    if (wait->kept && !wait->kept->isCancelled())
        return;
    const auto found = m_keyWaits.find(wait->generation);
    if (found != m_keyWaits.end() && found->second == wait)
        m_keyWaits.erase(found);
}

QCoro::Task<> DictationManager::recordWhileTheKeyIsRead(TranscriptionMode mode, quint64 generation,
                                                        QCoro::Task<ApiKeyCache::Answer> reading)
{
    if (refusedWhileQuitting(QStringLiteral("a new dictation"))) {
        endFailedSession(QStringLiteral("The program is quitting"));
        co_return;
    }
    // The microphone opened while the key was held goes on as this
    // dictation's own; without one, one of its own starts.
    Outcome<std::shared_ptr<EarlyCapture>> taken = mode == TranscriptionMode::soniox
        ? SonioxService::shared().takeEarlyCapture()
        : OpenAIRealtimeTranscriptionService::shared().takeEarlyCapture();
    if (!taken) {
        log(QStringLiteral("[DictationManager] Recording/streaming start error: ") + taken.error());
        setErrorMessage(taken.error());
        setErrorInfo(DictationErrorInfo::captureFailed(taken.error(), true));
        ErrorRecoveryPanel::shared().show(*m_errorInfo);
        endFailedSession(taken.error());
        co_return;
    }
    auto wait = std::make_shared<KeyWait>();
    wait->generation = generation;
    wait->mode = mode;
    wait->capture = std::move(taken).value();
    m_keyWaits[generation] = wait;
    // Enters recording at once, without waiting for anything.
    co_await startCapture(mode, generation, wait);
    if (!isCurrent(generation) || m_state != DictationState::recording || m_capture != Capture::earlyRecording) {
        forgetKeyWait(wait);
        co_return;
    }
    awaitStreamKey(wait, std::move(reading)); // runs on by itself
}

QCoro::Task<> DictationManager::awaitStreamKey(std::shared_ptr<KeyWait> wait, QCoro::Task<ApiKeyCache::Answer> reading)
{
    QPointer<DictationManager> self(this);
    const ApiKeyCache::Answer key = co_await std::move(reading);
    if (!self)
        co_return;
    wait->key = key;
    wait->answered->cancel();
    // Stopped meanwhile, its delivery goes on with the answer; thrown away
    // (cancelled, reset), it has nothing left to do.
    const DictationState listening = wait->command ? DictationState::commandWaiting : DictationState::recording;
    if (wait->stopped || !isCurrent(wait->generation) || m_state != listening || m_capture != Capture::earlyRecording
        || m_keyWaits.count(wait->generation) == 0)
        co_return;
    if (wait->command)
        co_await continueCommandWithTheKey(wait);
    else
        co_await continueWithTheKey(wait);
}

QCoro::Task<bool> DictationManager::awaitKeyOfStopped(std::shared_ptr<KeyWait> wait, quint64 generation)
{
    QPointer<DictationManager> self(this);
    if (!wait->key) {
        const auto delivery = m_deliveries.find(generation);
        const CancelToken cancel = delivery != m_deliveries.end() && delivery->second.cancel ? delivery->second.cancel->token()
                                                                                             : CancelToken();
        // Given up (a cancel, a reset, the quit): the wait ends at once.
        cancel.onCancel([answered = wait->answered] { answered->cancel(); });
        while (!wait->key && !cancel.isCancelled()) {
            co_await Clock::shared().sleep(keyWaitRound, wait->answered->token());
            if (!self)
                co_return false;
        }
    }
    const bool answered = self && isLive(generation) && wait->key;
    co_return answered;
}

QCoro::Task<> DictationManager::continueWithTheKey(std::shared_ptr<KeyWait> wait)
{
    const ApiKeyCache::Answer key = *wait->key;
    if (key.present()) {
        // Offline meanwhile: it records on, and its stop sends it the way a
        // file recording goes.
        if (!m_isOnline || isOffline()) {
            log(QStringLiteral("[DictationManager] The key came while offline; the recording goes on"));
            co_return;
        }
        log(QStringLiteral("[DictationManager] The key came while the dictation records; it goes on live"));
        co_await startCapture(wait->mode, wait->generation, wait);
        co_return;
    }
    const std::optional<MissingKeyCard> card = withoutTheKey(key, wait->mode, QStringLiteral("blocking"));
    if (!card) {
        // The model on disk takes over: the recording goes on and all of it
        // is transcribed on the device at the stop, which loads the model
        // when it is not loaded yet.
        log(QStringLiteral("[DictationManager] The speech recorded while the key was read goes on to the on-device model"));
        wait->onDevice = true;
        log(QStringLiteral("[DictationManager] Recording on for the on-device model"), LogCategory::recording);
        co_return;
    }
    // The dictation ends; what was said meanwhile is kept, as a file
    // recording made meanwhile is, and the card says why.
    wait->stopped = true;
    stopRecordingWatchers();
    RealtimePreviewController::shared().hide();
    releaseCapture();
    setState(DictationState::idle);
    AppState::shared().setIsRecording(false);
    setErrorInfo(card->info);
    ErrorRecoveryPanel::shared().show(*m_errorInfo);
    endFailedSession(card->sessionError);
    co_await keepEarlyCapture(wait, failedTranscriptionNote(card->info.message));
}

// ---- the stop ----

QCoro::Task<> DictationManager::stopEarlyRecording(std::optional<QDateTime> letGoAt)
{
    QPointer<DictationManager> self(this);
    const quint64 generation = m_generation;
    const auto found = m_keyWaits.find(generation);
    if (found == m_keyWaits.end()) {
        log(QStringLiteral("[DictationManager] ⚠️ The dictation's own recording is gone"));
        dropDictation(QStringLiteral("No early recording"), std::nullopt);
        co_return;
    }
    const std::shared_ptr<KeyWait> wait = found->second;
    // It is forgotten when this flow ends, however it ends.
    const ForgetKeyWait forget(this, wait);
    wait->stopped = true;
    if (wait->capture)
        wait->capture->end();
    const double duration = secondsSince(m_recordingStartTime, letGoAt.value_or(Clock::shared().now()));
    log((wait->onDevice ? QStringLiteral("[DictationManager] Recording stopped, duration: %1s")
                        : QStringLiteral("[DictationManager] Realtime stopped, duration: %1s"))
            .arg(QString::asprintf("%.2f", duration)),
        LogCategory::recording);
    if (duration < shortestDictation) {
        log(QStringLiteral("[DictationManager] Recording too short, ignoring"));
        dropDictation(QStringLiteral("Recording too short"), std::nullopt);
        co_return;
    }
    setState(DictationState::processing);
    setProcessingStep(L(LocalizedString::processingTranscribing));
    setProcessingStepType(ProcessingStepType::transcribing);
    RealtimePreviewController::shared().switchToProcessing(std::nullopt, std::nullopt);

    if (wait->streamFailed) {
        // Its stream could not start or was lost: all it recorded is
        // transcribed as a file recording is (below).
        log(QStringLiteral("[DictationManager] The recording of the dictation whose stream failed is transcribed as a file"));
    } else if (!wait->key) {
        // The early connection the key press opened waits for the key as
        // well: the speech goes out on a connection of its own.
        cancelEarlyCapture(wait->mode);
        log(QStringLiteral("[DictationManager] The recording waits for the keyring to give the API key"));
    }
    if (!wait->streamFailed && !co_await awaitKeyOfStopped(wait, generation))
        co_return;

    const ApiKeyCache::Answer key = wait->key.value_or(ApiKeyCache::Answer {});
    bool onDevice = wait->onDevice || wait->streamFailed;
    if (!onDevice && !key.present()) {
        const std::optional<MissingKeyCard> card = withoutTheKey(key, wait->mode, QStringLiteral("the recording is kept"));
        if (card) {
            // The speech is kept like that of any transcription that could
            // not run: the card offers no retry of it, so it goes to the
            // audio history at once.
            co_await keepEarlyCapture(wait, failedTranscriptionNote(card->info.message));
            if (!self || !isLive(generation))
                co_return;
            const bool owner = ownsEngine(generation);
            dropDictation(card->sessionError, std::nullopt, generation);
            if (owner)
                setErrorInfo(card->info);
            ErrorRecoveryPanel::shared().show(card->info);
            co_return;
        }
        onDevice = true;
    }
    if (!onDevice && m_isOnline && !isOffline()) {
        co_await sendRecordedSpeech(wait, generation, duration);
        co_return;
    }
    // On the device (or, with the key but offline, or its stream failed, the
    // way a file recording goes: in the cloud or on the device): all of it
    // from the press.
    // The recording of a dictation whose stream failed waits for its
    // transcription among the recordings in progress: a quit meanwhile
    // leaves it there for the next start.
    // (Two statements, not a conditional expression with a co_await in each
    // branch: GCC 12 gets the temporaries of such an expression wrong.)
    Outcome<StreamRecording::Saved> saved = Outcome<StreamRecording::Saved>::failure(QString());
    if (wait->streamFailed)
        saved = co_await saveFailedStreamCapture(std::exchange(wait->capture, nullptr), wait->mode);
    else
        saved = co_await saveEarlyCapture(std::exchange(wait->capture, nullptr), wait->mode);
    const std::optional<QUrl> recording = saved ? std::optional<QUrl>(QUrl::fromLocalFile(saved.value().path)) : std::nullopt;
    if (!self)
        co_return;
    if (!isLive(generation)) {
        deleteRecordingFile(recording);
        co_return;
    }
    if (!recording) {
        log(QStringLiteral("[DictationManager] ⚠️ The recording for the on-device model could not be saved: ")
            + saved.error());
        co_await failTranscription(L(LocalizedString::errorRecordingNotSaved), generation);
        co_return;
    }
    // A failed stream's speech goes to a service the user can use, as the
    // speech of a stream that did not hear all of it does; its stream gave
    // no text that counts.
    std::optional<StreamedRecording> streamed;
    if (wait->streamFailed)
        streamed = StreamedRecording { wait->mode, QString(), false, true };
    co_await transcribeRecording(*recording, duration, generation, std::nullopt, std::move(streamed));
}

QCoro::Task<> DictationManager::sendRecordedSpeech(std::shared_ptr<KeyWait> wait, quint64 generation, double duration)
{
    QPointer<DictationManager> self(this);
    const auto stale = [&] { return !self || !isLive(generation); };
    const QDateTime processingStartTime = Clock::shared().now();
    const bool viaSoniox = wait->mode == TranscriptionMode::soniox;
    const QString label = viaSoniox ? QStringLiteral("Soniox") : QStringLiteral("OpenAI");
    // A client that records only once its stream starts recorded nothing here.
    if (!wait->capture) {
        log(QStringLiteral("[DictationManager] ⚠️ Nothing was recorded while the key was read"));
        dropDictation(QStringLiteral("No early recording"), std::nullopt, generation);
        co_return;
    }
    log(QStringLiteral("[DictationManager] Sending the speech recorded while the key was read (%1s) through %2")
            .arg(QString::number(wait->capture->seconds(), 'f', 1), label));

    // A client of its own, so that a newer dictation may stream meanwhile.
    std::unique_ptr<SonioxService> sonioxOfItsOwn;
    std::unique_ptr<OpenAIRealtimeTranscriptionService> openAIOfItsOwn;
    SonioxService* soniox = nullptr;
    OpenAIRealtimeTranscriptionService* openAI = nullptr;
    Outcome<> started = Outcome<>::success();
    if (viaSoniox) {
        sonioxOfItsOwn = SonioxService::shared().makeRecordedSpeechClient();
        soniox = sonioxOfItsOwn ? sonioxOfItsOwn.get() : &SonioxService::shared();
        started = co_await soniox->startStreamingFrom(sonioxTranslationTarget(), wait->capture);
    } else {
        openAIOfItsOwn = OpenAIRealtimeTranscriptionService::shared().makeRecordedSpeechClient();
        openAI = openAIOfItsOwn ? openAIOfItsOwn.get() : &OpenAIRealtimeTranscriptionService::shared();
        started = co_await openAI->startStreamingFrom(wait->capture);
    }
    if (stale())
        co_return;
    if (!started) {
        // The speech is not lost with the connection: it stays for the
        // card's retry, as a file recording's does.
        log(QStringLiteral("[DictationManager] Recording/streaming start error: ") + started.error());
        const Outcome<StreamRecording::Saved> saved = co_await saveEarlyCapture(std::exchange(wait->capture, nullptr),
                                                                                wait->mode);
        if (!self)
            co_return;
        const std::optional<QUrl> recording = saved ? std::optional<QUrl>(QUrl::fromLocalFile(saved.value().path)) : std::nullopt;
        if (!isLive(generation)) {
            deleteRecordingFile(recording);
            co_return;
        }
        co_await failTranscription(started.error(), generation, recording, duration);
        co_return;
    }
    // The stream has taken over what was recorded.
    wait->capture.reset();
    // Two statements, not a conditional expression with a co_await in each
    // branch: GCC 12 gets the temporaries of such an expression wrong.
    std::optional<QString> stopped;
    if (viaSoniox)
        stopped = co_await withinBackstop(soniox->stopStreaming());
    else
        stopped = co_await withinBackstop(openAI->stopStreaming());
    if (stale())
        co_return;
    if (!stopped) {
        log(QStringLiteral("[DictationManager] ⚠️ %1 did not stop within %2 s")
                .arg(label)
                .arg(serviceStopBackstop.count() / 1000));
        co_await failTranscription(L(LocalizedString::errorServerConnection), generation);
        co_return;
    }
    const bool translated = viaSoniox && soniox->isTranslationMode();
    const std::optional<QUrl> audioURL = viaSoniox ? soniox->currentRecordingURL() : std::nullopt;
    co_await continueWithServiceTranscript(*stopped, label, translated, processingStartTime, audioURL, duration, generation);
}

// ---- a command waiting for its key ----

void DictationManager::recordCommandWhileTheKeyIsRead(quint64 generation, QCoro::Task<ApiKeyCache::Answer> reading)
{
    // The microphone the key press opened goes on as this command's own;
    // without one, one of its own starts.
    Outcome<std::shared_ptr<EarlyCapture>> taken = SonioxService::shared().takeEarlyCapture();
    if (!taken) {
        log(QStringLiteral("[DictationManager] ❌ Soniox start error: ") + taken.error());
        endCommandStart();
        return;
    }
    auto wait = std::make_shared<KeyWait>();
    wait->generation = generation;
    wait->mode = TranscriptionMode::soniox;
    wait->command = true;
    wait->capture = std::move(taken).value();
    m_keyWaits[generation] = wait;
    m_capture = Capture::earlyRecording;
    m_activeStreamId = 0;
    m_isUsingRealtimeMode = false;
    auto& preview = RealtimePreviewController::shared();
    preview.setFrozenText(QString());
    preview.setProcessingStyleName(QString());
    preview.show(RealtimePreviewMode::command);
    log(QStringLiteral(
        "[DictationManager] Waiting for the keyring to give the Soniox API key for the command (recording meanwhile)..."));
    awaitStreamKey(wait, std::move(reading)); // runs on by itself
}

QCoro::Task<> DictationManager::continueCommandWithTheKey(std::shared_ptr<KeyWait> wait)
{
    QPointer<DictationManager> self(this);
    const quint64 generation = wait->generation;
    // The wait ends here, whatever becomes of the start.
    const ForgetKeyWait forget(this, wait);
    const ApiKeyCache::Answer key = *wait->key;
    if (!key.present()) {
        tellCommandKeyMissing(key);
        endCommandStart();
        co_return;
    }
    log(QStringLiteral("[DictationManager] The key came while the command records; it goes on live"));
    wait->streamStarting = true;
    const auto stillListening = [&] { return self && isCurrent(generation) && m_state == DictationState::commandWaiting; };
    auto& whisper = LocalWhisperService::shared();
    if (whisper.isStreaming()) {
        log(QStringLiteral("[DictationManager] Stopping on-device streaming before Soniox command start..."));
        co_await withinBackstop(whisper.stopStreaming());
        if (!stillListening())
            co_return;
    }
    auto& soniox = SonioxService::shared();
    m_isUsingRealtimeMode = true;
    m_capture = Capture::soniox;
    const Outcome<> started = co_await soniox.startStreamingFrom(std::nullopt, wait->capture);
    if (!self)
        co_return;
    if (!stillListening()) {
        // Cancelled or reset while the stream came up: nobody else ends it.
        if (started && !isCurrent(generation))
            stopCaptureOfInterruptedDictation(Capture::soniox);
        co_return;
    }
    if (!started) {
        log(QStringLiteral("[DictationManager] ❌ Soniox start error: ") + started.error());
        endCommandStart();
        co_return;
    }
    m_activeStreamId = soniox.streamId();
    log(QStringLiteral("[DictationManager] ✓ Soniox streaming started for command"));
    log(QStringLiteral("[DictationManager] === NOW LISTENING FOR COMMAND (SONIOX) ==="));
    // The key was let go while the stream came up: the instruction ends there.
    if (const std::optional<StopRequest> letGo = wait->stopWhileStreamStarts) {
        forgetKeyWait(wait);
        m_stopRequestedWhileStarting = letGo;
        log(QStringLiteral("[DictationManager] A stop was asked for while the command was starting, stopping now"));
        stopCommandMode(); // runs on by itself
    }
}

QCoro::Task<> DictationManager::stopWaitingCommand(std::shared_ptr<KeyWait> wait)
{
    QPointer<DictationManager> self(this);
    const quint64 generation = m_generation;
    // It is forgotten when this flow ends, however it ends.
    const ForgetKeyWait forget(this, wait);
    wait->stopped = true;
    if (wait->capture)
        wait->capture->end();
    const double duration = secondsSince(m_recordingStartTime, Clock::shared().now());
    log(QStringLiteral("[DictationManager] Command recording stopped, duration: %1s").arg(QString::asprintf("%.2f", duration)));
    // Its selection and window go with it.
    const CommandTarget target { m_commandTargetText, m_commandPreviousApp };
    m_commandTargetText.clear();
    m_commandPreviousApp.reset();
    // The early connection the key press opened waits for the key as well:
    // the instruction goes out on a connection of its own.
    cancelEarlyCapture(TranscriptionMode::soniox);
    if (duration < shortestDictation) {
        log(QStringLiteral("[DictationManager] Command too short (%1s), cancelling")
                .arg(QString::number(duration, 'g', QLocale::FloatingPointShortest)));
        RealtimePreviewController::shared().hide();
        releaseCapture();
        setState(DictationState::idle);
        setProcessingStep(QString());
        setProcessingStepType(ProcessingStepType::none);
        AppState::shared().setIsRecording(false);
        co_return;
    }
    // From here until its result is pasted the command is a delivery of its
    // own: a newer dictation or command may start meanwhile.
    m_pipelineCancel = std::make_shared<CancelSource>();
    m_deliveries[generation] = Delivery { target.window.value_or(TargetWindow {}), m_pipelineCancel, std::nullopt, false };
    m_deliveries[generation].command = true;
    const DeliveryTicket ticket(this, generation);
    releaseCapture();
    setState(DictationState::processing);
    setProcessingStep(L(LocalizedString::errorProcessing));
    setProcessingStepType(ProcessingStepType::transcribing);
    log(QStringLiteral("[DictationManager] The command waits for the keyring to give the Soniox API key"));
    if (!co_await awaitKeyOfStopped(wait, generation))
        co_return;

    const ApiKeyCache::Answer key = *wait->key;
    if (!key.present()) {
        tellCommandKeyMissing(key);
        if (ownsEngine(generation)) {
            RealtimePreviewController::shared().hide();
            setState(DictationState::idle);
            setProcessingStep(QString());
            setProcessingStepType(ProcessingStepType::none);
            AppState::shared().setIsRecording(false);
        }
        co_return;
    }
    const Outcome<QString> spoken = co_await sendRecordedInstruction(wait, generation);
    if (!self || !isLive(generation))
        co_return;
    if (!spoken) {
        if (ownsEngine(generation)) {
            co_await endCommandWithError(spoken.error(), QStringLiteral("StreamingError"), generation);
        } else {
            log(QStringLiteral("[DictationManager] ❌ Command error: ") + spoken.error());
            ToastManager::shared().showError(L(LocalizedString::errorServerConnection), spoken.error());
        }
        co_return;
    }
    log(QStringLiteral("[DictationManager] Command from Soniox: %1 chars").arg(text::characterCount(spoken.value())));
    co_await deliverCommand(generation, spoken.value(), target, duration);
}

QCoro::Task<Outcome<QString>> DictationManager::sendRecordedInstruction(std::shared_ptr<KeyWait> wait, quint64 generation)
{
    QPointer<DictationManager> self(this);
    // A client that records only once its stream starts recorded nothing here.
    if (!wait->capture) {
        log(QStringLiteral("[DictationManager] ⚠️ Nothing was recorded while the key was read"));
        co_return QString();
    }
    log(QStringLiteral("[DictationManager] Sending the command recorded while the key was read (%1s) through Soniox")
            .arg(QString::number(wait->capture->seconds(), 'f', 1)));
    // A client of its own, so that a newer dictation may stream meanwhile.
    const std::unique_ptr<SonioxService> ofItsOwn = SonioxService::shared().makeRecordedSpeechClient();
    SonioxService* soniox = ofItsOwn ? ofItsOwn.get() : &SonioxService::shared();
    const Outcome<> started = co_await soniox->startStreamingFrom(std::nullopt, wait->capture);
    if (!self || !isLive(generation))
        co_return Outcome<QString>::failure(QString());
    if (!started) {
        log(QStringLiteral("[DictationManager] ❌ Soniox start error: ") + started.error());
        co_return Outcome<QString>::failure(started.error());
    }
    // The stream has taken over what was recorded.
    wait->capture.reset();
    const std::optional<QString> stopped = co_await withinBackstop(soniox->stopStreaming());
    // An instruction is no dictation: its recording is not kept.
    if (stopped)
        deleteRecordingFile(soniox->currentRecordingURL());
    if (!stopped) {
        log(QStringLiteral("[DictationManager] ⚠️ Soniox did not stop within %1 s").arg(serviceStopBackstop.count() / 1000));
        co_return Outcome<QString>::failure(L(LocalizedString::errorServerConnection));
    }
    const QString text = *stopped;
    co_return text;
}

} // namespace parlen
