#pragma once
// What the tests of the application shell (tray, menus, windows, launch) set
// up around them: settings and keyring in memory, a quiet desktop, a virtual
// clock, the notification hub, the store, the shortcut store, and fakes of
// the services the shell calls, each recording what it was asked.

#include "base/Clock.h"
#include "core/NotificationHub.h"
#include "core/services/DictationControl.h"
#include "core/services/DictationNotices.h"
#include "core/services/MessageService.h"
#include "core/services/TranscriptHistoryPicker.h"
#include "core/store/AppState.h"
#include "input/ShortcutManager.h"
#include "input/VoiceActivationService.h"
#include "platform/AccessibilityBus.h"
#include "platform/NetworkMonitor.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/FakeAudioInput.h"
#include "support/FakeLocalWhisperService.h"
#include "support/LogCapture.h"
#include "support/QuietShell.h"

#include <QStringList>

namespace parlen::test {

// The engine's notices and controls, as the shell calls them.
struct RecordingDictationControl : DictationControl, DictationNotices {
    QStringList calls;
    QString state = QStringLiteral("idle");
    void requestStopDictation() override { calls << QStringLiteral("stop"); }
    QCoro::Task<> startDictation(bool) override
    {
        calls << QStringLiteral("start dictation");
        co_return;
    }
    QCoro::Task<> stopDictation(std::optional<TargetWindow>, TextDelivery) override
    {
        calls << QStringLiteral("stop dictation");
        co_return;
    }
    QString stateRawValue() const override { return state; }
    void showOfflineIndicator() override { calls << QStringLiteral("offline notice"); }
    void showOnlineIndicator() override { calls << QStringLiteral("online notice"); }
    void offerOfflineModel() override { calls << QStringLiteral("model card"); }
    void offerVoiceActivationModel() override { calls << QStringLiteral("voice model card"); }
    void tellVoiceActivationStopped(bool modelFailed) override
    {
        calls << (modelFailed ? QStringLiteral("voice stopped card: model") : QStringLiteral("voice stopped card: microphone"));
    }
    void showPresetChanged(const QString& name) override { calls << QStringLiteral("preset notice: ") + name; }
};

struct RecordingVoiceActivation : VoiceActivationService {
    QStringList calls;
    // Whether a start finds a model to listen with.
    bool hasModel = true;
    void scheduleResumeAfterDictation() override { }
    void startListening() override
    {
        calls << QStringLiteral("start");
        setRecognizerAvailable(hasModel);
        setHasGivenUp(false);
    }
    void stopListening() override
    {
        calls << QStringLiteral("stop");
        setHasGivenUp(false);
    }
    // Listening failed again and again and the listener stopped trying.
    void giveUp() { setHasGivenUp(true); }
};

struct RecordingHistoryPicker : TranscriptHistoryPicker {
    int toggles = 0;
    void toggle() override { ++toggles; }
};

class FakeMessageService : public MessageService {
    Q_OBJECT
public:
    int unreadCount() const override { return unread; }
    void showWindow() override { ++windowsShown; }
    void setUnread(int count)
    {
        unread = count;
        emit unreadCountChanged(count);
    }
    int unread = 0;
    int windowsShown = 0;
};

struct SwitchableAccessibilityBus : AccessibilityBus {
    bool enabled = true;
    std::optional<bool> isEnabled() override { return enabled; }
    bool enable() override { return enabled; }
};

class ShellTestEnvironment {
protected:
    ShellTestEnvironment() { store.start(); }

    static Preset preset(const QString& name, const QString& shortName = {})
    {
        Preset p;
        p.name = name;
        p.shortName = shortName;
        return p;
    }
    // Replaces the store's presets by `count` presets named "Style 1" …
    void usePresets(int count)
    {
        QList<Preset> presets;
        for (int i = 1; i <= count; ++i)
            presets << preset(QStringLiteral("Style %1").arg(i));
        store.setPresets(presets);
    }
    static void settle() { VirtualClock::settle(); }

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    FakeNetworkMonitorFactory network;
    ScopedInstall<NetworkMonitorFactory> installNetwork { network };
    RecordingDictationControl engine;
    ScopedInstall<DictationControl> installControl { engine };
    ScopedInstall<DictationNotices> installNotices { engine };
    RecordingVoiceActivation voice;
    ScopedInstall<VoiceActivationService> installVoice { voice };
    RecordingHistoryPicker historyPicker;
    ScopedInstall<TranscriptHistoryPicker> installPicker { historyPicker };
    FakeMessageService messages;
    ScopedInstall<MessageService> installMessages { messages };
    FakeAudioInput microphone;
    ScopedInstall<AudioInput> installMicrophone { microphone };
    SwitchableAccessibilityBus accessibility;
    ScopedInstall<AccessibilityBus> installAccessibility { accessibility };
    FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    ShortcutManager shortcuts;
    ScopedInstall<ShortcutManager> installShortcuts { shortcuts };
    LogCapture logs;
};

} // namespace parlen::test
