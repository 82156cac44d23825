#include "sync/SyncAccount.h"

#include "base/Log.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

namespace parlen {

QCoro::Task<SyncAccount::Loaded> SyncAccount::load()
{
    const SettingsStore& defaults = SettingsStore::shared();
    const QString server = defaults.string(serverUrlKey, QString());
    const QString user = defaults.string(userNameKey, QString());
    if (server.isEmpty() || user.isEmpty())
        co_return Loaded {};
    // A named task: GCC 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<SecretResult> reading = SecretStore::shared().readAwaited(passwordService, passwordAccount);
    const SecretResult password = co_await std::move(reading);
    if (password.status != SecretStatus::ok) {
        log(QStringLiteral("[CloudSync] The sync account's password could not be read: %1")
                .arg(password.status == SecretStatus::notFound ? QStringLiteral("not stored") : password.errorText));
        co_return Loaded { std::nullopt, password.status != SecretStatus::notFound };
    }
    co_return Loaded { WebDavAccount { QUrl(server), user, QString::fromUtf8(password.data) }, false };
}

QCoro::Task<SecretResult> SyncAccount::save(WebDavAccount account)
{
    QCoro::Task<SecretResult> writing = SecretStore::shared().writeAwaited(passwordService, passwordAccount,
                                                                           account.password.toUtf8());
    const SecretResult stored = co_await std::move(writing);
    if (stored.status != SecretStatus::ok)
        co_return stored;
    SettingsStore::shared().setValue(serverUrlKey, account.serverUrl.toString());
    SettingsStore::shared().setValue(userNameKey, account.userName);
    co_return stored;
}

} // namespace parlen
