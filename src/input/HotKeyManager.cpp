// The trigger-key monitor's set-up: settings, watching the keyboard, routing
// its events, the published state, and following the engine back to idle.
#include "input/HotKeyManager.h"

#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/store/AppState.h"
#include "core/services/DictationControl.h"
#include "input/RecordedKey.h"
#include "input/ShortcutManager.h"
#include "platform/SettingsStore.h"
#include "platform/SleepWakeMonitor.h"
#include "transcription/TranscriptionMode.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>

#include <cmath>

namespace parlen {

namespace {

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString secondsText(double seconds)
{
    return QString::number(seconds, 'g', 15);
}

// A trigger key read from the settings; "shift" was the old name of the right Shift key.
TriggerKey storedTriggerKey(const QString& stored, TriggerKey fallback, const QString& settingName,
                            void (AppState::*store)(const QString&))
{
    QString raw = stored;
    if (raw == QLatin1String("shift")) {
        raw = QStringLiteral("rightShift");
        (AppState::shared().*store)(raw);
        log(QStringLiteral("[HotKeyManager] Migrated %1 from 'shift' to 'rightShift'").arg(settingName));
    }
    return triggerKeyFromRawValue(raw).value_or(fallback);
}

} // namespace

HotKeyManager::HotKeyManager() : m_lastEventTime(distantPast), m_lastTapTime(distantPast), m_lastCommandTapTime(distantPast)
{
    log(QStringLiteral("[HotKeyManager] Initializing..."));
    loadSettings();

    connect(&SleepWakeMonitor::shared(), &SleepWakeMonitor::didWake, this, &HotKeyManager::handleWake,
            Qt::QueuedConnection);
    auto& hub = NotificationHub::shared();
    connect(&hub, &NotificationHub::shortcutsDidChange, this, [this] {
        log(QStringLiteral("[HotKeyManager] Shortcuts changed, reinitializing event tap"));
        updateTakenKeys();
    });
    connect(&hub, &NotificationHub::dictationStateChanged, this, &HotKeyManager::engineStateChanged);

    GlobalKeyMonitor& monitor = GlobalKeyMonitor::shared();
    connect(&monitor, &GlobalKeyMonitor::modifiersChanged, this, &HotKeyManager::handleFlagsChanged);
    connect(&monitor, &GlobalKeyMonitor::keyPressed, this, &HotKeyManager::handleTakenKey);
    connect(&monitor, &GlobalKeyMonitor::otherInputPressed, this, &HotKeyManager::handleOtherInputPressed);
    connect(&monitor, &GlobalKeyMonitor::otherInputReleased, this, &HotKeyManager::handleOtherInputReleased);
}

HotKeyManager::~HotKeyManager()
{
    if (m_stopDelay)
        m_stopDelay->cancel();
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// ---- settings ----

double HotKeyManager::clampedHoldDelay(double seconds)
{
    if (!std::isfinite(seconds))
        return 0.5;
    return std::clamp(seconds, 0.0, maximumHoldDelay);
}

void HotKeyManager::decideFreshProfileKey()
{
    // A user who has not chosen a dictation key yet starts with one the
    // desktop does not act on when it is pressed alone (Cinnamon opens its
    // menu on right Super); the key it gets is stored as any choice is, so
    // whatever reads the key later (the onboarding, the settings, the key
    // monitor) reads the same one.
    SettingsStore& settings = SettingsStore::shared();
    if (settings.contains(QStringLiteral("triggerKey")) || settings.readFailure())
        return;
    const QList<TriggerKey> bound = triggerKeysBoundByDesktop();
    if (!bound.contains(TriggerKey::rightCommand))
        return;
    AppState& store = AppState::shared();
    const TriggerKey commandKey = triggerKeyFromRawValue(store.commandTriggerKey()).value_or(TriggerKey::control);
    const TriggerKey free = defaultDictationKey(bound, commandKey);
    log(QStringLiteral("[HotKeyManager] The desktop acts on %1 pressed alone; the dictation key is %2")
            .arg(triggerKeyRawValue(TriggerKey::rightCommand), triggerKeyRawValue(free)));
    store.setTriggerKey(triggerKeyRawValue(free));
}

void HotKeyManager::loadSettings()
{
    AppState& store = AppState::shared();
    decideFreshProfileKey();
    m_triggerKey = storedTriggerKey(store.triggerKey(), TriggerKey::rightCommand, QStringLiteral("triggerKey"),
                                    &AppState::setTriggerKey);
    m_commandKey = storedTriggerKey(store.commandTriggerKey(), TriggerKey::control, QStringLiteral("commandTriggerKey"),
                                    &AppState::setCommandTriggerKey);
    if (m_commandKey == m_triggerKey) {
        // One key cannot serve both roles: the command key gives way.
        const TriggerKey other = m_triggerKey == TriggerKey::control ? TriggerKey::rightCommand : TriggerKey::control;
        log(QStringLiteral("[HotKeyManager] ⚠️ The dictation and command keys are both %1; using %2 for commands")
                .arg(triggerKeyRawValue(m_triggerKey), triggerKeyRawValue(other)));
        m_commandKey = other;
    }
    m_holdDelay = clampedHoldDelay(store.holdDelay());
    log(QStringLiteral("[HotKeyManager] Loaded settings - dictation: %1, commands: %2, delay: %3s")
            .arg(triggerKeyLocalizedName(m_triggerKey), triggerKeyLocalizedName(m_commandKey), secondsText(m_holdDelay)));
}

bool HotKeyManager::updateSettings(TriggerKey dictationKey, TriggerKey commandKey, double holdDelay)
{
    if (dictationKey == commandKey) {
        log(QStringLiteral("[HotKeyManager] ⚠️ Refused settings: %1 cannot be both the dictation and the command key")
                .arg(triggerKeyLocalizedName(dictationKey)));
        return false;
    }
    m_triggerKey = dictationKey;
    m_commandKey = commandKey;
    m_holdDelay = clampedHoldDelay(holdDelay);
    AppState& store = AppState::shared();
    store.setTriggerKey(triggerKeyRawValue(dictationKey));
    store.setCommandTriggerKey(triggerKeyRawValue(commandKey));
    store.setHoldDelay(m_holdDelay);
    log(QStringLiteral("[HotKeyManager] Updated settings - dictation: %1, commands: %2, delay: %3s")
            .arg(triggerKeyLocalizedName(dictationKey), triggerKeyLocalizedName(commandKey), secondsText(m_holdDelay)));
    return true;
}

bool HotKeyManager::isTriggerKeyAvailable(TriggerKey key) const
{
    if (!m_monitoringAvailable)
        return false;
    return key != TriggerKey::fn || GlobalKeyMonitor::shared().hasFunctionKey();
}

// ---- monitoring ----

void HotKeyManager::startMonitoring()
{
    if (m_monitoring)
        return;
    GlobalKeyMonitor& monitor = GlobalKeyMonitor::shared();
    const bool available = monitor.start();
    log(QStringLiteral("[HotKeyManager] Global key monitor available: ") + boolText(available));
    assign(m_monitoringAvailable, available, &HotKeyManager::isMonitoringAvailableChanged);
    m_monitoring = true;
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()); app && !m_filterInstalled) {
        app->installEventFilter(this);
        m_filterInstalled = true;
    }
    if (!available) {
        if (monitor.availability() == GlobalKeyMonitor::Availability::waylandSession)
            startDesktopShortcuts();
        return;
    }
    for (TriggerKey key : { m_triggerKey, m_commandKey }) {
        if (!isTriggerKeyAvailable(key))
            log(QStringLiteral("[HotKeyManager] ⚠️ This keyboard does not report %1; choose another trigger key")
                    .arg(triggerKeyLocalizedName(key)));
    }
    updateTakenKeys();
    log(QStringLiteral("[HotKeyManager] Global + Local monitors ready"));
}

void HotKeyManager::stopMonitoring()
{
    if (!m_monitoring)
        return;
    m_monitoring = false;
    GlobalKeyMonitor::shared().stop();
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    m_filterInstalled = false;
    m_delayTimer.cancel();
    m_progressTimer.cancel();
    m_commandKeyHoldTimer.cancel();
    log(QStringLiteral("[HotKeyManager] Monitoring stopped"));
}

void HotKeyManager::pauseMonitoring()
{
    if (m_paused)
        return;
    m_paused = true;
    log(QStringLiteral("[HotKeyManager] Paused: keys go to this program's windows"));
    resetKeyState();
    GlobalKeyMonitor::shared().pause();
}

void HotKeyManager::resumeMonitoring()
{
    if (!m_paused)
        return;
    m_paused = false;
    resetKeyState();
    GlobalKeyMonitor::shared().resume();
    updateTakenKeys();
    log(QStringLiteral("[HotKeyManager] Resumed"));
}

void HotKeyManager::updateTakenKeys()
{
    QList<KeyCombo> combos;
    for (const auto& [keyCode, modifiers] : ShortcutManager::shared().registeredShortcuts())
        combos.append(KeyCombo { keyCode, modifiers, false });
    if (m_isInCancellableMode)
        combos.append(KeyCombo { VirtualKey::escape, 0, true });
    GlobalKeyMonitor::shared().setTakenKeys(combos);
}

// What a key held across a pause or a sleep leaves behind: nothing.
void HotKeyManager::resetKeyState()
{
    m_externalDictationDown = false;
    m_externalCommandDown = false;
    m_externalDictationLimit.cancel();
    m_externalCommandLimit.cancel();
    m_keyboardFlags = 0;
    m_dictationKeyHeld = false;
    m_dictationPressTyped = false;
    m_commandKeyHeld = false;
    m_commandPressTyped = false;
    m_recordingStartedByHeldPress = false;
    m_stopByHeldPress = HeldPressStop::none;
    m_inputsDownInStoppingPress.clear();
    m_commandStartedByHeldPress = false;
    setIsKeyDown(false);
    setIsWaitingForDelay(false);
    setDelayProgress(0);
    m_keyPressStartTime.reset();
    m_commandKeyPressStartTime.reset();
    m_lastKeyState = false;
    m_lastCommandKeyState = false;
    m_delayTimer.cancel();
    m_progressTimer.cancel();
    m_commandKeyHoldTimer.cancel();
    if (m_stopDelay) {
        m_stopDelay->cancel();
        m_stopDelay.reset();
    }
}

void HotKeyManager::handleWake()
{
    log(QStringLiteral("[HotKeyManager] 🌅 System woke from sleep — reinitializing monitors"));
    resetKeyState();
    if (!m_monitoring)
        return;
    // The keyboard may have changed while asleep: read it afresh.
    GlobalKeyMonitor& monitor = GlobalKeyMonitor::shared();
    monitor.stop();
    assign(m_monitoringAvailable, monitor.start(), &HotKeyManager::isMonitoringAvailableChanged);
    updateTakenKeys();
}

// ---- routing ----

void HotKeyManager::handleTakenKey(const KeyPress& press)
{
    if (m_paused)
        return;
    if (press.keyCode == VirtualKey::escape && m_isInCancellableMode) {
        QMetaObject::invokeMethod(this, [this] { cancelCurrentMode(); }, Qt::QueuedConnection);
        return;
    }
    if (ShortcutManager::shared().lookupRegisteredShortcut(press.keyCode, press.flags))
        QMetaObject::invokeMethod(this, [this, press] { handleKeyDown(press); }, Qt::QueuedConnection);
}

bool HotKeyManager::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || m_paused || !m_monitoring)
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // Only the event of the window itself, not its copies passed up the widgets.
    if (!watched->isWindowType())
        return QObject::eventFilter(watched, event);
    const std::optional<RecordedKey> pressed = recordedKeyFromEvent(key);
    if (!pressed)
        return QObject::eventFilter(watched, event);
    return handleKeyDown(KeyPress { pressed->keyCode, pressed->modifiers });
}

// ---- published state ----

void HotKeyManager::setIsKeyDown(bool value)
{
    assign(m_isKeyDown, value, &HotKeyManager::isKeyDownChanged);
}

void HotKeyManager::setIsWaitingForDelay(bool value)
{
    assign(m_isWaitingForDelay, value, &HotKeyManager::isWaitingForDelayChanged);
}

void HotKeyManager::setDelayProgress(double value)
{
    assign(m_delayProgress, value, &HotKeyManager::delayProgressChanged);
}

void HotKeyManager::setIsHandsFreeMode(bool value)
{
    assign(m_isHandsFreeMode, value, &HotKeyManager::isHandsFreeModeChanged);
}

void HotKeyManager::setIsCommandMode(bool value)
{
    assign(m_isCommandMode, value, &HotKeyManager::isCommandModeChanged);
}

void HotKeyManager::setIsCommandHandsFreeMode(bool value)
{
    assign(m_isCommandHandsFreeMode, value, &HotKeyManager::isCommandHandsFreeModeChanged);
}

void HotKeyManager::refreshCancellableModeFlag()
{
    const bool cancellable = m_isHandsFreeMode || m_isCommandMode || m_isCommandHandsFreeMode;
    if (cancellable == m_isInCancellableMode)
        return;
    m_isInCancellableMode = cancellable;
    if (m_monitoring)
        updateTakenKeys();
}

// ---- helpers ----

bool HotKeyManager::isOnline()
{
    const AppState& store = AppState::shared();
    return !store.offlineModeEnabled() && !store.isAutoOffline();
}

HotKeyManager::RealtimeService HotKeyManager::realtimeServiceOfMode()
{
    switch (currentTranscriptionMode()) {
    case TranscriptionMode::standard:
        return RealtimeService::none;
    case TranscriptionMode::openaiRealtime:
        return RealtimeService::openAI;
    case TranscriptionMode::soniox:
        break;
    }
    return RealtimeService::soniox;
}

namespace {
// Keeps `call` (and whatever its coroutine captured) alive until its task ends.
QCoro::Task<> runHeld(std::function<QCoro::Task<>()> call)
{
    co_await call();
}
} // namespace

void HotKeyManager::runTask(std::function<QCoro::Task<>()> call)
{
    QMetaObject::invokeMethod(this, [call = std::move(call)]() mutable { runHeld(std::move(call)); }, Qt::QueuedConnection);
}

void HotKeyManager::runEngineCall(std::function<QCoro::Task<>()> call)
{
    ++m_engineCallsInFlight;
    QPointer<HotKeyManager> self(this);
    runTask([self, call = std::move(call)] { return engineCall(self, call); });
}

QCoro::Task<> HotKeyManager::engineCall(QPointer<HotKeyManager> self, std::function<QCoro::Task<>()> call)
{
    co_await call();
    if (!self)
        co_return;
    --self->m_engineCallsInFlight;
    DictationControl& engine = DictationControl::shared();
    // A start the engine had to queue because it was busy is ours to drop
    // if the key is let go before it runs.
    if (engine.pendingDictationRequest())
        self->m_queuedStartByKey = true;
    if (self->m_engineCallsInFlight == 0 && engine.stateRawValue() == QLatin1String("idle"))
        self->engineBecameIdle();
}

// ---- following the engine ----

void HotKeyManager::engineStateChanged(const QString& state)
{
    if (state == QLatin1String("recording"))
        m_recordingStartedElsewhere = m_engineCallsInFlight == 0 && !m_isKeyDown && !m_isWaitingForDelay
            && !m_isHandsFreeMode && !m_isCommandMode && !m_isCommandHandsFreeMode;
    else
        m_recordingStartedElsewhere = false;
    // The recording whose text was to be kept has ended (one whose start
    // the engine queued is still to come while its key is held).
    if (state == QLatin1String("idle") && !m_isKeyDown)
        m_keepTextOfRecording = false;
    if (state == QLatin1String("idle") && m_engineCallsInFlight == 0)
        engineBecameIdle();
}

void HotKeyManager::engineBecameIdle()
{
    DictationControl& engine = DictationControl::shared();
    // A start the engine queued for a key that has been let go since: nobody
    // would be there to stop what it records.
    if (m_queuedStartByKey) {
        m_queuedStartByKey = false;
        if (engine.pendingDictationRequest() && !m_isKeyDown && !m_isWaitingForDelay && !m_isHandsFreeMode) {
            log(QStringLiteral("[HotKeyManager] No trigger key is down any more - dropping the queued start"));
            engine.cancelPendingDictationRequest();
        }
    }
    if (engine.pendingDictationRequest())
        return;
    if (!m_isHandsFreeMode && !m_isCommandMode && !m_isCommandHandsFreeMode)
        return;
    log(QStringLiteral("[HotKeyManager] Dictation engine is idle - leaving hands-free and command modes"));
    leaveModes();
}

void HotKeyManager::leaveModes()
{
    setIsKeyDown(false);
    setIsHandsFreeMode(false);
    refreshCancellableModeFlag();
    setIsCommandMode(false);
    refreshCancellableModeFlag();
    setIsCommandHandsFreeMode(false);
    refreshCancellableModeFlag();
    m_tapCount = 0;
    m_commandTapCount = 0;
    // A selection still being captured for a command is not used.
    ++m_commandSession;
}

} // namespace parlen
