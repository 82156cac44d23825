#include "core/system/LaunchAtLoginManager.h"

#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/services/ToastManager.h"
#include "platform/LaunchAtLogin.h"

namespace parlen {

bool LaunchAtLoginManager::setEnabled(bool enabled)
{
    LaunchAtLogin& service = LaunchAtLogin::shared();
    const LaunchAtLogin::Result result = enabled ? service.registerApp() : service.unregisterApp();
    if (result.ok) {
        log(enabled ? QStringLiteral("[LaunchAtLoginManager] Registered for launch at login")
                    : QStringLiteral("[LaunchAtLoginManager] Unregistered from launch at login"));
        return true;
    }
    const QString action = enabled ? QStringLiteral("register") : QStringLiteral("unregister");
    log(QStringLiteral("[LaunchAtLoginManager] Failed to %1: %2").arg(action, result.error));
    ToastManager::shared().showError(L(LocalizedString::error),
                                     enabled ? QStringLiteral("Parlen could not be set to start at login: %1").arg(result.error)
                                             : QStringLiteral("Parlen could not be removed from the programs started at login: %1")
                                                   .arg(result.error));
    return false;
}

} // namespace parlen
