#pragma once
// The history file: "history.encrypted" in the program's data folder, one
// AES-256-GCM combined box (12-byte nonce ‖ ciphertext ‖ 16-byte tag) over the
// JSON array of all history records. Its key (32 random bytes) lives in the
// keyring under "app.parlen.encryption" / "history_encryption_key".
//
// The file is replaced atomically (a crash mid-write leaves the previous file
// whole), created 0600 in a 0700 folder, with a fresh nonce on every write.
//
// Key rules: a key is created only when the keyring answers that the item
// does not exist AND there is no history file. A locked or unreachable
// keyring, or a key that cannot be stored, fails the operation and leaves the
// key item and the file as they are. The storage never deletes the key.
// Threads that find no key at the same time make one key between them: one
// makes and stores it, the others wait and read it (a call that comes back
// in while its own thread is making the key fails as `keyringUnavailable`).
//
// Records kept while the history cannot be read (a locked keyring, a failed
// read): a session that cannot store its records in the history seals them in
// a pending file of its own, "history.encrypted.pending-n<number>-<time>"
// (numbered in the order they are made), to a public key kept beside the
// history ("history.pending.pub"). The private half of that key is derived
// from the history key and lives nowhere else: sealing needs no keyring, and
// opening needs the history key. Every use of the history key puts its public
// key beside the history. The next load that can read the key takes the
// pending records in; the caller removes a pending file only once the history
// holding its records is written. A pending file also carries the ids of the
// records its session deleted (see `history_json::encode`): they stay deleted.
//
// Stateless apart from its folder; callable from any thread.

#include "base/Files.h"
#include "base/Registry.h"
#include "core/history/DictationRecord.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace parlen {

struct HistoryStorageError {
    enum class Kind {
        keyringUnavailable, // the keyring is locked, unreachable or refused: try again later
        keyMissing,         // the keyring has no key, but a history file exists that needs it
        keySaveFailed,      // a new key could not be stored; nothing was written
        readFailed,         // the file could not be opened or read whole (or the cipher refused to run): try again later
        invalidFile,        // shorter than a sealed box (28 bytes)
        authenticationFailed, // wrong key or damaged bytes
        decodingFailed,     // the opened contents are not a JSON array
        encryptionFailed,
        writeFailed,
        noPendingKey,       // no public key beside the history to keep records for later
        undecodableNotCopied, // records this build cannot decode, and no copy of the file could be made
    };
    Kind kind;
    QString message; // English, for the log; never holds key material or history text
    int systemError = 0; // for `readFailed` and `writeFailed`: the errno of the failed call, 0 when none is known

    // Whether a later attempt may succeed without anything done to the file:
    // the keyring could not be read, the file itself could not be (opened or
    // read whole), or records this build cannot decode have no copy yet. Only
    // a file that was read whole and found wrong is not.
    bool isTransient() const
    {
        return kind == Kind::keyringUnavailable || kind == Kind::readFailed || kind == Kind::undecodableNotCopied;
    }
    // Why, as the user is told it: a short reason in the interface language.
    QString reason() const;
};

struct HistoryLoadResult {
    QList<DictationRecord> records;
    std::optional<HistoryStorageError> error;
    // Records of the file that could not be decoded and were left out.
    int skippedRecords = 0;
    // Pending files whose records are all in `records`: to be removed once
    // these records are stored in the history file.
    QStringList pendingFiles;
    // Pending files that cannot be opened (damaged, or sealed for a history
    // key that has since been replaced): left in place, their records are not in `records`.
    QStringList unopenedPendingFiles;
    // The history file that was read (none when there was none): what the
    // result says holds for this file only.
    std::optional<files::FileStamp> fileStamp;
};

class EncryptedStorage {
public:
    static EncryptedStorage& shared() { return Registry<EncryptedStorage>::get(); }

    static inline const QString serviceName = QStringLiteral("app.parlen.encryption");
    static inline const QString keyAccount = QStringLiteral("history_encryption_key");
    static inline const QString fileName = QStringLiteral("history.encrypted");
    static inline const QString pendingKeyFileName = QStringLiteral("history.pending.pub");
    // Settings keys of the history's older home and of the one-time move.
    static inline const QString legacyHistoryKey = QStringLiteral("dictationHistory");
    static inline const QString migrationFlagKey = QStringLiteral("parlen_history_migrated_to_encrypted");

    // `folder` defaults to the program's data folder.
    explicit EncryptedStorage(QString folder = {});

    // The one-time move of a history kept in the settings into the file. Never fails;
    // a failed save is logged and retried at the next start.
    void migrateFromSettingsStore();
    // The records in file order; no file gives an empty list (and touches no key).
    // Undecodable records are skipped and counted; the file is then copied aside
    // first so that nothing is lost when the next save leaves them out. When
    // the copy cannot be made the load fails (`undecodableNotCopied`, a
    // transient error: the file is not written over, and a later load tries again).
    HistoryLoadResult loadHistory();
    // Seals and writes the whole list, replacing the file atomically.
    std::optional<HistoryStorageError> saveHistory(const QList<DictationRecord>& records);
    // The bytes `saveHistory` would write: the list sealed under the history key.
    std::optional<QByteArray> sealHistory(const QList<DictationRecord>& records, HistoryStorageError* error);
    // The records of such bytes, read as `loadHistory` reads the file (but
    // nothing is copied aside: the bytes are not the history file).
    HistoryLoadResult openHistory(QByteArray box);

    // `loadHistory`, with the records of the pending files taken in: records
    // the history lacks go in front (those of newer files first), and of a
    // record in both the copy with the later `modifiedAt` stays (the
    // history's on a tie). The files are taken in their order or not at all:
    // one that cannot be opened or read whole fails the load as a history
    // file that cannot be read does (`readFailed`, with its errno), and every
    // file is left for a later load. One read whole that cannot be opened
    // (damaged, or sealed for another key) is left in place and the others are
    // taken in. A keyring that cannot be read fails the load as it fails `loadHistory`.
    HistoryLoadResult loadHistoryWithPendingRecords();
    // A path for this session's pending file, free now (nothing is written),
    // numbered after every pending file there, however large their numbers.
    QString newPendingFilePath() const;
    // Seals `records` (and what the session deleted) to the public key beside
    // the history and writes them to `path`, replacing it atomically. Never asks the keyring.
    std::optional<HistoryStorageError> savePendingHistory(const QList<DictationRecord>& records, const QString& path,
                                                          const QSet<QUuid>& deletedIds = {});
    // Whether records can be kept in a pending file: the public key is beside the history.
    bool canKeepRecordsAside() const;

    // The file's path; creates the folder (0700) when it is missing.
    QString historyFileURL() const;
    bool historyFileExists() const;
    // Renames an unreadable history file to "history.encrypted.unreadable-<time>"
    // next to it, keeping its bytes; gives the new path, or nothing on failure.
    // With `unreadable`, only that file: nothing when the file is another by now.
    std::optional<QString> moveUnreadableFileAside(const std::optional<files::FileStamp>& unreadable = std::nullopt) const;

private:
    enum class KeyUse { load, save };
    struct KeyResult {
        std::optional<QByteArray> key;
        std::optional<HistoryStorageError> error;
    };
    KeyResult obtainKey(KeyUse use);
    KeyResult findOrMakeKey(KeyUse use);
    // Writes the public key of the pending files for `historyKey` beside the history, unless it is there.
    void keepPendingKey(const QByteArray& historyKey) const;
    std::optional<QByteArray> pendingPublicKey() const;
    // The pending files, newest first: numbered ones by their numbers, then
    // those named by the time of an older build.
    QStringList pendingFilePaths() const;
    std::optional<QByteArray> loadKey(HistoryStorageError* error);
    bool saveKey(const QByteArray& key, QString* error);
    static QList<DictationRecord> decodeHistory(QByteArrayView json, bool* isArray, int* skipped);

    QString m_folder;
};

QString describe(const HistoryStorageError& error);

} // namespace parlen
