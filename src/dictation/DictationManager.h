#pragma once
// The dictation engine: one controller for the process
// (`DictationManager::shared()`), living on the main thread. Its `state` is
// the single source of truth for where a dictation stands; every assignment
// announces the state ("DictationStateChanged" on the notification hub),
// re-arms the per-state watchdog and, on idle, resumes the wake-phrase
// listener and launches a start that was queued while the engine was busy.
//
// Every dictation (and every forced return to idle) takes a new generation
// number. Asynchronous flows remember the generation they belong to and stop
// after any wait that finds a newer one, so nothing of a cancelled or reset
// dictation continues later.

#include "base/Clock.h"
#include "base/Registry.h"
#include "core/system/ApiKeyCache.h"
#include "core/services/DictationControl.h"
#include "core/services/DictationNotices.h"
#include "core/history/DictationRecord.h"
#include "core/library/Preset.h"
#include "dictation/DictationError.h"
#include "dictation/DictationState.h"
#include "input/TempAudioCleaner.h"
#include "platform/NetworkMonitor.h"
#include "platform/Workspace.h"
#include "transcription/EarlyCapture.h"
#include "transcription/StreamRecording.h"
#include "transcription/TranscriptionMode.h"

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace parlen {

class DictationManager : public QObject, public DictationNotices, public DictationControl {
    Q_OBJECT
    Q_PROPERTY(QString presetChangedName READ presetChangedName NOTIFY presetChangedNameChanged)
    Q_PROPERTY(QString modelChangedName READ modelChangedName NOTIFY modelChangedNameChanged)
    Q_PROPERTY(QString offlineModelChangedName READ offlineModelChangedName NOTIFY offlineModelChangedNameChanged)
    Q_PROPERTY(QString loadingMessage READ loadingMessage NOTIFY loadingMessageChanged)
    Q_PROPERTY(QString currentTranscription READ currentTranscription NOTIFY currentTranscriptionChanged)
    Q_PROPERTY(QString finalText READ finalText NOTIFY finalTextChanged)
    Q_PROPERTY(QString processingStep READ processingStep NOTIFY processingStepChanged)
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY isOnlineChanged)
    Q_PROPERTY(bool usedOfflineMode READ usedOfflineMode NOTIFY usedOfflineModeChanged)

public:
    // `shared()` makes the engine itself (the base names the null notices).
    using DefaultImplementation = DictationManager;

    // Made once, on the main thread. Registers the engine as the provider of
    // the store's status notices and as the trigger keys' dictation control,
    // and subscribes to the network path, the
    // streaming-error notifications and the system's wake from sleep.
    DictationManager();
    ~DictationManager() override;

    static DictationManager& shared() { return Registry<DictationManager>::get(); }

    // ---- state ----
    DictationState state() const { return m_state; }
    // Stores the state and runs `stateDidChange`, also when it is unchanged.
    void setState(DictationState state);
    void stateDidChange();
    void startStateWatchdog();

    // ---- published values ----
    QString presetChangedName() const { return m_presetChangedName; }
    QString modelChangedName() const { return m_modelChangedName; }
    QString offlineModelChangedName() const { return m_offlineModelChangedName; }
    QString loadingMessage() const { return m_loadingMessage; }
    QString currentTranscription() const { return m_currentTranscription; }
    QString finalText() const { return m_finalText; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<DictationErrorInfo>& errorInfo() const { return m_errorInfo; }
    QString processingStep() const { return m_processingStep; }
    ProcessingStepType processingStepType() const { return m_processingStepType; }
    bool isOnline() const { return m_isOnline; }
    bool usedOfflineMode() const { return m_usedOfflineMode; }

    // ---- fields of the running dictation ----
    bool isUsingRealtimeMode() const { return m_isUsingRealtimeMode; }
    bool isUsingOfflineStreaming() const { return m_isUsingOfflineStreaming; }
    bool pendingDictationRequest() const override { return m_pendingDictationRequest; }
    // Drops a start that waits for the engine to become idle.
    void cancelPendingDictationRequest() override;
    QString stateRawValue() const override { return dictationStateRawValue(m_state); }
    const std::optional<QDateTime>& recordingStartTime() const { return m_recordingStartTime; }
    const std::optional<QUrl>& recordingURL() const { return m_recordingURL; }
    const std::optional<QUuid>& draftRecordId() const { return m_draftRecordId; }
    const std::optional<QString>& detectedStopPhrase() const { return m_detectedStopPhrase; }
    QString commandTargetText() const { return m_commandTargetText; }
    CommandSourceType commandSourceType() const { return m_commandSourceType; }
    quint64 generation() const { return m_generation; }
    // The window that had the keyboard focus when the user let go of the
    // running dictation (or asked for its stop): its text is pasted there,
    // and only there.
    const TargetWindow& insertionTarget() const { return m_insertionTarget; }

    // ---- starting, stopping, cancelling ----
    // How long the engine waits for a realtime service's stop before it goes
    // on without its answer (a stop that hangs must not hold the engine).
    static constexpr Milliseconds serviceStopBackstop { 10000 };
    // How long a realtime dictation waits for its stream to come up; then it
    // goes on without it (its recording is transcribed as a file), and the
    // user is told.
    static constexpr Milliseconds streamStartLimit { 8000 };
    // Starts a dictation in the selected mode, or waits for a busy engine and
    // queues the request, or refuses with a notice or an error card.
    // `recursive` is true only for the re-entry after the on-device model has
    // been loaded. Never fails towards the caller.
    QCoro::Task<> startDictation(bool recursive = false) override;
    // Ends a recording. Asked for while a start is still under way (admission,
    // the on-device model loading, a queued start), the stop takes effect as
    // soon as the capture runs; in any other state it only logs. The text
    // goes to `letGoIn`, the window in front when the user let go (or asked
    // for the stop), else to the window in front now; with
    // `TextDelivery::keepAndTell` it goes to no window: it is kept in the
    // history and the card says so, offering to insert or copy it.
    QCoro::Task<> stopDictation(std::optional<TargetWindow> letGoIn = std::nullopt,
                                TextDelivery delivery = TextDelivery::paste) override;
    // Throws the current capture away and returns to idle.
    QCoro::Task<> cancelRecording() override;

    // ---- command mode ----
    // Rewrites `selectedText` by a spoken instruction: listens (Soniox
    // online, a file recording offline) from the idle state, or at once while
    // a dictation or command is delivered (it goes on in the background);
    // refuses without a selection. `previousWindow` is where the result is pasted.
    QCoro::Task<> startCommandMode(std::optional<QString> selectedText, TargetWindow previousWindow) override;
    // Transcribes the instruction, rewrites the text with it, pastes the
    // result over the selection in the remembered window (the clipboard comes
    // back afterwards; a window that lost the focus leaves the result on the
    // clipboard) and keeps a history record.
    QCoro::Task<> stopCommandMode() override;
    // The system prompt of a command's rewrite.
    static QString buildCommandPrompt(const QString& command);
    // "Příkaz: " and the first 30 characters of the command.
    static QString commandRecordPresetName(const QString& command);
    const std::optional<TargetWindow>& commandPreviousApp() const { return m_commandPreviousApp; }
    // `stopDictation` from a task of its own (a capture service asks for it).
    void requestStopDictation() override;

    // ---- from transcript to inserted text ----
    // Cleans the transcript, applies spoken editing commands and the selected
    // preset, saves the history record and delivers the text (pasted into the
    // insertion target, or left on the clipboard), then returns to idle. The
    // caller has set the state to processing.
    QCoro::Task<> processTranscription(QString text, QDateTime processingStartTime, std::optional<QUrl> audioURL,
                                       QString transcriptionModel, double duration, bool translationApplied,
                                       std::optional<quint64> flowGeneration = std::nullopt);
    // Backspaces into the insertion target after a short pause, never more
    // than what is left there of the last insertion.
    QCoro::Task<> deleteCharactersViaBackspace(int count);

    // ---- status notices ----
    void showPresetChanged(const QString& presetName) override;
    void showOfflineIndicator() override;
    void showOnlineIndicator() override;
    void showModelChanged(const QString& displayName) override;
    void showOfflineModelChanged(const QString& displayName) override;
    void offerOfflineModel() override;
    void offerVoiceActivationModel() override;
    void tellVoiceActivationStopped(bool modelFailed) override;

    // ---- outside events ----
    void handleNetworkPathUpdate(const NetworkPath& path);
    void handleSonioxStreamingError(const QVariantMap& userInfo);
    void handleOpenAIRealtimeStreamingError(const QVariantMap& userInfo);
    // The file recorder stopped by itself (the microphone went away). What
    // was recorded is kept for the error card's retry.
    void handleRecordingFailure(const QString& description);

    // ---- a recording whose text was not delivered ----
    // A file recording whose transcription failed (or whose microphone went
    // away) stays on disk until a retry delivers its text or the user
    // dismisses the error card; when the card goes away by itself, or another
    // failure takes its place, it moves to the audio history with a record.
    const std::optional<QUrl>& keptRecording() const { return m_keptRecording; }
    // The error card's "Try again": transcribes the kept recording again.
    // Starts a new dictation instead when none is kept.
    QCoro::Task<> retryKeptRecording();
    // The error card went away without a button: `byUser` when the user
    // closed it (the recording is deleted), else it timed out (the recording
    // is kept in the audio history).
    void errorCardClosed(bool byUser);
    // A history record that holds only a kept recording (see `KeptRecordings`):
    // its recording is transcribed and processed as the error card's "Try
    // again" does it, and the text goes into that record in place of its note
    // (nothing is pasted: the user is in the history, not in the window the
    // dictation was meant for). It runs beside whatever the engine does and
    // does not hold a quit. A failure is told and leaves the record and its
    // recording as they were.
    QCoro::Task<> transcribeKeptRecord(QUuid id);
    void handleSystemWake();

    // ---- the program quits, or ended in the middle of a dictation ----
    // How long a quit waits for a dictation that is still recording, being
    // transcribed or delivered.
    static constexpr Milliseconds quitGracePeriod { 8000 };
    // What a quit would wait for ("recording", "transcription and delivery"),
    // or empty when no dictation is under way.
    QString unfinishedDictation() const;
    // What became of the dictations a quit waited for.
    struct QuitOutcome {
        // Nothing was still under way when the wait ended.
        bool finished = true;
        // A text is kept in the history without a confirmed paste into its
        // window (not taken, left on a clipboard that ends with the program,
        // or still waiting to be pasted): the user has to be told where it is.
        bool textOnlyInHistory = false;
        // A command under way when the quit began was not carried out (its
        // key did not come, it failed, or it did not end in time): its
        // selection is as it was, and the user has to be told.
        bool commandNotCarriedOut = false;
    };
    // Lets the dictation under way end as it would without the quit (a
    // recording is stopped) for at most `limit`. From its call on no new
    // dictation starts. A dictation that does not end in time keeps its
    // draft, and its recording stays where it is for the next launch to
    // keep in the audio history, unless its text is in the history already
    // (then the recording goes: one dictation, one record). A recording kept
    // for the error card's retry goes to the audio history.
    QCoro::Task<QuitOutcome> finishBeforeQuit(Milliseconds limit = quitGracePeriod);
    // The program ends with dictations still being delivered (a quit that
    // could not wait for them, the display gone): the recording of each one
    // whose text and a copy of its audio are in the history already is
    // deleted, so that the next launch does not keep it as a second record of
    // the same dictation. The others' recordings stay for the next launch.
    // True when a text of them is in the history. Runs no event loop.
    bool dropRecordingsWhoseTextIsInTheHistory();
    // The program ends at once, its display gone; runs no event loop. Besides
    // the above, the draft of a realtime stream that is still recording goes:
    // the stream's recording stays for the next launch, which keeps it as the
    // dictation's one record (as a file recording's is kept).
    void endForTheLostDisplay();
    // Keeps a recording an earlier run left behind (see `TempAudioCleaner`)
    // in the audio history, with a record saying that it can be transcribed
    // again. The raw audio of a stream becomes a WAV file.
    static TempAudioCleaner::OrphanFate recoverInterruptedRecording(const QString& path);

    // ---- draft history record of a realtime dictation ----
    static constexpr Milliseconds draftSaveInterval { 10000 };
    void createDraftRecord();
    void startDraftSaveTimer();
    void updateDraftRecord();
    // With a record the draft becomes that record; without one it is deleted.
    void finalizeDraftRecord(const std::optional<DictationRecord>& record);
    // Keeps a draft that holds real text (the live transcript, or the
    // transcript being processed), deletes one that does not.
    void preserveDraftOnError();
    // The live transcript of the realtime stream; empty for a file recording.
    QString currentDraftText() const;
    // "OpenAI", "Soniox", the on-device model's name, "Offline" or "Whisper".
    QString transcriptionModelLabel() const;

    // ---- watchers that run during a recording ----
    // Spoken stop and cancel phrases (with voice activation on): the live
    // texts of the transcription services are watched for the phrase near
    // their end.
    void startStopPhraseMonitoring();
    void stopStopPhraseMonitoring();
    void startCancelPhraseMonitoring();
    void stopCancelPhraseMonitoring();
    bool isStopPhraseMonitoring() const { return m_stopPhraseMonitoring; }
    bool isCancelPhraseMonitoring() const { return m_cancelPhraseMonitoring; }
    // Diacritics and case do not matter. The phrase matches at the very end
    // of the text, or followed by ".", "," or " " within the last
    // ⌊1.5 · length⌋ + 10 characters of the text.
    static bool textEndsWithPhrase(const QString& text, const QString& phrase);
    // `text` up to the last occurrence of `phrase` (compared as above),
    // trimmed; none when the phrase does not occur. The cut always falls
    // between whole characters of `text`.
    static std::optional<QString> textBeforeLastPhrase(const QString& text, const QString& phrase);
    void handleStopPhraseDetected(const QString& phrase);
    void handleCancelPhraseDetected();
    // The final text without the stop phrase that ended the dictation (and
    // whatever followed it); unchanged without one.
    QString removeStopPhrase(const QString& text);

    // Speculative rewrite: during a pause of a realtime dictation the text
    // is rewritten ahead, and the answer is used when the final text turns
    // out the same.
    static constexpr Milliseconds speculativeTick { 500 };
    static constexpr Milliseconds speculativePause { 1500 };
    static constexpr int speculativeMinimumCharacters = 200;
    void startSpeculativePauseMonitor();
    void stopSpeculativePauseMonitor();
    bool isSpeculativePauseMonitorRunning() const { return m_speculativePauseMonitor.isActive(); }
    void checkSpeculativePause();
    void launchSpeculativeProcessing(const QString& text);
    void cancelSpeculativeTask();
    // The kept rewrite of exactly `text` with exactly the preset's prompt,
    // waiting up to 3 s for one still under way; none otherwise.
    QCoro::Task<std::optional<QString>> takeSpeculativeResult(QString text, Preset preset);
    bool hasSpeculativeTask() const { return m_speculativeCancel != nullptr; }
    const std::optional<QString>& speculativeResult() const { return m_speculativeResult; }
    const std::optional<QString>& speculativeInputText() const { return m_speculativeInputText; }

signals:
    void stateChanged(parlen::DictationState state);
    void presetChangedNameChanged();
    void modelChangedNameChanged();
    void offlineModelChangedNameChanged();
    void loadingMessageChanged();
    void currentTranscriptionChanged();
    void finalTextChanged();
    void errorMessageChanged();
    void errorInfoChanged();
    void processingStepChanged();
    void processingStepTypeChanged();
    void isOnlineChanged();
    void usedOfflineModeChanged();

private:
    // Which capture the running dictation uses. `earlyRecording`: a realtime
    // dictation records on a capture of its own (`KeyWait`) while its
    // stream's key is read, or on for the on-device model once the key
    // turned out missing.
    enum class Capture { none, soniox, openAIRealtime, file, earlyRecording };
    enum class NoticeName { none, preset, model, offlineModel };

    // A stop asked for while the dictation (or command) could not stop yet:
    // when, and the window the user was in then (the dictation's text goes
    // there; none for a command, whose window is the one it began in).
    struct StopRequest {
        QDateTime at;
        std::optional<TargetWindow> target;
        TextDelivery delivery = TextDelivery::paste;
    };
    // A realtime dictation that records on a capture of its own while its
    // stream's key is read, or while its stream comes up (see
    // `EarlyCapture`). From its start it owns what it records; once stopped,
    // its delivery owns its times and its window and awaits the key. It is
    // forgotten once a stream, the on-device model or the history has its
    // speech, or the dictation is thrown away. One whose stream could not
    // start, or lost its connection for good, records on the same way, and
    // its recording is transcribed as a file recording is.
    struct KeyWait {
        quint64 generation = 0;
        TranscriptionMode mode = TranscriptionMode::soniox;
        // None once a stream or the history has what it recorded.
        std::shared_ptr<EarlyCapture> capture;
        // The keyring's answer once it came; `answered` is cancelled then.
        std::optional<ApiKeyCache::Answer> key;
        std::shared_ptr<CancelSource> answered = std::make_shared<CancelSource>();
        // Its stop has taken over.
        bool stopped = false;
        // The key came while the key was held and the stream comes up: a stop
        // meanwhile takes effect once it runs.
        bool streamStarting = false;
        std::optional<StopRequest> stopWhileStreamStarts;
        // The key is missing: the speech goes on to the on-device model.
        bool onDevice = false;
        // A command's instruction, streamed through Soniox, rather than a dictation.
        bool command = false;
        // Its stream could not start or lost its connection for good: all it
        // recorded goes to the file transcription (or the on-device model).
        bool streamFailed = false;
        // Set while what it recorded is written to the history; cancelled
        // once it is there (a quit waits for it).
        std::shared_ptr<CancelSource> kept;
    };
    // Forgets a key wait when the flow that holds it ends.
    struct ForgetKeyWait {
        QPointer<DictationManager> engine;
        std::shared_ptr<KeyWait> wait;
        ForgetKeyWait(DictationManager* manager, std::shared_ptr<KeyWait> held) : engine(manager), wait(std::move(held)) { }
        ~ForgetKeyWait()
        {
            if (engine)
                engine->forgetKeyWait(wait);
        }
        ForgetKeyWait(const ForgetKeyWait&) = delete;
        ForgetKeyWait& operator=(const ForgetKeyWait&) = delete;
    };
    // Forgets `wait` (and with it what its capture still holds) unless a
    // newer one took its place.
    void forgetKeyWait(const std::shared_ptr<KeyWait>& wait);

    // Start: the admission, then the capture start. With `wait`: the
    // dictation records on its own capture while its key is read, or (its
    // key come while it still records) goes on live from it.
    QCoro::Task<> startCapture(TranscriptionMode mode, quint64 generation, std::shared_ptr<KeyWait> wait = nullptr);
    void queueStartRequest(bool recursive);
    // A realtime dictation whose key the keyring has not given yet records
    // at once, on a capture of its own, while `reading` runs.
    QCoro::Task<> recordWhileTheKeyIsRead(TranscriptionMode mode, quint64 generation, QCoro::Task<ApiKeyCache::Answer> reading);
    // Awaits that key: the dictation goes on with it while it still records
    // (`continueWithTheKey`); a stopped one's delivery takes the answer.
    QCoro::Task<> awaitStreamKey(std::shared_ptr<KeyWait> wait, QCoro::Task<ApiKeyCache::Answer> reading);
    QCoro::Task<> continueWithTheKey(std::shared_ptr<KeyWait> wait);
    // Waits in the delivery of a stopped dictation or command until its key
    // has come; false when it was given up meanwhile (or the engine is gone).
    QCoro::Task<bool> awaitKeyOfStopped(std::shared_ptr<KeyWait> wait, quint64 generation);
    // The key wait of the dictation that records now (not stopped yet), if any.
    std::shared_ptr<KeyWait> recordingKeyWait() const;
    // Ends what a realtime stream of `mode` records while its key is read
    // for a command: thrown away, or (`keepWhatItHolds`) the microphone stops
    // and the stream sends what was recorded once the key is there.
    static void cancelEarlyCapture(TranscriptionMode mode, bool keepWhatItHolds = false);
    // Writes all `capture` recorded as a WAV file among the recordings of
    // `mode`; fails when it holds nothing.
    static QCoro::Task<Outcome<StreamRecording::Saved>> saveEarlyCapture(std::shared_ptr<EarlyCapture> capture,
                                                                         TranscriptionMode mode);
    // The stream of the running dictation could not start or lost its
    // connection for good (`reason`): the dictation records on, on `wait`'s
    // capture (all its speech from the press), and the user is told; a stop
    // asked for while the stream came up takes effect now.
    void recordOnWithoutTheStream(std::shared_ptr<KeyWait> wait, const QString& reason);
    // The same, for a dictation whose stream failed: among the recordings in
    // progress (on the disk, see files::recordingsInProgressDirectory), where the next start finds it
    // should the program end before it is transcribed.
    static QCoro::Task<Outcome<StreamRecording::Saved>> saveFailedStreamCapture(std::shared_ptr<EarlyCapture> capture,
                                                                                TranscriptionMode mode);
    // Keeps what `wait` recorded, when no stream comes of it, in the audio
    // history with `note` (shorter than a dictation, it is thrown away), and
    // forgets the wait.
    QCoro::Task<> keepEarlyCapture(std::shared_ptr<KeyWait> wait, QString note);
    // Marks a start under way for as long as it lives.
    struct StartUnderWay;

    // The final text of a service's stop, or none when the service has not
    // answered within `serviceStopBackstop` (its stop goes on by itself).
    static QCoro::Task<std::optional<QString>> withinBackstop(QCoro::Task<QString> stop);

    // Stop: hands on to the flow of the capture in use.
    // `letGoAt`: the stop was asked for then, while the dictation was still
    // starting (or its stream coming up); the dictation's length ends there.
    QCoro::Task<> stopRealtimeDictation(std::optional<QDateTime> letGoAt);
    // A realtime stream's recording whose text the stream did not give
    // whole: the service that streamed it, and what text it did give.
    struct StreamedRecording {
        TranscriptionMode service = TranscriptionMode::soniox;
        QString text;
        bool translated = false;
        // The stream could not reach its service (it never came up, or lost
        // its connection for good): a model on disk goes before the service.
        bool serviceUnreachable = false;
    };
    // The stream did not hear or answer all of the dictation: a copy of its
    // recording (at `recording`), kept among the recordings in progress
    // until its text is delivered, is transcribed by a service the user can
    // use (see `transcribeRecording`), and the user told.
    QCoro::Task<> transcribeStreamRecording(StreamedRecording streamed, QUrl recording, double duration, quint64 generation);
    QCoro::Task<> stopFileRecording();
    // Ends a dictation that recorded on its own capture: awaits its key when
    // it has not come, then sends all it recorded through the realtime
    // service, or transcribes it on the device, or keeps it with the reason.
    QCoro::Task<> stopEarlyRecording(std::optional<QDateTime> letGoAt);
    // Sends what `wait` recorded through its realtime service, on a client of
    // its own, and carries the text on to the insertion.
    QCoro::Task<> sendRecordedSpeech(std::shared_ptr<KeyWait> wait, quint64 generation, double duration);
    // Transcribes a finished recording and carries its text on to the
    // insertion: in the cloud (with the OpenAI key), else, for a user of
    // Soniox (the recording of a Soniox stream, or Soniox the selected mode),
    // sent once more through Soniox, else on the device (before Soniox when
    // a model is on disk and the stream could not reach Soniox at all). A
    // stream's recording (`streamed`) that none of them can transcribe (no
    // key, no model, no network) delivers the text the stream gave, the user
    // told that part of the speech may be missing and the recording kept for
    // the card's retry; without a model the error is never about the model
    // when the user's own service is what could not be reached.
    // `keyRead`: the read of the key a dictation started without (it recorded
    // while the keyring was asked), awaited here before anything is sent.
    QCoro::Task<> transcribeRecording(QUrl recording, double duration, quint64 generation,
                                      std::optional<QCoro::Task<ApiKeyCache::Answer>> keyRead = std::nullopt,
                                      std::optional<StreamedRecording> streamed = std::nullopt);
    // A recording's text from a realtime service, and whether it translated.
    struct ServiceText {
        QString text;
        bool translated = false;
    };
    // Sends `recording` once more through Soniox, on a client of its own:
    // its text when the service heard and answered all of it, else why not.
    QCoro::Task<Outcome<ServiceText>> transcribeThroughSoniox(QUrl recording, quint64 generation);
    // The translation target of a Soniox stream started now (the selected
    // preset's, with the live preview on), or none.
    static std::optional<QString> sonioxTranslationTarget();
    // No service can transcribe the recording of a stream that did not hear
    // all of it (`reason`): the stream's text is delivered, the user told that
    // part of the speech may be missing, and the recording kept for the
    // card's retry. With no text to deliver the card alone offers the retry.
    QCoro::Task<> deliverWhatTheStreamGave(StreamedRecording streamed, QUrl recording, double duration,
                                           QDateTime processingStartTime, QString reason, quint64 generation);
    // The text of a realtime service (`label`) as the stop of a stream takes
    // it: dropped when empty or a hallucination (with `audioURL`), else
    // processed and delivered with `audioURL` kept in the audio history.
    QCoro::Task<> continueWithServiceTranscript(QString text, QString label, bool translated, QDateTime processingStartTime,
                                                std::optional<QUrl> audioURL, double duration, quint64 generation);
    // Ends a dictation recorded while its key was read, when the keyring gave
    // none: the recording goes to the audio history and the card tells what
    // the start would have told. False when the dictation goes on on the device.
    bool endWithoutTheKey(const ApiKeyCache::Answer& key, const QUrl& recording, double duration, quint64 generation);
    // What tells a dictation of `mode` that goes without its key: the
    // keyring would not give it (nothing is switched), or there is none and
    // no model on disk. The card and what the dictation's session ends with.
    struct MissingKeyCard {
        DictationErrorInfo info;
        QString sessionError;
    };
    // Its card, or none when a model on disk takes over: offline mode is
    // then switched on for good. `then` ends the log line: what becomes of
    // the dictation.
    static std::optional<MissingKeyCard> withoutTheKey(const ApiKeyCache::Answer& key, TranscriptionMode mode,
                                                       const QString& then);
    QCoro::Task<> continueWithFileTranscript(QString text, bool online, QDateTime processingStartTime, QUrl recording,
                                             double duration, quint64 generation);
    // The label of the on-device transcription: the active model's name, or "Offline".
    static QString onDeviceModelLabel();
    // Ends a dictation that produced nothing to insert.
    // `recording` is deleted (the drop knows it holds nothing to insert).
    // A dictation in the background only ends its own pieces.
    void dropDictation(const QString& sessionError, std::optional<QUrl> recording,
                       std::optional<quint64> generation = std::nullopt);
    QCoro::Task<> failTranscription(QString description, quint64 generation, std::optional<QUrl> recording = std::nullopt,
                                    double duration = 0);
    // Keeps `recording` as the one a retry transcribes (see `keptRecording`);
    // `note` is the text of its record should it go to the audio history.
    void keepFailedRecording(const QUrl& recording, double duration, QString note);
    // Moves the kept recording to the audio history with a history record.
    void archiveKeptRecording();
    // The texts of such records: what went wrong (`reason`, as the error
    // card said it) and that the recording can be transcribed again.
    static QString failedTranscriptionNote(const QString& reason);
    static QString failedRecordingNote(const QString& reason);
    // Deletes one recording file of this engine (never the one being
    // recorded, nor one transcribed from the history).
    void deleteRecordingFile(const std::optional<QUrl>& recording);

    // ---- dictations still being delivered while a newer one records ----
    // A new start while the running dictation is being transcribed or
    // processed does not wait: that dictation goes on in the background (its
    // generation stays live, it no longer touches the engine's state) and the
    // new one records at once. Texts are pasted in the order the dictations
    // stopped.
    struct Delivery {
        TargetWindow target;
        std::shared_ptr<CancelSource> cancel;
        std::optional<QUuid> draftRecordId;
        bool background = false;
        // Its history record is saved (with a copy of `recording`, its audio,
        // if any): only the paste is still to come.
        bool textSaved = false;
        std::optional<QUrl> recording;
        // A command's delivery (its result goes over its selection).
        bool command = false;
        // A kept recording transcribed from the history: its text goes into
        // this record (whose saved recording it is), never into a window.
        // `failure` is what the user is told when no text came of it.
        struct IntoRecord {
            QUuid id;
            QUrl recording;
            QString failure;
        };
        std::optional<IntoRecord> intoRecord;
        // Its text goes to no window (see `TextDelivery::keepAndTell`).
        bool keepAndTell = false;
    };
    // The flows of kept recordings transcribed from the history are numbered
    // apart from the dictations: such a flow never owns the engine, and it
    // comes after every dictation in the delivery order (it pastes nothing,
    // so no dictation waits for it).
    static constexpr quint64 firstRecordFlow = quint64(1) << 62;
    // The history record the flow of `generation` transcribes into, if it is such a flow.
    Delivery::IntoRecord* intoRecordOf(quint64 generation);
    // The text of a kept recording replaces the note in its record `id`: the
    // dictation as it was made (its date, length and recording) with the text
    // it has now. A record deleted meanwhile is not made again.
    void storeTextInRecord(const QUuid& id, const QString& text, const QString& processed,
                           const std::optional<QString>& presetLabel, const QString& transcriptionModel, quint64 generation);
    // The flow of `generation` may go on: it owns the engine, or it was moved
    // to the background.
    bool isLive(quint64 generation) const;
    // The flow of `generation` owns the engine's state.
    bool ownsEngine(quint64 generation) const { return isCurrent(generation); }
    // Moves the dictation being processed to the background; false when
    // there is none.
    bool moveDeliveryToBackground();
    // Waits until every dictation that stopped before `generation` has
    // delivered its text (or given up); true when it had to wait.
    QCoro::Task<bool> waitForTurnToDeliver(quint64 generation, CancelToken cancel);
    void finalizeDraftOf(quint64 generation, const std::optional<DictationRecord>& record);
    // Lives as long as the flow of one stopped dictation; its end forgets the delivery.
    struct DeliveryTicket {
        QPointer<DictationManager> engine;
        quint64 generation;
        DeliveryTicket(DictationManager* manager, quint64 flow) : engine(manager), generation(flow) { }
        ~DeliveryTicket()
        {
            if (engine)
                engine->m_deliveries.erase(generation);
        }
        DeliveryTicket(const DeliveryTicket&) = delete;
        DeliveryTicket& operator=(const DeliveryTicket&) = delete;
    };
    // The pieces of the running dictation that end with it.
    void releaseCapture();
    // Ends every wait of the transcript pipeline (a cancel or a forced reset).
    void cancelPipeline();
    void stopPauseMonitorOnly();
    void watchLiveTexts(bool stopPhrase, const QString& phrase);
    void deliverPhrase(bool stopPhrase, QString phrase, QString text);
    QCoro::Task<> runSpeculativeRewrite(QString input, QString prompt, std::shared_ptr<CancelSource> cancel);

    // A command whose Soniox key the keyring has not given yet records at
    // once on a capture of its own, as a realtime dictation does: held when
    // the key comes, it goes on live; let go first, its stop makes it a
    // delivery of its own that awaits the key.
    void recordCommandWhileTheKeyIsRead(quint64 generation, QCoro::Task<ApiKeyCache::Answer> reading);
    QCoro::Task<> continueCommandWithTheKey(std::shared_ptr<KeyWait> wait);
    QCoro::Task<> stopWaitingCommand(std::shared_ptr<KeyWait> wait);
    // The text of the instruction `wait` recorded, sent through Soniox on a
    // client of its own.
    QCoro::Task<Outcome<QString>> sendRecordedInstruction(std::shared_ptr<KeyWait> wait, quint64 generation);
    // What a command rewrites, and the window it was spoken over (the result
    // is pasted there).
    struct CommandTarget {
        QString text;
        std::optional<TargetWindow> window;
    };
    // The spoken instruction applied to the command's text, the result pasted
    // over its selection in its turn among the deliveries, and its record.
    // When the user has gone on in another window by then, the result is
    // left on the clipboard and the user told: no window is activated and
    // no key sent.
    QCoro::Task<> deliverCommand(quint64 generation, QString spoken, CommandTarget target, double duration);
    // Tells that the command's Soniox key did not come (locked, or missing).
    static void tellCommandKeyMissing(const ApiKeyCache::Answer& key);
    // A command that has not listened yet ends (back to idle).
    void endCommandStart();
    // A command ends without a result: back to idle, its step cleared.
    void endCommandQuietly();
    // The end of a command that failed to transcribe, and the pause before idle.
    QCoro::Task<> endCommandWithError(QString description, QString errorType, quint64 generation);
    QCoro::Task<> finishCommand(quint64 generation);

    // Watchdog, forced resets and the error hold.
    QCoro::Task<> watchdogFired(DictationState armed, double limit);
    QCoro::Task<> stopCaptureOfInterruptedDictation(Capture capture);
    // Stops the file recording of a dictation interrupted by sleep and keeps
    // the recording: a copy goes to the audio history and a history record
    // points to it.
    void keepInterruptedRecording();
    void forcedReset();
    void stopRecordingWatchers();
    void returnToIdleAfterError(Milliseconds delay);
    QCoro::Task<> holdErrorThenIdle(Milliseconds delay, quint64 generation);
    void handleStreamingError(Capture service, const QVariantMap& userInfo);

    // Notices.
    void showTransientState(DictationState notice);
    void showNameChange(const QString& name, NoticeName field, DictationState notice);
    void startNoticeHideTask(DictationState notice, Milliseconds duration, NoticeName field);
    QCoro::Task<> hideNoticeAfter(DictationState notice, Milliseconds duration, NoticeName field, CancelToken token);
    void setNoticeName(NoticeName field, const QString& name);

    // Setters of the published values.
    void setLoadingMessage(const QString& text);
    void setCurrentTranscription(const QString& text);
    void setFinalText(const QString& text);
    void setErrorMessage(const std::optional<QString>& text);
    void setErrorInfo(const std::optional<DictationErrorInfo>& info);
    void setProcessingStep(const QString& text);
    void setProcessingStepType(ProcessingStepType type);
    void setUsedOfflineMode(bool value);
    // Stores `value` in `field` and emits `changed`; does nothing when the
    // value is already there.
    template <typename T>
    void assignPublished(T& field, const T& value, void (DictationManager::*changed)())
    {
        if (field == value)
            return;
        field = value;
        emit(this->*changed)();
    }

    bool isCurrent(quint64 generation) const { return generation == m_generation; }
    // True (and says so) when the program quits: `what` is not started.
    bool refusedWhileQuitting(const QString& what);
    bool isOffline() const;

    // Published.
    QString m_presetChangedName;
    QString m_modelChangedName;
    QString m_offlineModelChangedName;
    QString m_loadingMessage;
    DictationState m_state = DictationState::idle;
    QString m_currentTranscription;
    QString m_finalText;
    std::optional<QString> m_errorMessage;
    std::optional<DictationErrorInfo> m_errorInfo;
    QString m_processingStep;
    ProcessingStepType m_processingStepType = ProcessingStepType::none;
    bool m_isOnline = true;
    bool m_usedOfflineMode = false;

    // The engine's own watch of the network path.
    std::unique_ptr<NetworkMonitor> m_networkMonitor;

    // The running dictation.
    ScopedTimer m_stateWatchdog;
    std::optional<QDateTime> m_recordingStartTime;
    std::optional<QUrl> m_recordingURL;
    QString m_commandTargetText;
    CommandSourceType m_commandSourceType = CommandSourceType::lastDictation;
    // The window that had the focus when command mode started.
    std::optional<TargetWindow> m_commandPreviousApp;
    bool m_isUsingRealtimeMode = false;
    bool m_isUsingOfflineStreaming = false;
    std::optional<QUuid> m_draftRecordId;
    ScopedTimer m_draftSaveTimer;
    bool m_stopPhraseMonitoring = false;
    bool m_cancelPhraseMonitoring = false;
    QList<QMetaObject::Connection> m_stopPhraseConnections;
    QList<QMetaObject::Connection> m_cancelPhraseConnections;
    std::optional<QString> m_detectedStopPhrase;
    ScopedTimer m_speculativePauseMonitor;
    int m_lastFinalTokenCount = 0;
    Milliseconds m_lastFinalTokenCountChangeTime { 0 };
    // Set while a speculative request runs and after it has answered, until
    // it is cancelled.
    std::shared_ptr<CancelSource> m_speculativeCancel;
    // The speculative request has ended (with or without a kept answer).
    bool m_speculativeFinished = false;
    std::optional<QString> m_speculativeResult;
    std::optional<QString> m_speculativeInputText;
    std::optional<QString> m_speculativeSystemPrompt;
    TargetWindow m_insertionTarget;
    std::shared_ptr<CancelSource> m_pipelineCancel;
    // The dictation whose stop is under way (a second stop request waits for nothing).
    std::optional<quint64> m_stoppingGeneration;
    // Stopped dictations whose flow has not ended yet, by generation (stop order).
    std::map<quint64, Delivery> m_deliveries;
    std::optional<QUrl> m_keptRecording;
    // The last number given to a flow of a kept recording from the history.
    quint64 m_recordFlows = firstRecordFlow;
    // The history records this engine is transcribing (published through `KeptRecordings`).
    QSet<QUuid> m_recordsTranscribed;
    std::function<void(const QUuid&)> m_previousTranscriber;
    double m_keptRecordingDuration = 0;
    QString m_keptRecordingNote;
    // The key read of the file recording that started without its key, and the dictation it belongs to.
    std::optional<QCoro::Task<ApiKeyCache::Answer>> m_keyReadWhileRecording;
    quint64 m_keyReadGeneration = 0;
    bool m_pendingDictationRequest = false;
    // Whether the user was told that a style is skipped for want of its key.
    bool m_toldRewriteKeyMissing = false;
    // Whether the user was told that a style is skipped offline for want of the local model.
    bool m_toldLocalRewriteUnavailable = false;
    // The program quits: nothing new starts; and whether a text delivered
    // meanwhile stayed out of its window.
    bool m_quitting = false;
    bool m_textOnlyInHistoryAtQuit = false;
    // The generation of the last command started (it is the one under way
    // while it is the current generation).
    std::optional<quint64> m_commandGeneration;
    // The commands under way when the quit began that are not carried out (yet).
    std::set<quint64> m_commandsAtQuit;
    // The starts under way (by number; a forced reset forgets them all), and
    // the stop asked for meanwhile.
    quint64 m_startSequence = 0;
    QSet<quint64> m_startsUnderWay;
    std::optional<StopRequest> m_stopRequestedWhileStarting;
    // The dictation whose realtime stream `startCapture` is bringing up (its
    // service connecting): a release meanwhile ends its microphone, and the
    // stream sends what was said until then and stops once it runs.
    std::optional<quint64> m_streamComingUp;
    // The dictations that record (or recorded) on a capture of their own
    // while their key is read, by generation.
    std::map<quint64, std::shared_ptr<KeyWait>> m_keyWaits;
    std::shared_ptr<CancelSource> m_notificationHideTask;

    Capture m_capture = Capture::none;
    // Id of the realtime stream this dictation started; 0 while none runs.
    quint64 m_activeStreamId = 0;
    quint64 m_generation = 0;

    DictationNotices* m_previousNotices = nullptr;
    DictationControl* m_previousControl = nullptr;
};

} // namespace parlen
