#pragma once
// The settings' sync switch on the sync service: switching starts and stops
// the engine, and the status follows the service's.

#include "core/sync/SyncSwitch.h"

namespace parlen {

class CloudSyncService;

class CloudSyncSwitch : public SyncSwitch {
    Q_OBJECT
public:
    explicit CloudSyncSwitch(CloudSyncService& service);

    bool isSyncEnabled() const override;
    void setSyncEnabled(bool enabled) override;
    Status syncStatus() const override;

private:
    CloudSyncService& m_service;
};

} // namespace parlen
