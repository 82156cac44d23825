#pragma once
// The API keys as last read from the keyring, so that a dictation never
// waits for the keyring: a slow or busy Secret Service would stall the main
// thread at the start of a dictation, or while an earlier one is pasted.
//
// Each key is read once (at start-up `warm` reads them on a worker thread)
// and kept; a write or removal through the keyring store makes the next
// question read again. A keyring that could not be asked (locked, not
// running) is asked again next time.
//
// On the main thread keys are read with `read`, which awaits the keyring's
// answer and never waits in a nested event loop: the interface, and a
// dictation starting meanwhile, go on while the keyring takes its time.
// `key` and `warm` block their thread: call them off the main thread.

#include "base/Registry.h"
#include "platform/SecretStore.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class ApiKeyCache {
public:
    static ApiKeyCache& shared() { return Registry<ApiKeyCache>::get(); }

    // What the keyring said of one key.
    struct Answer {
        // ok (with `key`), notFound, or why the keyring could not say
        // (unavailable: locked, the unlock prompt declined, not running; error).
        SecretStatus status = SecretStatus::unavailable;
        QString key;
        // A key that holds something: clearing the settings field stores an empty one.
        bool present() const { return status == SecretStatus::ok && !key.isEmpty(); }
        // The keyring did not tell whether there is a key: it is not missing, only out of reach.
        bool unread() const { return status != SecretStatus::ok && status != SecretStatus::notFound; }
    };

    // The kept answer for `account`, without asking the keyring; none when
    // the keyring has to be asked.
    std::optional<Answer> known(const QString& account);
    // The answer for `account`: the kept one at once, or the keyring's once
    // it comes (see `SecretStore::readAwaited`). Main thread; the cache
    // outlives its reads.
    QCoro::Task<Answer> read(QString account);

    // The key without white space around it, as `KeychainManager::load`
    // gives it; none when there is none (or the keyring could not be asked).
    std::optional<QString> key(const QString& account);
    // Reads the keys of the transcription and text services, so the first
    // dictation finds them kept. Blocking: call it off the main thread.
    void warm();
    // How many times the keyring was read through this cache.
    int keyringReads() const;

private:
    // Counts a read made and keeps its answer when it is definite and the
    // store is still the one it was read from, unchanged.
    Answer remember(const QString& account, const SecretResult& stored, quint64 store, quint64 revision);

    struct Entry {
        std::optional<QString> key;
    };
    mutable QMutex m_mutex;
    QHash<QString, Entry> m_entries;
    // The store and its revision the entries were read from.
    quint64 m_store = 0;
    quint64 m_revision = 0;
    int m_reads = 0;
};

} // namespace parlen
