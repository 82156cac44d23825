#include "core/system/LaunchAtLoginManager.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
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
    // The system's words stay in the log; the toast gives the reason in the interface language.
    ToastManager::shared().showError(
        L(LocalizedString::error),
        L(enabled ? LocalizedString::launchAtLoginEnableFailed : LocalizedString::launchAtLoginDisableFailed)
            .arg(fileErrorText(result.systemError)));
    return false;
}

} // namespace parlen
