#include "sync/SyncAccount.h"

#include "base/Log.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

namespace parlen {

std::optional<WebDavAccount> SyncAccount::load()
{
    const SettingsStore& defaults = SettingsStore::shared();
    const QString server = defaults.string(serverUrlKey, QString());
    const QString user = defaults.string(userNameKey, QString());
    if (server.isEmpty() || user.isEmpty())
        return std::nullopt;
    const SecretResult password = SecretStore::shared().read(passwordService, passwordAccount);
    if (password.status != SecretStatus::ok) {
        log(QStringLiteral("[CloudSync] The sync account's password could not be read: %1")
                .arg(password.status == SecretStatus::notFound ? QStringLiteral("not stored") : password.errorText));
        return std::nullopt;
    }
    return WebDavAccount { QUrl(server), user, QString::fromUtf8(password.data) };
}

bool SyncAccount::save(const WebDavAccount& account, QString* error)
{
    const SecretResult stored = SecretStore::shared().write(passwordService, passwordAccount, account.password.toUtf8());
    if (stored.status != SecretStatus::ok) {
        if (error)
            *error = stored.errorText;
        return false;
    }
    SettingsStore::shared().setValue(serverUrlKey, account.serverUrl.toString());
    SettingsStore::shared().setValue(userNameKey, account.userName);
    return true;
}

} // namespace parlen
