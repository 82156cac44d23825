#pragma once
// The trigger-key monitor: one process-wide object on the main thread that
// turns the keyboard of the whole session into dictations and command mode.
//
// - The dictation key: hold it past the hold delay to record, release it to
//   stop; double-tap it to record hands-free and tap it once more to stop.
//   Every stop keeps recording for a 0.5 s tail. While the key is held, the
//   realtime service of the selected mode connects early and, shortly before
//   the delay ends, buffers microphone audio.
// - The command key: the same gestures start command mode on the text
//   selected in the focused window (SelectedTextCapture).
// - Triggers from outside the keyboard watch (a desktop's own shortcut
//   running `parlen --start`, a global shortcut of the desktop's portal):
//   their presses and releases make the same gestures as the keys; a toggle
//   starts hands-free or ends what runs.
// - Taken keys: Escape (only while hands-free dictation or command mode
//   runs) cancels the mode; the custom global shortcuts run their actions.
// - Typing: a press of either key during which another key or a mouse
//   button goes down (Shift for a capital or a selection, Ctrl+C,
//   Shift+click) before anything was recorded is no gesture: it starts
//   nothing and counts as no tap. Once the press has started a dictation,
//   what it recorded is the user's speech and is never thrown away: the
//   dictation goes on until the key is let go; then, if another key went
//   down meanwhile (or a button, with Shift as the key: a Shift+click
//   selects), its text is kept in the history and not pasted, and the user
//   is told (the window may not be as it was when they spoke). A click with
//   any other key (into the field the user dictates into) changes nothing.
//   A command its press started is not carried out (its result would go
//   over a selection the typing may have changed), and the user is told.
//   A press that asked for a stop (a tap ending hands-free dictation) is
//   typing only when the other key goes up before it: the stop is taken
//   back while the tail runs. A key rolled into the tap (still down when
//   the tap ends) leaves the stop as it is.
//
// The keyboard comes from the platform's GlobalKeyMonitor, the engine is
// reached through DictationControl. Creating the monitor reads its settings
// and subscribes to the system's wake and to "shortcutsDidChange";
// `startMonitoring()` starts watching the keyboard (the application does
// this shortly after launch) and `stopMonitoring()` ends it at quit.
//
// When the engine returns to idle by itself (a spoken stop phrase, an error,
// the watchdog), the hands-free and command modes end with it, so Escape is
// given back to the other programs. A start the engine queued while it was
// busy is dropped when no trigger key asks for it any more.

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Registry.h"
#include "input/ShortcutManager.h"
#include "input/TriggerKey.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/GlobalShortcuts.h"
#include "platform/TriggerRequest.h"
#include "platform/Workspace.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace parlen {

class HotKeyManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isKeyDown READ isKeyDown NOTIFY isKeyDownChanged)
    Q_PROPERTY(bool isWaitingForDelay READ isWaitingForDelay NOTIFY isWaitingForDelayChanged)
    Q_PROPERTY(double delayProgress READ delayProgress NOTIFY delayProgressChanged)
    Q_PROPERTY(bool isHandsFreeMode READ isHandsFreeMode NOTIFY isHandsFreeModeChanged)
    Q_PROPERTY(bool isCommandMode READ isCommandMode NOTIFY isCommandModeChanged)
    Q_PROPERTY(bool isCommandHandsFreeMode READ isCommandHandsFreeMode NOTIFY isCommandHandsFreeModeChanged)
    Q_PROPERTY(bool isMonitoringAvailable READ isMonitoringAvailable NOTIFY isMonitoringAvailableChanged)

public:
    HotKeyManager();
    ~HotKeyManager() override;
    static HotKeyManager& shared() { return Registry<HotKeyManager>::get(); }

    // Long before any event: the first press is never a second tap.
    static constexpr Milliseconds distantPast { -3'600'000 };
    static constexpr Milliseconds debounceInterval { 30 };
    static constexpr Milliseconds doubleTapInterval { 350 };
    static constexpr Milliseconds doubleTapConfirmDelay { 150 };
    // How far apart a trigger's press and release may be stamped the wrong
    // way round and still be taken for one tap: the desktop's calls are
    // stamped to the system clock's tick (10 ms; each reading of it may be a
    // millisecond off). Any more, and a press right after a release is the
    // next tap's.
    static constexpr Milliseconds triggerReorderAllowance { 20 };
    // How long a press made soon after a release that came without its own
    // press waits for that press (the desktop's calls of a quick double tap
    // may arrive as release, second press, first press).
    static constexpr Milliseconds latePressWait { 500 };
    // Releases whose presses have not come, kept per trigger (a double tap has two).
    static constexpr qsizetype maxUnmatchedReleases = 4;
    static constexpr Milliseconds stopDelayDuration { 500 };
    static constexpr Milliseconds progressTick { 50 };
    static constexpr Milliseconds preBufferLead { 100 };
    static constexpr Milliseconds restartPause { 300 };
    static constexpr double maximumHoldDelay = 3.0;
    // A desktop shortcut's press whose release never comes (a lost key-up,
    // a press-only binding used with --start) is released after these: just
    // inside the engine's own limits for a recording (30 min) and for command
    // mode's listening (30 s), so what was said is still processed.
    static constexpr Milliseconds longestDictationPress { 1'795'000 };
    static constexpr Milliseconds longestCommandPress { 28'000 };

    // ---- monitoring ----
    // Starts watching the keyboard and takes the shortcut keys. Where the
    // keyboard cannot be watched (Wayland, no X display) it logs so once and
    // `isMonitoringAvailable()` turns false.
    void startMonitoring();
    // Gives every key back and stops watching; the gestures under way end.
    void stopMonitoring();
    bool isMonitoring() const { return m_monitoring; }
    bool isMonitoringAvailable() const { return m_monitoringAvailable; }
    // For the shortcut recorder: gives the taken keys back and ignores the
    // keyboard until `resumeMonitoring()`.
    void pauseMonitoring();
    void resumeMonitoring();
    bool isPaused() const { return m_paused; }

    // ---- settings ----
    TriggerKey currentTriggerKey() const { return m_triggerKey; }
    TriggerKey currentCommandKey() const { return m_commandKey; }
    double holdDelay() const { return m_holdDelay; }
    // Stores the keys and the delay (kept within 0–3 s). Refuses, changing
    // nothing, when both roles would get the same key.
    bool updateSettings(TriggerKey dictationKey, TriggerKey commandKey, double holdDelay);
    void loadSettings();
    // A fresh profile's dictation key, decided and stored before anything
    // reads it: one the desktop does not act on pressed alone. Does nothing
    // once a key is stored.
    static void decideFreshProfileKey();
    static double clampedHoldDelay(double seconds);
    // Fn works only on keyboards that report it.
    bool isTriggerKeyAvailable(TriggerKey key) const;

    // ---- published state ----
    bool isKeyDown() const { return m_isKeyDown; }
    void setIsKeyDown(bool value);
    bool isWaitingForDelay() const { return m_isWaitingForDelay; }
    double delayProgress() const { return m_delayProgress; }
    bool isHandsFreeMode() const { return m_isHandsFreeMode; }
    void setIsHandsFreeMode(bool value);
    bool isCommandMode() const { return m_isCommandMode; }
    void setIsCommandMode(bool value);
    bool isCommandHandsFreeMode() const { return m_isCommandHandsFreeMode; }
    void setIsCommandHandsFreeMode(bool value);
    // True while hands-free dictation or command mode runs: Escape is taken then.
    bool isInCancellableMode() const { return m_isInCancellableMode; }
    void refreshCancellableModeFlag();

    // ---- routing ----
    // A change of the modifier keys (their flags as the monitor reports them).
    // A press of the dictation key and its release less than
    // `debounceInterval` apart touched the key: both are dropped, and
    // nothing starts.
    void handleFlagsChanged(quint64 flags);
    // Another key or a mouse button went down, or up again. A press of a
    // trigger key during which one goes down is typing (Shift for a capital,
    // Ctrl+C, Shift+click); see the top of this file.
    void handleOtherInputPressed(const OtherInput& input);
    void handleOtherInputReleased(const OtherInput& input);
    // A press of a taken key: Escape in a mode, or a registered shortcut.
    void handleTakenKey(const KeyPress& press);
    // A key press to act on; true when it was handled (the caller then keeps it).
    bool handleKeyDown(const KeyPress& press);
    // Runs a custom shortcut's action (from its key, or the desktop's global
    // shortcut of the same name); false for one without an action here.
    bool runShortcutAction(ShortcutAction action);
    void cancelCurrentMode();
    void handleWake();
    // A trigger pressed, released or toggled by a desktop shortcut. Repeated
    // presses or releases change nothing; a request older than one already
    // handled of the same trigger (by `sentAt`) is dropped, except a press
    // that arrives after its own release, which is played as a tap.
    void handleTriggerRequest(const TriggerRequest& request);
    bool isTriggerHeldExternally(TriggerRole role) const
    {
        return role == TriggerRole::dictation ? m_externalDictationDown : m_externalCommandDown;
    }
    // Where the keyboard cannot be watched (Wayland): the two triggers and the
    // enabled custom shortcuts (ids: their stored names, proposed keys: their
    // own) as the desktop's own global shortcuts, when its portal offers and
    // grants them.
    static QList<GlobalShortcut> desktopShortcuts();
    void startDesktopShortcuts();

    // ---- dictation-key gestures ----
    void startHoldDelay();
    void cancelHoldDelay();
    void holdDelayCompleted();
    void confirmDoubleTap();
    void startHandsFreeRecording();
    // The text goes as `m_keepTextOfRecording` says.
    void requestStopWithDelay();
    // Returns whether a tail was still running.
    bool cancelScheduledStop();
    void updateDelayProgress();
    void startPreBufferingIfWaiting();

    // ---- command key ----
    void handleCommandKey(bool pressed, Milliseconds now);
    void confirmCommandDoubleTap();
    void startCommandRecording();
    void startHandsFreeCommandRecording();
    void startCommandPreBufferingIfHolding();
    void cancelCommandHold();
    void stopCommandRecording();

    // ---- shortcut actions ----
    void toggleOfflineMode();
    void cycleOfflineModel();
    void cycleOnlineMode();
    void toggleVoiceActivation();
    QCoro::Task<> restartInNewMode();
    QCoro::Task<> ensureOfflineModel();

    // ---- gesture state, for the interface and tests ----
    int tapCount() const { return m_tapCount; }
    int commandTapCount() const { return m_commandTapCount; }
    bool isStopPending() const { return m_stopDelay && !m_stopDelayFinished; }
    bool isCommandHoldRunning() const { return m_commandKeyHoldTimer.isActive(); }
    const std::optional<QString>& capturedSelectedText() const { return m_capturedSelectedText; }
    const TargetWindow& previousApp() const { return m_previousApp; }

signals:
    void isKeyDownChanged();
    void isWaitingForDelayChanged();
    void delayProgressChanged();
    void isHandsFreeModeChanged();
    void isCommandModeChanged();
    void isCommandHandsFreeModeChanged();
    void isMonitoringAvailableChanged();

protected:
    // Keys pressed in this program's own windows (the settings shortcut).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class RealtimeService { none, soniox, openAI };

    // The end of a hold and the start of hands-free recording: the engine starts.
    void startRecording();
    // Hands-free and command modes end, with the recording they held.
    void leaveModes();
    static bool isOnline();
    static RealtimeService realtimeServiceOfMode();
    // Runs `call` later on the main thread, not awaited. `call` lives until
    // its task has ended, so it may be a coroutine lambda with captures.
    void runTask(std::function<QCoro::Task<>()> call);
    // An engine call during which the engine may pass through idle without
    // ending the gesture's mode.
    void runEngineCall(std::function<QCoro::Task<>()> call);
    static QCoro::Task<> engineCall(QPointer<HotKeyManager> self, std::function<QCoro::Task<>()> call);
    // Captures the selection of the focused window, then starts the engine's
    // command mode with it; `capturedLine` begins the log line of its length.
    void captureAndStartCommandMode(const QString& capturedLine);
    // The gestures after a change of the keys' state (the keyboard's
    // modifiers combined with the triggers held from outside); `debounce`
    // for the keyboard's own, which may bounce.
    void applyTriggerState(bool debounce);
    // `sentAt`: the press's stamp, when it has one.
    void setExternalTrigger(TriggerRole role, bool down, std::optional<qint64> sentAt = std::nullopt);
    // Plays the requests that waited for a late press, in the order they came.
    void playWaitingTriggerRequests(TriggerRole role);
    // `input` went down during the press of the dictation (command) key still held.
    void dictationPressIsTyping(const OtherInput& input);
    void commandPressIsTyping();
    // The press that asked for a stop of the recording was typing: the
    // recording goes on as it was.
    void takeBackStopOfTypedPress();
    // The press of the dictation key just taken was a touch of the key (its
    // release came inside the debounce interval): it is dropped, and what it
    // began (a hold delay, a double tap) with it.
    void dropTouchedPress();
    static quint64 inputKey(const OtherInput& input) { return (input.button ? (quint64(1) << 32) : 0) | input.id; }
    void engineStateChanged(const QString& state);
    void engineBecameIdle();
    void updateTakenKeys();
    void resetKeyState();

    void setIsWaitingForDelay(bool value);
    void setDelayProgress(double value);
    template <typename T>
    void assign(T& field, const T& value, void (HotKeyManager::*changed)())
    {
        if (field == value)
            return;
        field = value;
        emit(this->*changed)();
    }

    // Settings.
    TriggerKey m_triggerKey = TriggerKey::rightCommand;
    TriggerKey m_commandKey = TriggerKey::control;
    double m_holdDelay = 0.5;

    // Published.
    bool m_isKeyDown = false;
    bool m_isWaitingForDelay = false;
    double m_delayProgress = 0;
    bool m_isHandsFreeMode = false;
    bool m_isCommandMode = false;
    bool m_isCommandHandsFreeMode = false;
    bool m_isInCancellableMode = false;
    bool m_monitoringAvailable = true;

    // Monitoring.
    bool m_monitoring = false;
    bool m_paused = false;
    bool m_filterInstalled = false;

    // The keyboard's own press of each trigger key: whether it is down, and
    // whether another key or a button went down during it.
    bool m_dictationKeyHeld = false;
    bool m_dictationPressTyped = false;
    bool m_commandKeyHeld = false;
    bool m_commandPressTyped = false;
    // What the dictation key's press still held did: started the recording
    // that runs, or asked for the stop of one (a hands-free dictation, or one
    // started elsewhere) whose tail still runs.
    enum class HeldPressStop { none, handsFree, startedElsewhere };
    bool m_recordingStartedByHeldPress = false;
    HeldPressStop m_stopByHeldPress = HeldPressStop::none;
    // The other keys and buttons that went down during the press that asked
    // for a stop and are still down (see `inputKey`).
    QSet<quint64> m_inputsDownInStoppingPress;
    // The user typed during the recording that runs (or whose tail runs),
    // holding the key that started it: its text is kept, not pasted.
    bool m_keepTextOfRecording = false;
    // The tap state as it was before the last accepted press of the
    // dictation key, for dropping that press when it was only a touch.
    struct BeforePress {
        int tapCount = 0;
        Milliseconds lastTapTime { 0 };
        std::optional<qint64> lastTapSentAt;
        Milliseconds lastEventTime { 0 };
    };
    BeforePress m_beforePress;
    // The command key's press still held started the command recording that runs.
    bool m_commandStartedByHeldPress = false;

    // Triggers from outside the keyboard watch.
    quint64 m_keyboardFlags = 0;

    bool m_externalDictationDown = false;
    bool m_externalCommandDown = false;
    struct ExternalTriggerOrder {
        // The time of the newest request handled.
        std::optional<qint64> lastSentAt;
        // Releases that found the trigger up, oldest first: their presses may
        // come late (a quick double tap's two releases may both overtake them).
        QList<qint64> unmatchedReleases;
        // A press that found the trigger still down: the release before it may come late.
        std::optional<qint64> pressWhileDownSentAt;
        // Requests held back while the press of an unmatched release is
        // awaited, in the order they came, and the end of that wait.
        QList<TriggerRequest> waiting;
        ScopedTimer waitLimit;
    };
    ExternalTriggerOrder m_dictationTriggerOrder;
    ExternalTriggerOrder m_commandTriggerOrder;
    bool m_desktopShortcutsConnected = false;
    ScopedTimer m_externalDictationLimit;
    ScopedTimer m_externalCommandLimit;

    // Dictation-key gestures.
    std::optional<Milliseconds> m_keyPressStartTime;
    Milliseconds m_lastEventTime;
    bool m_lastKeyState = false;
    Milliseconds m_lastTapTime;
    // The stamps of the dictation trigger's press being handled and of the
    // last tap, when a desktop's shortcut made them.
    std::optional<qint64> m_pressSentAt;
    std::optional<qint64> m_lastTapSentAt;
    int m_tapCount = 0;
    ScopedTimer m_delayTimer;
    ScopedTimer m_progressTimer;
    std::shared_ptr<CancelSource> m_stopDelay;
    bool m_stopDelayFinished = false;

    // Command key.
    std::optional<Milliseconds> m_commandKeyPressStartTime;
    ScopedTimer m_commandKeyHoldTimer;
    bool m_lastCommandKeyState = false;
    Milliseconds m_lastCommandTapTime;
    int m_commandTapCount = 0;
    std::optional<QString> m_capturedSelectedText;
    TargetWindow m_previousApp;
    // Grows whenever a command gesture starts or ends: a selection captured
    // for an older one is not used.
    quint64 m_commandSession = 0;
    // The gesture whose command mode the engine was last asked to start.
    quint64 m_commandStartSentSession = 0;

    // Engine calls scheduled or under way (see `runEngineCall`).
    int m_engineCallsInFlight = 0;
    // The engine holds a start of ours, queued while it was busy.
    bool m_queuedStartByKey = false;
    // The engine records a dictation that this key did not start (the error
    // card's retry, the wake phrase): a tap of the key stops it.
    bool m_recordingStartedElsewhere = false;
};

} // namespace parlen
