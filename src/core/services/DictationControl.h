#pragma once
// What other services ask of the dictation engine: the capture services to
// end the running recording (a streaming client that reached its text
// limit), the trigger keys and global shortcuts to start, stop and cancel
// dictations and command mode and to flash short notices. The dictation
// engine implements it and registers itself; without an engine nothing
// happens (the defaults below only log a start).
//
// Every call is made from the main thread. Starts and stops never fail
// towards the caller: the engine reports its own refusals.

#include "base/Log.h"
#include "base/Registry.h"
#include "platform/Workspace.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class NullDictationControl;

// What becomes of the text of a dictation the user stopped.
enum class TextDelivery {
    // Pasted into the window the user was in (see `stopDictation`).
    paste,
    // Kept in the history and pasted nowhere: the user typed (or clicked with
    // Shift) while holding the key, so the window may no longer be as it was
    // when they spoke. They are told where the text is, with a way to insert
    // or copy it.
    keepAndTell,
};

class DictationControl {
public:
    using DefaultImplementation = NullDictationControl;
    virtual ~DictationControl() = default;
    static DictationControl& shared() { return Registry<DictationControl>::get(); }

    // Stops the running recording from a task of its own; returns at once.
    // Does nothing when nothing records.
    virtual void requestStopDictation() = 0;

    // The engine's state as its raw value ("idle", "recording", "commandRecording"…).
    virtual QString stateRawValue() const { return QStringLiteral("idle"); }
    // A start asked for while the engine was busy waits to run when it is idle again.
    virtual bool pendingDictationRequest() const { return false; }
    // Drops such a waiting start.
    virtual void cancelPendingDictationRequest() { }

    // `recursive` is for the engine's own re-entry; callers here pass false.
    virtual QCoro::Task<> startDictation(bool recursive = false)
    {
        log(QStringLiteral("[DictationManager] No dictation engine to start"));
        co_return;
    }
    // `letGoIn`: the window in front when the user let go of the key (or
    // asked for the stop), which the text goes to; none: the window in
    // front when the recording ends.
    virtual QCoro::Task<> stopDictation(std::optional<TargetWindow> letGoIn = std::nullopt,
                                        TextDelivery delivery = TextDelivery::paste)
    {
        co_return;
    }
    virtual QCoro::Task<> cancelRecording() { co_return; }

    // Command mode: rewrites `selectedText` (the last dictation when there is
    // none) by a spoken instruction and pastes the result into
    // `previousWindow`. Starts only from the idle state.
    virtual QCoro::Task<> startCommandMode(std::optional<QString> selectedText, TargetWindow previousWindow)
    {
        log(QStringLiteral("[DictationManager] Command mode is not available"));
        co_return;
    }
    virtual QCoro::Task<> stopCommandMode() { co_return; }

    // Short notices.
    virtual void showOfflineIndicator() { }
    virtual void showOnlineIndicator() { }
    virtual void showModelChanged(const QString& displayName) { }
    virtual void showOfflineModelChanged(const QString& displayName) { }
    // Offline work was switched on with no on-device model on disk: the card
    // that names the model and its size and offers its download (its progress
    // while a download runs). Nothing is downloaded until the user asks.
    virtual void offerOfflineModel() { }
    // Voice activation was switched on with no on-device model to listen
    // with: the same card, saying what the model is for.
    virtual void offerVoiceActivationModel() { }
    // Voice activation stopped listening because its starts kept failing:
    // the card says so (`modelFailed`: the model could not be used, else the
    // microphone) and offers to try again.
    virtual void tellVoiceActivationStopped(bool modelFailed) { }
};

class NullDictationControl : public DictationControl {
public:
    void requestStopDictation() override { }
};

} // namespace parlen
