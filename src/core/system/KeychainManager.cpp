#include "core/system/KeychainManager.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <QStringDecoder>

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

} // namespace

KeychainManager::KeychainManager()
{
    migrateFromSettingsStore();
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
    const std::optional<QString> key = storable(account, typed);
    // Written over the existing item: deleting first would lose the old key
    // whenever the new one cannot be stored.
    return key && wrote(account, SecretStore::shared().write(serviceName, account, key->toUtf8()));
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
    return loadResultOf(SecretStore::shared().read(serviceName, account));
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

void KeychainManager::migrateFromSettingsStore()
{
    SettingsStore& defaults = SettingsStore::shared();
    if (defaults.boolean(migratedFlagKey, false))
        return;

    struct Legacy {
        const QString& settingsKey;
        const QString& account;
        const char* provider;
    };
    const Legacy legacies[] = {
        { legacyOpenAIKey, openAIAccount, "OpenAI" },
        { legacyAnthropicKey, anthropicAccount, "Anthropic" },
        { legacySonioxKey, sonioxAccount, "Soniox" },
    };

    bool migratedAny = false;
    bool failedAny = false;
    for (const Legacy& legacy : legacies) {
        const std::optional<QString> stored = defaults.string(legacy.settingsKey);
        if (!stored)
            continue;
        const auto decoded = QByteArray::fromBase64Encoding(stored->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            continue;
        const std::optional<QString> key = decodeUtf8(*decoded);
        if (!key || key->isEmpty())
            continue;
        if (save(legacy.account, *key)) {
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
