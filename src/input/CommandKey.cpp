// The command key: hold it (or double-tap it) to start command mode on the
// text selected in the focused window; release it (or tap it again) to let
// the engine apply the spoken instruction.
#include "input/HotKeyManager.h"

#include "base/Log.h"
#include "core/text/TextUnits.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/DictationControl.h"
#include "core/services/ToastManager.h"
#include "input/SelectedTextCapture.h"
#include "transcription/SonioxService.h"

namespace parlen {

namespace {

double seconds(Milliseconds duration)
{
    return double(duration.count()) / 1000.0;
}

QString appName(const TargetWindow& window)
{
    return window.isValid() && !window.className.isEmpty() ? window.className : QStringLiteral("unknown");
}

} // namespace

void HotKeyManager::handleCommandKey(bool pressed, Milliseconds now)
{
    // A dictation started with the dictation key runs: the command key waits.
    if (m_isHandsFreeMode)
        return;
    if (m_isKeyDown && !m_isCommandMode && !m_isCommandHandsFreeMode)
        return;

    if (pressed && !m_lastCommandKeyState) {
        log(QStringLiteral("[HotKeyManager] Command key pressed"));
        m_commandKeyPressStartTime = now;
        const Milliseconds sinceTap = now - m_lastCommandTapTime;
        m_commandTapCount = sinceTap < doubleTapInterval ? m_commandTapCount + 1 : 1;
        m_lastCommandTapTime = now;
        log(QStringLiteral("[HotKeyManager] Command tap count: %1, interval: %2s")
                .arg(m_commandTapCount)
                .arg(seconds(sinceTap), 0, 'f', 3));

        bool stop = false;
        if (m_isCommandHandsFreeMode) {
            log(QStringLiteral("[HotKeyManager] -> Single tap in command hands-free mode: Stopping command recording"));
            setIsCommandHandsFreeMode(false);
            refreshCancellableModeFlag();
            setIsCommandMode(false);
            refreshCancellableModeFlag();
            m_commandTapCount = 0;
            stop = true;
        } else if (m_isCommandMode) {
            log(QStringLiteral("[HotKeyManager] -> Single tap in command mode: Stopping command recording"));
            setIsCommandMode(false);
            refreshCancellableModeFlag();
            m_commandTapCount = 0;
            stop = true;
        } else if (m_commandTapCount == 2) {
            Clock::shared().singleShot(doubleTapConfirmDelay, this, [this] { confirmCommandDoubleTap(); });
        } else {
            // A new hold.
            m_previousApp = Workspace::shared().activeWindow();
            log(QStringLiteral("[HotKeyManager] Previous app: ") + appName(m_previousApp));
            const bool soniox = realtimeServiceOfMode() == RealtimeService::soniox;
            if (isOnline() && soniox)
                runTask([] { return SonioxService::shared().startEarlyConnection(); });
            const Milliseconds delay = Clock::seconds(m_holdDelay);
            const Milliseconds lead = delay - preBufferLead;
            if (lead > Milliseconds(0) && isOnline())
                Clock::shared().singleShot(lead, this, [this] { startCommandPreBufferingIfHolding(); });
            m_commandKeyHoldTimer = Clock::shared().singleShot(delay, this, [this] {
                m_commandKeyHoldTimer.cancel();
                startCommandRecording();
            });
        }
        if (stop) {
            m_commandKeyHoldTimer.cancel();
            stopCommandRecording();
        }
    } else if (!pressed && m_lastCommandKeyState) {
        log(QStringLiteral("[HotKeyManager] Command key released"));
        if (m_isCommandHandsFreeMode) {
            log(QStringLiteral("[HotKeyManager] In command hands-free mode - ignoring release"));
        } else {
            m_commandKeyHoldTimer.cancel();
            if (m_isCommandMode) {
                log(QStringLiteral("[HotKeyManager] Command key released - stopping and processing command"));
                setIsCommandMode(false);
                refreshCancellableModeFlag();
                setIsKeyDown(false);
                ++m_commandSession;
                runTask([] { return DictationControl::shared().stopCommandMode(); });
            } else {
                log(QStringLiteral("[HotKeyManager] Command key released before command mode started - cancelling"));
                m_capturedSelectedText.reset();
                m_previousApp = TargetWindow {};
                if (realtimeServiceOfMode() == RealtimeService::soniox)
                    SonioxService::shared().cancelEarlyConnection();
            }
        }
    }
    m_lastCommandKeyState = pressed;
}

void HotKeyManager::commandPressIsTyping()
{
    log(QStringLiteral("[HotKeyManager] -> Another key pressed with the command key: typing, not a command"));
    m_commandTapCount = 0;
    m_lastCommandTapTime = distantPast;
    if (m_commandKeyHoldTimer.isActive()) {
        cancelCommandHold();
        m_capturedSelectedText.reset();
        m_previousApp = TargetWindow {};
    }
    // The press started the command recording that runs: it is thrown away.
    if (!std::exchange(m_commandStartedByHeldPress, false) || !m_isCommandMode)
        return;
    log(QStringLiteral("[HotKeyManager] -> Typing during the command recording the key started: discarding it"));
    const bool engineAsked = m_commandStartSentSession == m_commandSession;
    setIsKeyDown(false);
    setIsCommandMode(false);
    refreshCancellableModeFlag();
    setIsCommandHandsFreeMode(false);
    refreshCancellableModeFlag();
    // A selection still being captured is not used, and command mode is not started.
    ++m_commandSession;
    if (!engineAsked)
        return;
    // The command listened: the user learns why nothing comes of it.
    if (DictationControl::shared().stateRawValue() == QLatin1String("commandWaiting"))
        ToastManager::shared().showInfo(L(LocalizedString::commandKeyTypingTitle), L(LocalizedString::commandKeyTypingMessage));
    runTask([] { return DictationControl::shared().cancelRecording(); });
}

void HotKeyManager::confirmCommandDoubleTap()
{
    if (m_commandTapCount != 2 || m_isCommandHandsFreeMode || m_isCommandMode)
        return;
    m_commandTapCount = 0;
    log(QStringLiteral("[HotKeyManager] -> Double-tap confirmed: Starting hands-free COMMAND mode"));
    m_commandKeyHoldTimer.cancel();
    startHandsFreeCommandRecording();
}

void HotKeyManager::startCommandPreBufferingIfHolding()
{
    if (m_commandKeyHoldTimer.isActive() && realtimeServiceOfMode() == RealtimeService::soniox)
        SonioxService::shared().startEarlyPreBuffering();
}

// Captures the selection, then starts the engine's command mode with it. The
// modes are set before the capture (it takes a moment): a release meanwhile
// ends the gesture, and the capture is then dropped.
void HotKeyManager::startCommandRecording()
{
    if (m_isCommandMode)
        return;
    log(QStringLiteral("[HotKeyManager] Starting command recording"));
    m_commandStartedByHeldPress = m_commandKeyHeld && !m_commandPressTyped && !m_externalCommandDown;
    cancelScheduledStop();
    setIsCommandMode(true);
    refreshCancellableModeFlag();
    setIsKeyDown(true);
    captureAndStartCommandMode(QStringLiteral("[HotKeyManager] Captured text for command: "));
}

void HotKeyManager::captureAndStartCommandMode(const QString& capturedLine)
{
    const quint64 session = ++m_commandSession;
    QPointer<HotKeyManager> self(this);
    runEngineCall([self, session, capturedLine]() -> QCoro::Task<> {
        const std::optional<QString> text = co_await SelectedTextCapture::shared().capture(Workspace::shared().activeWindow());
        if (!self || self->m_commandSession != session) {
            log(QStringLiteral("[HotKeyManager] Command gesture ended before the selection was captured"));
            co_return;
        }
        self->m_capturedSelectedText = text;
        log(capturedLine + QString::number(text ? text::characterCount(*text) : 0) + QStringLiteral(" chars"));
        self->m_commandStartSentSession = session;
        co_await DictationControl::shared().startCommandMode(text, self->m_previousApp);
    });
}

void HotKeyManager::startHandsFreeCommandRecording()
{
    if (m_isCommandMode || m_isCommandHandsFreeMode)
        return;
    log(QStringLiteral("[HotKeyManager] Starting hands-free COMMAND recording"));
    m_commandStartedByHeldPress = m_commandKeyHeld && !m_commandPressTyped && !m_externalCommandDown;
    m_previousApp = Workspace::shared().activeWindow();
    log(QStringLiteral("[HotKeyManager] Previous app: ") + appName(m_previousApp));
    if (isOnline() && realtimeServiceOfMode() == RealtimeService::soniox) {
        runTask([] { return SonioxService::shared().startEarlyConnection(); });
        SonioxService::shared().startEarlyPreBuffering();
    }
    setIsCommandHandsFreeMode(true);
    refreshCancellableModeFlag();
    setIsCommandMode(true);
    refreshCancellableModeFlag();
    setIsKeyDown(true);
    captureAndStartCommandMode(QStringLiteral("[HotKeyManager] Captured text: "));
}

void HotKeyManager::cancelCommandHold()
{
    m_commandKeyHoldTimer.cancel();
    m_commandKeyPressStartTime.reset();
    if (realtimeServiceOfMode() == RealtimeService::soniox)
        SonioxService::shared().cancelEarlyConnection();
}

void HotKeyManager::stopCommandRecording()
{
    log(QStringLiteral("[HotKeyManager] Stopping command recording..."));
    setIsKeyDown(false);
    setIsCommandMode(false);
    refreshCancellableModeFlag();
    setIsCommandHandsFreeMode(false);
    refreshCancellableModeFlag();
    ++m_commandSession;
    runTask([] { return DictationControl::shared().stopCommandMode(); });
}

} // namespace parlen
