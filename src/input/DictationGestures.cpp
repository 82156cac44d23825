// The dictation key: hold to talk, double tap for hands-free, the 0.5 s tail
// after every stop, and the early connection of the realtime service while
// the key is held.
#include "input/HotKeyManager.h"

#include "base/Log.h"
#include "core/services/DictationControl.h"
#include "platform/Workspace.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

namespace parlen {

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

double seconds(Milliseconds duration)
{
    return double(duration.count()) / 1000.0;
}

} // namespace

void HotKeyManager::handleFlagsChanged(quint64 flags)
{
    if (m_paused)
        return;
    // Each press of a trigger key starts clean: whether it is typing is
    // found out while it is held.
    const bool dictationHeld = isTriggerKeyPressed(flags, m_triggerKey);
    if (dictationHeld != m_dictationKeyHeld) {
        m_dictationKeyHeld = dictationHeld;
        m_dictationPressTyped = false;
        m_recordingStartedByHeldPress = false;
        m_stopByHeldPress = HeldPressStop::none;
        // A key still down as the key goes up was rolled into it: a stop it asked for stands.
        m_inputsDownInStoppingPress.clear();
    }
    const bool commandHeld = isTriggerKeyPressed(flags, m_commandKey);
    if (commandHeld != m_commandKeyHeld) {
        m_commandKeyHeld = commandHeld;
        m_commandPressTyped = false;
        m_commandStartedByHeldPress = false;
    }
    m_keyboardFlags = flags;
    applyTriggerState(true);
}

void HotKeyManager::handleOtherInputPressed(const OtherInput& input)
{
    if (m_paused || !m_monitoring)
        return;
    if (m_dictationKeyHeld)
        dictationPressIsTyping(input);
    if (m_commandKeyHeld && !m_commandPressTyped) {
        m_commandPressTyped = true;
        commandPressIsTyping();
    }
}

void HotKeyManager::handleOtherInputReleased(const OtherInput& input)
{
    if (m_paused || !m_monitoring)
        return;
    // Pressed and let go while the key that asked for the stop is still
    // held: typed with it (a capital, Shift+click), not a tap.
    if (!m_dictationKeyHeld || !m_inputsDownInStoppingPress.remove(inputKey(input)))
        return;
    m_inputsDownInStoppingPress.clear();
    takeBackStopOfTypedPress();
}

void HotKeyManager::dictationPressIsTyping(const OtherInput& input)
{
    if (!std::exchange(m_dictationPressTyped, true)) {
        log(QStringLiteral("[HotKeyManager] -> Another key pressed with the dictation key: typing, not a dictation"));
        // No tap: the next press starts counting afresh.
        m_tapCount = 0;
        m_lastTapTime = distantPast;
        m_lastTapSentAt.reset();
        if (m_isWaitingForDelay)
            cancelHoldDelay();
    }

    // The press asked for the stop of a recording, whose tail still runs:
    // what goes up first tells whether it was typing (see handleOtherInputReleased).
    if (m_stopByHeldPress != HeldPressStop::none && isStopPending())
        m_inputsDownInStoppingPress.insert(inputKey(input));

    // The press started the recording that runs: it holds the user's
    // speech. It goes on until the key is let go, and its text is kept out
    // of the window, which the typing may have changed (a click with Shift
    // held extends a selection; a click with another key is the user
    // clicking into the field they dictate into).
    if (!m_recordingStartedByHeldPress || m_keepTextOfRecording || (input.button && m_triggerKey != TriggerKey::rightShift))
        return;
    log(QStringLiteral("[HotKeyManager] -> Typing during the recording the key started: its text will be kept in the "
                       "history, not pasted"));
    m_keepTextOfRecording = true;
    if (m_isHandsFreeMode) {
        // The second press of a double tap, still held: the recording ends with it.
        setIsHandsFreeMode(false);
        refreshCancellableModeFlag();
    }
}

void HotKeyManager::takeBackStopOfTypedPress()
{
    const HeldPressStop stop = std::exchange(m_stopByHeldPress, HeldPressStop::none);
    if (stop == HeldPressStop::none || !isStopPending())
        return;
    log(QStringLiteral("[HotKeyManager] -> The press that stopped the recording was typing: recording on"));
    cancelScheduledStop();
    if (stop == HeldPressStop::handsFree) {
        setIsKeyDown(true);
        setIsHandsFreeMode(true);
        refreshCancellableModeFlag();
    } else {
        m_recordingStartedElsewhere = true;
    }
}

void HotKeyManager::dropTouchedPress()
{
    log(QStringLiteral("[HotKeyManager] -> The key was only touched: its press goes with its release"));
    if (m_isWaitingForDelay)
        cancelHoldDelay();
    m_tapCount = m_beforePress.tapCount;
    m_lastTapTime = m_beforePress.lastTapTime;
    m_lastTapSentAt = m_beforePress.lastTapSentAt;
    m_lastEventTime = m_beforePress.lastEventTime;
    m_lastKeyState = false;
}

void HotKeyManager::applyTriggerState(bool debounce)
{
    const quint64 flags = m_keyboardFlags;
    const bool pressed = isTriggerKeyPressed(flags, m_triggerKey) || m_externalDictationDown;
    const bool commandPressed = isTriggerKeyPressed(flags, m_commandKey) || m_externalCommandDown;
    const Milliseconds now = Clock::shared().monotonic();
    const Milliseconds sinceLast = now - m_lastEventTime;

    log(QStringLiteral("[HotKeyManager] Event: isPressed=%1, commandKey=%2, raw=0x%3, commandMode=%4")
            .arg(boolText(pressed), boolText(commandPressed), QString::number(flags, 16).toUpper(), boolText(m_isCommandMode)));

    handleCommandKey(commandPressed, now);

    if (debounce && sinceLast < debounceInterval) {
        // A release this soon after the press: the key was touched, not
        // pressed. The press is dropped with it while it has begun nothing
        // but a wait (the hold delay, a double tap's confirmation), so
        // nothing starts with the key up. A press that has done its part (a
        // stop, a recording started at once) is let go as any other.
        const bool touched = !pressed && m_lastKeyState && !m_externalDictationDown;
        const bool waitsOnly = m_isWaitingForDelay || (m_tapCount == 2 && !m_isHandsFreeMode && !m_isCommandMode);
        if (!touched || waitsOnly) {
            log(QStringLiteral("[HotKeyManager] -> Debounced (too fast)"));
            if (touched)
                dropTouchedPress();
            return;
        }
    }
    if (pressed == m_lastKeyState) {
        log(QStringLiteral("[HotKeyManager] -> Same state, ignoring"));
        return;
    }
    if (pressed && m_dictationPressTyped && !m_externalDictationDown) {
        // A press found to be typing before it was taken (its first change was debounced).
        log(QStringLiteral("[HotKeyManager] -> Typing with the dictation key, ignoring"));
        m_lastKeyState = true;
        return;
    }
    // Whether this change is the keyboard's own press of the key (not a desktop's shortcut).
    const bool keyboardPress = pressed && m_dictationKeyHeld && !m_externalDictationDown;
    if (pressed)
        m_beforePress = BeforePress { m_tapCount, m_lastTapTime, m_lastTapSentAt, m_lastEventTime };
    m_lastEventTime = now;
    m_lastKeyState = pressed;
    log(QStringLiteral("[HotKeyManager] State change: %1, isKeyDown=%2, isWaitingForDelay=%3, handsFree=%4")
            .arg(pressed ? QStringLiteral("PRESSED") : QStringLiteral("RELEASED"), boolText(m_isKeyDown),
                 boolText(m_isWaitingForDelay), boolText(m_isHandsFreeMode)));

    // Taps are counted press to press; a press that ends a mode is no tap.
    // Two presses of a desktop's shortcut are as far apart as their stamps
    // say: the calls carrying them may take more or less long to arrive.
    if (pressed && !m_isHandsFreeMode && !m_isCommandMode) {
        const Milliseconds sinceTap = m_pressSentAt && m_lastTapSentAt ? Milliseconds(*m_pressSentAt - *m_lastTapSentAt)
                                                                       : now - m_lastTapTime;
        m_tapCount = sinceTap < doubleTapInterval ? m_tapCount + 1 : 1;
        m_lastTapTime = now;
        m_lastTapSentAt = m_pressSentAt;
        log(QStringLiteral("[HotKeyManager] Tap count: %1, interval: %2s")
                .arg(m_tapCount)
                .arg(seconds(sinceTap), 0, 'f', 3));
        if (m_tapCount == 2) {
            // Re-checks the state when it runs: a third press or a mode makes it do nothing.
            Clock::shared().singleShot(doubleTapConfirmDelay, this, [this] { confirmDoubleTap(); });
            return;
        }
    }

    if (pressed && m_recordingStartedElsewhere && !m_isHandsFreeMode && !m_isCommandMode) {
        // Like any other recording, one the key did not start ends with a tap.
        log(QStringLiteral("[HotKeyManager] -> Tap during a recording started elsewhere: Stopping recording"));
        m_recordingStartedElsewhere = false;
        m_tapCount = 0;
        cancelHoldDelay();
        requestStopWithDelay();
        if (keyboardPress)
            m_stopByHeldPress = HeldPressStop::startedElsewhere;
    } else if (m_isHandsFreeMode) {
        if (pressed) {
            log(QStringLiteral("[HotKeyManager] -> Single tap in hands-free mode: Stopping recording"));
            setIsHandsFreeMode(false);
            refreshCancellableModeFlag();
            m_tapCount = 0;
            cancelHoldDelay();
            requestStopWithDelay();
            if (keyboardPress)
                m_stopByHeldPress = HeldPressStop::handsFree;
        }
    } else if (m_isCommandMode) {
        if (pressed) {
            log(QStringLiteral("[HotKeyManager] -> Single tap in command mode: Stopping command recording"));
            setIsCommandMode(false);
            refreshCancellableModeFlag();
            m_tapCount = 0;
            cancelHoldDelay();
            cancelCommandHold();
            stopCommandRecording();
        }
    } else if (pressed) {
        if (!m_isKeyDown && !m_isWaitingForDelay) {
            log(QStringLiteral("[HotKeyManager] -> Starting delay"));
            startHoldDelay();
        }
    } else if (m_isKeyDown) {
        log(QStringLiteral("[HotKeyManager] -> Stopping recording"));
        requestStopWithDelay();
    } else if (m_isWaitingForDelay) {
        log(QStringLiteral("[HotKeyManager] -> Cancelling delay"));
        cancelHoldDelay();
    }
}

void HotKeyManager::startHoldDelay()
{
    log(QStringLiteral("[HotKeyManager] Key pressed, starting %1s delay...").arg(m_holdDelay));
    setIsWaitingForDelay(true);
    setDelayProgress(0);
    m_keyPressStartTime = Clock::shared().monotonic();

    if (isOnline()) {
        switch (realtimeServiceOfMode()) {
        case RealtimeService::soniox:
            runTask([] { return SonioxService::shared().startEarlyConnection(); });
            break;
        case RealtimeService::openAI:
            runTask([] { return OpenAIRealtimeTranscriptionService::shared().startEarlyConnection(); });
            break;
        case RealtimeService::none:
            break;
        }
    }

    m_progressTimer = Clock::shared().repeating(progressTick, this, [this] { updateDelayProgress(); });

    const Milliseconds delay = Clock::seconds(m_holdDelay);
    const Milliseconds lead = delay - preBufferLead;
    if (lead > Milliseconds(0)) {
        // Cannot be withdrawn: it checks the state when it runs.
        Clock::shared().singleShot(lead, this, [this] { startPreBufferingIfWaiting(); });
    }
    m_delayTimer = Clock::shared().singleShot(delay, this, [this] { holdDelayCompleted(); });
}

void HotKeyManager::updateDelayProgress()
{
    if (!m_keyPressStartTime)
        return;
    const double elapsed = seconds(Clock::shared().monotonic() - *m_keyPressStartTime);
    setDelayProgress(m_holdDelay > 0 ? std::min(1.0, elapsed / m_holdDelay) : 1.0);
}

void HotKeyManager::startPreBufferingIfWaiting()
{
    if (!m_isWaitingForDelay || !isOnline())
        return;
    switch (realtimeServiceOfMode()) {
    case RealtimeService::soniox:
        SonioxService::shared().startEarlyPreBuffering();
        break;
    case RealtimeService::openAI:
        OpenAIRealtimeTranscriptionService::shared().startEarlyPreBuffering();
        break;
    case RealtimeService::none:
        break;
    }
}

void HotKeyManager::cancelHoldDelay()
{
    log(QStringLiteral("[HotKeyManager] Delay cancelled"));
    m_progressTimer.cancel();
    m_delayTimer.cancel();
    // The early connection belongs to a hold delay under way: once a
    // dictation has started, its capture is the dictation's (which may still
    // wait for its key), and the tap that stops it does not throw it away.
    // Whatever the network: an early connection may have been made before it went down.
    const RealtimeService early = m_isWaitingForDelay ? realtimeServiceOfMode() : RealtimeService::none;
    switch (early) {
    case RealtimeService::soniox:
        SonioxService::shared().cancelEarlyConnection();
        break;
    case RealtimeService::openAI:
        OpenAIRealtimeTranscriptionService::shared().cancelEarlyConnection();
        break;
    case RealtimeService::none:
        break;
    }
    setIsWaitingForDelay(false);
    setDelayProgress(0);
    m_keyPressStartTime.reset();
}

void HotKeyManager::holdDelayCompleted()
{
    // Nothing records while the key is up.
    if (!isTriggerKeyPressed(m_keyboardFlags, m_triggerKey) && !m_externalDictationDown) {
        log(QStringLiteral("[HotKeyManager] Delay completed with the key up, starting nothing"));
        cancelHoldDelay();
        m_lastKeyState = false;
        return;
    }
    log(QStringLiteral("[HotKeyManager] Delay completed, starting recording..."));
    startRecording();
}

void HotKeyManager::confirmDoubleTap()
{
    if (m_tapCount != 2 || m_isHandsFreeMode || m_isCommandMode)
        return;
    m_tapCount = 0;
    log(QStringLiteral("[HotKeyManager] -> Double-tap confirmed: Starting hands-free recording"));
    setIsHandsFreeMode(true);
    refreshCancellableModeFlag();
    cancelHoldDelay();
    startHandsFreeRecording();
}

void HotKeyManager::startHandsFreeRecording()
{
    log(QStringLiteral("[HotKeyManager] Starting hands-free recording (no delay)..."));
    startRecording();
}

void HotKeyManager::startRecording()
{
    m_progressTimer.cancel();
    m_delayTimer.cancel();
    const bool tailWasRunning = cancelScheduledStop();
    setIsWaitingForDelay(false);
    setIsKeyDown(true);
    setDelayProgress(0);
    // Pressed again during the tail of the last recording, which is still
    // running: it simply goes on (a second start would only be queued and
    // then record on its own after this one).
    if (tailWasRunning && DictationControl::shared().stateRawValue() == QLatin1String("recording")) {
        log(QStringLiteral("[HotKeyManager] Recording still running - continuing it"));
        return;
    }
    // Started by the dictation key still held (a hold, or the second press of
    // a double tap): typing during that press keeps the text out of the window.
    m_keepTextOfRecording = false;
    m_recordingStartedByHeldPress = m_dictationKeyHeld && !m_dictationPressTyped && !m_externalDictationDown;
    runEngineCall([]() -> QCoro::Task<> { co_await DictationControl::shared().startDictation(false); });
}

void HotKeyManager::requestStopWithDelay()
{
    log(QStringLiteral("[HotKeyManager] Stop recording requested - will continue recording for %1s")
            .arg(seconds(stopDelayDuration)));
    setIsKeyDown(false);
    setIsHandsFreeMode(false);
    refreshCancellableModeFlag();
    // The text belongs to the window in front now, as the user lets go: the
    // recording runs on for its tail, and a window the user goes to
    // meanwhile gets none of it.
    const TargetWindow letGoIn = Workspace::shared().activeWindow();
    // Decided when the user lets go: the tail of a hold adds no typing of its own.
    const TextDelivery delivery = m_keepTextOfRecording ? TextDelivery::keepAndTell : TextDelivery::paste;

    if (m_stopDelay)
        m_stopDelay->cancel();
    auto source = std::make_shared<CancelSource>();
    m_stopDelay = source;
    m_stopDelayFinished = false;
    QPointer<HotKeyManager> self(this);
    [](QPointer<HotKeyManager> self, std::shared_ptr<CancelSource> source, TargetWindow letGoIn,
       TextDelivery delivery) -> QCoro::Task<> {
        const bool elapsed = co_await Clock::shared().sleep(stopDelayDuration, source->token());
        if (!self)
            co_return;
        if (self->m_stopDelay == source)
            self->m_stopDelayFinished = true;
        if (!elapsed) {
            log(QStringLiteral("[HotKeyManager] Stop delay task cancelled"));
            co_return;
        }
        if (source->isCancelled()) {
            log(QStringLiteral("[HotKeyManager] Stop delay cancelled (key pressed again)"));
            co_return;
        }
        log(QStringLiteral("[HotKeyManager] Stop delay elapsed - actually stopping recording now"));
        co_await DictationControl::shared().stopDictation(letGoIn, delivery);
        if (self && DictationControl::shared().stateRawValue() == QLatin1String("idle"))
            self->engineBecameIdle();
    }(self, source, letGoIn, delivery);
}

bool HotKeyManager::cancelScheduledStop()
{
    if (!m_stopDelay)
        return false;
    log(QStringLiteral("[HotKeyManager] Cancelling scheduled stop"));
    const bool wasRunning = !m_stopDelayFinished;
    m_stopDelay->cancel();
    m_stopDelay.reset();
    m_stopDelayFinished = false;
    return wasRunning;
}

} // namespace parlen
