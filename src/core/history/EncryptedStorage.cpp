#include "core/history/EncryptedStorage.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "core/history/HistoryJson.h"
#include "base/Json.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace parlen {

QString describe(const HistoryStorageError& error)
{
    return error.message;
}

QString HistoryStorageError::reason() const
{
    switch (kind) {
    case Kind::keyringUnavailable:
    case Kind::noPendingKey: // nothing could be kept aside because the keyring has not been read yet
        return L(LocalizedString::historyReasonKeyring);
    case Kind::keyMissing:
        return L(LocalizedString::historyReasonKeyMissing);
    case Kind::keySaveFailed:
        return L(LocalizedString::historyReasonKeySaveFailed);
    case Kind::invalidFile:
    case Kind::authenticationFailed:
    case Kind::decodingFailed:
        return L(LocalizedString::historyReasonDamaged);
    case Kind::encryptionFailed:
        return L(LocalizedString::historyReasonEncryption);
    case Kind::readFailed:
    case Kind::writeFailed:
    case Kind::undecodableNotCopied:
        break;
    }
    return fileErrorText(systemError);
}

namespace {

HistoryStorageError makeError(HistoryStorageError::Kind kind, QString message, int systemError = 0)
{
    return { kind, std::move(message), systemError };
}

// A free name next to `path` with `suffix` and the current time.
QString asideName(const QString& path, const QString& suffix)
{
    const QString stamp = Clock::shared().now().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = QStringLiteral("%1.%2-%3").arg(path, suffix, stamp);
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = QStringLiteral("%1.%2-%3-%4").arg(path, suffix, stamp).arg(n);
    return candidate;
}

const QString pendingSuffix = QStringLiteral("pending");

// Pending files are numbered in the order they are made
// ("history.encrypted.pending-n000001-20250301-120000"): their order does not
// depend on the clock or the time zone. The time (UTC) after the number is for
// people, and keeps a number used again after its file was removed from
// naming the same file. Six digits keep the order of the names that of the
// numbers, as older builds read it. Older builds named them by the local time
// alone ("history.encrypted.pending-20250301-120000"); every numbered file was
// made after those.
const QString pendingNumberMark = QStringLiteral("n");

// The number of a numbered pending file's name, as its digits without the
// leading zeros (none for zero): numbers of any length, compared by
// `numberBelow`; nothing for any other name.
std::optional<QString> pendingNumber(const QString& name)
{
    const QString prefix = EncryptedStorage::fileName + QLatin1Char('.') + pendingSuffix + QLatin1Char('-') + pendingNumberMark;
    if (!name.startsWith(prefix) || name.size() == prefix.size())
        return std::nullopt;
    QStringView digits = QStringView(name).sliced(prefix.size());
    if (const qsizetype end = digits.indexOf(u'-'); end >= 0)
        digits.truncate(end);
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    while (!digits.isEmpty() && digits.front() == u'0')
        digits = digits.sliced(1);
    return digits.toString();
}

bool numberBelow(const QString& number, const QString& than)
{
    return number.size() != than.size() ? number.size() < than.size() : number < than;
}

// The number after `number` (digits as `pendingNumber` gives them).
QString nextNumber(QString number)
{
    qsizetype i = number.size();
    while (i > 0 && number.at(i - 1) == u'9')
        number[--i] = u'0';
    if (i == 0)
        number.prepend(u'1');
    else
        number[i - 1] = QChar(number.at(i - 1).unicode() + 1);
    return number;
}

// The bytes of the file at `path`, read whole once it is still. An open or
// read that failed, reads that ended before the file's end, or a file that
// kept changing, is `readFailed` with the call's errno (none for reads that
// ended early, EBUSY for a file that kept changing): not a damaged file.
std::optional<QByteArray> readWhole(const QString& path, HistoryStorageError* error, files::FileStamp* stamp = nullptr)
{
    QByteArray bytes;
    const files::WholeFileRead read = files::readSettledFile(path, &bytes);
    if (read.keepsChanging) {
        *error = makeError(HistoryStorageError::Kind::readFailed, QStringLiteral("the file kept changing while it was read"),
                           EBUSY);
        return std::nullopt;
    }
    if (read.systemError != 0) {
        *error = makeError(HistoryStorageError::Kind::readFailed, QString::fromLocal8Bit(std::strerror(read.systemError)),
                           read.systemError);
        return std::nullopt;
    }
    if (read.notWhole) {
        *error = makeError(HistoryStorageError::Kind::readFailed, QStringLiteral("the file was not read whole"));
        return std::nullopt;
    }
    if (stamp)
        *stamp = read.stamp;
    return bytes;
}

// The private key of the pending files: derived from the history key, so that
// it is kept where that key is and nowhere else.
std::optional<QByteArray> pendingPrivateKey(const QByteArray& historyKey)
{
    return crypto::hkdfSha256(historyKey, {}, QByteArrayLiteral("Parlen history: records kept while it cannot be read"),
                              crypto::x25519KeySize);
}

bool modifiedLater(const DictationRecord& record, const DictationRecord& than)
{
    return record.modifiedAt && (!than.modifiedAt || *record.modifiedAt > *than.modifiedAt);
}

// Takes `kept` into `history` (see `loadHistoryWithPendingRecords`); records
// new to it are gathered in `added`.
void takeInKeptRecords(QList<DictationRecord>& history, QList<DictationRecord>& added, QHash<QUuid, qsizetype>& inHistory,
                       QHash<QUuid, qsizetype>& inAdded, QList<DictationRecord> kept)
{
    for (DictationRecord& record : kept) {
        if (const auto at = inHistory.constFind(record.id); at != inHistory.cend()) {
            if (modifiedLater(record, history.at(*at)))
                history[*at] = std::move(record);
        } else if (const auto was = inAdded.constFind(record.id); was != inAdded.cend()) {
            if (modifiedLater(record, added.at(*was)))
                added[*was] = std::move(record);
        } else {
            inAdded.insert(record.id, added.size());
            added.append(std::move(record));
        }
    }
}

} // namespace

EncryptedStorage::EncryptedStorage(QString folder)
    : m_folder(folder.isEmpty() ? files::appDataDirectory() : std::move(folder))
{
}

QString EncryptedStorage::historyFileURL() const
{
    if (!QFileInfo(m_folder).isDir())
        files::ensurePrivateDirectory(m_folder); // a failure shows up when the file is written
    return m_folder + QLatin1Char('/') + fileName;
}

bool EncryptedStorage::historyFileExists() const
{
    const QFileInfo info(m_folder + QLatin1Char('/') + fileName);
    return info.exists() || info.isSymLink();
}

std::optional<QString> EncryptedStorage::moveUnreadableFileAside(const std::optional<files::FileStamp>& unreadable) const
{
    const QString path = historyFileURL();
    if (unreadable && files::stampOf(path) != unreadable)
        return std::nullopt;
    const QString target = asideName(path, QStringLiteral("unreadable"));
    if (!QFile::rename(path, target))
        return std::nullopt;
    return target;
}

// ---- key ----

std::optional<QByteArray> EncryptedStorage::loadKey(HistoryStorageError* error)
{
    const SecretResult result = SecretStore::shared().read(serviceName, keyAccount);
    switch (result.status) {
    case SecretStatus::ok:
        if (result.data.size() != crypto::aes256KeySize) {
            *error = makeError(HistoryStorageError::Kind::authenticationFailed,
                               QStringLiteral("the stored history key has an invalid length"));
            return std::nullopt;
        }
        return result.data;
    case SecretStatus::notFound:
        *error = makeError(HistoryStorageError::Kind::keyMissing, QStringLiteral("the keyring holds no history key"));
        return std::nullopt;
    case SecretStatus::unavailable:
    case SecretStatus::error:
        break;
    }
    *error = makeError(HistoryStorageError::Kind::keyringUnavailable,
                       QStringLiteral("the keyring cannot be read: %1").arg(result.errorText));
    return std::nullopt;
}

bool EncryptedStorage::saveKey(const QByteArray& key, QString* error)
{
    const SecretResult result = SecretStore::shared().write(serviceName, keyAccount, key);
    if (result.status == SecretStatus::ok)
        return true;
    *error = result.errorText;
    log(QStringLiteral("[EncryptedStorage] Failed to save encryption key to Keychain: %1").arg(result.errorText));
    return false;
}

namespace {

// Making the key is one step for the whole process: two threads that find no
// key at once (the safety backup's sealing on a worker and the history
// writer) would each store a key of their own, and whatever one of them
// sealed would open with no key the keyring keeps.
std::mutex& keyCreation()
{
    static std::mutex mutex;
    return mutex;
}

// This thread is making the key: a keyring call on the main thread waits in
// an event loop, where work that needs the key may run and come here again.
thread_local bool makingKey = false;

} // namespace

EncryptedStorage::KeyResult EncryptedStorage::obtainKey(KeyUse use)
{
    KeyResult result = findOrMakeKey(use);
    if (result.key)
        keepPendingKey(*result.key);
    return result;
}

EncryptedStorage::KeyResult EncryptedStorage::findOrMakeKey(KeyUse use)
{
    HistoryStorageError error { HistoryStorageError::Kind::keyringUnavailable, {} };
    if (auto key = loadKey(&error))
        return { key, std::nullopt };
    // Only a keyring that positively reports the item missing lets a new key be made, and only for a write.
    if (error.kind != HistoryStorageError::Kind::keyMissing || use == KeyUse::load)
        return { std::nullopt, error };
    if (makingKey)
        return { std::nullopt,
                 makeError(HistoryStorageError::Kind::keyringUnavailable, QStringLiteral("the history key is being made")) };
    const std::lock_guard lock(keyCreation());
    makingKey = true;
    const auto done = qScopeGuard([] { makingKey = false; });
    // Read again under the lock: another thread may have made the key, and
    // written the history file with it, since the first read. Whether a file
    // needs a key the keyring lacks is decided only from this read.
    if (auto key = loadKey(&error))
        return { key, std::nullopt };
    if (error.kind != HistoryStorageError::Kind::keyMissing || historyFileExists())
        return { std::nullopt, error };
    auto key = crypto::makeAes256Key();
    if (!key)
        return { std::nullopt, makeError(HistoryStorageError::Kind::encryptionFailed, QStringLiteral("no random key")) };
    QString saveError;
    if (!saveKey(*key, &saveError))
        return { std::nullopt, makeError(HistoryStorageError::Kind::keySaveFailed,
                                         QStringLiteral("the new history key could not be stored: %1").arg(saveError)) };
    return { key, std::nullopt };
}

// ---- load and save ----

QList<DictationRecord> EncryptedStorage::decodeHistory(QByteArrayView json, bool* isArray, int* skipped)
{
    std::optional<history_json::Decoded> decoded = history_json::decode(json, QStringLiteral("[EncryptedStorage]"));
    *isArray = decoded.has_value();
    *skipped = decoded ? decoded->skipped : 0;
    return decoded ? std::move(decoded->records) : QList<DictationRecord>();
}

HistoryLoadResult EncryptedStorage::loadHistory()
{
    HistoryLoadResult result;
    // A file replaced atomically by another program is briefly not there on
    // some file systems (FUSE): a missing file is looked for once more before
    // the history is taken for a new one.
    if (!historyFileExists()) {
        Clock::shared().holdThread(Milliseconds(50));
        if (!historyFileExists())
            return result;
    }
    const QString path = historyFileURL();
    // The records are taken only from the file as it is on the disk: one that
    // changed after it was read (another program writing it) is read again.
    // A file that cannot be opened is taken for damaged only when the same
    // bytes of the same, unchanged file fail again: part of a file that
    // another program was writing fails as a damaged file does.
    std::optional<files::FileStamp> failedStamp;
    QByteArray failedDigest;
    for (int attempt = 0;; ++attempt) {
        HistoryStorageError readError { HistoryStorageError::Kind::readFailed, {} };
        files::FileStamp stamp;
        std::optional<QByteArray> box = readWhole(path, &readError, &stamp);
        if (!box) {
            result = {};
            result.error = readError;
            return result;
        }
        const QByteArray digest = QCryptographicHash::hash(*box, QCryptographicHash::Sha256);
        result = openHistory(std::move(*box));
        result.fileStamp = stamp;
        const bool stillTheFile = files::stampOf(path) == stamp;
        if (!result.error || result.error->isTransient()) {
            if (stillTheFile)
                break;
        } else if (stillTheFile && failedStamp == stamp && failedDigest == digest) {
            return result;
        } else {
            failedStamp = stamp;
            failedDigest = digest;
        }
        if (attempt == 8) {
            log(QStringLiteral(
                "[EncryptedStorage] ⚠️ The history file kept changing while it was read; it is read again later"));
            result = {};
            result.error = makeError(HistoryStorageError::Kind::readFailed,
                                     QStringLiteral("the file kept changing while it was read"), EBUSY);
            return result;
        }
        Clock::shared().holdThread(Milliseconds(100));
    }
    if (result.error)
        return result;
    if (result.skippedRecords > 0) {
        // The next save leaves the undecodable records out; keep the file as it
        // is, on the disk, first. Without that copy the records would be gone
        // with that save: the load fails, and the file is not written over.
        const QString copy = asideName(path, QStringLiteral("backup"));
        QString copyError;
        int systemError = 0;
        if (!files::copyFilePrivately(path, copy, &copyError, &systemError)) {
            log(QStringLiteral("[EncryptedStorage] ❌ %1 history records could not be read and the file could not be copied "
                               "aside (%2); it is not written over")
                    .arg(result.skippedRecords)
                    .arg(copyError));
            HistoryLoadResult failed;
            failed.error = makeError(HistoryStorageError::Kind::undecodableNotCopied, copyError, systemError);
            return failed;
        }
        log(QStringLiteral("[EncryptedStorage] ⚠️ %1 history records could not be read; the file was copied to %2")
                .arg(result.skippedRecords)
                .arg(copy));
    }
    return result;
}

HistoryLoadResult EncryptedStorage::openHistory(QByteArray box)
{
    HistoryLoadResult result;
    if (box.size() < crypto::aesGcmMinimumBoxSize) {
        result.error = makeError(HistoryStorageError::Kind::invalidFile, crypto::describe(crypto::CryptoError::invalidParameterSize));
        return result;
    }
    KeyResult key = obtainKey(KeyUse::load);
    if (!key.key) {
        result.error = key.error;
        return result;
    }
    // Opened in place: a large history is not copied once more.
    qsizetype plaintextSize = 0;
    if (auto error = crypto::openAesGcmInPlace(*key.key, box, &plaintextSize)) {
        result.error = makeError(*error == crypto::CryptoError::authenticationFailure
                                     ? HistoryStorageError::Kind::authenticationFailed
                                     : HistoryStorageError::Kind::readFailed,
                                 crypto::describe(*error));
        return result;
    }
    bool isArray = false;
    result.records = decodeHistory(QByteArrayView(box).sliced(crypto::aesGcmNonceSize, plaintextSize), &isArray,
                                   &result.skippedRecords);
    if (!isArray)
        result.error = makeError(HistoryStorageError::Kind::decodingFailed, QStringLiteral("the history is not a JSON array"));
    return result;
}

std::optional<QByteArray> EncryptedStorage::sealHistory(const QList<DictationRecord>& records, HistoryStorageError* error)
{
    KeyResult key = obtainKey(KeyUse::save);
    if (!key.key) {
        *error = *key.error;
        return std::nullopt;
    }
    // The JSON is written between room for the nonce and the tag and sealed in place.
    QByteArray box = history_json::encode(records, crypto::aesGcmNonceSize, crypto::aesGcmTagSize);
    if (crypto::sealAesGcmInPlace(*key.key, box)) {
        *error = makeError(HistoryStorageError::Kind::encryptionFailed, QStringLiteral("Failed to encrypt data"));
        return std::nullopt;
    }
    return box;
}

std::optional<HistoryStorageError> EncryptedStorage::saveHistory(const QList<DictationRecord>& records)
{
    HistoryStorageError error { HistoryStorageError::Kind::encryptionFailed, {} };
    const std::optional<QByteArray> box = sealHistory(records, &error);
    if (!box)
        return error;
    QString writeError;
    int systemError = 0;
    if (!files::writeAtomically(historyFileURL(), *box, &writeError, &systemError))
        return makeError(HistoryStorageError::Kind::writeFailed, writeError, systemError);
    return std::nullopt;
}

// ---- records kept while the history cannot be read ----

void EncryptedStorage::keepPendingKey(const QByteArray& historyKey) const
{
    const std::optional<QByteArray> privateKey = pendingPrivateKey(historyKey);
    const std::optional<QByteArray> publicKey = privateKey ? crypto::x25519PublicKey(*privateKey) : std::nullopt;
    if (!publicKey)
        return;
    const QString path = m_folder + QLatin1Char('/') + pendingKeyFileName;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(crypto::x25519KeySize + 1) == *publicKey)
        return;
    file.close();
    QString error;
    if (!files::writeAtomically(path, *publicKey, &error))
        log(QStringLiteral("[EncryptedStorage] ⚠️ The key for keeping records while the history cannot be read was not "
                           "stored: %1")
                .arg(error));
}

QString EncryptedStorage::newPendingFilePath() const
{
    // One more than the highest number there: later than every pending file
    // left. Counted in decimal digits, so that no name there is too large for it.
    QString number;
    for (const QString& name : QDir(m_folder).entryList({ fileName + QLatin1Char('.') + pendingSuffix + QStringLiteral("-*") },
                                                        QDir::AllEntries | QDir::System | QDir::Hidden)) {
        if (std::optional<QString> taken = pendingNumber(name); taken && numberBelow(number, *taken))
            number = std::move(*taken);
    }
    const QString path = historyFileURL();
    const QString stamp = Clock::shared().now().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (;;) {
        number = nextNumber(std::move(number));
        const QString candidate
            = QStringLiteral("%1.%2-%3%4-%5").arg(path, pendingSuffix, pendingNumberMark, number.rightJustified(6, u'0'), stamp);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
}

QStringList EncryptedStorage::pendingFilePaths() const
{
    QDir folder(m_folder);
    QStringList names = folder.entryList({ fileName + QLatin1Char('.') + pendingSuffix + QStringLiteral("-*") },
                                         QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::Reversed);
    // The numbered files by their numbers, highest first; then the others
    // (named by an older build) by name, as that build took them.
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const std::optional<QString> first = pendingNumber(a);
        const std::optional<QString> second = pendingNumber(b);
        if (first && second)
            return numberBelow(*second, *first);
        return first.has_value() && !second.has_value();
    });
    QStringList paths;
    for (const QString& name : std::as_const(names))
        paths.append(folder.filePath(name));
    return paths;
}

std::optional<QByteArray> EncryptedStorage::pendingPublicKey() const
{
    QFile keyFile(m_folder + QLatin1Char('/') + pendingKeyFileName);
    const QByteArray publicKey = keyFile.open(QIODevice::ReadOnly) ? keyFile.read(crypto::x25519KeySize + 1) : QByteArray();
    if (publicKey.size() != crypto::x25519KeySize)
        return std::nullopt;
    return publicKey;
}

bool EncryptedStorage::canKeepRecordsAside() const
{
    return pendingPublicKey().has_value();
}

std::optional<HistoryStorageError> EncryptedStorage::savePendingHistory(const QList<DictationRecord>& records,
                                                                        const QString& path, const QSet<QUuid>& deletedIds)
{
    const std::optional<QByteArray> publicKey = pendingPublicKey();
    if (!publicKey)
        return makeError(HistoryStorageError::Kind::noPendingKey,
                         QStringLiteral("no key to keep records with until the history can be read"));
    const crypto::SealResult sealed = crypto::sealForPublicKey(*publicKey, history_json::encode(records, deletedIds));
    if (!sealed)
        return makeError(HistoryStorageError::Kind::encryptionFailed, crypto::describe(sealed.error));
    QString writeError;
    int systemError = 0;
    if (!files::writeAtomically(path, *sealed.box, &writeError, &systemError))
        return makeError(HistoryStorageError::Kind::writeFailed, writeError, systemError);
    return std::nullopt;
}

HistoryLoadResult EncryptedStorage::loadHistoryWithPendingRecords()
{
    HistoryLoadResult result = loadHistory();
    const QStringList paths = pendingFilePaths();
    if (result.error || paths.isEmpty())
        return result;
    const KeyResult key = obtainKey(KeyUse::load);
    if (!key.key) {
        if (key.error->isTransient()) {
            result.records.clear();
            result.error = key.error;
        } else {
            log(QStringLiteral("[EncryptedStorage] ⚠️ %1 files of records kept while the history could not be read "
                               "cannot be opened (%2); they are left in place")
                    .arg(paths.size())
                    .arg(describe(*key.error)));
            result.unopenedPendingFiles = paths;
        }
        return result;
    }
    const std::optional<QByteArray> privateKey = pendingPrivateKey(*key.key);
    if (!privateKey)
        return result;
    QList<DictationRecord> added;
    QHash<QUuid, qsizetype> inHistory;
    inHistory.reserve(result.records.size());
    for (qsizetype i = 0; i < result.records.size(); ++i)
        inHistory.insert(result.records.at(i).id, i);
    QHash<QUuid, qsizetype> inAdded;
    // The files come newest first. What one deleted goes from the history and
    // from the older files still to come, but a record that a newer file (or
    // the deleting file itself) holds was there after the deletion: it stays.
    QSet<QUuid> heldByNewer;
    QSet<QUuid> deletedByNewer;
    for (const QString& path : paths) {
        const QString name = QFileInfo(path).fileName();
        HistoryStorageError readError { HistoryStorageError::Kind::readFailed, {} };
        std::optional<QByteArray> sealed = readWhole(path, &readError);
        if (!sealed && readError.systemError == ENOENT)
            continue; // gone since the folder was listed: nothing of it to take in
        if (!sealed) {
            // Taken in their order or not at all: were the others (and this
            // session's changes) stored without this file, its records would
            // land on top of what they changed or deleted once it is read at
            // last. The history waits for it, as for a history file that
            // could not be read.
            log(QStringLiteral("[EncryptedStorage] ⚠️ Kept records in %1 cannot be read (%2); the history waits for "
                               "them, and every kept file is left in place")
                    .arg(name, readError.message));
            HistoryLoadResult failed;
            failed.error = makeError(HistoryStorageError::Kind::readFailed,
                                     QStringLiteral("the kept records in %1 could not be read: %2").arg(name, readError.message),
                                     readError.systemError);
            return failed;
        }
        const crypto::OpenResult opened = crypto::openWithPrivateKey(*privateKey, *sealed);
        if (!opened) {
            log(QStringLiteral("[EncryptedStorage] ⚠️ Kept records in %1 cannot be opened (%2); the file is left in place")
                    .arg(name, crypto::describe(opened.error)));
            result.unopenedPendingFiles.append(path);
            continue;
        }
        std::optional<history_json::Decoded> decoded = history_json::decode(*opened.plaintext,
                                                                            QStringLiteral("[EncryptedStorage]"), true);
        if (!decoded) {
            log(QStringLiteral("[EncryptedStorage] ⚠️ Kept records in %1 are not a JSON array; the file is left in place")
                    .arg(name));
            result.unopenedPendingFiles.append(path);
            continue;
        }
        const qsizetype count = decoded->records.size();
        if (!deletedByNewer.isEmpty())
            decoded->records.removeIf([&](const DictationRecord& r) { return deletedByNewer.contains(r.id); });
        for (const DictationRecord& record : std::as_const(decoded->records))
            heldByNewer.insert(record.id);
        for (const QUuid& id : std::as_const(decoded->deletedIds)) {
            if (!heldByNewer.contains(id))
                deletedByNewer.insert(id);
        }
        if (!decoded->deletedIds.isEmpty())
            log(QStringLiteral("[EncryptedStorage] %1 records deleted while the history could not be read stay deleted (%2)")
                    .arg(decoded->deletedIds.size())
                    .arg(name));
        takeInKeptRecords(result.records, added, inHistory, inAdded, std::move(decoded->records));
        if (decoded->skipped > 0) {
            log(QStringLiteral("[EncryptedStorage] ⚠️ %1 kept records in %2 could not be read; the file is left in place")
                    .arg(decoded->skipped)
                    .arg(name));
            continue;
        }
        log(QStringLiteral("[EncryptedStorage] Took in %1 records kept in %2 while the history could not be read")
                .arg(count)
                .arg(name));
        result.pendingFiles.append(path);
    }
    if (!deletedByNewer.isEmpty())
        result.records.removeIf(
            [&](const DictationRecord& r) { return !heldByNewer.contains(r.id) && deletedByNewer.contains(r.id); });
    if (!added.isEmpty())
        result.records = added + result.records;
    return result;
}

// ---- migration ----

void EncryptedStorage::migrateFromSettingsStore()
{
    SettingsStore& defaults = SettingsStore::shared();
    if (defaults.boolean(migrationFlagKey, false))
        return;
    const std::optional<QVariant> legacy = defaults.value(legacyHistoryKey);
    if (legacy) {
        const QByteArray data = legacy->typeId() == QMetaType::QByteArray ? legacy->toByteArray() : legacy->toString().toUtf8();
        bool isArray = false;
        int skipped = 0;
        QList<DictationRecord> records = decodeHistory(data, &isArray, &skipped);
        // Only a value that decodes whole is moved; anything else stays where it is.
        if (isArray && skipped == 0) {
            const qsizetype migrated = records.size();
            // Never replace a history file that already exists: add the legacy records to it.
            if (historyFileExists()) {
                HistoryLoadResult existing = loadHistory();
                if (existing.error) {
                    log(QStringLiteral("[EncryptedStorage] Migration failed: %1").arg(describe(*existing.error)));
                    return;
                }
                QSet<QUuid> known;
                for (const DictationRecord& record : std::as_const(existing.records))
                    known.insert(record.id);
                for (DictationRecord& record : records) {
                    if (!known.contains(record.id))
                        existing.records.append(std::move(record));
                }
                records = std::move(existing.records);
            }
            if (auto error = saveHistory(records)) {
                log(QStringLiteral("[EncryptedStorage] Migration failed: %1").arg(describe(*error)));
                return;
            }
            defaults.remove(legacyHistoryKey);
            log(QStringLiteral("[EncryptedStorage] Migrated %1 history records from the settings file to encrypted storage")
                    .arg(migrated));
        }
    }
    defaults.setValue(migrationFlagKey, true);
}

} // namespace parlen
