#include "core/sync/SyncSwitch.h"

#include "platform/SettingsStore.h"

namespace parlen {

bool SyncSwitch::isSyncEnabled() const
{
    return SettingsStore::shared().boolean(QLatin1String(enabledKey), false);
}

void SyncSwitch::setSyncEnabled(bool enabled)
{
    SettingsStore::shared().setValue(QLatin1String(enabledKey), enabled);
    emit isSyncEnabledChanged();
}

} // namespace parlen
