#include "core/system/ApiKeyCache.h"

#include "core/system/KeychainManager.h"
#include "platform/SecretStore.h"

#include <QMutexLocker>

namespace parlen {

namespace {

// The keyring's answer, or the key an older version left in the settings when the keyring gives none: it is moved
// to the keyring at the start, which awaits the keyring, and a dictation may start meanwhile.
ApiKeyCache::Answer orLegacy(ApiKeyCache::Answer fromKeyring, const std::optional<QString>& legacy)
{
    if (fromKeyring.status != SecretStatus::ok && legacy)
        return { SecretStatus::ok, *legacy };
    return fromKeyring;
}

} // namespace

std::optional<ApiKeyCache::Answer> ApiKeyCache::known(const QString& account)
{
    SecretStore& store = SecretStore::shared();
    QMutexLocker lock(&m_mutex);
    if (m_store != store.instance() || m_revision != store.revision()) {
        m_entries.clear();
        m_store = store.instance();
        m_revision = store.revision();
    }
    const auto found = m_entries.constFind(account);
    if (found == m_entries.constEnd())
        return std::nullopt;
    if (!found->key) {
        lock.unlock();
        return orLegacy({ SecretStatus::notFound, {} }, KeychainManager::legacyKey(account));
    }
    return Answer { SecretStatus::ok, *found->key };
}

ApiKeyCache::Answer ApiKeyCache::remember(const QString& account, const SecretResult& stored, quint64 store, quint64 revision)
{
    const KeychainManager::LoadResult result = KeychainManager::loadResultOf(stored);
    QMutexLocker lock(&m_mutex);
    ++m_reads;
    // Only a definite answer is kept, and only while nothing changed meanwhile
    // (a change seen since makes `known` drop what is kept).
    const bool definite = result.status == SecretStatus::ok || result.status == SecretStatus::notFound;
    if (definite && m_store == store && m_revision == revision)
        m_entries.insert(account, Entry { result.found() ? std::optional<QString>(result.key) : std::nullopt });
    return { result.status, result.found() ? result.key : QString() };
}

QCoro::Task<ApiKeyCache::Answer> ApiKeyCache::read(QString account)
{
    if (std::optional<Answer> kept = known(account))
        co_return *kept;
    const std::optional<QString> legacy = KeychainManager::legacyKey(account);
    SecretStore& store = SecretStore::shared();
    const quint64 instance = store.instance();
    const quint64 revision = store.revision();
    const SecretResult stored = co_await store.readAwaited(KeychainManager::serviceName, account);
    co_return orLegacy(remember(account, stored, instance, revision), legacy);
}

std::optional<QString> ApiKeyCache::key(const QString& account)
{
    if (std::optional<Answer> kept = known(account))
        return kept->status == SecretStatus::ok ? std::optional<QString>(kept->key) : std::nullopt;
    // Read without holding the lock: the keyring may take its time.
    const std::optional<QString> legacy = KeychainManager::legacyKey(account);
    SecretStore& store = SecretStore::shared();
    const quint64 instance = store.instance();
    const quint64 revision = store.revision();
    const Answer found = orLegacy(remember(account, store.read(KeychainManager::serviceName, account), instance, revision),
                                  legacy);
    if (found.status != SecretStatus::ok)
        return std::nullopt;
    return found.key;
}

void ApiKeyCache::warm()
{
    for (const QString& account : { KeychainManager::openAIAccount, KeychainManager::sonioxAccount,
                                    KeychainManager::anthropicAccount })
        key(account);
}

int ApiKeyCache::keyringReads() const
{
    QMutexLocker lock(&m_mutex);
    return m_reads;
}

} // namespace parlen
