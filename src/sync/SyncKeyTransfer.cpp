#include "sync/SyncKeyTransfer.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace parlen {

namespace {

const QString formatName = QStringLiteral("parlen-sync-key");
constexpr quint64 scryptN = 1 << 15;
constexpr quint64 scryptR = 8;
constexpr quint64 scryptP = 1;
constexpr int saltSize = 16;

struct Unwrapped {
    std::optional<QByteArray> key;
    SyncKeyTransfer::Result failure = SyncKeyTransfer::Result::badFile;
};
constexpr int keySize = 32;

// The derivation cost this program accepts from a key file. It writes
// n = 2^15, r = 8, p = 1 (32 MiB, a fraction of a second); a file may ask for
// n from 2^14 to 2^16 and p up to 2 with r = 8 (at most 64 MiB and about four
// times the written cost). Anything else is refused before any work: the file
// comes from the server, and a server must not be able to make this device
// spend gigabytes and minutes on one passphrase.
bool acceptedParameters(qint64 n, qint64 r, qint64 p)
{
    return (n == (1 << 14) || n == (1 << 15) || n == (1 << 16)) && r == 8 && p >= 1 && p <= 2;
}

std::optional<QByteArray> wrappingKey(const QString& passphrase, const QByteArray& salt, quint64 n, quint64 r, quint64 p)
{
    return crypto::deriveKeyScrypt(passphrase.normalized(QString::NormalizationForm_C).toUtf8(), salt, n, r, p, keySize);
}

// The sync key could not be had or kept (`what` happened, for the `reason`, which never holds the key): logged.
SyncKeyTransfer::Outcome keyringFailure(const QString& what, const QString& reason)
{
    log(QStringLiteral("[CloudSync] %1: %2").arg(what, reason));
    return { SyncKeyTransfer::Result::keyringError, reason };
}

SyncKeyTransfer::Outcome serverFailure(const QString& description)
{
    log(QStringLiteral("[CloudSync] The sync key could not be exchanged with the server: ") + description);
    return { SyncKeyTransfer::Result::serverError, description };
}

} // namespace

std::optional<QByteArray> SyncKeyTransfer::wrap(const QByteArray& key, const QString& passphrase)
{
    const auto salt = crypto::randomBytes(saltSize);
    if (!salt)
        return std::nullopt;
    const auto wrapping = wrappingKey(passphrase, *salt, scryptN, scryptR, scryptP);
    if (!wrapping)
        return std::nullopt;
    const auto sealed = crypto::sealAesGcm(*wrapping, key);
    if (!sealed)
        return std::nullopt;
    const QJsonObject file {
        { QStringLiteral("format"), formatName },
        { QStringLiteral("version"), 1 },
        { QStringLiteral("kdf"), QStringLiteral("scrypt") },
        { QStringLiteral("n"), qint64(scryptN) },
        { QStringLiteral("r"), qint64(scryptR) },
        { QStringLiteral("p"), qint64(scryptP) },
        { QStringLiteral("salt"), QString::fromLatin1(salt->toBase64()) },
        { QStringLiteral("wrappedKey"), QString::fromLatin1(sealed.box->toBase64()) },
    };
    return QJsonDocument(file).toJson(QJsonDocument::Indented);
}

std::optional<QByteArray> SyncKeyTransfer::unwrap(const QByteArray& data, const QString& passphrase, Result* failure)
{
    auto fail = [&](Result result) -> std::optional<QByteArray> {
        if (failure)
            *failure = result;
        return std::nullopt;
    };
    const QJsonDocument document = QJsonDocument::fromJson(data);
    const QJsonObject file = document.object();
    if (file.value(QStringLiteral("format")).toString() != formatName || file.value(QStringLiteral("version")).toInt() != 1
        || file.value(QStringLiteral("kdf")).toString() != QLatin1String("scrypt"))
        return fail(Result::badFile);
    const qint64 n = file.value(QStringLiteral("n")).toInteger(-1);
    const qint64 r = file.value(QStringLiteral("r")).toInteger(-1);
    const qint64 p = file.value(QStringLiteral("p")).toInteger(-1);
    const auto salt = QByteArray::fromBase64Encoding(file.value(QStringLiteral("salt")).toString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    const auto box = QByteArray::fromBase64Encoding(file.value(QStringLiteral("wrappedKey")).toString().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (n <= 0 || r <= 0 || p <= 0 || !salt || salt.decoded.size() < saltSize || !box)
        return fail(Result::badFile);
    if (!acceptedParameters(n, r, p))
        return fail(Result::unsupportedParameters);
    const auto wrapping = wrappingKey(passphrase, *salt, quint64(n), quint64(r), quint64(p));
    if (!wrapping)
        return fail(Result::badFile);
    const auto opened = crypto::openAesGcm(*wrapping, *box);
    if (!opened)
        return fail(opened.error == crypto::CryptoError::authenticationFailure ? Result::wrongPassphrase : Result::badFile);
    if (opened.plaintext->size() != keySize)
        return fail(Result::badFile);
    return *opened.plaintext;
}

QCoro::Task<SyncKeyTransfer::Outcome> SyncKeyTransfer::join(CloudDatabase& database, QString zone, QStringList recordTypes,
                                                            QString passphrase)
{
    if (passphrase.size() < minimumPassphraseLength)
        co_return Outcome { Result::tooShort, QStringLiteral("The passphrase is too short") };
    SecretStore& keyring = SecretStore::shared();
    const QString service = SyncFieldEncryption::serviceName;
    const QString account = SyncFieldEncryption::keyAccount;

    for (int attempt = 0; attempt < 3; ++attempt) {
        auto stored = co_await database.fetchZoneFile(zone, fileName);
        if (stored.ok()) {
            // The derivation is deliberately slow: it runs on a worker thread.
            const QByteArray data = stored.value().data;
            QFuture<Unwrapped> unwrapping = QtConcurrent::run(&workerPool(), [data, passphrase] {
                Unwrapped result;
                result.key = unwrap(data, passphrase, &result.failure);
                return result;
            });
            const Unwrapped unwrapped = co_await unwrapping;
            const std::optional<QByteArray>& key = unwrapped.key;
            const Result failure = unwrapped.failure;
            if (!key) {
                if (failure == Result::wrongPassphrase)
                    log(QStringLiteral("[CloudSync] The sync passphrase does not open the server's key"));
                else if (failure == Result::unsupportedParameters)
                    log(QStringLiteral("[CloudSync] The server's sync key file asks for key derivation settings this program does not accept"));
                else
                    log(QStringLiteral("[CloudSync] The server's sync key file is not readable"));
                co_return Outcome { failure, {} };
            }
            QCoro::Task<SecretResult> reading = keyring.readAwaited(service, account);
            const SecretResult current = co_await std::move(reading);
            if (current.status == SecretStatus::ok && current.data == *key)
                co_return Outcome { Result::joined, {} };
            if (current.status != SecretStatus::ok && current.status != SecretStatus::notFound)
                co_return keyringFailure(QStringLiteral("The sync key could not be read from the keyring"), current.errorText);
            // Written in place: the item is never deleted first.
            QCoro::Task<SecretResult> writing = keyring.writeAwaited(service, account, *key);
            const SecretResult written = co_await std::move(writing);
            if (written.status != SecretStatus::ok)
                co_return keyringFailure(QStringLiteral("The sync key could not be stored in the keyring"), written.errorText);
            log(QStringLiteral("[CloudSync] This device now uses the sync key of the user's other devices"));
            co_return Outcome { Result::joined, {} };
        }
        if (stored.error().kind != CloudErrorKind::notFound)
            co_return serverFailure(stored.error().description);

        // No key on the server yet: this device's key goes there.
        QByteArray key;
        QCoro::Task<SecretResult> reading = keyring.readAwaited(service, account);
        const SecretResult current = co_await std::move(reading);
        if (current.status == SecretStatus::ok && current.data.size() == keySize) {
            key = current.data;
        } else if (current.status == SecretStatus::notFound) {
            const auto made = crypto::makeAes256Key();
            if (!made)
                co_return keyringFailure(QStringLiteral("No sync key could be made"), QStringLiteral("no random key"));
            QCoro::Task<SecretResult> writing = keyring.writeAwaited(service, account, *made);
            const SecretResult written = co_await std::move(writing);
            if (written.status != SecretStatus::ok)
                co_return keyringFailure(QStringLiteral("The sync key could not be stored in the keyring"), written.errorText);
            key = *made;
        } else {
            co_return keyringFailure(QStringLiteral("The sync key could not be read from the keyring"), current.errorText);
        }
        QFuture<std::optional<QByteArray>> wrapping = QtConcurrent::run(&workerPool(),
                                                                        [key, passphrase] { return wrap(key, passphrase); });
        const std::optional<QByteArray> wrapped = co_await wrapping;
        if (!wrapped)
            co_return keyringFailure(QStringLiteral("The sync key could not be wrapped"),
                                     QStringLiteral("the key could not be wrapped"));
        auto zoneSaved = co_await database.saveZone(zone, recordTypes);
        if (!zoneSaved.ok())
            co_return serverFailure(zoneSaved.error().description);
        auto saved = co_await database.saveZoneFile(zone, fileName, *wrapped, std::nullopt);
        if (saved.ok()) {
            log(QStringLiteral("[CloudSync] Stored the wrapped sync key on the server"));
            co_return Outcome { Result::published, {} };
        }
        if (saved.error().kind != CloudErrorKind::changed)
            co_return serverFailure(saved.error().description);
        // Another device stored its key first: take that one.
    }
    co_return serverFailure(QStringLiteral("the server's key kept changing"));
}

} // namespace parlen
