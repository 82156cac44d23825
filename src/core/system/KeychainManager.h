#pragma once
// The user's API keys for the outside services, kept only in the desktop
// keyring (service "app.parlen", one account per provider), never in the
// settings. Callable from any thread; it holds no state of its own.
//
// Keys are never logged.

#include "base/Registry.h"
#include "platform/SecretStore.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace parlen {

class KeychainManager {
public:
    static inline const QString serviceName = QStringLiteral("app.parlen");
    static inline const QString openAIAccount = QStringLiteral("openai_api_key");
    static inline const QString anthropicAccount = QStringLiteral("anthropic_api_key");
    static inline const QString sonioxAccount = QStringLiteral("soniox_api_key");

    // Settings keys under which older versions kept the keys base64-encoded.
    static inline const QString legacyOpenAIKey = QStringLiteral("parlen_api_key_storage");
    static inline const QString legacyAnthropicKey = QStringLiteral("parlen_anthropic_api_key");
    static inline const QString legacySonioxKey = QStringLiteral("parlen_soniox_api_key");
    // Set once every legacy key that could be moved has been moved.
    static inline const QString migratedFlagKey = QStringLiteral("parlen_keychain_migrated");

    // Making the manager starts the migration of legacy keys, which awaits the keyring and returns at once.
    KeychainManager();

    // The one instance, made on first use.
    static KeychainManager& shared() { return Registry<KeychainManager>::get(); }

    // What a read found. `status` is `ok` with the key text, `notFound` when the
    // keyring answered that there is no such item, `unavailable` when the keyring
    // could not be asked (none running, locked, access refused), `error` for any
    // other failure (including stored bytes that are not UTF-8).
    struct LoadResult {
        SecretStatus status = SecretStatus::unavailable;
        QString key;
        bool found() const { return status == SecretStatus::ok; }
    };

    // Stores `key` (empty text included) under `account`, replacing an
    // existing item in place: a failed save leaves the previous key as it was.
    // White space around the key is dropped; a key holding control characters
    // (a line break inside it) is refused: see `keyProblem`.
    bool save(const QString& account, const QString& key);
    // `save` and `remove` for a coroutine of the main thread: the keyring is
    // awaited (see `SecretStore::writeAwaited`), never in a nested event loop.
    static QCoro::Task<bool> saveAwaited(QString account, QString key);
    static QCoro::Task<bool> removeAwaited(QString account);
    // The key without white space around it, or nothing for every kind of
    // failure (see `loadResult`).
    std::optional<QString> load(const QString& account);
    LoadResult loadResult(const QString& account);
    // What a read of the keyring that came back as `stored` found.
    static LoadResult loadResultOf(const SecretResult& stored);
    // Removes the item; false when the keyring would not remove it (locked,
    // not running), true also when there was none.
    bool remove(const QString& account);

    // Stores `key` under `account` (removes the item for an empty key) on one of the program's workers and returns
    // at once: for a key whose owner goes before the keyring answers (the settings page as the program quits). The
    // write is made against the keyring store in place now.
    static void handOver(QString account, QString key);
    // Waits, without an event loop, until every write handed over with `handOver` has ended, or `limit` has
    // passed; false when some had not ended. For the quit, which waits for the keyring only so long.
    static bool waitForHandedWrites(std::chrono::milliseconds limit);

    // Why `key` cannot be sent as an API key (it holds control characters,
    // such as a line break, which would break the request), as a message for
    // the user; nothing when it can.
    static std::optional<QString> keyProblem(const QString& key);

    // Moves keys found in the settings under the legacy names into the keyring, awaiting each write. A key leaves
    // the settings only once the keyring has stored it; one whose save fails stays and is tried again next time.
    static QCoro::Task<> migrateFromSettingsStore();
    // Whether a migration started by making a manager has not ended yet.
    static bool migrating();
    // The key an older version left for `account` in the settings, while it has not been moved to the keyring;
    // nothing when there is none (or it is unusable). Readers take it when the keyring gives no key: the move
    // awaits the keyring, and a dictation may start meanwhile. Read it before asking the keyring: the move takes
    // it out of the settings only after the keyring stored it.
    static std::optional<QString> legacyKey(const QString& account);

private:
    // The key as it is stored (without white space around it), or none when
    // it cannot be sent as a key (logged).
    static std::optional<QString> storable(const QString& account, const QString& typed);
    // Whether the keyring took the write or removal; a failure is logged.
    static bool wrote(const QString& account, const SecretResult& result);
    static bool removed(const QString& account, const SecretResult& result);
    static bool saveTo(SecretStore& store, const QString& account, const QString& typed);
};

} // namespace parlen
