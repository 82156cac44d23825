#pragma once
// The WebDAV account sync uses: the server address and the user name in the
// settings, the app password in the keyring (never in the settings file).
// The keyring is awaited (see `SecretStore::readAwaited`): the interface
// thread goes on with its events while it answers.

#include "platform/SecretStore.h"
#include "platform/WebDavCloudDatabase.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class SyncAccount {
public:
    static inline const QString serverUrlKey = QStringLiteral("cloudSyncServerURL");
    static inline const QString userNameKey = QStringLiteral("cloudSyncUserName");
    static inline const QString passwordService = QStringLiteral("app.parlen.sync");
    static inline const QString passwordAccount = QStringLiteral("webdav_app_password");

    struct Loaded {
        // Nothing when no server or user is set, or the password could not be had.
        std::optional<WebDavAccount> account;
        // The password could not be read because of the keyring (locked, not answering), not because none is
        // stored: it may be readable later.
        bool keyringUnavailable = false;
    };
    // The stored account, its password awaited from the keyring. A password that cannot be had is logged.
    static QCoro::Task<Loaded> load();
    // Stores the account: the password in the keyring (awaited), then the address and the user in the settings.
    // What the keyring answered; the settings are left as they were unless it took the password.
    static QCoro::Task<SecretResult> save(WebDavAccount account);
};

} // namespace parlen
