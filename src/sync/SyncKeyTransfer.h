#pragma once
// Carries the sync key (which seals the history texts) to the user's other
// devices: the key travels to the server only wrapped under a passphrase the
// user chooses, as "SyncKey.json" beside the record folders. The wrapping key
// comes from the passphrase through scrypt (memory-hard) and seals the sync
// key with AES-256-GCM, so the server never holds the key or a history text
// in the clear and a wrong passphrase is told apart from a damaged file.

#include "platform/CloudDatabase.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class SyncKeyTransfer {
public:
    static inline const QString fileName = QStringLiteral("SyncKey.json");
    static constexpr int minimumPassphraseLength = 8;

    enum class Result {
        joined,         // the server's key is now this device's key
        published,      // this device's key is now on the server
        wrongPassphrase,// the server's key does not open with this passphrase; nothing changed
        tooShort,       // the passphrase is shorter than the minimum; nothing changed
        serverError,    // the server could not be read or written
        keyringError,   // the keyring could not be read or written
        badFile,        // the server's file is not a wrapped key
        unsupportedParameters, // the server's file asks for a key derivation this program does not accept
    };
    struct Outcome {
        Result result = Result::serverError;
        QString description;
    };

    // Makes this device's sync key the one the user's devices share: the
    // server's when there is one (opened with `passphrase`), else this
    // device's (made when missing), which is then wrapped and stored.
    static QCoro::Task<Outcome> join(CloudDatabase& database, QString zone, QStringList recordTypes, QString passphrase);

    // The wrapped form of `key`; nothing when the random generator fails. Slow
    // like `unwrap`.
    static std::optional<QByteArray> wrap(const QByteArray& key, const QString& passphrase);
    // The key inside `file`, or the reason it could not be had. Only the key
    // derivation settings this program writes (or a small range around them)
    // are accepted; the derivation takes a fraction of a second, so call it
    // off the interface thread.
    static std::optional<QByteArray> unwrap(const QByteArray& file, const QString& passphrase, Result* failure);
};

} // namespace parlen
