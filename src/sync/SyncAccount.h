#pragma once
// The WebDAV account sync uses: the server address and the user name in the
// settings, the app password in the keyring (never in the settings file).

#include "platform/WebDavCloudDatabase.h"

#include <optional>

namespace parlen {

class SyncAccount {
public:
    static inline const QString serverUrlKey = QStringLiteral("cloudSyncServerURL");
    static inline const QString userNameKey = QStringLiteral("cloudSyncUserName");
    static inline const QString passwordService = QStringLiteral("app.parlen.sync");
    static inline const QString passwordAccount = QStringLiteral("webdav_app_password");

    // The stored account; nothing when no server or user is set or the password cannot be read.
    static std::optional<WebDavAccount> load();
    // Stores the account; false (with the reason in `error`) when the password could not be kept.
    static bool save(const WebDavAccount& account, QString* error = nullptr);
};

} // namespace parlen
