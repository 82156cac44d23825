#pragma once
// The sync engine's switch and state as the settings show them: whether the
// user has sync on (stored under "cloudKitSyncEnabled", off until set up) and
// how the last sync went. The sync subsystem provides the implementation that
// starts and stops the engine; until it is registered, the switch is only
// stored and no account is configured.
//
// Main thread only; both values are published with change signals.

#include "base/Registry.h"

#include <QObject>

namespace parlen {

class UnconfiguredSyncSwitch;

class SyncSwitch : public QObject {
    Q_OBJECT
public:
    enum class Status { idle, syncing, success, error, noAccount };

    using DefaultImplementation = UnconfiguredSyncSwitch;
    static SyncSwitch& shared() { return Registry<SyncSwitch>::get(); }
    static inline constexpr const char* enabledKey = "cloudKitSyncEnabled";

    virtual bool isSyncEnabled() const;
    // Stores the choice and notifies; implementations start or stop the engine too.
    virtual void setSyncEnabled(bool enabled);
    virtual Status syncStatus() const = 0;

signals:
    void isSyncEnabledChanged();
    void syncStatusChanged();
};

// No sync engine on this system yet: the choice is kept, and there is no account.
class UnconfiguredSyncSwitch : public SyncSwitch {
    Q_OBJECT
public:
    Status syncStatus() const override { return Status::noAccount; }
};

} // namespace parlen
