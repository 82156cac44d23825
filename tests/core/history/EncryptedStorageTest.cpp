#include "base/Clock.h"
#include "core/history/EncryptedStorage.h"
#include "core/history/HistoryJson.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/FaultShim.h"
#include "support/FileMode.h"
#include "support/ScopedEnvironment.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace parlen;

namespace {

const QString kService = QStringLiteral("app.parlen.encryption");
const QString kAccount = QStringLiteral("history_encryption_key");

QList<DictationRecord> someRecords(int n)
{
    QList<DictationRecord> records;
    for (int i = 0; i < n; ++i)
        records.append(DictationRecord(QUuid::createUuid(), QDateTime(QDate(2025, 2, 1), QTime(8, i % 60), Qt::UTC),
                                       QStringLiteral("Záznam číslo %1.").arg(i), QStringLiteral("Record %1").arg(i),
                                       QStringLiteral("Přepis"), 1.5 + i, i % 2 == 0));
    return records;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

class EncryptedStorageTest : public ::testing::Test {
protected:
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    QTemporaryDir dir;
    QString folder = dir.filePath(QStringLiteral("Parlen"));
    EncryptedStorage storage { folder };
    QString file = folder + QStringLiteral("/history.encrypted");

    QByteArray storedKey() { return keyring.read(kService, kAccount).data; }
};

} // namespace

TEST_F(EncryptedStorageTest, NoFileLoadsEmptyWithoutTouchingTheKeyring)
{
    const HistoryLoadResult result = storage.loadHistory();
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.records.isEmpty());
    EXPECT_EQ(keyring.reads + keyring.writes + keyring.removes, 0);
}

TEST_F(EncryptedStorageTest, SaveAndLoadRoundTripPrivatelyWithAFreshNonce)
{
    const QList<DictationRecord> records = someRecords(25);
    ASSERT_FALSE(storage.saveHistory(records));
    EXPECT_EQ(storedKey().size(), 32);
    EXPECT_EQ(test::fileMode(file), 0600);
    EXPECT_EQ(test::fileMode(folder), 0700);

    const HistoryLoadResult loaded = storage.loadHistory();
    ASSERT_FALSE(loaded.error);
    EXPECT_EQ(loaded.records, records);

    // The file is the combined box of the JSON array under the stored key.
    const QByteArray first = readFile(file);
    auto opened = crypto::openAesGcm(storedKey(), first);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(QJsonDocument::fromJson(*opened.plaintext).isArray());
    EXPECT_FALSE(first.contains("Záznam"));

    ASSERT_FALSE(storage.saveHistory(records));
    const QByteArray second = readFile(file);
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first.left(12), second.left(12));
    EXPECT_NE(first, second);
}

TEST_F(EncryptedStorageTest, WrittenFileIsPrivateEvenWhenTheOldOneWasNot)
{
    ASSERT_FALSE(storage.saveHistory(someRecords(1)));
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
    ASSERT_EQ(test::fileMode(file), 0644);
    ASSERT_FALSE(storage.saveHistory(someRecords(2)));
    EXPECT_EQ(test::fileMode(file), 0600);
}

TEST_F(EncryptedStorageTest, DamagedFilesAndWrongKeysFailToLoadAndStayUntouched)
{
    ASSERT_FALSE(storage.saveHistory(someRecords(3)));
    const QByteArray good = readFile(file);
    const QByteArray key = storedKey();
    QByteArray flipped = good;
    flipped[20] = char(flipped[20] ^ 0x04);

    using Kind = HistoryStorageError::Kind;
    struct Case {
        const char* name;
        QByteArray contents;
        std::optional<QByteArray> key; // none: no item
        Kind kind;
    };
    const Case cases[] = {
        { "27 bytes", good.left(27), key, Kind::invalidFile },
        { "28 bytes with a wrong tag", good.left(28), key, Kind::authenticationFailed },
        { "altered byte", flipped, key, Kind::authenticationFailed },
        { "truncated", good.left(good.size() - 1), key, Kind::authenticationFailed },
        { "wrong key", good, *crypto::makeAes256Key(), Kind::authenticationFailed },
        { "key of a wrong length", good, QByteArray(16, 'k'), Kind::authenticationFailed },
        { "key item removed", good, std::nullopt, Kind::keyMissing },
        { "not a JSON array inside", *crypto::sealAesGcm(key, "{\"a\":1}").box, key, Kind::decodingFailed },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore store;
        ScopedInstall<SecretStore> install(store);
        if (c.key)
            store.write(kService, kAccount, *c.key);
        writeFile(file, c.contents);
        const HistoryLoadResult result = storage.loadHistory();
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind, c.kind);
        EXPECT_FALSE(result.error->isTransient());
        EXPECT_TRUE(result.records.isEmpty());
        // Nothing is created, replaced or deleted by a failed load.
        EXPECT_EQ(readFile(file), c.contents);
        EXPECT_EQ(store.contains(kService, kAccount), c.key.has_value());
        if (c.key) {
            EXPECT_EQ(store.read(kService, kAccount).data, *c.key);
        }
        EXPECT_EQ(store.removes, 0);
        EXPECT_EQ(store.writes, c.key ? 1 : 0);
    }
}

TEST_F(EncryptedStorageTest, KeyIsCreatedOnlyWhenTheKeyringSaysItIsMissingAndNoFileExists)
{
    using Kind = HistoryStorageError::Kind;
    struct Case {
        const char* name;
        bool fileExists;
        bool keyExists;
        bool locked;
        bool failWrites;
        std::optional<Kind> saveError; // none: the save succeeds
        bool keyCreated;
    };
    const Case cases[] = {
        { "missing key, no file", false, false, false, false, std::nullopt, true },
        { "existing key, existing file", true, true, false, false, std::nullopt, false },
        { "missing key, existing file", true, false, false, false, Kind::keyMissing, false },
        { "locked, no file", false, false, true, false, Kind::keyringUnavailable, false },
        { "locked, existing key and file", true, true, true, false, Kind::keyringUnavailable, false },
        { "key cannot be stored", false, false, false, true, Kind::keySaveFailed, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        MemorySecretStore store;
        ScopedInstall<SecretStore> install(store);
        std::optional<QByteArray> oldKey;
        QByteArray oldFile;
        if (c.fileExists) {
            ASSERT_FALSE(storage.saveHistory(someRecords(4)));
            oldKey = store.read(kService, kAccount).data;
            oldFile = readFile(file);
            if (!c.keyExists)
                store.remove(kService, kAccount);
        }
        const int removesBefore = store.removes;
        store.locked = c.locked;
        store.failWrites = c.failWrites;

        test::LogCapture logs;
        const auto error = storage.saveHistory(someRecords(2));
        ASSERT_EQ(error.has_value(), c.saveError.has_value());
        if (error) {
            EXPECT_EQ(error->kind, *c.saveError);
            EXPECT_EQ(error->isTransient(), c.locked);
        }

        store.locked = false;
        EXPECT_EQ(store.removes, removesBefore);
        if (c.saveError) {
            // Nothing written, the old file (if any) whole, the key item as it was.
            EXPECT_EQ(QFile::exists(file), c.fileExists);
            if (c.fileExists) {
                EXPECT_EQ(readFile(file), oldFile);
            }
            EXPECT_EQ(store.contains(kService, kAccount), c.keyExists);
            if (c.keyExists) {
                EXPECT_EQ(store.read(kService, kAccount).data, *oldKey);
            }
        } else {
            EXPECT_EQ(storage.loadHistory().records.size(), 2);
        }
        if (c.keyCreated) {
            EXPECT_EQ(store.read(kService, kAccount).data.size(), 32);
        }
        EXPECT_EQ(logs.contains(QStringLiteral("[EncryptedStorage] Failed to save encryption key to Keychain: ")),
                  c.failWrites);
    }
}

namespace {

// A keyring that lets the first two reads in at once: each answers only when
// the other has come too, so two threads both find no key before either
// stores one.
class MeetingKeyring : public MemorySecretStore {
public:
    SecretResult read(const QString& service, const QString& account) override
    {
        SecretResult result = MemorySecretStore::read(service, account);
        std::unique_lock lock(m_mutex);
        if (m_arrived < 2) {
            ++m_arrived;
            m_met.notify_all();
            // Long enough only to stop a test that went wrong from hanging.
            m_met.wait_for(lock, std::chrono::minutes(1), [&] { return m_arrived == 2; });
        }
        return result;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_met;
    int m_arrived = 0;
};

// What the safety backup's sealing on a worker and the history writer gave.
struct FirstKeyRace {
    std::optional<QByteArray> sealed;
    HistoryStorageError sealError { HistoryStorageError::Kind::encryptionFailed, {} };
    std::optional<HistoryStorageError> saveError;
};

// Whatever the order of the two: one key is made and stored, and both what was
// sealed and the file open with it.
void expectOneKeyForBoth(EncryptedStorage& storage, MemorySecretStore& keyring, const QList<DictationRecord>& records,
                         const FirstKeyRace& race)
{
    ASSERT_TRUE(race.sealed) << race.sealError.message.toStdString();
    ASSERT_FALSE(race.saveError) << race.saveError->message.toStdString();
    EXPECT_EQ(keyring.writes, 1) << "one key stored";
    EXPECT_EQ(keyring.read(kService, kAccount).data.size(), 32);

    const HistoryLoadResult file = storage.loadHistory();
    ASSERT_FALSE(file.error) << file.error->message.toStdString();
    EXPECT_EQ(file.records, records);
    const HistoryLoadResult box = storage.openHistory(*race.sealed);
    ASSERT_FALSE(box.error) << box.error->message.toStdString();
    EXPECT_EQ(box.records, records);
}

// A keyring that holds back the answer of its first read, given before any
// key exists, until the test lets it go: meanwhile another thread makes the
// key and writes the history file.
class HeldFirstReadKeyring : public MemorySecretStore {
public:
    SecretResult read(const QString& service, const QString& account) override
    {
        SecretResult result = MemorySecretStore::read(service, account);
        std::unique_lock lock(m_mutex);
        if (!m_held) {
            m_held = true;
            m_changed.notify_all();
            // Long enough only to stop a test that went wrong from hanging.
            m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_released; });
        }
        return result;
    }
    void waitUntilHeld()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_held; });
    }
    void release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

} // namespace

// The safety backup seals the history on a worker while the history writer
// saves it, on a first history with no key yet, both finding no key at once.
TEST_F(EncryptedStorageTest, TwoThreadsThatFindNoKeyAtOnceMakeOneKey)
{
    MeetingKeyring meeting;
    ScopedInstall<SecretStore> install { meeting };
    const QList<DictationRecord> records = someRecords(3);
    FirstKeyRace race;
    std::thread backup([&] { race.sealed = storage.sealHistory(records, &race.sealError); });
    std::thread writer([&] { race.saveError = storage.saveHistory(records); });
    backup.join();
    writer.join();
    expectOneKeyForBoth(storage, meeting, records, race);
}

// The backup's sealing finds no key; before it looks further, the history
// writer makes the key and writes the file. The sealing must take that key,
// not report the file as one whose key is missing.
TEST_F(EncryptedStorageTest, AThreadThatFoundNoKeyTakesTheKeyAnotherMadeWithTheFile)
{
    HeldFirstReadKeyring held;
    ScopedInstall<SecretStore> install { held };
    const QList<DictationRecord> records = someRecords(3);
    FirstKeyRace race;
    std::thread backup([&] { race.sealed = storage.sealHistory(records, &race.sealError); });
    held.waitUntilHeld();
    race.saveError = storage.saveHistory(records);
    held.release();
    backup.join();
    expectOneKeyForBoth(storage, held, records, race);
}

TEST_F(EncryptedStorageTest, LockedKeyringFailsTheLoadAsTransient)
{
    ASSERT_FALSE(storage.saveHistory(someRecords(3)));
    const QByteArray before = readFile(file);
    const QByteArray key = storedKey();
    keyring.locked = true;
    const HistoryLoadResult result = storage.loadHistory();
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->isTransient());
    keyring.locked = false;
    EXPECT_EQ(storedKey(), key);
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(storage.loadHistory().records.size(), 3);
}

TEST_F(EncryptedStorageTest, UndecodableRecordsAreSkippedAndTheFileCopiedAside)
{
    ASSERT_FALSE(storage.saveHistory(someRecords(1)));
    QJsonArray array;
    array.append(someRecords(1).first().toJson());
    array.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("broken") } });
    array.append(someRecords(1).first().toJson());
    writeFile(file, *crypto::sealAesGcm(storedKey(), QJsonDocument(array).toJson()).box);
    const QByteArray before = readFile(file);

    test::LogCapture logs;
    const HistoryLoadResult result = storage.loadHistory();
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.records.size(), 2);
    EXPECT_EQ(result.skippedRecords, 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("Skipped invalid history record at index 1")));
    const QStringList copies = QDir(folder).entryList({ QStringLiteral("history.encrypted.backup-*") });
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(readFile(folder + QLatin1Char('/') + copies.first()), before);
    EXPECT_EQ(test::fileMode(folder + QLatin1Char('/') + copies.first()), 0600);
}

TEST_F(EncryptedStorageTest, ARecordNestedDeepOrWithAnEndlessDurationCostsNothing)
{
    ASSERT_FALSE(storage.saveHistory(someRecords(1)));
    const QList<DictationRecord> records = someRecords(3);
    QByteArray json = history_json::encode(records);
    // The middle record carries a value nested deeper than the reader's old limit, the last one a duration of 2e308.
    const QByteArray deep = QByteArray(80, '[') + QByteArray(80, ']');
    const QByteArray middle = ",{\"id\":\"" + json::uuidString(records.at(1).id).toUtf8() + "\"";
    ASSERT_TRUE(json.contains(middle));
    json.replace(middle, middle + ",\"notes\":" + deep);
    const QByteArray lastDuration = "\"durationSeconds\":" + QByteArray::number(records.at(2).durationSeconds);
    ASSERT_EQ(json.count(lastDuration), 1);
    json.replace(lastDuration, "\"durationSeconds\":2e308");
    writeFile(file, *crypto::sealAesGcm(storedKey(), json).box);

    HistoryLoadResult result = storage.loadHistory();
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.skippedRecords, 0);
    ASSERT_EQ(result.records.size(), 3);
    EXPECT_EQ(result.records.at(0), records.at(0));
    EXPECT_EQ(result.records.at(1), records.at(1));
    EXPECT_EQ(result.records.at(2).id, records.at(2).id);
    EXPECT_EQ(result.records.at(2).durationSeconds, DictationRecord::longestDurationSeconds);
    EXPECT_TRUE(QDir(folder).entryList({ QStringLiteral("history.encrypted.*") }).isEmpty()) << "nothing to copy aside";
    // Saved and read again, the duration is the one it was read with.
    ASSERT_FALSE(storage.saveHistory(result.records));
    result = storage.loadHistory();
    ASSERT_EQ(result.records.size(), 3);
    EXPECT_EQ(result.records.at(2).durationSeconds, DictationRecord::longestDurationSeconds);
}

TEST_F(EncryptedStorageTest, UnreadableFileIsMovedAsideWhole)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    writeFile(file, QByteArray(100, 'z'));
    auto aside = storage.moveUnreadableFileAside();
    ASSERT_TRUE(aside);
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(QFileInfo(*aside).fileName().startsWith(QStringLiteral("history.encrypted.unreadable-")));
    EXPECT_EQ(readFile(*aside), QByteArray(100, 'z'));
    writeFile(file, QByteArray(5, 'y'));
    auto second = storage.moveUnreadableFileAside(); // same second: a new name, nothing overwritten
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *aside);
    EXPECT_EQ(readFile(*aside), QByteArray(100, 'z'));
}

TEST_F(EncryptedStorageTest, MigrationFromTheSettings)
{
    const QString legacyKey = QStringLiteral("dictationHistory");
    const QString flag = QStringLiteral("parlen_history_migrated_to_encrypted");
    const QList<DictationRecord> legacy = someRecords(3);

    struct Case {
        const char* name;
        std::optional<QVariant> value;
        bool locked;
        bool existingFile;
        bool migrated;      // records moved, legacy value removed
        bool flagSet;
        int recordsInFile;  // -1: no file
    };
    const Case cases[] = {
        { "nothing stored", std::nullopt, false, false, false, true, -1 },
        { "not JSON", QVariant(QByteArray("{not json")), false, false, false, true, -1 },
        { "one bad element", QVariant(QByteArray("[{\"id\":1}]")), false, false, false, true, -1 },
        { "valid", QVariant(DictationRecord::encodeList(legacy)), false, false, true, true, 3 },
        { "valid, as text", QVariant(QString::fromUtf8(DictationRecord::encodeList(legacy))), false, false, true, true, 3 },
        { "valid, next to an existing file", QVariant(DictationRecord::encodeList(legacy)), false, true, true, true, 5 },
        { "keyring locked", QVariant(DictationRecord::encodeList(legacy)), true, false, false, false, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        MemoryDefaults settings;
        ScopedInstall<SettingsStore> installSettings(settings);
        MemorySecretStore store;
        ScopedInstall<SecretStore> install(store);
        if (c.existingFile) {
            ASSERT_FALSE(storage.saveHistory(someRecords(2)));
        }
        if (c.value)
            settings.setValue(legacyKey, *c.value);
        store.locked = c.locked;

        test::LogCapture logs;
        storage.migrateFromSettingsStore();
        store.locked = false;
        EXPECT_EQ(settings.boolean(flag, false), c.flagSet);
        EXPECT_EQ(settings.contains(legacyKey), c.value.has_value() && !c.migrated);
        EXPECT_EQ(logs.contains(QStringLiteral("[EncryptedStorage] Migrated 3 history records from the settings file to encrypted storage")),
                  c.migrated);
        EXPECT_EQ(logs.contains(QStringLiteral("[EncryptedStorage] Migration failed: ")), c.locked);
        if (c.recordsInFile < 0) {
            EXPECT_FALSE(QFile::exists(file));
        } else {
            EXPECT_EQ(storage.loadHistory().records.size(), c.recordsInFile);
        }

        // A second run does nothing once the flag is set.
        if (c.flagSet) {
            settings.setValue(legacyKey, DictationRecord::encodeList(someRecords(1)));
            storage.migrateFromSettingsStore();
            EXPECT_TRUE(settings.contains(legacyKey));
        }
    }
}

// ---- records kept while the history cannot be read ----

namespace {

QStringList pendingFilesIn(const QString& folder)
{
    return QDir(folder).entryList({ QStringLiteral("history.encrypted.pending-*") }, QDir::Files, QDir::Name);
}

} // namespace

TEST_F(EncryptedStorageTest, RecordsKeptWhileTheKeyringIsLockedOpenOnlyWithTheHistoryKey)
{
    const QList<DictationRecord> stored = someRecords(2);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QString publicKey = folder + QStringLiteral("/history.pending.pub");
    EXPECT_EQ(readFile(publicKey).size(), 32);
    EXPECT_EQ(test::fileMode(publicKey), 0600);

    keyring.locked = true;
    const int keyringCalls = keyring.reads + keyring.writes + keyring.removes;
    QList<DictationRecord> kept = someRecords(3);
    kept[0].originalText = QStringLiteral("Diktát při zamčené klíčence");
    const QString path = storage.newPendingFilePath();
    ASSERT_FALSE(storage.savePendingHistory(kept, path));
    EXPECT_EQ(keyring.reads + keyring.writes + keyring.removes, keyringCalls) << "sealed without the keyring";
    EXPECT_EQ(pendingFilesIn(folder), QStringList { QFileInfo(path).fileName() });
    EXPECT_EQ(test::fileMode(path), 0600);
    const QByteArray sealed = readFile(path);
    EXPECT_FALSE(sealed.contains("Diktát"));
    // Neither the history key nor anything beside the history opens it: its key is derived from the history key.
    for (const QByteArray& candidate : { storedKey(), readFile(publicKey), readFile(file).left(32) })
        EXPECT_FALSE(crypto::openWithPrivateKey(candidate, sealed));

    // Still locked: the load fails as the history's own load does, and leaves the pending file.
    const HistoryLoadResult locked = storage.loadHistoryWithPendingRecords();
    ASSERT_TRUE(locked.error);
    EXPECT_TRUE(locked.error->isTransient());
    EXPECT_EQ(readFile(path), sealed);

    keyring.locked = false;
    const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
    ASSERT_FALSE(loaded.error) << loaded.error->message.toStdString();
    EXPECT_EQ(loaded.records, kept + stored);
    EXPECT_EQ(loaded.pendingFiles, QStringList { path });
    EXPECT_EQ(readFile(path), sealed) << "removed by the caller once the history is written";
    // The history file alone, as before.
    EXPECT_EQ(storage.loadHistory().records, stored);
}

TEST_F(EncryptedStorageTest, KeptRecordsAreTakenInOnceEachAndTheLaterEditStays)
{
    const QDateTime earlier = QDateTime(QDate(2025, 2, 2), QTime(9, 0), Qt::UTC);
    const QDateTime later = earlier.addSecs(3600);
    QList<DictationRecord> stored = someRecords(3);
    for (DictationRecord& record : stored)
        record.modifiedAt = earlier;
    ASSERT_FALSE(storage.saveHistory(stored));

    // An older session kept an edit of stored[0] made later, one of stored[1] made before the history's, and a new record.
    DictationRecord editedLater = stored[0];
    editedLater.processedText = QStringLiteral("edited later");
    editedLater.modifiedAt = later;
    DictationRecord editedBefore = stored[1];
    editedBefore.processedText = QStringLiteral("edited before");
    editedBefore.modifiedAt = earlier.addSecs(-60);
    DictationRecord same = stored[2];
    same.processedText = QStringLiteral("same stamp");
    const QList<DictationRecord> said = someRecords(2);
    const QString older = storage.newPendingFilePath();
    ASSERT_FALSE(storage.savePendingHistory({ said[0], editedLater, editedBefore, same }, older));
    // A newer session kept another record and the first again.
    clock.advance(std::chrono::seconds(1));
    const QString newer = storage.newPendingFilePath();
    ASSERT_FALSE(storage.savePendingHistory({ said[1], said[0] }, newer));
    // A damaged pending file and one with a record that cannot be read are left for later.
    const QString damaged = folder + QStringLiteral("/history.encrypted.pending-damaged");
    writeFile(damaged, QByteArray(80, 'x'));
    const DictationRecord partlyKept = someRecords(1).first();
    QJsonArray partly;
    partly.append(partlyKept.toJson());
    partly.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("broken") } });
    const QString partlyRead = folder + QStringLiteral("/history.encrypted.pending-partly");
    writeFile(
        partlyRead,
        *crypto::sealForPublicKey(readFile(folder + QStringLiteral("/history.pending.pub")), QJsonDocument(partly).toJson()).box);

    test::LogCapture logs;
    const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
    ASSERT_FALSE(loaded.error) << loaded.error->message.toStdString();
    // New records in front, those of the newest files first (the numbered files come after files of other names).
    const QList<DictationRecord> expected { said[1], said[0], partlyKept, editedLater, stored[1], stored[2] };
    EXPECT_EQ(loaded.records, expected);
    EXPECT_EQ(loaded.pendingFiles, (QStringList { newer, older }));
    EXPECT_TRUE(
        logs.contains(QStringLiteral("[EncryptedStorage] ⚠️ Kept records in history.encrypted.pending-damaged cannot be "
                                     "opened")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[EncryptedStorage] ⚠️ 1 kept records in history.encrypted.pending-partly could "
                                             "not be read; the file is left in place")));
    EXPECT_EQ(pendingFilesIn(folder).size(), 4) << "nothing is removed by a load";
}

TEST_F(EncryptedStorageTest, WithoutTheKeyBesideTheHistoryNothingIsKept)
{
    const QString path = storage.newPendingFilePath();
    const auto error = storage.savePendingHistory(someRecords(2), path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, HistoryStorageError::Kind::noPendingKey);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(keyring.reads + keyring.writes + keyring.removes, 0);
}

// A kept file carries the ids its session deleted: they go from the history
// and from older kept files, not from a newer file that holds the record.
TEST_F(EncryptedStorageTest, DeletionsKeptBesideRecordsTakeOutOnlyOlderCopies)
{
    QList<DictationRecord> stored = someRecords(4);
    for (DictationRecord& record : stored)
        record.modifiedAt = QDateTime(QDate(2025, 2, 2), QTime(9, 0), Qt::UTC);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QList<DictationRecord> made = someRecords(2); // made by the older session and by the newer one
    DictationRecord edited = stored[2];
    edited.processedText = QStringLiteral("upraveno");
    edited.modifiedAt = stored[2].modifiedAt->addSecs(60);

    const QString older = storage.newPendingFilePath();
    ASSERT_FALSE(storage.savePendingHistory({ made[0], edited }, older, { stored[0].id, made[1].id }));
    clock.advance(std::chrono::seconds(1));
    const QString newer = storage.newPendingFilePath();
    ASSERT_FALSE(storage.savePendingHistory({ made[1], stored[0] }, newer, { made[0].id, stored[1].id }));

    test::LogCapture logs;
    const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
    ASSERT_FALSE(loaded.error) << loaded.error->message.toStdString();
    EXPECT_EQ(loaded.records, (QList<DictationRecord> { made[1], stored[0], edited, stored[3] }));
    EXPECT_EQ(loaded.pendingFiles, (QStringList { newer, older }));
    EXPECT_TRUE(loaded.unopenedPendingFiles.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[EncryptedStorage] 2 records deleted while the history could not be read stay "
                                             "deleted (%1)")
                                  .arg(QFileInfo(older).fileName())));

    // Without deletions the array is what it always was; a reader that knows
    // no deletions takes none of them for a record.
    EXPECT_EQ(history_json::encode(made, {}), history_json::encode(made));
    const QByteArray withDeletion = history_json::encode(made, { stored[1].id });
    EXPECT_TRUE(withDeletion.endsWith(",{\"deletedRecordId\":\"" + json::uuidString(stored[1].id).toLatin1() + "\"}]"));
    const auto plain = history_json::decode(withDeletion, QStringLiteral("[Test]"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->records, made);
    EXPECT_EQ(plain->skipped, 1);
    const auto knowing = history_json::decode(withDeletion, QStringLiteral("[Test]"), true);
    ASSERT_TRUE(knowing);
    EXPECT_EQ(knowing->records, made);
    EXPECT_EQ(knowing->skipped, 0);
    EXPECT_EQ(knowing->deletedIds, QSet<QUuid> { stored[1].id });
    const auto onlyDeletions = history_json::decode(history_json::encode({}, { stored[1].id }), QStringLiteral("[Test]"), true);
    ASSERT_TRUE(onlyDeletions);
    EXPECT_TRUE(onlyDeletions->records.isEmpty());
    EXPECT_EQ(onlyDeletions->deletedIds.size(), 1);
}

// Kept files are taken in the order they were written, whatever the clock or
// the time zone said meanwhile: a record a later session deleted stays
// deleted. Files named by the local time (as older builds named them) still
// load, before the numbered ones.
TEST_F(EncryptedStorageTest, KeptFilesAreTakenInTheOrderTheyWereWrittenWhateverTheClockSays)
{
    struct Case {
        const char* name;
        QByteArray zoneBefore;
        QByteArray zoneAfter;
        std::chrono::seconds clockMoves;
    };
    const Case cases[] = {
        { "clock set back", "UTC0", "UTC0", std::chrono::hours(-1) },
        { "summer time ends", "CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", std::chrono::minutes(30) },
        { "journey west", "CET-1", "EST5", std::chrono::hours(1) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        clock.setNow(QDateTime(QDate(2025, 10, 26), QTime(0, 40), Qt::UTC)); // 02:40 summer time in Prague
        const QList<DictationRecord> stored = someRecords(2);
        ASSERT_FALSE(storage.saveHistory(stored));
        const DictationRecord said = someRecords(1).first();
        QString earlier;
        {
            test::ScopedEnvironment zone("TZ", c.zoneBefore);
            earlier = storage.newPendingFilePath();
            ASSERT_FALSE(storage.savePendingHistory({ said, stored[0], stored[1] }, earlier));
        }
        clock.setNow(clock.now().addSecs(c.clockMoves.count()));
        QString later;
        {
            test::ScopedEnvironment zone("TZ", c.zoneAfter);
            later = storage.newPendingFilePath();
            // The later session took the earlier one's record in and deleted it.
            ASSERT_FALSE(storage.savePendingHistory(stored, later, { said.id }));
        }
        const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
        ASSERT_FALSE(loaded.error) << loaded.error->message.toStdString();
        EXPECT_EQ(loaded.records, stored) << "the deletion made later stands";
        EXPECT_EQ(loaded.pendingFiles, (QStringList { later, earlier }));
    }

    // A file named by an older build is older than every numbered one.
    QDir(folder).removeRecursively();
    const QList<DictationRecord> stored = someRecords(2);
    ASSERT_FALSE(storage.saveHistory(stored));
    const DictationRecord said = someRecords(1).first();
    const QString named = folder + QStringLiteral("/history.encrypted.pending-20991231-235959");
    ASSERT_FALSE(storage.savePendingHistory({ said, stored[0], stored[1] }, named));
    const QString numbered = storage.newPendingFilePath();
    ASSERT_FALSE(storage.savePendingHistory(stored, numbered, { said.id }));
    const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
    ASSERT_FALSE(loaded.error) << loaded.error->message.toStdString();
    EXPECT_EQ(loaded.records, stored);
    EXPECT_EQ(loaded.pendingFiles, (QStringList { numbered, named }));
    EXPECT_TRUE(storage.newPendingFilePath() > numbered) << "numbered after the files there";
}

// A kept file that cannot be read once (its open refused, an I/O error in its
// read) holds back the files kept after it, and is told with the reason: the
// files are taken in their order at a later load, and an older edit never
// lands on top of a newer deletion. The caller here does what the store does:
// it writes what was loaded and removes the files taken in.
TEST_F(EncryptedStorageTest, AKeptFileThatCannotBeReadOnceHoldsBackTheNewerOnes)
{
    using test::Fault;
    struct Case {
        const char* name;
        bool olderFails;
        Fault::Call call;
        int error;
    };
    const Case cases[] = {
        { "the older file's open refused", true, Fault::Open, EACCES },
        { "an I/O error in the older file's read", true, Fault::Read, EIO },
        { "an I/O error in the newer file's read", false, Fault::Read, EIO },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        QList<DictationRecord> stored = someRecords(3);
        for (DictationRecord& record : stored)
            record.modifiedAt = QDateTime(QDate(2025, 2, 2), QTime(9, 0), Qt::UTC);
        ASSERT_FALSE(storage.saveHistory(stored));
        // One session edits stored[0], the next one deletes it.
        DictationRecord edited = stored[0];
        edited.processedText = QStringLiteral("upraveno před smazáním");
        edited.modifiedAt = stored[0].modifiedAt->addSecs(60);
        const QString older = storage.newPendingFilePath();
        ASSERT_FALSE(storage.savePendingHistory({ edited, stored[1], stored[2] }, older));
        clock.advance(std::chrono::seconds(1));
        const QString newer = storage.newPendingFilePath();
        ASSERT_FALSE(storage.savePendingHistory({ stored[1], stored[2] }, newer, { edited.id }));
        const QList<DictationRecord> expected { stored[1], stored[2] };

        const auto start = [&] {
            const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
            if (loaded.error)
                return;
            EXPECT_FALSE(loaded.records.contains(edited)) << "the deletion stands";
            EXPECT_FALSE(storage.saveHistory(loaded.records));
            for (const QString& path : loaded.pendingFiles)
                EXPECT_TRUE(QFile::remove(path));
        };
        {
            test::ScopedFault fault({ .call = c.call, .path = (c.olderFails ? older : newer).toStdString(), .error = c.error });
            test::LogCapture logs;
            start();
            EXPECT_EQ(fault.hits(), 1);
            EXPECT_TRUE(logs.contains(QString::fromLocal8Bit(std::strerror(c.error))));
            EXPECT_FALSE(logs.contains(QStringLiteral("invalid parameter size")));
        }
        start();
        start();
        EXPECT_EQ(storage.loadHistory().records, expected);
        EXPECT_TRUE(pendingFilesIn(folder).isEmpty());
    }
}

// A kept file's number is never too large for the next one: that one is
// numbered after it in the same form, and taken in after it.
TEST_F(EncryptedStorageTest, TheFileKeptAfterOneWithAHugeNumberComesAfterIt)
{
    struct Case {
        const char* number;
        const char* next;
    };
    const Case cases[] = {
        { "000041", "000042" },
        { "9223372036854775807", "9223372036854775808" },
        { "99999999999999999999", "100000000000000000000" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        QDir(folder).removeRecursively();
        const QList<DictationRecord> stored = someRecords(2);
        ASSERT_FALSE(storage.saveHistory(stored));
        const DictationRecord said = someRecords(1).first();
        const QString last = folder
            + QStringLiteral("/history.encrypted.pending-n%1-20260101-120000").arg(QLatin1String(c.number));
        ASSERT_FALSE(storage.savePendingHistory({ said, stored[0], stored[1] }, last));

        const QString next = storage.newPendingFilePath();
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^history\\.encrypted\\.pending-n%1-\\d{8}-\\d{6}$").arg(QLatin1String(c.next)))
                .match(QFileInfo(next).fileName())
                .hasMatch())
            << next.toStdString();
        ASSERT_FALSE(storage.savePendingHistory(stored, next, { said.id }));
        const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
        ASSERT_FALSE(loaded.error) << loaded.error->message.toStdString();
        EXPECT_EQ(loaded.records, stored) << "the deletion made later stands";
        EXPECT_EQ(loaded.pendingFiles, (QStringList { next, last }));
    }
}
