#pragma once
// The trigger-key monitor in virtual time: a keyboard the test presses by
// hand, a scripted engine and realtime clients that write every call into
// one list as "call@milliseconds", the platform fakes for the selection
// capture, and a store with its settings in memory.

#include "base/Clock.h"
#include "core/NotificationHub.h"
#include "core/services/DictationControl.h"
#include "core/services/TranscriptHistoryPicker.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "input/HotKeyManager.h"
#include "input/SelectedTextCapture.h"
#include "input/ShortcutManager.h"
#include "input/VoiceActivationService.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/GlobalShortcuts.h"
#include "platform/KeyInjector.h"
#include "platform/NetworkMonitor.h"
#include "platform/SecretStore.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SettingsStore.h"
#include "platform/Workspace.h"
#include "support/FakeLocalWhisperService.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/QuietShell.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/SonioxService.h"

#include <gtest/gtest.h>

#include <functional>

namespace parlen::test {

// Every call the monitor makes, in order, as "call@ms".
struct CallLog {
    QStringList calls;
    void record(const QString& call) { calls << QStringLiteral("%1@%2").arg(call).arg(Clock::shared().monotonic().count()); }
};

class ScriptedEngine : public DictationControl {
public:
    explicit ScriptedEngine(CallLog& log) : m_log(log) { }

    void requestStopDictation() override { }
    QString stateRawValue() const override { return state; }
    bool pendingDictationRequest() const override { return pending; }
    void cancelPendingDictationRequest() override
    {
        pending = false;
        m_log.record(QStringLiteral("dropQueued"));
    }
    QCoro::Task<> startDictation(bool) override
    {
        m_log.record(QStringLiteral("start"));
        if (state == QLatin1String("idle"))
            setState(QStringLiteral("recording"));
        else
            pending = true;
        co_return;
    }
    // "stopKept": the text is to be kept out of every window.
    QCoro::Task<> stopDictation(std::optional<TargetWindow>, TextDelivery delivery) override
    {
        m_log.record(delivery == TextDelivery::keepAndTell ? QStringLiteral("stopKept") : QStringLiteral("stop"));
        if (state == QLatin1String("recording"))
            setState(QStringLiteral("idle"));
        co_return;
    }
    QCoro::Task<> cancelRecording() override
    {
        m_log.record(QStringLiteral("cancel"));
        setState(QStringLiteral("idle"));
        co_return;
    }
    QCoro::Task<> startCommandMode(std::optional<QString> text, TargetWindow window) override
    {
        m_log.record(QStringLiteral("command:") + text.value_or(QStringLiteral("-")));
        commandWindow = window;
        if (state == QLatin1String("idle"))
            setState(QStringLiteral("commandWaiting"));
        co_return;
    }
    QCoro::Task<> stopCommandMode() override
    {
        m_log.record(QStringLiteral("commandStop"));
        if (state == QLatin1String("commandWaiting"))
            setState(QStringLiteral("idle"));
        co_return;
    }
    void showOfflineIndicator() override { m_log.record(QStringLiteral("notice:offline")); }
    void showOnlineIndicator() override { m_log.record(QStringLiteral("notice:online")); }
    void showModelChanged(const QString& name) override { m_log.record(QStringLiteral("notice:model:") + name); }
    void showOfflineModelChanged(const QString& name) override { m_log.record(QStringLiteral("notice:offlineModel:") + name); }
    void offerOfflineModel() override { m_log.record(QStringLiteral("card:model")); }
    void offerVoiceActivationModel() override { m_log.record(QStringLiteral("card:voiceModel")); }

    // Announces the state as the engine does.
    void setState(const QString& value)
    {
        state = value;
        NotificationHub::shared().post(QString::fromLatin1(Notifications::DictationStateChanged), { { QStringLiteral("state"), value } });
    }

    QString state = QStringLiteral("idle");
    bool pending = false;
    TargetWindow commandWindow;

private:
    CallLog& m_log;
};

class RecordingSoniox : public NullSonioxService {
public:
    explicit RecordingSoniox(CallLog& log) : m_log(log) { }
    QCoro::Task<> startEarlyConnection() override
    {
        m_log.record(QStringLiteral("soniox.connect"));
        co_return;
    }
    void startEarlyPreBuffering() override { m_log.record(QStringLiteral("soniox.prebuffer")); }
    void cancelEarlyConnection() override { m_log.record(QStringLiteral("soniox.cancel")); }

private:
    CallLog& m_log;
};

class RecordingOpenAI : public OpenAIRealtimeTranscriptionService {
public:
    explicit RecordingOpenAI(CallLog& log) : m_log(log) { }
    bool isStreaming() const override { return false; }
    bool isConnected() const override { return false; }
    QString partialText() const override { return {}; }
    quint64 streamId() const override { return 0; }
    QCoro::Task<Outcome<>> startStreaming() override { co_return Outcome<>::failure(QStringLiteral("not in these tests")); }
    QCoro::Task<QString> stopStreaming() override { co_return QString(); }
    void resetText() override { }
    QCoro::Task<> startEarlyConnection() override
    {
        m_log.record(QStringLiteral("openai.connect"));
        co_return;
    }
    void startEarlyPreBuffering() override { m_log.record(QStringLiteral("openai.prebuffer")); }
    void cancelEarlyConnection() override { m_log.record(QStringLiteral("openai.cancel")); }

private:
    CallLog& m_log;
};

class RecordingVoiceActivation : public VoiceActivationService {
public:
    explicit RecordingVoiceActivation(CallLog& log) : m_log(log) { }
    void scheduleResumeAfterDictation() override { }
    void startListening() override
    {
        m_log.record(QStringLiteral("voice.start"));
        setRecognizerAvailable(hasModel);
    }
    void stopListening() override { m_log.record(QStringLiteral("voice.stop")); }

    // Whether a start finds a model to listen with.
    bool hasModel = true;

private:
    CallLog& m_log;
};

class RecordingPicker : public TranscriptHistoryPicker {
public:
    explicit RecordingPicker(CallLog& log) : m_log(log) { }
    void toggle() override { m_log.record(QStringLiteral("picker")); }

private:
    CallLog& m_log;
};

class InputTest : public ::testing::Test {
protected:
    // The default keys: right Super dictates, right Ctrl commands.
    static constexpr quint64 dictationKey = ModifierFlag::command | ModifierFlag::rightCommandKey;
    static constexpr quint64 commandKey = ModifierFlag::control | ModifierFlag::rightControlKey;
    // Shift + Alt + Super, the modifiers of the default shortcuts.
    static constexpr quint64 shortcutModifiers = ModifierFlag::shift | ModifierFlag::option | ModifierFlag::command
        | ModifierFlag::leftShiftKey | ModifierFlag::leftOptionKey | ModifierFlag::leftCommandKey;

    void SetUp() override
    {
        store.start();
        workspace.active = editorWindow();
        accessibility.selection = SelectedText { SelectedText::Status::ok, QStringLiteral("hello") };
        settle();
    }

    // Makes the monitor (after the settings of the test are in place) and starts it.
    HotKeyManager& monitor()
    {
        if (!m_monitor) {
            m_monitor = std::make_unique<HotKeyManager>();
            m_installMonitor = std::make_unique<ScopedInstall<HotKeyManager>>(*m_monitor);
            m_monitor->startMonitoring();
            settle();
        }
        return *m_monitor;
    }

    static void settle() { VirtualClock::settle(); }
    // Moves the clock to `seconds` after the start of the test.
    void at(double seconds)
    {
        const Milliseconds target = Clock::seconds(seconds);
        if (target > clock.monotonic())
            clock.advance(target - clock.monotonic());
        settle();
    }
    void press(quint64 bits)
    {
        keyboard.press(bits);
        settle();
    }
    void release(quint64 bits)
    {
        keyboard.release(bits);
        settle();
    }

    static TargetWindow editorWindow()
    {
        return TargetWindow { 0x400001, 100, QStringLiteral("gedit"), QStringLiteral("Gedit"), QStringLiteral("Notes") };
    }
    static TargetWindow terminalWindow()
    {
        return TargetWindow { 0x500001, 300, QStringLiteral("xterm"), QStringLiteral("XTerm"), QStringLiteral("bash") };
    }

    bool takesEscape() const { return keyboard.takes(VirtualKey::escape, 0); }

    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    FakeNetworkMonitorFactory network;
    ScopedInstall<NetworkMonitorFactory> installNetwork { network };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    CallLog calls;
    ScriptedEngine engine { calls };
    ScopedInstall<DictationControl> installEngine { engine };
    RecordingSoniox soniox { calls };
    ScopedInstall<SonioxService> installSoniox { soniox };
    RecordingOpenAI openAI { calls };
    ScopedInstall<OpenAIRealtimeTranscriptionService> installOpenAI { openAI };
    RecordingVoiceActivation voice { calls };
    ScopedInstall<VoiceActivationService> installVoice { voice };
    RecordingPicker picker { calls };
    ScopedInstall<TranscriptHistoryPicker> installPicker { picker };
    FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    FakeGlobalKeyMonitor keyboard;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    FakeGlobalShortcuts desktopShortcuts;
    ScopedInstall<GlobalShortcuts> installDesktopShortcuts { desktopShortcuts };
    FakeWorkspace workspace;
    ScopedInstall<Workspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    MemoryClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
    FakeKeyInjector keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    SelectedTextCapture capture;
    ScopedInstall<SelectedTextCapture> installCapture { capture };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    ShortcutManager shortcuts;
    ScopedInstall<ShortcutManager> installShortcuts { shortcuts };
    LogCapture logs;

private:
    std::unique_ptr<HotKeyManager> m_monitor;
    std::unique_ptr<ScopedInstall<HotKeyManager>> m_installMonitor;
};

} // namespace parlen::test
