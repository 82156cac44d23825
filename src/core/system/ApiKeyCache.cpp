#include "core/system/ApiKeyCache.h"

#include "core/system/KeychainManager.h"
#include "platform/SecretStore.h"

#include <QMutexLocker>

namespace parlen {

std::optional<QString> ApiKeyCache::key(const QString& account)
{
    SecretStore& store = SecretStore::shared();
    {
        QMutexLocker lock(&m_mutex);
        if (m_store != store.instance() || m_revision != store.revision()) {
            m_entries.clear();
            m_store = store.instance();
            m_revision = store.revision();
        }
        const auto found = m_entries.constFind(account);
        if (found != m_entries.constEnd())
            return found->key;
    }
    // Read without holding the lock: the keyring may take its time.
    const quint64 revision = store.revision();
    const KeychainManager::LoadResult result = KeychainManager::shared().loadResult(account);
    QMutexLocker lock(&m_mutex);
    ++m_reads;
    std::optional<QString> key;
    if (result.found())
        key = result.key;
    // Only a definite answer is kept, and only while nothing changed meanwhile.
    const bool definite = result.status == SecretStatus::ok || result.status == SecretStatus::notFound;
    if (definite && m_store == store.instance() && m_revision == revision && store.revision() == revision)
        m_entries.insert(account, Entry { key });
    return key;
}

bool ApiKeyCache::hasKey(const QString& account)
{
    const std::optional<QString> found = key(account);
    return found && !found->isEmpty();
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
