// The automatic offline mode, driven by a fake network monitor through the
// store's start-up, with a fake on-device engine whose preload takes virtual time.

#include "core/store/AppState.h"

#include "base/Clock.h"
#include "core/history/EncryptedStorage.h"
#include "core/services/AudioHistoryService.h"
#include "platform/AppShell.h"
#include "platform/NetworkMonitor.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/FakeLocalWhisperService.h"
#include "support/LogCapture.h"
#include "support/QuietShell.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace parlen;

namespace {

using test::QuietShell;

struct CountingAudioHistory : AudioHistoryService {
    int cleanups = 0;
    void cleanupOldFiles() override { ++cleanups; }
};

class AutoOfflineTest : public ::testing::Test {
protected:
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    CountingAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    QTemporaryDir dir;
    EncryptedStorage storage { dir.path() };
    ScopedInstall<EncryptedStorage> installStorage { storage };
    FakeNetworkMonitorFactory network;
    ScopedInstall<NetworkMonitorFactory> installNetwork { network };
    test::FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    test::LogCapture logs;

    int availableSignals = 0;
    int autoOfflineSignals = 0;

    AutoOfflineTest()
    {
        defaults.setValue(EncryptedStorage::migrationFlagKey, true);
        whisper.loadTime = Milliseconds(2000);
    }

    // Starts a store with the network up or down; path updates are delivered.
    std::unique_ptr<AppState> launch(bool networkUp, bool offlineMode)
    {
        network.setSatisfied(networkUp);
        defaults.setValue(QStringLiteral("offlineModeEnabled"), offlineMode);
        auto state = std::make_unique<AppState>();
        QObject::connect(state.get(), &AppState::isNetworkAvailableChanged, [this] { ++availableSignals; });
        QObject::connect(state.get(), &AppState::isAutoOfflineChanged, [this] { ++autoOfflineSignals; });
        state->start();
        EXPECT_TRUE(test::waitUntil([&] { return audio.cleanups == 1; })); // history load done
        VirtualClock::settle();
        return state;
    }

    void networkChanges(bool up)
    {
        network.setSatisfied(up);
        VirtualClock::settle();
    }

    // This feature's log lines, in order.
    QStringList lines() const
    {
        QStringList result;
        for (const QString& line : logs.messages()) {
            if (line.startsWith(QStringLiteral("[AppState] Network")) || line.contains(QStringLiteral("Auto-switched"))
                || line.contains(QStringLiteral("reload")))
                result << line;
        }
        return result;
    }

    void downloadedModel(bool warmedUp = false)
    {
        whisper.setDownloadedModels({ WhisperModelSize::small });
        whisper.setActiveModel(WhisperModelSize::small);
        whisper.setIsModelLoaded(warmedUp);
        whisper.setIsWarmedUp(warmedUp);
    }
};

} // namespace

TEST_F(AutoOfflineTest, LaunchWithoutNetworkSwitchesAndPreloadsInTheBackground)
{
    downloadedModel();
    auto state = launch(false, false);
    EXPECT_EQ(lines(), (QStringList { "[AppState] Network monitoring started", "[AppState] Network status changed: OFFLINE",
                                      "[AppState] Auto-switched to offline mode (no network)" }));
    EXPECT_FALSE(state->isNetworkAvailable());
    EXPECT_TRUE(state->isAutoOffline());
    EXPECT_FALSE(state->offlineModeEnabled()) << "the user's setting is never changed";
    EXPECT_EQ(whisper.preloads, 1);

    clock.advance(Milliseconds(1999));
    EXPECT_EQ(whisper.preloadsFinished, 0);
    clock.advance(Milliseconds(1));
    EXPECT_EQ(whisper.preloadsFinished, 1);
    EXPECT_EQ(lines().last(), QStringLiteral("[AppState] Offline model preloaded due to network loss"));
    EXPECT_EQ(network.monitorsMade(), 1);
}

TEST_F(AutoOfflineTest, LaunchWithOfflineModeOnPreloadsAtStartUpOnly)
{
    downloadedModel();
    auto state = launch(false, true);
    clock.advanceSeconds(2);
    EXPECT_EQ(lines(), (QStringList { "[AppState] Network monitoring started",
                                      "[AppState] Preloading offline model for faster first transcription...",
                                      "[AppState] Network status changed: OFFLINE",
                                      "[AppState] Offline model preloaded and warmed up" }));
    EXPECT_FALSE(state->isAutoOffline());
    EXPECT_EQ(autoOfflineSignals, 0);
    EXPECT_EQ(whisper.preloads, 1);
}

TEST_F(AutoOfflineTest, StartUpPreloadNeedsOfflineModeAndADownloadedModel)
{
    struct Case {
        bool offlineMode;
        bool downloaded;
        int preloads;
    };
    const Case cases[] = { { true, true, 1 }, { true, false, 0 }, { false, true, 0 } };
    for (const Case& c : cases) {
        test::FakeLocalWhisperService engine;
        ScopedInstall<LocalWhisperService> install(engine);
        if (c.downloaded)
            engine.setDownloadedModels({ WhisperModelSize::medium });
        engine.setIsWarmedUp(true); // the start-up preload does not look at it
        audio.cleanups = 0;
        auto state = launch(true, c.offlineMode);
        EXPECT_EQ(engine.preloads, c.preloads) << c.offlineMode << c.downloaded;
    }
}

TEST_F(AutoOfflineTest, LossAndReturnOfTheNetwork)
{
    auto state = launch(true, false);
    EXPECT_EQ(lines(), QStringList { "[AppState] Network monitoring started" }) << "a start with network changes nothing";
    EXPECT_TRUE(state->isNetworkAvailable());
    logs.clear();

    networkChanges(false);
    EXPECT_TRUE(state->isAutoOffline());
    networkChanges(true);
    EXPECT_FALSE(state->isAutoOffline());
    EXPECT_EQ(lines(), (QStringList { "[AppState] Network status changed: OFFLINE",
                                      "[AppState] Auto-switched to offline mode (no network)",
                                      "[AppState] Network status changed: ONLINE",
                                      "[AppState] Auto-switched back to online mode (network restored)" }));
    EXPECT_EQ(autoOfflineSignals, 2);
    EXPECT_EQ(whisper.preloads, 0) << "no model downloaded";
}

TEST_F(AutoOfflineTest, SwitchingOfflineModeByHandDoesNotTouchTheAutomaticFlag)
{
    auto state = launch(true, true);
    logs.clear();
    networkChanges(false);
    state->setOfflineModeEnabled(false);
    networkChanges(true);
    EXPECT_EQ(lines(), (QStringList { "[AppState] Network status changed: OFFLINE", "[AppState] Network status changed: ONLINE" }));
    EXPECT_EQ(autoOfflineSignals, 0);
}

TEST_F(AutoOfflineTest, RepeatedStatusNotifiesObserversButLogsNothing)
{
    auto state = launch(true, false);
    logs.clear();
    const int before = availableSignals;
    networkChanges(true);
    networkChanges(true);
    EXPECT_EQ(availableSignals - before, 2);
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(AutoOfflineTest, PreloadOnLossOnlyWhenNotWarmedUpAndFailuresAreLogged)
{
    downloadedModel(true);
    auto state = launch(true, false);
    networkChanges(false);
    EXPECT_TRUE(state->isAutoOffline());
    EXPECT_EQ(whisper.preloads, 0) << "already warmed up";

    // Not warmed up, and the load fails: logged, the flag stays, the next loss tries again.
    whisper.setIsWarmedUp(false);
    whisper.preloadError = QStringLiteral("model file damaged");
    networkChanges(true);
    networkChanges(false);
    clock.advanceSeconds(2);
    EXPECT_EQ(lines().last(), QStringLiteral("[AppState] Failed to preload offline model: model file damaged"));
    EXPECT_TRUE(state->isAutoOffline());
    whisper.preloadError.clear();
    whisper.setActiveModel(std::nullopt);
    networkChanges(true);
    networkChanges(false);
    clock.advanceSeconds(2);
    EXPECT_EQ(lines().last(), QStringLiteral("[AppState] Failed to preload offline model: ") + LocalWhisperService::modelNotLoadedDescription());
    EXPECT_EQ(whisper.preloads, 2);
}

TEST_F(AutoOfflineTest, UpdatesAfterTheStoreIsGoneAreDropped)
{
    auto state = launch(true, false);
    network.setSatisfied(false); // queued for the main thread
    state.reset();
    VirtualClock::settle();
    EXPECT_FALSE(logs.contains(QStringLiteral("Network status changed")));
    EXPECT_EQ(network.liveMonitors(), 0) << "the store's monitor ends with the store";
    network.setSatisfied(true);
    VirtualClock::settle();
}
