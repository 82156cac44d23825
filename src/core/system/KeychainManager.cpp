#include "core/system/KeychainManager.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <QStringDecoder>
#include <QThreadPool>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace parlen {

namespace {

// UTF-8 bytes as text, or nothing when they are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

struct Legacy {
    const QString& settingsKey;
    const QString& account;
    const char* provider;
};

const std::array<Legacy, 3>& legacies()
{
    static const std::array<Legacy, 3> all { {
        { KeychainManager::legacyOpenAIKey, KeychainManager::openAIAccount, "OpenAI" },
        { KeychainManager::legacyAnthropicKey, KeychainManager::anthropicAccount, "Anthropic" },
        { KeychainManager::legacySonioxKey, KeychainManager::sonioxAccount, "Soniox" },
    } };
    return all;
}

// The usable key stored base64-encoded under `settingsKey`.
std::optional<QString> legacyKeyIn(const SettingsStore& defaults, const QString& settingsKey)
{
    const std::optional<QString> stored = defaults.string(settingsKey);
    if (!stored)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(stored->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    std::optional<QString> key = decodeUtf8(*decoded);
    if (!key || key->isEmpty())
        return std::nullopt;
    return key;
}

std::atomic<int> migrationsUnderWay { 0 };

// Writes handed over by owners that went (see `KeychainManager::handOver`).
struct HandedWrites {
    std::mutex mutex;
    std::condition_variable ended;
    int pending = 0;
};

HandedWrites& handedWrites()
{
    static HandedWrites writes;
    return writes;
}

} // namespace

KeychainManager::KeychainManager()
{
    ++migrationsUnderWay;
    QCoreApplication* application = QCoreApplication::instance();
    if (application && !onInterfaceThread()) {
        // Made on a worker (a key read came first): the writes are awaited on the interface thread, whose events
        // bring their answers back.
        QMetaObject::invokeMethod(
            application, [] { migrateFromSettingsStore(); }, Qt::QueuedConnection); // runs on by itself
        return;
    }
    migrateFromSettingsStore(); // runs on by itself
}

bool KeychainManager::migrating()
{
    return migrationsUnderWay.load() > 0;
}

std::optional<QString> KeychainManager::legacyKey(const QString& account)
{
    const SettingsStore& defaults = SettingsStore::shared();
    if (defaults.boolean(migratedFlagKey, false))
        return std::nullopt;
    for (const Legacy& legacy : legacies())
        if (legacy.account == account)
            return legacyKeyIn(defaults, legacy.settingsKey);
    return std::nullopt;
}

std::optional<QString> KeychainManager::keyProblem(const QString& key)
{
    for (const QChar c : key) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            return L(LocalizedString::errorApiKeyInvalidCharacters);
    }
    return std::nullopt;
}

std::optional<QString> KeychainManager::storable(const QString& account, const QString& typed)
{
    // Pasted keys often come with a line break or blanks around them.
    const QString key = typed.trimmed();
    if (keyProblem(key)) {
        log(QStringLiteral("[KeychainManager] Refused to save the key for ") + account
            + QStringLiteral(": it holds control characters"));
        return std::nullopt;
    }
    return key;
}

bool KeychainManager::wrote(const QString& account, const SecretResult& result)
{
    if (result.status == SecretStatus::ok)
        return true;
    log(QStringLiteral("[KeychainManager] Failed to save key for ") + account + QStringLiteral(": ") + result.errorText);
    return false;
}

bool KeychainManager::save(const QString& account, const QString& typed)
{
    return saveTo(SecretStore::shared(), account, typed);
}

bool KeychainManager::saveTo(SecretStore& store, const QString& account, const QString& typed)
{
    const std::optional<QString> key = storable(account, typed);
    // Written over the existing item: deleting first would lose the old key
    // whenever the new one cannot be stored.
    return key && wrote(account, store.write(serviceName, account, key->toUtf8()));
}

void KeychainManager::handOver(QString account, QString key)
{
    // The store in place now: one installed for a while (a test's) is the one the owner wrote to.
    SecretStore& store = SecretStore::shared();
    HandedWrites& writes = handedWrites();
    {
        std::lock_guard lock(writes.mutex);
        ++writes.pending;
    }
    // On the program's own pool: the keyring may keep the write waiting for an unlock prompt.
    workerPool().start([&store, &writes, account = std::move(account), key = std::move(key)] {
        if (key.isEmpty())
            removed(account, store.remove(serviceName, account));
        else
            saveTo(store, account, key);
        std::lock_guard lock(writes.mutex);
        --writes.pending;
        writes.ended.notify_all();
    });
}

bool KeychainManager::waitForHandedWrites(std::chrono::milliseconds limit)
{
    HandedWrites& writes = handedWrites();
    std::unique_lock lock(writes.mutex);
    return writes.ended.wait_for(lock, limit, [&] { return writes.pending == 0; });
}

QCoro::Task<bool> KeychainManager::saveAwaited(QString account, QString typed)
{
    const std::optional<QString> key = storable(account, typed);
    if (!key)
        co_return false;
    // A named task: GCC 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<SecretResult> writing = SecretStore::shared().writeAwaited(serviceName, account, key->toUtf8());
    const SecretResult result = co_await std::move(writing);
    co_return wrote(account, result);
}

KeychainManager::LoadResult KeychainManager::loadResult(const QString& account)
{
    const std::optional<QString> legacy = legacyKey(account);
    LoadResult result = loadResultOf(SecretStore::shared().read(serviceName, account));
    if (!result.found() && legacy)
        return { SecretStatus::ok, *legacy };
    return result;
}

KeychainManager::LoadResult KeychainManager::loadResultOf(const SecretResult& result)
{
    if (result.status != SecretStatus::ok)
        return { result.status, {} };
    std::optional<QString> text = decodeUtf8(result.data);
    if (!text)
        return { SecretStatus::error, {} };
    // Older versions stored keys as typed, blanks and line breaks included.
    return { SecretStatus::ok, text->trimmed() };
}

std::optional<QString> KeychainManager::load(const QString& account)
{
    LoadResult result = loadResult(account);
    if (!result.found())
        return std::nullopt;
    return std::move(result.key);
}

bool KeychainManager::removed(const QString& account, const SecretResult& result)
{
    if (result.status == SecretStatus::ok || result.status == SecretStatus::notFound)
        return true;
    log(QStringLiteral("[KeychainManager] Failed to remove key for ") + account + QStringLiteral(": ") + result.errorText);
    return false;
}

bool KeychainManager::remove(const QString& account)
{
    return removed(account, SecretStore::shared().remove(serviceName, account));
}

QCoro::Task<bool> KeychainManager::removeAwaited(QString account)
{
    QCoro::Task<SecretResult> removing = SecretStore::shared().removeAwaited(serviceName, account);
    const SecretResult result = co_await std::move(removing);
    co_return removed(account, result);
}

QCoro::Task<> KeychainManager::migrateFromSettingsStore()
{
    struct UnderWay {
        ~UnderWay() { --migrationsUnderWay; }
    } const underWay;
    SettingsStore& defaults = SettingsStore::shared();
    if (defaults.boolean(migratedFlagKey, false))
        co_return;

    bool migratedAny = false;
    bool failedAny = false;
    for (const Legacy& legacy : legacies()) {
        const std::optional<QString> key = legacyKeyIn(defaults, legacy.settingsKey);
        if (!key)
            continue;
        // Awaited: the keyring may be slow or asking to be unlocked, and the program goes on meanwhile.
        QCoro::Task<bool> saving = saveAwaited(legacy.account, *key);
        if (co_await std::move(saving)) {
            defaults.remove(legacy.settingsKey);
            log(QStringLiteral("[KeychainManager] Migrated %1 key to Keychain").arg(QLatin1String(legacy.provider)));
            migratedAny = true;
        } else {
            // Left in place and tried again at the next start, so that a key
            // never stays behind in the settings file for good.
            failedAny = true;
        }
    }
    if (migratedAny)
        log(QStringLiteral("[KeychainManager] Migration from the settings file to the keyring completed"));
    if (!failedAny)
        defaults.setValue(migratedFlagKey, true);
}

} // namespace parlen
