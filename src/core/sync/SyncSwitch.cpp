#include "core/sync/SyncSwitch.h"

#include "platform/UserDefaults.h"

namespace parlen {

bool SyncSwitch::isSyncEnabled() const
{
    return UserDefaults::shared().boolean(QLatin1String(enabledKey), false);
}

void SyncSwitch::setSyncEnabled(bool enabled)
{
    UserDefaults::shared().setValue(QLatin1String(enabledKey), enabled);
    emit isSyncEnabledChanged();
}

} // namespace parlen
