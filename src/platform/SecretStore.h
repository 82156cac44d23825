#pragma once
// Secrets (API keys, encryption keys) kept by the desktop's keyring through
// the Secret Service. A missing item and an unreachable or locked keyring are
// different outcomes: only `notFound` means the item does not exist.

#include "base/Registry.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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

// Callers waiting for a keyring to become usable again (see `SecretStore::whenUsableAgain`).
class KeyringWaiters {
public:
    void add(QObject* context, std::function<void()> then)
    {
        std::lock_guard lock(m_mutex);
        m_waiting.push_back({ context, std::move(then) });
    }
    bool empty() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiting.empty();
    }
    // Calls every one waiting now, once, and forgets them. Callable from any thread.
    void callAll()
    {
        std::vector<Waiting> waiting;
        {
            std::lock_guard lock(m_mutex);
            waiting.swap(m_waiting);
        }
        // Looked at on the interface thread, where the contexts live: a context may go meanwhile.
        QCoreApplication* application = QCoreApplication::instance();
        if (!application)
            return;
        for (Waiting& entry : waiting) {
            QMetaObject::invokeMethod(
                application,
                [entry = std::move(entry)]() mutable {
                    if (QObject* context = entry.context.data())
                        QMetaObject::invokeMethod(context, std::move(entry.then));
                },
                Qt::QueuedConnection);
        }
    }

private:
    struct Waiting {
        QPointer<QObject> context;
        std::function<void()> then;
    };
    mutable std::mutex m_mutex;
    std::vector<Waiting> m_waiting;
};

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

    // Calls `then` once, on the thread of `context` (through its event loop), when the keyring may answer what it
    // could not before: one of its collections was unlocked, it answered a call after calls it left unanswered or
    // refused, or it was started. For a caller that found the keyring locked or silent and tries again then,
    // rather than asking it over and over: nothing is asked of the keyring to find this out. Dropped when `context`
    // goes first. Callable from any thread; `context` lives on the interface thread.
    virtual void whenUsableAgain(QObject* context, std::function<void()> then) { m_usableWaiters.add(context, std::move(then)); }

    // Grows with every write and removal made through this store, so that a
    // reader that keeps what it read can tell when to read again.
    quint64 revision() const { return m_revision.load(); }
    // Tells this store from any other made in the process (addresses are reused).
    quint64 instance() const { return m_instance; }

protected:
    void changed() { ++m_revision; }
    // The keyring may answer now: every `whenUsableAgain` waiting is called (and forgotten).
    void usableAgain() { m_usableWaiters.callAll(); }

private:
    KeyringWaiters m_usableWaiters;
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
    // The user unlocks the keyring (it was `locked`), which the desktop's keyring tells its callers.
    void unlock()
    {
        {
            std::lock_guard lock(m_mutex);
            locked = false;
        }
        usableAgain();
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
