#pragma once
// A dictation engine in virtual time, wired to scripted fakes, with the state
// notifications it posts collected in order. Text goes into other windows
// through the real text inserter on the platform fakes (a focused editor
// window, a clipboard in memory, recorded key chords).

#include "dictation/DictationManager.h"

#include "DictationFakes.h"

#include "core/store/AppState.h"
#include "base/Clock.h"
#include "core/history/EncryptedStorage.h"
#include "core/system/KeychainManager.h"
#include "core/NotificationHub.h"
#include "input/HotKeyManager.h"
#include "platform/Accessibility.h"
#include "platform/AppShell.h"
#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"
#include "platform/Workspace.h"
#include "processing/SyntheticKeystrokes.h"
#include "processing/TextInserter.h"
#include "platform/NetworkMonitor.h"
#include "platform/SecretStore.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SettingsStore.h"

#include "support/LogCapture.h"
#include "support/PromptingKeyring.h"
#include "support/QuietShell.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace parlen::test {

class DictationTest : public ::testing::Test {
protected:
    using S = DictationState;

    void SetUp() override
    {
        store.start();
        keys.onSend = [this](const FakeKeyInjector::Chord& chord) {
            if (chord.key == SyntheticKey::v)
                pasted << clipboard.text().value_or(QString());
        };
        engine = std::make_unique<DictationManager>();
        installEngine = std::make_unique<ScopedInstall<DictationManager>>(*engine);
        QObject::connect(&hub, &NotificationHub::dictationStateChanged, [this](const QString& raw) { posted << raw; });
        settle();
        expectNoHistoryLeftOver();
        logs.clear();
    }

    void TearDown() override
    {
        installEngine.reset();
        engine.reset();
        settle();
        expectNoHistoryLeftOver();
    }

    // The start-up history load of this case found no file from an earlier case.
    void expectNoHistoryLeftOver() const
    {
        EXPECT_FALSE(logged(QStringLiteral("[AppState] ❌ Failed to load history")))
            << "the history file of an earlier case was still there";
    }

    // ---- set-up helpers ----
    void storeKey(const QString& account, const QString& key) { keychain.save(account, key); }
    void withKeys(bool openAI, bool soniox)
    {
        if (openAI)
            storeKey(KeychainManager::openAIAccount, QStringLiteral("sk-openai"));
        if (soniox)
            storeKey(KeychainManager::sonioxAccount, QStringLiteral("soniox-key"));
    }
    void setMode(const QString& mode) { store.setTranscriptionMode(mode); }
    void modelOnDisk(bool loaded)
    {
        whisper.addDownloaded(WhisperModelSize::small);
        whisper.setActive(WhisperModelSize::small);
        whisper.setLoaded(loaded);
    }

    // A new engine in place of the current one (a quit ends an engine's life).
    void freshEngine()
    {
        installEngine.reset();
        engine.reset();
        settle();
        engine = std::make_unique<DictationManager>();
        installEngine = std::make_unique<ScopedInstall<DictationManager>>(*engine);
        settle();
    }

    // ---- running ----
    static void settle() { VirtualClock::settle(); }
    void advance(double seconds) { clock.advance(Clock::seconds(seconds)); }
    void start()
    {
        engine->startDictation(false);
        settle();
    }
    // Starts a Soniox dictation that records.
    void startSonioxRecording()
    {
        withKeys(true, true);
        setMode(QStringLiteral("soniox"));
        start();
        ASSERT_EQ(engine->state(), S::recording);
    }
    void startFileRecording()
    {
        withKeys(true, false);
        setMode(QStringLiteral("standard"));
        start();
        ASSERT_EQ(engine->state(), S::recording);
    }

    // A stopped dictation (or command) whose rewrite reads its key while `keyring` asks to be unlocked: the
    // interface goes on meanwhile and nothing is pasted; once the prompt is answered (`unlock`, or cancelled)
    // the text is delivered, and the interface never waited for the keyring.
    void answerTheRewritingKeyPrompt(test::PromptingKeyring& keyring, bool unlock)
    {
        ASSERT_TRUE(test::waitUntil([&] { return keyring.waiting() == 1; })) << logs.messages().join(u'\n').toStdString();
        EXPECT_TRUE(keyring.interfaceGoesOnWhileAsking());
        EXPECT_TRUE(pasted.isEmpty());
        keyring.answerPrompt(unlock);
        ASSERT_TRUE(test::waitUntil([&] {
            clock.advance(std::chrono::milliseconds(10));
            return !pasted.isEmpty() && engine->state() == S::idle;
        })) << logs.messages().join(u'\n').toStdString();
        EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
    }

    // A two-second file dictation whose transcription fails with `error`:
    // the card offers its recording, the error state is over.
    void failFileDictation(const WhisperError& error)
    {
        cloud.error = error;
        startFileRecording();
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);
    }

    QStringList postedSince(int from) const { return posted.mid(from); }

    static TargetWindow editorWindow()
    {
        return TargetWindow { 0x400001, 100, QStringLiteral("gedit"), QStringLiteral("Gedit"), QStringLiteral("Notes") };
    }
    static TargetWindow browserWindow()
    {
        return TargetWindow { 0x600001, 200, QStringLiteral("Navigator"), QStringLiteral("firefox"), QStringLiteral("Mail") };
    }
    bool logged(const QString& fragment) const { return logs.contains(fragment); }
    int countLogged(const QString& fragment) const
    {
        int n = 0;
        for (const QString& message : logs.messages())
            if (message.contains(fragment))
                ++n;
        return n;
    }

    // Each test starts with no history file, since its key lives in this
    // test's own secret store. The folder goes before any member is built:
    // the hot-key manager reads its settings from the store, which starts the
    // history load on a worker, and a removal in SetUp would race with that
    // load reading the file an earlier test of the process wrote.
    struct NoHistoryFile {
        NoHistoryFile() { QDir(QFileInfo(EncryptedStorage::shared().historyFileURL()).absolutePath()).removeRecursively(); }
    } noHistoryFile;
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
    FakeToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    FakeSonioxService soniox;
    ScopedInstall<SonioxService> installSoniox { soniox };
    FakeOpenAIRealtime openAI;
    ScopedInstall<OpenAIRealtimeTranscriptionService> installOpenAI { openAI };
    FakeLocalWhisper whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    FakeAudioRecorder recorder;
    ScopedInstall<AudioRecorder> installRecorder { recorder };
    FakeSounds sounds;
    ScopedInstall<SoundFeedbackService> installSounds { sounds };
    FakeVoiceActivation voice;
    ScopedInstall<VoiceActivationService> installVoice { voice };
    FakeSpeech speech;
    ScopedInstall<SpeechAvailability> installSpeech { speech };
    FakePreview preview;
    ScopedInstall<RealtimePreviewController> installPreview { preview };
    FakeErrorPanel panel;
    ScopedInstall<ErrorRecoveryPanel> installPanel { panel };
    FakePostDictationPanel postPanel;
    ScopedInstall<PostDictationPanel> installPostPanel { postPanel };
    FakeCommunityStats community;
    ScopedInstall<CommunityStatsService> installCommunity { community };
    FakeAudioHistory audioHistory;
    ScopedInstall<AudioHistoryService> installAudioHistory { audioHistory };
    FakeWhisperService cloud;
    ScopedInstall<WhisperService> installCloud { cloud };
    FakeTextProcessor rewriter;
    ScopedInstall<TextProcessor> installRewriter { rewriter };
    FakeStyleService styles;
    ScopedInstall<StyleApplicationService> installStyles { styles };
    FakeWorkspace workspace = [] {
        FakeWorkspace w;
        w.active = editorWindow();
        return w;
    }();
    ScopedInstall<Workspace> installWorkspace { workspace };
    MemoryClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
    FakeKeyInjector keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    TextInserter inserter;
    ScopedInstall<TextInserter> installInserter { inserter };
    SyntheticKeystrokes keystrokes;
    ScopedInstall<SyntheticKeystrokes> installKeystrokes { keystrokes };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    FakeGlobalKeyMonitor keyboard;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    HotKeyManager hotKeys;
    ScopedInstall<HotKeyManager> installHotKeys { hotKeys };
    LogCapture logs;

    std::unique_ptr<DictationManager> engine;
    std::unique_ptr<ScopedInstall<DictationManager>> installEngine;
    QStringList posted;
    // What the clipboard held at each paste chord.
    QStringList pasted;
};

} // namespace parlen::test
