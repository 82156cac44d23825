#pragma once
// Two (or more) Parlen installations in one test process, each with its own
// settings, keyring, history file, store, preset rules and sync service, syncing through one
// server. Only one device is active at a time: `activate` puts its pieces in
// the registries. The clock is virtual and never advanced here, so no timer of
// an inactive device fires; syncing is driven by `sync`. A device's clock may
// be set wrong (`Device::clock.skew`): it then reads the test's clock that much
// ahead or behind, as a device whose system time is off would. A device in a
// process of its own may read the process's clock instead (`processClock`),
// which may be off as a whole.

#include "core/history/EncryptedStorage.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/NotificationService.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "core/sync/EditClock.h"
#include "platform/Accessibility.h"
#include "platform/ApplicationWorkspace.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "processing/AppContextService.h"
#include "sync/CloudSyncService.h"

#include "support/Coroutines.h"
#include "support/QuietShell.h"
#include "support/Wait.h"

#include <QTemporaryDir>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace parlen::test {

struct CountingAudioHistory : AudioHistoryService {
    int cleanups = 0;
    void cleanupOldFiles() override { ++cleanups; }
};
struct SilentToasts : ToastManager {
    void showError(const QString&, const QString&) override { }
    void showInfo(const QString&, const QString&) override { }
};
struct SilentMilestones : NotificationService {
    void checkMilestones(const DictationStatistics&) override { }
};

template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 60000)
{
    auto result = launch(std::move(task));
    EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, timeoutMs));
    return std::move(**result);
}

inline void awaitTask(QCoro::Task<> task, int timeoutMs = 60000)
{
    auto done = launch(std::move(task));
    EXPECT_TRUE(waitUntil([&] { return *done; }, timeoutMs));
}

// Puts back, when it goes, what the registry held when it was made.
template <typename T>
class KeepRegistry {
public:
    KeepRegistry() : m_previous(Registry<T>::install(nullptr)) { Registry<T>::install(m_previous); }
    ~KeepRegistry() { Registry<T>::install(m_previous); }
    KeepRegistry(const KeepRegistry&) = delete;
    KeepRegistry& operator=(const KeepRegistry&) = delete;

private:
    T* m_previous;
};

// The test's clock as a device with a wrong system time reads it; timers run on the test's clock.
class SkewedClock : public Clock {
public:
    explicit SkewedClock(VirtualClock& base) : m_base(base) { }
    Milliseconds skew { 0 };
    // The time is the process's own (the system's, as this process sees it) instead of the test's.
    bool processClock = false;
    QDateTime now() const override
    {
        return (processClock ? QDateTime::currentDateTimeUtc() : m_base.now()).addMSecs(skew.count());
    }
    Milliseconds monotonic() const override { return m_base.monotonic(); }
    Timer singleShot(Milliseconds delay, QObject* context, std::function<void()> callback) override
    {
        return m_base.singleShot(delay, context, std::move(callback));
    }
    Timer repeating(Milliseconds interval, QObject* context, std::function<void()> callback) override
    {
        return m_base.repeating(interval, context, std::move(callback));
    }

private:
    VirtualClock& m_base;
};

// A device's keyring. While `holdHistoryKey` holds, reads of the history's key wait (as a keyring that takes its
// time to answer keeps its caller waiting) until `releaseHistoryKey`.
class DeviceKeyring : public MemorySecretStore {
public:
    SecretResult read(const QString& service, const QString& account) override
    {
        if (account == EncryptedStorage::keyAccount) {
            std::unique_lock lock(m_holdMutex);
            m_released.wait(lock, [this] { return !m_held; });
        }
        return MemorySecretStore::read(service, account);
    }
    void holdHistoryKey()
    {
        std::lock_guard lock(m_holdMutex);
        m_held = true;
    }
    void releaseHistoryKey()
    {
        std::lock_guard lock(m_holdMutex);
        m_held = false;
        m_released.notify_all();
    }

private:
    std::mutex m_holdMutex;
    std::condition_variable m_released;
    bool m_held = false;
};

class SyncDevices {
public:
    struct Device {
        explicit Device(VirtualClock& base) : clock(base) { }
        QString name;
        SkewedClock clock;
        EditClock editClock;
        MemoryDefaults defaults;
        DeviceKeyring keyring;
        QTemporaryDir dir;
        std::unique_ptr<EncryptedStorage> storage;
        std::unique_ptr<AppState> state;
        std::unique_ptr<AppContextService> context;
        std::unique_ptr<CloudSyncService> sync;
        CloudSyncService::DatabaseFactory factory;
    };

    // With `processClock`, every device reads the process's own clock (timers stay on `clock`).
    explicit SyncDevices(VirtualClock& clock, bool processClock = false) : m_clock(clock), m_processClock(processClock) { }
    ~SyncDevices()
    {
        for (auto& device : m_devices) {
            // The store ends once its history's read has.
            device->keyring.releaseHistoryKey();
            activate(*device);
            device->sync.reset();
            device->context.reset();
            device->state.reset();
        }
    }

    // A new device whose sync reaches the server through `factory`; active afterwards. It starts without
    // preset rules unless `prepare` stores some in its settings.
    Device& add(const QString& name, CloudSyncService::DatabaseFactory factory,
                const std::function<void(MemoryDefaults&)>& prepare = {})
    {
        auto device = std::make_unique<Device>(m_clock);
        device->clock.processClock = m_processClock;
        device->name = name;
        device->factory = std::move(factory);
        device->storage = std::make_unique<EncryptedStorage>(device->dir.path());
        device->defaults.setValue(EncryptedStorage::migrationFlagKey, true);
        device->defaults.setValue(AppContextService::appRulesKey, QByteArrayLiteral("[]"));
        device->defaults.setValue(AppContextService::webRulesKey, QByteArrayLiteral("[]"));
        // Each device's user has set up sync.
        device->defaults.setValue(CloudSyncService::enabledKey, true);
        if (prepare)
            prepare(device->defaults);
        m_devices.push_back(std::move(device));
        Device& added = *m_devices.back();
        restart(added);
        return added;
    }

    // Ends the device as a kill does: what its store has waiting to be written is lost. Then starts it again.
    void kill(Device& device) { restart(device, false); }

    // Quits and starts the device again (a new store and sync service on the same files and settings); returns once
    // the new store has read its history, or at once without `waitForHistory`.
    void restart(Device& device, bool quitCleanly = true, bool waitForHistory = true)
    {
        activate(device);
        if (device.state && quitCleanly)
            device.state->flushPendingWrites();
        device.sync.reset();
        device.context.reset();
        device.state.reset();
        activate(device);
        device.state = std::make_unique<AppState>();
        Registry<AppState>::install(device.state.get());
        const int before = m_audio.cleanups;
        device.state->start();
        if (waitForHistory) {
            EXPECT_TRUE(waitUntil([&] { return m_audio.cleanups > before; }));
        }
        device.context = std::make_unique<AppContextService>();
        Registry<AppContextService>::install(device.context.get());
        device.context->start();
        device.sync = std::make_unique<CloudSyncService>(device.factory, makeSyncedCollections());
        activate(device);
        if (device.sync->isSyncEnabled())
            device.sync->start();
    }

    void activate(Device& device)
    {
        Registry<Clock>::install(&device.clock);
        Registry<EditClock>::install(&device.editClock);
        Registry<SettingsStore>::install(&device.defaults);
        Registry<SecretStore>::install(&device.keyring);
        Registry<EncryptedStorage>::install(device.storage.get());
        Registry<AppState>::install(device.state.get());
        Registry<AppContextService>::install(device.context.get());
        Registry<CloudSyncEngine>::install(device.sync.get());
        Registry<CloudSyncService>::install(device.sync.get());
    }

    // Writes what the device's store has waiting (which queues it for sync), sends, fetches and writes the merges.
    void sync(Device& device)
    {
        activate(device);
        device.state->flushPendingWrites();
        if (device.sync->engine())
            awaitTask(device.sync->syncNow());
        device.state->flushPendingWrites();
    }

private:
    VirtualClock& m_clock;
    bool m_processClock = false;
    CountingAudioHistory m_audio;
    ScopedInstall<AudioHistoryService> m_installAudio { m_audio };
    SilentToasts m_toasts;
    ScopedInstall<ToastManager> m_installToasts { m_toasts };
    SilentMilestones m_milestones;
    ScopedInstall<NotificationService> m_installMilestones { m_milestones };
    QuietShell m_shell;
    ScopedInstall<AppShell> m_installShell { m_shell };
    FakeApplicationWorkspace m_workspace;
    ScopedInstall<ApplicationWorkspace> m_installWorkspace { m_workspace };
    FakeAccessibility m_accessibility;
    ScopedInstall<Accessibility> m_installAccessibility { m_accessibility };
    // Restored when the test ends.
    KeepRegistry<Clock> m_keepClock;
    KeepRegistry<EditClock> m_keepEditClock;
    KeepRegistry<SettingsStore> m_keepDefaults;
    KeepRegistry<SecretStore> m_keepKeyring;
    KeepRegistry<EncryptedStorage> m_keepStorage;
    KeepRegistry<AppState> m_keepState;
    KeepRegistry<AppContextService> m_keepContext;
    KeepRegistry<CloudSyncEngine> m_keepSync;
    KeepRegistry<CloudSyncService> m_keepService;
    std::vector<std::unique_ptr<Device>> m_devices;
};

} // namespace parlen::test
