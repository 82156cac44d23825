// Command mode: the text selected in another window is rewritten by a spoken
// instruction. The start takes over the selection and the window and listens
// (the Soniox stream online, a file recording for the on-device engine
// offline); the stop turns the instruction into text, has a language model
// apply it, pastes the result over the selection in that window while it is
// still in front (else leaves it on the clipboard) and keeps a history record
// of the command.
#include "dictation/DictationManager.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/LocalWhisperService.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "core/text/TextUnits.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/SoundFeedbackService.h"
#include "processing/HallucinationDetector.h"
#include "processing/LocalLLMService.h"
#include "processing/LocalModel.h"
#include "processing/ModelDownloadService.h"
#include "processing/StyleApplicationService.h"
#include "processing/TextInserter.h"
#include "processing/TextProcessor.h"
#include "platform/Workspace.h"
#include "transcription/ModelSizeText.h"
#include "transcription/SonioxService.h"

#include <QLocale>

namespace parlen {

namespace {

constexpr Milliseconds finishPause { 250 };
constexpr double shortestCommandSeconds = 0.5;
constexpr int presetNameCommandCharacters = 30;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString sourceTypeName(CommandSourceType type)
{
    return type == CommandSourceType::selectedText ? QStringLiteral("selectedText") : QStringLiteral("lastDictation");
}

QString count(const QString& text)
{
    return QString::number(text::characterCount(text));
}

// The program behind a window, for log lines: its class, never its title.
QString appName(const std::optional<TargetWindow>& window, const QString& none)
{
    if (!window || !window->isValid())
        return none;
    const QString name = window->className.isEmpty() ? window->instanceName : window->className;
    return name.isEmpty() ? none : name;
}

// The command's window as the user knows it, for what they are told: its
// title, else its program.
QString windowName(const TargetWindow& window)
{
    if (!window.title.isEmpty())
        return window.title;
    return window.className.isEmpty() ? window.instanceName : window.className;
}

} // namespace

QString DictationManager::buildCommandPrompt(const QString& command)
{
    const QStringList lines {
        QStringLiteral("You are a text editing assistant. The user wants to modify text according to this command: \"")
            + command + QLatin1Char('"'),
        QString(),
        QStringLiteral("RULES:"),
        QStringLiteral("1. Apply the requested edit and return ONLY the modified text"),
        QStringLiteral("2. No commentary, no explanations, no \"Here is...\" — just the result"),
        QStringLiteral("3. PRESERVE formatting: bullet points, paragraphs, markdown, whitespace, indentation"),
        QStringLiteral("4. PRESERVE text length unless the command explicitly asks to shorten or expand"),
        QStringLiteral("5. Commands can be in any language and apply to text in any language (e.g. English command on Czech text works)"),
        QStringLiteral("6. For translations: translate the full text, preserve formatting and structure"),
        QStringLiteral("7. For grammar/spelling fixes: fix errors but keep the original style and tone"),
        QString(),
        QStringLiteral("Return ONLY the resulting text!"),
    };
    return lines.join(QLatin1Char('\n'));
}

QString DictationManager::commandRecordPresetName(const QString& command)
{
    return QStringLiteral("Příkaz: ") + text::leadingCharacters(command, presetNameCommandCharacters);
}

// ---- start ----

QCoro::Task<> DictationManager::startCommandMode(std::optional<QString> capturedText, TargetWindow previousApp)
{
    QPointer<DictationManager> self(this);
    auto& store = AppState::shared();
    auto& preview = RealtimePreviewController::shared();
    const std::optional<TargetWindow> window = previousApp.isValid() ? std::optional<TargetWindow>(previousApp) : std::nullopt;

    log(QStringLiteral("[DictationManager] ========== COMMAND MODE START =========="));
    log(QStringLiteral("[DictationManager] Captured text: %1 chars").arg(capturedText ? count(*capturedText) : QStringLiteral("0")));
    log(QStringLiteral("[DictationManager] Previous app: ") + appName(window, QStringLiteral("nil")));
    log(QStringLiteral("[DictationManager] Current state: ") + dictationStateRawValue(m_state));
    if (refusedWhileQuitting(QStringLiteral("a command")))
        co_return;

    // Admission: a network notice gives way, and a dictation (or command)
    // being delivered goes on in the background, its key still to come
    // perhaps; anything else busy refuses.
    if (m_state == DictationState::showingOffline || m_state == DictationState::showingOnline) {
        if (m_notificationHideTask)
            m_notificationHideTask->cancel();
    } else if (m_state == DictationState::processing && moveDeliveryToBackground()) {
        // The command listens at once.
    } else if (m_state != DictationState::idle) {
        log(QStringLiteral("[DictationManager] ❌ Cannot start - state is %1, expected idle").arg(dictationStateRawValue(m_state)));
        co_return;
    }

    m_commandPreviousApp = window;
    if (!capturedText || capturedText->isEmpty()) {
        log(QStringLiteral("[DictationManager] ❌ No selected text for command"));
        ToastManager::shared().showError(L(LocalizedString::errorSelectText), L(LocalizedString::errorSelectTextMsg));
        co_return;
    }

    const quint64 generation = ++m_generation;
    m_commandGeneration = generation;
    m_commandTargetText = *capturedText;
    m_commandSourceType = CommandSourceType::selectedText;
    log(QStringLiteral("[DictationManager] ✓ Using captured text (%1 chars)").arg(count(m_commandTargetText)));
    log(QStringLiteral("[DictationManager] Target text: %1 chars").arg(count(m_commandTargetText)));

    setState(DictationState::commandWaiting);
    SoundFeedbackService::shared().play(FeedbackSound::commandMode);
    setProcessingStep(L(LocalizedString::errorEnterCommand));
    setProcessingStepType(ProcessingStepType::none);
    setErrorMessage(std::nullopt);
    m_recordingStartTime = Clock::shared().now();
    m_recordingURL.reset();
    store.setIsRecording(true);
    log(QStringLiteral("[DictationManager] ✓ State set to commandWaiting, isRecording=true"));
    log(QStringLiteral("[DictationManager] ✓ Command mode started"));

    // The instruction streams through Soniox whenever that is possible,
    // whatever mode ordinary dictation uses; offline it is recorded for the
    // on-device engine.
    const bool offline = isOffline();
    bool streams = false;
    // The keyring's answer without a key (locked, or missing).
    std::optional<ApiKeyCache::Answer> missingKey;
    if (!offline) {
        std::optional<ApiKeyCache::Answer> key = ApiKeyCache::shared().known(KeychainManager::sonioxAccount);
        if (!key) {
            QCoro::Task<ApiKeyCache::Answer> reading = ApiKeyCache::shared().read(KeychainManager::sonioxAccount);
            if (!reading.isReady()) {
                // The keyring takes its time, or asks the user to unlock it:
                // the instruction records at once, on a capture of its own,
                // and goes out once the key is there.
                recordCommandWhileTheKeyIsRead(generation, std::move(reading));
                co_return;
            }
            key = co_await std::move(reading);
            if (!self)
                co_return;
        }
        streams = key->present();
        if (!streams)
            missingKey = key;
        if (!streams && isCurrent(generation))
            cancelEarlyCapture(TranscriptionMode::soniox);
    }
    if (!self || !isCurrent(generation) || m_state != DictationState::commandWaiting) {
        m_stopRequestedWhileStarting.reset();
        co_return;
    }

    preview.setFrozenText(QString());
    preview.setProcessingStyleName(QString());
    preview.show(RealtimePreviewMode::command);
    log(QStringLiteral("[DictationManager] ✓ Command preview shown"));

    // After every wait: this command still listens and nothing newer took over.
    const auto stillListening = [&] { return self && isCurrent(generation) && m_state == DictationState::commandWaiting; };
    const auto endStart = [&] { endCommandStart(); };

    if (streams) {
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
        const Outcome<> started = co_await soniox.startStreaming(std::nullopt);
        if (!self)
            co_return;
        if (!stillListening()) {
            // Cancelled or stopped while the stream came up: nobody else ends it.
            if (started && !isCurrent(generation))
                stopCaptureOfInterruptedDictation(Capture::soniox);
            co_return;
        }
        if (!started) {
            log(QStringLiteral("[DictationManager] ❌ Soniox start error: ") + started.error());
            m_stopRequestedWhileStarting.reset();
            endStart();
            co_return;
        }
        m_activeStreamId = soniox.streamId();
        log(QStringLiteral("[DictationManager] ✓ Soniox streaming started for command"));
        log(QStringLiteral("[DictationManager] === NOW LISTENING FOR COMMAND (SONIOX) ==="));
        // The key was let go while the keyring was asked: the instruction ends there.
        if (m_stopRequestedWhileStarting) {
            log(QStringLiteral("[DictationManager] A stop was asked for while the command was starting, stopping now"));
            stopCommandMode(); // runs on by itself
        }
        co_return;
    }

    if (offline) {
        auto& whisper = LocalWhisperService::shared();
        if (!whisper.isModelLoaded() && whisper.downloadedModels().isEmpty()) {
            log(QStringLiteral("[DictationManager] ❌ On-device model not available for offline commands"));
            // While the model downloads, its progress instead of asking for it again.
            ToastManager::shared().showError(L(LocalizedString::errorOfflineModelMissing),
                                             runningModelDownloadText().value_or(L(LocalizedString::errorOfflineModelRequired)));
            endStart();
            co_return;
        }
        m_isUsingRealtimeMode = false;
        m_capture = Capture::file;
        const Outcome<QUrl> recording = co_await AudioRecorder::shared().startRecording();
        if (!self)
            co_return;
        if (!stillListening()) {
            if (recording && !isCurrent(generation))
                stopCaptureOfInterruptedDictation(Capture::file);
            co_return;
        }
        if (!recording) {
            log(QStringLiteral("[DictationManager] ❌ Recording start error: ") + recording.error());
            endStart();
            co_return;
        }
        m_recordingURL = recording.value();
        log(QStringLiteral("[DictationManager] ✓ Recording started (offline): ") + m_recordingURL->fileName());
        log(QStringLiteral("[DictationManager] === NOW LISTENING FOR COMMAND (OFFLINE) ==="));
        co_return;
    }

    if (missingKey)
        tellCommandKeyMissing(*missingKey);
    m_stopRequestedWhileStarting.reset();
    endStart();
}

void DictationManager::tellCommandKeyMissing(const ApiKeyCache::Answer& key)
{
    if (key.unread()) {
        log(QStringLiteral("[DictationManager] ❌ The keyring did not give the Soniox API key for command mode (locked or unavailable)"));
        ToastManager::shared().showError(L(LocalizedString::errorKeyringLocked),
                                         L(LocalizedString::errorKeyringLockedMessage).arg(QStringLiteral("Soniox")));
    } else {
        log(QStringLiteral("[DictationManager] ❌ No Soniox API key for command mode"));
        ToastManager::shared().showError(L(LocalizedString::errorApiKeyMissing), L(LocalizedString::errorSonioxKeyRequired));
    }
}

void DictationManager::endCommandStart()
{
    RealtimePreviewController::shared().hide();
    setState(DictationState::idle);
    AppState::shared().setIsRecording(false);
    releaseCapture();
    m_commandTargetText.clear();
    m_commandPreviousApp.reset();
}

void DictationManager::endCommandQuietly()
{
    RealtimePreviewController::shared().hide();
    setState(DictationState::idle);
    setProcessingStep(QString());
    setProcessingStepType(ProcessingStepType::none);
    AppState::shared().setIsRecording(false);
    releaseCapture();
    m_commandTargetText.clear();
    m_commandPreviousApp.reset();
}

// ---- stop ----

QCoro::Task<> DictationManager::stopCommandMode()
{
    QPointer<DictationManager> self(this);
    auto& preview = RealtimePreviewController::shared();
    auto& recorder = AudioRecorder::shared();

    log(QStringLiteral("[DictationManager] ========== COMMAND MODE STOP =========="));
    log(QStringLiteral("[DictationManager] Current state: %1, realtime: %2, offlineStreaming: %3")
            .arg(dictationStateRawValue(m_state), boolText(m_isUsingRealtimeMode), boolText(m_isUsingOfflineStreaming)));
    log(QStringLiteral("[DictationManager] Target text: %1 chars").arg(count(m_commandTargetText)));
    if (m_state != DictationState::commandWaiting) {
        log(QStringLiteral("[DictationManager] ❌ Cannot stop - state is %1, expected commandWaiting")
                .arg(dictationStateRawValue(m_state)));
        co_return;
    }
    if (const auto found = m_keyWaits.find(m_generation); found != m_keyWaits.end() && found->second->command) {
        const std::shared_ptr<KeyWait> wait = found->second;
        if (wait->streamStarting) {
            // The key came and the stream is coming up: the command stops
            // once it runs, with what was said until now.
            log(QStringLiteral(
                "[DictationManager] Stop requested while the command's stream comes up; it stops once the stream runs"));
            if (!wait->stopWhileStreamStarts)
                wait->stopWhileStreamStarts = StopRequest { Clock::shared().now(), std::nullopt };
            if (wait->capture)
                wait->capture->end();
            co_return;
        }
        if (!wait->stopped) {
            // Still waiting for its key: the stop takes its times, selection
            // and window, and its delivery awaits the key.
            log(QStringLiteral(
                "[DictationManager] Stop requested while the command waits for the keyring; it goes on once it has answered"));
            co_await stopWaitingCommand(wait);
            co_return;
        }
    }

    const quint64 generation = m_generation;
    const auto stale = [&] { return !self || !isCurrent(generation); };
    const QDateTime stoppedAt = Clock::shared().now();
    // Let go while the keyring was asked: the instruction ended then.
    const std::optional<StopRequest> letGo = std::exchange(m_stopRequestedWhileStarting, std::nullopt);
    const QDateTime letGoAt = letGo ? letGo->at : stoppedAt;
    const double duration = m_recordingStartTime ? double(m_recordingStartTime->msecsTo(letGoAt)) / 1000.0 : 0.0;
    log(QStringLiteral("[DictationManager] Command recording stopped, duration: %1s").arg(QString::asprintf("%.2f", duration)));

    const bool streaming = m_isUsingRealtimeMode;
    // The selection and window the command was spoken over.
    const CommandTarget commandTarget { m_commandTargetText, m_commandPreviousApp };

    if (duration < shortestCommandSeconds) {
        log(QStringLiteral("[DictationManager] Command too short (%1s), cancelling")
                .arg(QString::number(duration, 'g', QLocale::FloatingPointShortest)));
        if (streaming) {
            preview.hide();
            co_await withinBackstop(SonioxService::shared().stopStreaming());
            // An instruction is no dictation: its recording is not kept.
            deleteRecordingFile(SonioxService::shared().currentRecordingURL());
            if (stale())
                co_return;
        } else {
            recorder.stopRecording();
            recorder.deleteRecording();
        }
        endCommandQuietly();
        co_return;
    }

    setState(DictationState::processing);
    setProcessingStep(L(LocalizedString::errorProcessing));
    setProcessingStepType(ProcessingStepType::transcribing);

    // ---- the spoken instruction ----
    QString spoken;
    if (streaming) {
        const std::optional<QString> text = co_await withinBackstop(SonioxService::shared().stopStreaming());
        // An instruction is no dictation: its recording is not kept.
        deleteRecordingFile(SonioxService::shared().currentRecordingURL());
        if (stale())
            co_return;
        spoken = text.value_or(QString());
        log(QStringLiteral("[DictationManager] Command from Soniox: %1 chars").arg(count(spoken)));
        m_isUsingRealtimeMode = false;
    } else if (isOffline()) {
        const std::optional<QUrl> file = recorder.stopRecording();
        if (!file) {
            log(QStringLiteral("[DictationManager] No audio URL for command"));
            endCommandQuietly();
            co_return;
        }
        auto& whisper = LocalWhisperService::shared();
        std::optional<QString> failure;
        QString failureType = QStringLiteral("OfflineModelNotReadyError");
        if (!whisper.isModelLoaded()) {
            if (whisper.downloadedModels().isEmpty()) {
                failure = runningModelDownloadText().value_or(OfflineModelNotReadyError { false }.description());
            } else {
                log(QStringLiteral("[DictationManager] Loading on-device model for command..."));
                const Outcome<> loaded = co_await whisper.preloadActiveModel();
                if (stale())
                    co_return;
                if (!loaded) {
                    failure = loaded.error();
                    failureType = QStringLiteral("ModelLoadError");
                }
            }
        }
        if (!failure) {
            log(QStringLiteral("[DictationManager] Command transcription using the on-device engine (file)"));
            const Outcome<LocalWhisperService::Transcription> transcription = co_await whisper.transcribe(*file);
            if (stale())
                co_return;
            if (transcription) {
                recorder.deleteRecording();
                spoken = transcription.value().text;
                if (transcription.value().language)
                    log(QStringLiteral("[DictationManager] Command detected language: ") + *transcription.value().language);
            } else {
                failure = transcription.error();
                failureType = QStringLiteral("TranscriptionError");
            }
        }
        if (failure) {
            co_await endCommandWithError(*failure, failureType, generation);
            co_return;
        }
    } else {
        log(QStringLiteral("[DictationManager] ❌ Invalid state for command transcription"));
        recorder.stopRecording();
        recorder.deleteRecording();
        endCommandQuietly();
        co_return;
    }

    co_await deliverCommand(generation, spoken, commandTarget, duration);
}

QCoro::Task<> DictationManager::deliverCommand(quint64 generation, QString spoken, CommandTarget commandTarget, double duration)
{
    QPointer<DictationManager> self(this);
    auto& store = AppState::shared();
    auto& preview = RealtimePreviewController::shared();
    const auto stale = [&] { return !self || !isLive(generation); };
    // Only the command that owns the engine shows its progress and returns
    // the engine to idle; one in the background only delivers its result.
    const auto owner = [&] { return self && ownsEngine(generation); };
    // Back to idle without a result.
    const auto endQuietly = [&] {
        if (owner())
            endCommandQuietly();
    };
    // Its place among the deliveries (a command let go while its key was
    // read took it at its stop): results and texts go in in the order spoken.
    std::optional<DeliveryTicket> ticket;
    if (m_deliveries.count(generation) == 0) {
        if (!m_pipelineCancel || m_pipelineCancel->isCancelled())
            m_pipelineCancel = std::make_shared<CancelSource>();
        m_deliveries[generation] = Delivery { commandTarget.window.value_or(TargetWindow {}), m_pipelineCancel, std::nullopt,
                                              false };
        m_deliveries[generation].command = true;
        ticket.emplace(this, generation);
    }
    const std::shared_ptr<CancelSource> cancel = m_deliveries[generation].cancel;

    // ---- the instruction checked ----
    const QString command = spoken.trimmed();
    log(QStringLiteral("[DictationManager] User command: %1 chars").arg(count(command)));
    if (command.isEmpty() || HallucinationDetector::isHallucination(command)) {
        log(QStringLiteral("[DictationManager] Command is empty or hallucination, cancelling"));
        endQuietly();
        co_return;
    }
    if (owner())
        preview.switchToProcessing(command, QStringLiteral("COMMAND_MODE"));
    const QString target = commandTarget.text;
    log(QStringLiteral("[DictationManager] Sending to AI: text=%1 chars, command=%2 chars").arg(count(target), count(command)));
    if (owner())
        setProcessingStepType(ProcessingStepType::modifying);

    // ---- the rewrite ----
    QString result = target;
    if (!isOffline()) {
        // Awaited: the interface goes on while the keyring takes its time.
        const ApiKeyCache::Answer key = co_await OnlineTextProvider::storedKey();
        if (stale())
            co_return;
        if (key.present()) {
            const bool claude = store.textProcessingService() == QLatin1String("claude");
            log(QStringLiteral("[DictationManager] Using %1 for command processing")
                    .arg(claude ? QStringLiteral("Claude") : QStringLiteral("OpenAI")));
            result = co_await TextProcessor::shared().process(target, buildCommandPrompt(command), false);
            if (stale())
                co_return;
        } else if (key.unread()) {
            // The key may well be stored: it is behind a lock, not missing.
            log(QStringLiteral("[DictationManager] The keyring did not give the API key (locked or unavailable)"));
            const TextProcessingService service = textProcessingServiceFromSetting(store.textProcessingService());
            ToastManager::shared().showError(L(LocalizedString::errorKeyringLocked),
                                             L(LocalizedString::errorKeyringLockedMessage).arg(textProcessingServiceLabel(service)));
        } else {
            ToastManager::shared().showError(L(LocalizedString::errorApiKeyMissing), L(LocalizedString::errorOpenaiKeyRequired));
        }
    } else if (LocalLLMService::shared().isModelLoaded()) {
        log(QStringLiteral("[DictationManager] Using local model for command processing"));
        const Outcome<QString> rewritten = co_await LocalLLMService::shared().processTextWithCommand(target, command);
        if (stale())
            co_return;
        if (rewritten) {
            result = rewritten.value();
        } else {
            log(QStringLiteral("[DictationManager] Local model processing failed: ") + rewritten.error());
            ToastManager::shared().showError(L(LocalizedString::errorLocalModel), rewritten.error());
        }
    } else {
        log(QStringLiteral("[DictationManager] Offline mode - local model not loaded"));
        // While the model downloads, its progress instead of asking for it again.
        const LocalModelType model = selectedLocalModel();
        const ModelDownloadState download = ModelDownloadService::shared().downloadState(model);
        ToastManager::shared().showError(
            L(LocalizedString::errorLocalModelNotLoaded),
            download.kind == ModelDownloadState::Kind::downloading
                ? L(LocalizedString::offlineModelDownloadProgress)
                      .arg(localModelDisplayName(model), downloadPercentText(download.progress))
                : L(LocalizedString::errorLocalModelHint));
    }

    // ---- paste back ----
    log(QStringLiteral("[DictationManager] Command result: %1 chars").arg(count(result)));
    log(QStringLiteral("[DictationManager] Original text was: %1 chars").arg(count(target)));
    log(QStringLiteral("[DictationManager] Command source type: ") + sourceTypeName(m_commandSourceType));
    if (owner())
        setProcessingStepType(ProcessingStepType::inserting);
    // Results and texts go in in the order they were spoken.
    co_await waitForTurnToDeliver(generation, cancel->token());
    if (stale())
        co_return;
    // A newer dictation (or command) records meanwhile: its window is not
    // taken from it; the result goes in once it has stopped (and before its text).
    while (commandTarget.window && !owner() && !cancel->isCancelled()
           && (m_state == DictationState::recording || m_state == DictationState::commandWaiting)) {
        co_await Clock::shared().sleep(Milliseconds(20), cancel->token());
        if (stale())
            co_return;
    }
    // The result goes over the selection only in the window the command was
    // spoken over, and only while it is still in front: a user who went on
    // in another window keeps it and their keyboard (no window is activated,
    // no key is sent), and finds the result on the clipboard.
    const TargetWindow pasteTarget = commandTarget.window ? *commandTarget.window : Workspace::shared().activeWindow();
    log(QStringLiteral("[DictationManager] Pasting result..."));
    // The selection is still active in that window, so the paste replaces it;
    // the user's clipboard comes back whole once the window has taken the paste.
    const InsertionResult pasted = co_await TextInserter::shared().insert(
        result, pasteTarget, ClipboardAfterInsertion::restorePrevious, cancel->token());
    if (stale())
        co_return;
    // Pasted where nothing can tell whether the window took it (a Wayland
    // desktop that shows no fetch, GNOME without its accessibility support):
    // told as a dictation's text is then, never as done.
    const bool unconfirmed = pasted.inserted() && pasted.unconfirmed;
    if (unconfirmed) {
        log(QStringLiteral("[DictationManager] ⚠️ The result was pasted, but nothing could confirm that its window took it "
                           "(it is kept in the history)"));
        ToastManager::shared().showInfo(L(LocalizedString::insertionUnconfirmed), L(LocalizedString::insertionFindInHistory));
    } else if (pasted.inserted()) {
        log(QStringLiteral("[DictationManager] Paste completed"));
    } else if (pasted.outcome == InsertionOutcome::partlyTyped) {
        log(QStringLiteral("[DictationManager] ⚠️ Only part of the result could be typed (it is kept in the history)"));
        showPartlyTypedToast(pasted);
    } else if (pasted.onClipboard) {
        log(QStringLiteral("[DictationManager] ⚠️ The window of the command is gone or lost the focus, the result stays on the clipboard"));
        // The user went on elsewhere: told which window the result belongs in.
        // A window with no name to tell (one nothing names on a Wayland
        // desktop) gets the general word.
        const QString window = commandTarget.window ? windowName(*commandTarget.window) : QString();
        const QString message = pasted.outcome == InsertionOutcome::focusMoved && !window.isEmpty()
            ? L(LocalizedString::commandResultWindowLeft).arg(window)
            : L(LocalizedString::insertionPasteManually);
        ToastManager::shared().showInfo(L(LocalizedString::insertionLeftOnClipboard), message);
    } else {
        log(QStringLiteral("[DictationManager] ❌ The result could not be pasted (it is kept in the history)"));
        ToastManager::shared().showError(L(LocalizedString::insertionFailed), QString());
    }

    // ---- save and finish ----
    const QDateTime now = Clock::shared().now();
    const DictationRecord record(QUuid::createUuid(), now, target, result, commandRecordPresetName(command), duration,
                                 isOffline());
    store.addRecord(record);
    // Carried out (also when its window lost the focus: the result is on the clipboard).
    m_commandsAtQuit.erase(generation);
    if (!owner()) {
        log(QStringLiteral("[DictationManager] Earlier command delivered"));
        co_return;
    }
    preview.hide();
    if (!unconfirmed)
        setState(DictationState::success);
    setFinalText(result);
    setProcessingStep(QString());
    setProcessingStepType(ProcessingStepType::none);
    store.setIsRecording(false);
    log(QStringLiteral("[DictationManager] Command processed successfully"));
    m_commandPreviousApp.reset();
    releaseCapture();
    // A paste nothing confirmed shows no success: the engine goes back to
    // idle at once, as after a dictation.
    if (unconfirmed) {
        setCurrentTranscription(QString());
        m_commandTargetText.clear();
        setState(DictationState::idle);
        co_return;
    }
    co_await finishCommand(generation);
}

QCoro::Task<> DictationManager::endCommandWithError(QString description, QString errorType, quint64 generation)
{
    log(QStringLiteral("[DictationManager] ❌ Command error: ") + description);
    log(QStringLiteral("[DictationManager] Error type: ") + errorType);
    log(QStringLiteral("[DictationManager] Error description: ") + description);
    RealtimePreviewController::shared().hide();
    setState(DictationState::error);
    setErrorMessage(description);
    AppState::shared().setIsRecording(false);
    AudioRecorder::shared().deleteRecording();
    m_commandPreviousApp.reset();
    releaseCapture();
    co_await finishCommand(generation);
}

QCoro::Task<> DictationManager::finishCommand(quint64 generation)
{
    QPointer<DictationManager> self(this);
    co_await Clock::shared().sleep(finishPause);
    if (!self || !isCurrent(generation))
        co_return;
    setState(DictationState::idle);
    setCurrentTranscription(QString());
    setProcessingStep(QString());
    setProcessingStepType(ProcessingStepType::none);
    m_commandTargetText.clear();
}

} // namespace parlen
