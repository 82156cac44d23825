#pragma once
// Secrets (API keys, encryption keys) kept by the desktop's keyring through
// the Secret Service. A missing item and an unreachable or locked keyring are
// different outcomes: only `notFound` means the item does not exist.

#include "base/Registry.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace parlen {

enum class SecretStatus {
    ok,
    notFound,     // the keyring answered: no such item
    unavailable,  // no keyring, locked, access refused, or no answer
    error,        // anything else; the item may or may not exist
};

struct SecretResult {
    SecretStatus status = SecretStatus::unavailable;
    QByteArray data;
    QString errorText; // never contains the secret
};

class QtKeychainSecretStore;

class SecretStore {
public:
    using DefaultImplementation = QtKeychainSecretStore;
    virtual ~SecretStore() = default;
    static SecretStore& shared() { return Registry<SecretStore>::get(); }

    // Synchronous; callable from any thread.
    virtual SecretResult read(const QString& service, const QString& account) = 0;
    // Stores `data`, replacing an existing item in place (never deleted first).
    virtual SecretResult write(const QString& service, const QString& account, const QByteArray& data) = 0;
    virtual SecretResult remove(const QString& service, const QString& account) = 0;
    // `read` for a coroutine of the main thread, which goes on with its events
    // (and waits in no nested event loop) until the answer comes. This one asks
    // `read` at once: for a store that answers without waiting. The store
    // outlives the reads awaited from it.
    virtual QCoro::Task<SecretResult> readAwaited(QString service, QString account) { co_return read(service, account); }
    // `write` and `remove` for a coroutine of the main thread, as `readAwaited` is for `read`.
    virtual QCoro::Task<SecretResult> writeAwaited(QString service, QString account, QByteArray data)
    {
        co_return write(service, account, data);
    }
    virtual QCoro::Task<SecretResult> removeAwaited(QString service, QString account) { co_return remove(service, account); }

    // Grows with every write and removal made through this store, so that a
    // reader that keeps what it read can tell when to read again.
    quint64 revision() const { return m_revision.load(); }
    // Tells this store from any other made in the process (addresses are reused).
    quint64 instance() const { return m_instance; }

protected:
    void changed() { ++m_revision; }

private:
    static inline std::atomic<quint64> s_instances { 0 };
    const quint64 m_instance = ++s_instances;
    std::atomic<quint64> m_revision { 0 };
};

// A keyring that is never there: every call is "unavailable".
class NullSecretStore : public SecretStore {
public:
    SecretResult read(const QString&, const QString&) override { return { SecretStatus::unavailable, {}, QStringLiteral("no keyring") }; }
    SecretResult write(const QString&, const QString&, const QByteArray&) override
    {
        return { SecretStatus::unavailable, {}, QStringLiteral("no keyring") };
    }
    SecretResult remove(const QString&, const QString&) override { return { SecretStatus::unavailable, {}, QStringLiteral("no keyring") }; }
};

// In-memory keyring for tests; can be switched to behave as locked.
class MemorySecretStore : public SecretStore {
public:
    SecretResult read(const QString& service, const QString& account) override
    {
        std::lock_guard lock(m_mutex);
        ++reads;
        if (locked)
            return { SecretStatus::unavailable, {}, QStringLiteral("locked") };
        auto it = m_items.find({ service, account });
        if (it == m_items.end())
            return { SecretStatus::notFound, {}, {} };
        return { SecretStatus::ok, it->second, {} };
    }
    SecretResult write(const QString& service, const QString& account, const QByteArray& data) override
    {
        std::lock_guard lock(m_mutex);
        ++writes;
        if (locked || failWrites)
            return { SecretStatus::unavailable, {}, QStringLiteral("locked") };
        m_items[{ service, account }] = data;
        changed();
        return { SecretStatus::ok, {}, {} };
    }
    SecretResult remove(const QString& service, const QString& account) override
    {
        std::lock_guard lock(m_mutex);
        ++removes;
        if (locked)
            return { SecretStatus::unavailable, {}, QStringLiteral("locked") };
        if (!m_items.erase({ service, account }))
            return { SecretStatus::notFound, {}, {} };
        changed();
        return { SecretStatus::ok, {}, {} };
    }
    bool contains(const QString& service, const QString& account) const
    {
        std::lock_guard lock(m_mutex);
        return m_items.count({ service, account }) > 0;
    }
    size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

    bool locked = false;
    bool failWrites = false;
    int reads = 0, writes = 0, removes = 0;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<QString, QString>, QByteArray> m_items;
};

} // namespace parlen

// The desktop keyring, the default implementation.
#include "platform/QtKeychainSecretStore.h"
