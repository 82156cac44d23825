#pragma once
// Errors of a dictation as the user sees them: a title, a message and up to
// two buttons that repair the situation (open the settings, switch to the
// on-device engine, try again). Texts are looked up when a description is
// built, so it keeps the language that was chosen then.

#include "core/services/LocalWhisperService.h"
#include "transcription/TranscriptionMode.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace parlen {

enum class DictationErrorType {
    noConnection,
    noAPIKey,
    modelNotReady,
    modelLoading,
    transcriptionFailed,
    processingFailed,
    permissionDenied,
};

// One button of the error card. `action` runs on the main thread and returns
// at once; work that waits runs in a task of its own.
struct ErrorRecoveryAction {
    QString title;
    QString icon;
    std::function<void()> action;
    // The button starts the on-device model's download: while a download
    // runs, the card shows its progress in the button's place.
    bool startsModelDownload = false;

    // Posts "OpenSettings" (no user info).
    static std::function<void()> openSettings();
    // Posts "OpenSettings" for the page of the API keys and models.
    static std::function<void()> openModelsPage();
    // Starts the download of the offered on-device model and shows the page
    // with its progress.
    static std::function<void()> downloadModel();
    // Turns the store's offline mode on (and announces it, also when it was on).
    static std::function<void()> switchToOffline();
    // Starts a dictation from a new main-thread task.
    static std::function<void()> retryDictation();
    // Transcribes the recording the engine kept after a failed transcription
    // again, from a new main-thread task.
    static std::function<void()> retryTranscription();
    // Pastes `text` into the window in front (where the user works: the
    // card does not take the focus), from a new main-thread task; where it
    // cannot be pasted the user is told where it is.
    static std::function<void()> insertText(QString text);
    // Puts `text` on the clipboard.
    static std::function<void()> copyText(QString text);
};

struct DictationErrorInfo {
    DictationErrorType type = DictationErrorType::noConnection;
    QString title;
    QString message;
    QList<ErrorRecoveryAction> recoveryActions;
    // Runs when the card goes away without a button pressed: `byUser` when
    // the user closed it, false when it went away by itself.
    std::function<void(bool byUser)> closedWithoutAction;

    // No API key and no on-device engine that could take over.
    static DictationErrorInfo apiKeyMissing();
    // The selected mode's key is missing and no on-device model is
    // downloaded: names the key and offers both ways to dictate (enter the
    // key, or download a model).
    static DictationErrorInfo nothingToDictateWith(TranscriptionMode mode);
    // The keyring would not give the selected mode's key (locked, the unlock
    // prompt cancelled, or not running): the key is not missing. Names the
    // key and the way on: unlock the keyring, then try again.
    static DictationErrorInfo keyringLocked(TranscriptionMode mode);
    // Offline work was asked for but no on-device model is downloaded: names
    // the offered model with its size and offers its download.
    static DictationErrorInfo modelNotDownloaded();
    // The same for voice activation, which listens with that model.
    static DictationErrorInfo voiceActivationModelNotDownloaded();
    // Voice activation gave up listening: the microphone, or (`modelFailed`)
    // the model, could not be used. The button starts listening again.
    static DictationErrorInfo voiceActivationStopped(bool modelFailed);
    // A realtime stream failed for good while a dictation recorded; the
    // service's own description, when it gave one for the user, replaces the
    // general message.
    static DictationErrorInfo streamingFailed(const QString& description = {});
    // The capture of a dictation could not start; `description` says why.
    // A realtime stream offers the on-device engine and a retry, a file
    // recording a retry.
    static DictationErrorInfo captureFailed(const QString& description, bool realtime);
    // A dictation's text (`text`) kept in the history and pasted nowhere,
    // since the user typed while holding the key: offers to insert it where
    // the user is now, or to copy it.
    static DictationErrorInfo textKeptNotPasted(const QString& text);
    // The transcription of a kept recording failed (a server error, a refused
    // connection, a time-out, a lost microphone): the retry transcribes that
    // recording again, and the engine learns how the card went away.
    static DictationErrorInfo transcriptionFailed(const QString& description);
    // The text a stream of `service` gave was delivered without part of the
    // speech, which its recording holds and nothing could transcribe then:
    // the retry transcribes that recording, as `transcriptionFailed`'s does.
    static DictationErrorInfo partOfSpeechMissing(const QString& service);
};

// The on-device model a download button fetches: the active size, or the size
// recommended for this machine when none is active.
WhisperModelSize offeredOfflineModel();
// "Downloading Whisper Small: 42%" while an on-device model downloads; none
// when no download runs.
std::optional<QString> runningModelDownloadText();

// The on-device model cannot serve a request: not downloaded, or still loading.
struct OfflineModelNotReadyError {
    bool isLoading = false;
    QString description() const;
};

} // namespace parlen
