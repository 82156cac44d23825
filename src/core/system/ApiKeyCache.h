#pragma once
// The API keys as last read from the keyring, so that a dictation never
// waits for the keyring: a slow or busy Secret Service would stall the main
// thread at the start of a dictation, or while an earlier one is pasted.
//
// Each key is read once (at start-up `warm` reads them on a worker thread)
// and kept; a write or removal through the keyring store makes the next
// question read again. A keyring that could not be asked (locked, not
// running) is asked again next time. Callable from any thread.

#include "base/Registry.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

namespace parlen {

class ApiKeyCache {
public:
    static ApiKeyCache& shared() { return Registry<ApiKeyCache>::get(); }

    // The key without white space around it, as `KeychainManager::load`
    // gives it; none when there is none (or the keyring could not be asked).
    std::optional<QString> key(const QString& account);
    // A key that holds something: clearing the settings field stores an empty one.
    bool hasKey(const QString& account);
    // Reads the keys of the transcription and text services, so the first
    // dictation finds them kept. Blocking: call it off the main thread.
    void warm();
    // How many times the keyring was read through this cache.
    int keyringReads() const;

private:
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
