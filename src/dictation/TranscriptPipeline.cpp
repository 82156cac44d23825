// From a transcript to inserted text: the wait for a transcription still
// finishing, the local clean-up (invented tails, dictionary, expansions), the
// last hallucination check, spoken editing commands, the preset's rewrite
// (reusing a matching speculative one), the history record, the delivery
// into the window that had the focus when the dictation stopped, and the
// return to idle.
//
// Every wait may outlive the dictation (a cancel, the watchdog, a wake from
// sleep): after each one the run goes on only while its generation is still
// the current one, so a late run never pastes stale text or ends a newer
// dictation.
#include "base/OwnThread.h"
#include "dictation/DictationManager.h"

#include "core/store/AppState.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/ToastManager.h"
#include "core/services/LocalWhisperService.h"
#include "dictation/FeedbackWindows.h"
#include "input/AudioRecorder.h"
#include "input/SoundFeedbackService.h"
#include "messages/CommunityStatsService.h"
#include "platform/Clipboard.h"
#include "processing/HallucinationDetector.h"
#include "processing/InlineVoiceCommands.h"
#include "processing/StyleApplicationService.h"
#include "processing/SyntheticKeystrokes.h"
#include "processing/TextInserter.h"
#include "processing/TextProcessor.h"
#include "core/text/TextUnits.h"
#include "transcription/SonioxService.h"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace parlen {

namespace {

constexpr Milliseconds finalizationPoll { 100 };
constexpr int finalizationPollsAtMost = 150;
// Transcripts longer than this (UTF-16 units) are cleaned up on a worker thread.
constexpr qsizetype longCleanUpUnits = 2000;

int chars(const QString& text)
{
    return text::characterCount(text);
}

void clearOnDevicePartialText()
{
    LocalWhisperService::shared().setPartialText(QString());
    log(QStringLiteral("[LocalWhisperService] Partial text cleared"));
}

void logStyleOutcome(const QString& name, const QString& before, const QString& after, bool offline)
{
    const QString kind = offline ? QStringLiteral("Offline style") : QStringLiteral("Style");
    if (after == before)
        log(QStringLiteral("[DictationManager] ⚠️ %1 '%2' was applied but text didn't change").arg(kind, name));
    else
        log(QStringLiteral("[DictationManager] ✅ %1 '%2' successfully modified text (%3 → %4 chars)")
                .arg(kind, name)
                .arg(chars(before))
                .arg(chars(after)));
}

} // namespace

QCoro::Task<> DictationManager::deleteCharactersViaBackspace(int count)
{
    const CancelToken token = m_pipelineCancel ? m_pipelineCancel->token() : CancelToken();
    co_await SyntheticKeystrokes::shared().deleteCharactersViaBackspaceDelayed(count, m_insertionTarget, token);
}

QCoro::Task<> DictationManager::processTranscription(QString text, QDateTime processingStartTime,
                                                     std::optional<QUrl> audioURL, QString transcriptionModel,
                                                     double duration, bool translationApplied,
                                                     std::optional<quint64> flowGeneration)
{
    QPointer<DictationManager> self(this);
    const quint64 generation = flowGeneration.value_or(m_generation);
    // A stopped dictation carries its own target and cancel (it may go on in
    // the background while a newer one records); a direct call uses the
    // engine's.
    std::shared_ptr<CancelSource> cancel;
    TargetWindow target = m_insertionTarget;
    // The user typed while holding the key: the text goes to no window.
    bool keepAndTell = false;
    if (const auto delivery = m_deliveries.find(generation); delivery != m_deliveries.end()) {
        cancel = delivery->second.cancel;
        target = delivery->second.target;
        keepAndTell = delivery->second.keepAndTell;
    } else {
        if (!m_pipelineCancel || m_pipelineCancel->isCancelled())
            m_pipelineCancel = std::make_shared<CancelSource>();
        cancel = m_pipelineCancel;
    }
    const auto stale = [&] { return !self || !isLive(generation); };
    // A kept recording transcribed from the history: its text goes into its
    // record, never into a window.
    std::optional<QUuid> intoRecord;
    if (const Delivery::IntoRecord* into = intoRecordOf(generation))
        intoRecord = into->id;
    // Only the dictation that owns the engine shows its progress and returns
    // the engine to idle; one in the background only delivers its text.
    const auto owner = [&] { return self && ownsEngine(generation); };
    auto& store = AppState::shared();
    auto& whisper = LocalWhisperService::shared();
    auto& soniox = SonioxService::shared();
    auto& preview = RealtimePreviewController::shared();
    TextInserter& inserter = TextInserter::shared();

    // ---- a transcription still finishing ----
    for (int polls = 0; (whisper.isFinalizingTranscription() || soniox.isFinalizingTranscription())
         && polls < finalizationPollsAtMost;
         ++polls) {
        log(QStringLiteral("[DictationManager] Waiting for final transcription to complete before processing..."));
        co_await Clock::shared().sleep(finalizationPoll, cancel->token());
        if (stale())
            co_return;
    }
    if (whisper.isFinalizingTranscription() || soniox.isFinalizingTranscription())
        log(QStringLiteral("[DictationManager] ⚠️ Final transcription did not complete within 15.0s timeout before processing."));

    // ---- local clean-up, and the last hallucination check ----
    QString local = HallucinationDetector::removeTrailingHallucinations(text);
    // The check judges what was said: an expansion's text is the user's own
    // and may well hold no letters at all (a time, a phone number, an address).
    QString cleanedTranscript;
    if (local.size() > longCleanUpUnits) {
        // A long transcript against a large dictionary takes a while: not on the interface thread.
        const AppState::CleanUp cleanUp = store.cleanUpSnapshot();
        const QString transcript = local;
        QFuture<std::pair<QString, QString>> cleaning = QtConcurrent::run(&workerPool(), [cleanUp, transcript] {
            QString correctedOnly;
            QString result = cleanUp.run(transcript, &correctedOnly);
            return std::pair<QString, QString>(std::move(result), std::move(correctedOnly));
        });
        const std::pair<QString, QString> cleaned = co_await cleaning;
        if (stale())
            co_return;
        cleanedTranscript = cleaned.second;
        local = cleaned.first;
    } else {
        local = store.applyDictionaryCorrections(local);
        cleanedTranscript = local;
        local = store.applyTextExpansions(local);
    }
    if (HallucinationDetector::isHallucination(cleanedTranscript)) {
        log(QStringLiteral("[DictationManager] Detected AI hallucination before style processing, ignoring (%1 chars)")
                .arg(chars(cleanedTranscript)));
        finalizeDraftOf(generation, std::nullopt);
        if (owner()) {
            stopSpeculativePauseMonitor();
            releaseCapture();
            setState(DictationState::idle);
            store.setIsRecording(false);
            preview.hide();
        }
        deleteRecordingFile(audioURL);
        FileLogger::shared().endSession(false, std::nullopt, QStringLiteral("AI hallucination detected before processing"));
        co_return;
    }
    log(QStringLiteral("[DictationManager] After local processing: %1 chars").arg(chars(local)));

    // ---- spoken editing commands (only with a preset that rewrites) ----
    const std::optional<Preset> preset = store.selectedPreset();
    const bool presetRewrites = preset && !preset->systemPrompt.isEmpty();
    QString commanded = local;
    if (presetRewrites) {
        // Text going into a history record reaches back into no window.
        const InlineVoiceCommands::Result commands = InlineVoiceCommands::process(
            local, intoRecord ? QString() : inserter.lastInsertedText());
        commanded = commands.text;
        log(QStringLiteral("[DictationManager] After voice commands: %1 chars").arg(chars(commanded)));
        for (const ExternalAction& action : commands.actions) {
            if (action.kind != ExternalAction::Kind::deleteCharacters || intoRecord)
                continue;
            // Nothing is sent to a window the text does not go to.
            if (keepAndTell) {
                log(QStringLiteral("[DictationManager] Voice command: not deleting %1 characters (the text goes to no window)")
                        .arg(action.count));
                continue;
            }
            log(QStringLiteral("[DictationManager] Voice command: deleting %1 characters from previous text").arg(action.count));
            co_await deleteCharactersViaBackspace(action.count);
            if (stale())
                co_return;
        }
    }

    // ---- the character before the caret, looked up while the model works ----
    std::optional<QCoro::Task<std::optional<QString>>> caretLookup;
    if (!intoRecord)
        caretLookup = inserter.characterBeforeCursor(target);

    // ---- the preset ----
    QString processed = commanded;
    std::optional<QString> presetLabel;
    // The rewriting key, when an online rewrite may use it: awaited, so that
    // the interface (and a dictation started meanwhile) goes on while the
    // keyring takes its time.
    std::optional<ApiKeyCache::Answer> rewriteKey;
    if (!translationApplied && presetRewrites && !commanded.trimmed().isEmpty() && !isOffline() && m_isOnline) {
        rewriteKey = co_await OnlineTextProvider::storedKey();
        if (stale())
            co_return;
    }
    if (translationApplied) {
        log(QStringLiteral("[DictationManager] Skipping preset processing (Soniox translation already applied)"));
        if (preset)
            presetLabel = preset->name + QStringLiteral(" (Soniox)");
    } else if (!presetRewrites) {
        // Plain transcription.
    } else if (commanded.trimmed().isEmpty()) {
        // Only spoken editing commands were said: there is nothing to rewrite.
        log(QStringLiteral("[DictationManager] Nothing left to rewrite after the voice commands, skipping preset"));
    } else if (isOffline()) {
        if (owner()) {
            setProcessingStep(L(LocalizedString::processingModifying));
            setProcessingStepType(ProcessingStepType::modifying);
        }
        log(QStringLiteral("[DictationManager] Applying preset (offline): ") + preset->name);
        log(QStringLiteral("[DictationManager] Text before style (offline): %1 chars").arg(chars(commanded)));
        Outcome<QString> styled = co_await StyleApplicationService::shared().applyStyle(*preset, commanded, cancel->token());
        if (stale())
            co_return;
        if (styled) {
            processed = std::move(styled).value();
            log(QStringLiteral("[DictationManager] After preset (offline): %1 chars").arg(chars(processed)));
            logStyleOutcome(preset->name, commanded, processed, true);
            presetLabel = preset->name + QStringLiteral(" (offline)");
        } else {
            log(QStringLiteral("[DictationManager] ⚠️ Offline style processing failed: ") + styled.error());
            log(QStringLiteral("[DictationManager] Falling back to raw transcription"));
            const std::optional<StyleApplicationError> why = StyleApplicationError::fromDescription(styled.error());
            if (!why || why->kind == StyleApplicationError::Kind::processingFailed) {
                // Told as a failed online rewrite is; the text goes in as transcribed.
                if (!cancel->token().isCancelled())
                    ToastManager::shared().showError(L(LocalizedString::styleNotApplied), styleFailureMessage(styled.error()));
            } else if (!m_toldLocalRewriteUnavailable) {
                // No local model to rewrite with: like a missing key online,
                // told once, not after every dictation.
                m_toldLocalRewriteUnavailable = true;
                ToastManager::shared().showInfo(L(LocalizedString::styleNotApplied), why->userMessage());
            }
        }
    } else if (m_isOnline && rewriteKey && rewriteKey->present()) {
        if (owner()) {
            setProcessingStep(L(LocalizedString::processingModifying));
            setProcessingStepType(ProcessingStepType::modifying);
        }
        log(QStringLiteral("[DictationManager] Applying preset (online): ") + preset->name);
        log(QStringLiteral("[DictationManager] Text before style (online): %1 chars").arg(chars(commanded)));
        const std::optional<QString> speculative = co_await takeSpeculativeResult(commanded, *preset);
        if (stale())
            co_return;
        std::optional<QString> rewritten = speculative;
        if (speculative) {
            log(QStringLiteral("[DictationManager] Using speculative result (saved ~2-5s)"));
        } else {
            log(QStringLiteral("[DictationManager] Speculative miss, calling GPT normally"));
            const Outcome<QString> answer = co_await TextProcessor::shared().tryProcess(commanded, preset->systemPrompt, true,
                                                                                        cancel->token());
            if (stale())
                co_return;
            if (answer) {
                rewritten = answer.value();
            } else {
                // The text goes in as transcribed, and its record bears no
                // style, as after a failed local rewrite; the toast says why
                // (nothing for a cancelled request).
                log(QStringLiteral(
                    "[DictationManager] ⚠️ Online style processing failed, falling back to raw transcription"));
                if (!answer.error().isEmpty())
                    ToastManager::shared().showError(L(LocalizedString::styleNotApplied), answer.error());
            }
        }
        if (rewritten) {
            processed = *rewritten;
            log(QStringLiteral("[DictationManager] After preset (online): %1 chars").arg(chars(processed)));
            logStyleOutcome(preset->name, commanded, processed, false);
            presetLabel = preset->name;
        }
    } else {
        log(QStringLiteral("[DictationManager] Skipping preset (no internet or API key)"));
        if (m_isOnline && rewriteKey && rewriteKey->unread()) {
            // The key may well be stored: told every time, as the keyring
            // may be opened before the next dictation.
            const TextProcessingService service = textProcessingServiceFromSetting(store.textProcessingService());
            ToastManager::shared().showInfo(L(LocalizedString::styleNotApplied),
                                            L(LocalizedString::rewriteKeyLocked).arg(textProcessingServiceLabel(service)));
        } else if (m_isOnline && !m_toldRewriteKeyMissing) {
            // The text goes in as transcribed; the user learns why once, not
            // after every dictation.
            m_toldRewriteKeyMissing = true;
            const TextProcessingService service = textProcessingServiceFromSetting(store.textProcessingService());
            ToastManager::shared().showInfo(L(LocalizedString::styleNotApplied),
                                            L(LocalizedString::rewriteKeyMissing).arg(textProcessingServiceLabel(service)));
        }
    }
    // Nothing speculative outlives the preset step.
    if (owner()) {
        stopSpeculativePauseMonitor();
        setFinalText(processed);
    }

    // ---- the result and its history record ----
    const QDateTime now = Clock::shared().now();
    log(QStringLiteral("[DictationManager] Total processing time: %1s")
            .arg(QString::asprintf("%.2f", double(processingStartTime.msecsTo(now)) / 1000.0)));
    if (intoRecord) {
        storeTextInRecord(*intoRecord, text, processed, presetLabel, transcriptionModel, generation);
        co_return;
    }
    std::optional<QString> audioFileName;
    if (audioURL)
        audioFileName = AudioHistoryService::shared().saveAudio(*audioURL);
    const DictationRecord record(QUuid::createUuid(), now, text, processed, presetLabel, duration, isOffline(),
                                 audioFileName, transcriptionModel);
    // Saved before the text is delivered, whatever happens to the delivery.
    const auto delivery = m_deliveries.find(generation);
    const bool hasDraft = owner() ? bool(m_draftRecordId)
                                  : delivery != m_deliveries.end() && delivery->second.draftRecordId.has_value();
    if (hasDraft)
        finalizeDraftOf(generation, record);
    else
        store.addRecord(record);
    log(QStringLiteral("[DictationManager] Saved to history, words: %1, audio: %2, model: %3")
            .arg(record.wordCount)
            .arg(audioFileName.value_or(QStringLiteral("none")), transcriptionModel));
    if (const auto saved = m_deliveries.find(generation); saved != m_deliveries.end()) {
        saved->second.textSaved = true;
        saved->second.recording = audioURL;
    }

    // ---- an on-device transcription still finishing ----
    if (whisper.isFinalizingTranscription()) {
        log(QStringLiteral("[DictationManager] Waiting for final transcription to complete before inserting text..."));
        for (int polls = 0; whisper.isFinalizingTranscription() && polls < finalizationPollsAtMost; ++polls) {
            co_await Clock::shared().sleep(finalizationPoll, cancel->token());
            if (stale())
                co_return;
        }
        if (whisper.isFinalizingTranscription())
            log(QStringLiteral("[DictationManager] ⚠️ Final transcription still in progress after timeout, inserting anyway"));
        else
            log(QStringLiteral("[DictationManager] ✅ Final transcription completed, proceeding with text insertion"));
    }

    // ---- delivery ----
    const bool autoInsert = store.autoInsertText();
    const bool autoCopy = store.autoCopyToClipboard();
    bool delivered = true;
    // Where the user finds the text once the program has ended: a paste
    // outlives it (the clipboard ends with the program). One that nothing
    // could confirm (Wayland) was made all the same: the user was told where
    // the text is kept, not that it did not arrive.
    bool inItsWindow = false;
    if (autoInsert && keepAndTell) {
        // Pasting now could land anywhere the user's typing has taken the
        // caret (or replace what a Shift+click selected): the text stays in
        // the history, and the card says so and offers it.
        log(QStringLiteral(
            "[DictationManager] ⚠️ Text kept in the history, not pasted (the user typed while holding the key)"));
        if (owner()) {
            preview.hide();
            clearOnDevicePartialText();
        }
        ErrorRecoveryPanel::shared().show(DictationErrorInfo::textKeptNotPasted(processed));
    } else if (!autoInsert) {
        if (autoCopy) {
            Clipboard& clipboard = Clipboard::shared();
            clipboard.setText(processed);
            log(QStringLiteral("[DictationManager] Copied to clipboard only: ")
                + (clipboard.holdsOwnContent() ? QStringLiteral("true") : QStringLiteral("false")));
        }
        if (owner()) {
            preview.hide();
            clearOnDevicePartialText();
        }
    } else {
        if (owner()) {
            setProcessingStep(L(LocalizedString::processingInserting));
            setProcessingStepType(ProcessingStepType::inserting);
        }
        std::optional<QString> before = co_await std::move(*caretLookup);
        if (stale())
            co_return;
        // Texts go in in the order their dictations stopped; an earlier one
        // that went in meanwhile changed what is in front of the caret.
        if (co_await waitForTurnToDeliver(generation, cancel->token())) {
            if (stale())
                co_return;
            before = co_await inserter.characterBeforeCursor(target);
        }
        if (stale())
            co_return;
        // The inserter logs its leading-space decision, then that it inserts.
        const InsertionResult inserted = co_await inserter.insertWithLeadingSpace(
            processed, before, target,
            autoCopy ? ClipboardAfterInsertion::keepText : ClipboardAfterInsertion::restorePrevious, cancel->token());
        if (stale())
            co_return;
        inItsWindow = inserted.inserted();
        if (inserted.inserted()) {
            log(QStringLiteral("[DictationManager] Text inserted via TextInserter"));
            if (inserted.unconfirmed)
                ToastManager::shared().showInfo(L(LocalizedString::insertionUnconfirmed),
                                                L(LocalizedString::insertionFindInHistory));
        } else if (inserted.outcome == InsertionOutcome::partlyTyped) {
            // Typed with some characters left out, or stopped when the window
            // lost the focus: the user is told how much went in (the whole
            // text is in the history).
            log(QStringLiteral("[DictationManager] ⚠️ Only part of the text could be typed (it is kept in the history)"));
            showPartlyTypedToast(inserted);
            delivered = false;
        } else if (inserted.onClipboard) {
            // The focus moved, or pasting is not possible here: the user finds
            // the text on the clipboard and is told so.
            log(QStringLiteral("[DictationManager] ⚠️ Text left on the clipboard instead of being inserted"));
            ToastManager::shared().showInfo(L(LocalizedString::insertionLeftOnClipboard),
                                            L(LocalizedString::insertionPasteManually));
        } else {
            log(QStringLiteral("[DictationManager] ❌ Text could not be inserted (it is kept in the history)"));
            ToastManager::shared().showError(L(LocalizedString::insertionFailed), QString());
            delivered = false;
        }
        if (owner()) {
            preview.hide();
            clearOnDevicePartialText();
        }
        // The panel acts on the inserted text (its delete removes it with
        // backspaces), so it appears only when the text went in.
        if (inserted.inserted()) {
            const std::optional<Preset>& selected = store.selectedPreset();
            PostDictationPanel::shared().show(processed, selected ? std::optional<QUuid>(selected->id) : std::nullopt);
        }
        CommunityStatsService::shared().sendStatsIfNeeded();
        if (autoCopy && inserted.inserted())
            log(QStringLiteral("[DictationManager] Text kept in clipboard"));
        // Otherwise the inserter puts the user's clipboard back once the
        // target has fetched the paste.
    }

    // ---- completion ----
    // Kept only in the history when the program ends now (a clipboard-only
    // delivery with nothing copied was meant for the history alone).
    if (m_quitting && !inItsWindow && (autoInsert || autoCopy))
        m_textOnlyInHistoryAtQuit = true;
    if (owner()) {
        setProcessingStep(QString());
        setProcessingStepType(ProcessingStepType::none);
        store.setIsRecording(false);
    }
    SoundFeedbackService::shared().play(delivered ? FeedbackSound::success : FeedbackSound::error);
    if (delivered) {
        log(QStringLiteral("[DictationManager] State changed to success"), LogCategory::dictation);
        FileLogger::shared().endSession(true, processed, std::nullopt);
    } else {
        FileLogger::shared().endSession(false, processed, QStringLiteral("Text could not be inserted"));
    }
    // Its text is in the history and delivered: the recording has done its work.
    deleteRecordingFile(audioURL);
    if (m_keptRecording && audioURL && *m_keptRecording == *audioURL)
        m_keptRecording.reset();
    if (!owner()) {
        log(QStringLiteral("[DictationManager] Earlier dictation delivered"));
        co_return;
    }
    setCurrentTranscription(QString());
    releaseCapture();
    setState(DictationState::idle);
    log(QStringLiteral("[DictationManager] Returned to idle"));
}

} // namespace parlen
