#include "sync/CloudSyncSwitch.h"

#include "sync/CloudSyncService.h"

namespace parlen {

CloudSyncSwitch::CloudSyncSwitch(CloudSyncService& service) : m_service(service)
{
    connect(&service, &CloudSyncService::isSyncEnabledChanged, this, &SyncSwitch::isSyncEnabledChanged);
    connect(&service, &CloudSyncService::syncStatusChanged, this, &SyncSwitch::syncStatusChanged);
}

bool CloudSyncSwitch::isSyncEnabled() const
{
    return m_service.isSyncEnabled();
}

void CloudSyncSwitch::setSyncEnabled(bool enabled)
{
    m_service.setSyncEnabled(enabled);
}

SyncSwitch::Status CloudSyncSwitch::syncStatus() const
{
    switch (m_service.syncStatus()) {
    case CloudSyncService::SyncStatus::idle:
        return Status::idle;
    case CloudSyncService::SyncStatus::syncing:
        return Status::syncing;
    case CloudSyncService::SyncStatus::success:
        return Status::success;
    case CloudSyncService::SyncStatus::error:
        return Status::error;
    case CloudSyncService::SyncStatus::noAccount:
        return Status::noAccount;
    }
    return Status::idle;
}

} // namespace parlen
