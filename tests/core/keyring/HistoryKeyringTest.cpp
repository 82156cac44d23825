// The history key and the sync key against a real gnome-keyring Secret Service
// in a private D-Bus session (tests/support/with-keyring.sh starts it). Every
// test begins with the keyring open and neither key in it, whatever ran before.

#include "core/sync/SyncFieldEncryption.h"
#include "core/history/EncryptedStorage.h"
#include "core/store/AppState.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "platform/Crypto.h"
#include "platform/QtKeychainSecretStore.h"
#include "platform/SettingsStore.h"

#include "support/Coroutines.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/QuietStore.h"
#include "support/RealKeyring.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

using namespace parlen;

namespace {

const QString historyService = QStringLiteral("app.parlen.encryption");
const QString historyAccount = QStringLiteral("history_encryption_key");
const QString syncService = QStringLiteral("app.parlen.cloudkit");
const QString syncAccount = QStringLiteral("cloudkit_encryption_key");

using test::itemCount;

// The sync key as the interface thread has it for a batch: awaited, never made.
std::optional<QByteArray> awaitedSyncKey()
{
    const auto read = test::launch(SyncFieldEncryption::shared().keyAwaited(false));
    EXPECT_TRUE(test::waitUntil([&] { return read->has_value(); }));
    return read->value_or(std::nullopt);
}

QList<DictationRecord> someRecords(int n)
{
    QList<DictationRecord> records;
    for (int i = 0; i < n; ++i)
        records.append(DictationRecord(QUuid::createUuid(), QDateTime(QDate(2025, 3, 1), QTime(9, i), Qt::UTC),
                                       QStringLiteral("věta %1").arg(i), QStringLiteral("Věta %1.").arg(i), std::nullopt, 2.0));
    return records;
}

QStringList texts(const QList<DictationRecord>& records)
{
    QStringList out;
    for (const DictationRecord& record : records)
        out.append(record.originalText);
    return out;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Starts the store and waits for the line that ends its start-up load.
bool started(AppState& state, const test::LogCapture& logs, const QString& line)
{
    state.start();
    return test::waitUntil([&] { return logs.contains(line); });
}

const QString loadedLine = QStringLiteral(" history records (async)");
const QString notLoadedLine = QStringLiteral("[AppState] ❌ Failed to load history: ");

struct ToastsSeen : ToastManager {
    QStringList errors;
    void showError(const QString&, const QString& message) override { errors << message; }
    void showInfo(const QString&, const QString&) override { }
};

// A store's surroundings for a test of its own: quiet services, the toasts
// it shows, and a history folder of its own.
struct HistoryHome {
    test::QuietStoreServices services;
    ToastsSeen toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    QTemporaryDir data;
    EncryptedStorage here { data.path() };
    ScopedInstall<EncryptedStorage> installStorage { here };
};

// A dictation said now, in a session whose history folder is `home`.
DictationRecord saidNow(HistoryHome& home, const QString& text)
{
    return DictationRecord(QUuid::createUuid(), home.services.clock.now(), text, text + QLatin1Char('.'), std::nullopt, 2.0);
}

QStringList keptFiles(const HistoryHome& home)
{
    return QDir(home.data.path()).entryList({ QStringLiteral("history.encrypted.pending-*") });
}

void lockKeyring()
{
    const QDBusMessage lock = test::lockLoginCollection();
    ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();
}

void unlockKeyring()
{
    const QDBusMessage open = test::unlockLoginCollection();
    ASSERT_EQ(open.type(), QDBusMessage::ReplyMessage) << open.errorMessage().toStdString();
}

class HistoryKeyring : public test::RealKeyringFixture {
protected:
    void SetUp() override
    {
        test::RealKeyringFixture::SetUp();
        if (IsSkipped())
            return;
        unlockKeyring();
        for (const auto& [service, account] :
             { std::pair(historyService, historyAccount), std::pair(syncService, syncAccount) }) {
            const SecretStatus removed = keyring.remove(service, account).status;
            ASSERT_TRUE(removed == SecretStatus::ok || removed == SecretStatus::notFound);
        }
    }
    void TearDown() override
    {
        // A test that stops with the keyring locked leaves it open for the next.
        if (!IsSkipped())
            test::unlockLoginCollection();
    }

    QtKeychainSecretStore keyring;
    ScopedInstall<SecretStore> install { keyring };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    QTemporaryDir folder;
    EncryptedStorage storage { folder.path() };
    QString file = folder.filePath(QStringLiteral("history.encrypted"));
};

} // namespace

TEST_F(HistoryKeyring, FirstSaveCreatesTheKeyAndTheFileOpensWithIt)
{
    ASSERT_EQ(keyring.read(historyService, historyAccount).status, SecretStatus::notFound);
    HistoryLoadResult empty = storage.loadHistory();
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(0, 0)) << "no file, no key made";

    const QList<DictationRecord> records = someRecords(5);
    ASSERT_FALSE(storage.saveHistory(records));
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(1, 0));
    EXPECT_EQ(keyring.read(historyService, historyAccount).data.size(), 32);
    HistoryLoadResult loaded = storage.loadHistory();
    ASSERT_FALSE(loaded.error);
    EXPECT_EQ(loaded.records, records);

    ASSERT_FALSE(storage.saveHistory(someRecords(6)));
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(1, 0)) << "one key, reused";
}

TEST_F(HistoryKeyring, SyncKeyIsMadeBySealingOnlyAndOpeningNeverMakesOne)
{
    const QString foreign = QString::fromLatin1(crypto::sealAesGcm(*crypto::makeAes256Key(), "text").box->toBase64());
    EXPECT_FALSE(SyncFieldEncryption::shared().decrypt(foreign));
    EXPECT_FALSE(awaitedSyncKey());
    EXPECT_EQ(itemCount(syncService, syncAccount), std::make_pair(0, 0));

    auto sealed = SyncFieldEncryption::shared().encrypt(QStringLiteral("Dobrý den"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(itemCount(syncService, syncAccount), std::make_pair(1, 0));
    EXPECT_EQ(SyncFieldEncryption::shared().decrypt(*sealed), QStringLiteral("Dobrý den"));
    // Read once for a batch, awaited on the interface thread.
    EXPECT_EQ(SyncFieldEncryption::open(*sealed, awaitedSyncKey()), QStringLiteral("Dobrý den"));
}

// Started with the login keyring locked, and quit with it still locked: the
// dictations the session held are in the history after an unlocked restart.
TEST_F(HistoryKeyring, DictationsOfASessionWhoseKeyringStaysLockedAreThereAfterAnUnlockedRestart)
{
    // Whatever ran before, the test starts with the keyring open.
    const QDBusMessage open = test::unlockLoginCollection();
    ASSERT_EQ(open.type(), QDBusMessage::ReplyMessage) << open.errorMessage().toStdString();
    test::QuietStoreServices services;
    QTemporaryDir data;
    EncryptedStorage here(data.path());
    ScopedInstall<EncryptedStorage> installStorage { here };
    const QList<DictationRecord> stored = someRecords(4);
    ASSERT_FALSE(here.saveHistory(stored));
    const QByteArray before = readFile(data.filePath(QStringLiteral("history.encrypted")));

    const QDBusMessage lock = test::lockLoginCollection();
    ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();
    QList<DictationRecord> said;
    {
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, notLoadedLine));
        ASSERT_FALSE(state.isHistoryLoaded());
        for (int i = 0; i < 3; ++i) {
            said.prepend(DictationRecord(QUuid::createUuid(), services.clock.now(),
                                         QStringLiteral("při zamčené klíčence %1").arg(i),
                                         QStringLiteral("Při zamčené klíčence %1.").arg(i), std::nullopt, 2.0));
            state.addRecord(said.first());
        }
        state.flushPendingWrites(); // the quit, the keyring still locked
        EXPECT_TRUE(logs.contains(
            QStringLiteral("[AppState] ❌ Failed to save history: the stored history could not be read, so it is not replaced")));
        EXPECT_EQ(state.historyRecordsNotKept(), 0);
    }
    EXPECT_EQ(readFile(data.filePath(QStringLiteral("history.encrypted"))), before);

    const QDBusMessage unlock = test::unlockLoginCollection();
    ASSERT_EQ(unlock.type(), QDBusMessage::ReplyMessage) << unlock.errorMessage().toStdString();
    test::LogCapture logs;
    AppState state;
    ASSERT_TRUE(started(state, logs, loadedLine));
    EXPECT_EQ(texts(state.history()), texts(said + stored));
    state.flushPendingWrites();
    const HistoryLoadResult file = here.loadHistory();
    ASSERT_FALSE(file.error) << describe(*file.error).toStdString();
    EXPECT_EQ(texts(file.records), texts(said + stored));
    EXPECT_TRUE(QDir(data.path()).entryList({ QStringLiteral("history.encrypted.pending-*") }).isEmpty());
}

// Read at an unlocked start, then the keyring locks and stays locked, over
// that session's quit and the whole of the next: what the two sessions
// deleted, edited and added is what the history holds after the unlocked
// restart, and the dictations kept aside by a session that started locked
// are told as kept.
TEST_F(HistoryKeyring, DeletionsOfSessionsWhoseKeyringStaysLockedStandAfterAnUnlockedRestart)
{
    unlockKeyring();
    HistoryHome home;
    const QList<DictationRecord> stored = someRecords(7);
    ASSERT_FALSE(home.here.saveHistory(stored));

    DictationRecord edited = stored[0];
    edited.processedText = QStringLiteral("Upraveno při zamčené klíčence.");
    const DictationRecord first(QUuid::createUuid(), home.services.clock.now(), QStringLiteral("první"), QStringLiteral("První."),
                                std::nullopt, 2.0);
    {
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, loadedLine));
        ASSERT_EQ(texts(state.history()), texts(stored));
        lockKeyring();
        state.updateRecord(edited);
        state.deleteRecords({ stored[1].id, stored[2].id, stored[3].id });
        state.deleteRecord(stored[4].id);
        state.addRecord(first);
        state.deleteRecord(stored[5].id);
        state.flushPendingWrites(); // the quit, the keyring still locked
        EXPECT_EQ(state.historyRecordsNotKept(), 0);
        EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Kept 3 history records in history.encrypted.pending-")));
    }
    const DictationRecord second(QUuid::createUuid(), home.services.clock.now().addSecs(60), QStringLiteral("druhá"),
                                 QStringLiteral("Druhá."), std::nullopt, 2.0);
    home.toasts.errors.clear();
    {
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, notLoadedLine));
        EXPECT_EQ(home.toasts.errors, QStringList { L(LocalizedString::historyKeyringLocked) });
        state.addRecord(second);
        home.services.clock.advanceSeconds(1);
        state.flushPendingWrites();
        EXPECT_EQ(state.historyRecordsNotKept(), 0);
    }

    unlockKeyring();
    const QStringList expected = texts({ second, first, edited, stored[6] });
    test::LogCapture logs;
    AppState state;
    ASSERT_TRUE(started(state, logs, loadedLine));
    EXPECT_EQ(texts(state.history()), expected);
    ASSERT_EQ(state.history().value(2).id, edited.id);
    EXPECT_EQ(state.history().value(2).processedText, edited.processedText);
    state.flushPendingWrites();
    const HistoryLoadResult file = home.here.loadHistory();
    ASSERT_FALSE(file.error) << describe(*file.error).toStdString();
    EXPECT_EQ(texts(file.records), expected);
    EXPECT_TRUE(QDir(home.data.path()).entryList({ QStringLiteral("history.encrypted.pending-*") }).isEmpty());
}

// A start that could not read the history (the keyring locked), then the keyring's daemon stops while dictations are
// said, edited and deleted and their writes fall due: the interface thread goes on with its events while the
// keyring's answer is awaited, and once the keyring goes on and is open, the history holds what its file held and
// every change of the session, in the order they were made, and nothing is left aside.
TEST_F(HistoryKeyring, WritesWhileTheKeyringIsStoppedLeaveTheInterfaceGoingAndReachTheHistoryOnceItOpens)
{
    struct Case {
        const char* name;
        bool openBeforeItStops; // else opened once it goes on
    };
    for (const Case& c : { Case { "opened, then stopped", true }, Case { "stopped, then opened", false } }) {
        SCOPED_TRACE(c.name);
        unlockKeyring();
        HistoryHome home;
        const QList<DictationRecord> stored = someRecords(4);
        ASSERT_FALSE(home.here.saveHistory(stored));
        test::WatchedKeyring watched;
        ScopedInstall<SecretStore> installWatched { watched };
        lockKeyring();
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, notLoadedLine));
        if (c.openBeforeItStops)
            unlockKeyring();
        // The interface thread's own events, counted while a keyring call waits for its answer.
        int ticksWhileAsked = 0;
        QTimer ticking;
        ticking.callOnTimeout([&] {
            if (watched.callsUnderWay() > 0)
                ++ticksWhileAsked;
        });
        ticking.start(0);

        QList<DictationRecord> session;
        {
            test::StoppedKeyring stopped;
            ASSERT_TRUE(stopped.stopped());
            const auto changed = [&] { home.services.clock.advance(DebouncedSave::delay); }; // its write falls due
            const DictationRecord first = saidNow(home, QStringLiteral("první při zastavené klíčence"));
            state.addRecord(first);
            changed();
            ASSERT_TRUE(test::waitUntil([&] { return watched.callsUnderWay() > 0; })) << "the write has the history read";
            DictationRecord second = saidNow(home, QStringLiteral("druhá při zastavené klíčence"));
            state.addRecord(second);
            changed();
            const DictationRecord third = saidNow(home, QStringLiteral("třetí, smazaná"));
            state.addRecord(third);
            changed();
            second.processedText = QStringLiteral("Druhá, upravená.");
            state.updateRecord(second);
            changed();
            state.deleteRecord(third.id);
            changed();
            EXPECT_TRUE(test::waitUntil([&] { return ticksWhileAsked > 2; })) << "the interface waits for no keyring";
            EXPECT_TRUE(stopped.interfaceGoesOn());
            EXPECT_FALSE(state.isHistoryLoaded());
            session = { second, first };
            EXPECT_EQ(texts(state.history()), texts(session));
        }
        if (!c.openBeforeItStops)
            unlockKeyring();
        ASSERT_TRUE(test::waitUntil([&] { return state.isHistoryLoaded(); }));
        EXPECT_FALSE(state.writePendingHistory());
        EXPECT_EQ(watched.callsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
        const QList<DictationRecord> expected = session + stored;
        EXPECT_EQ(texts(state.history()), texts(expected));
        const HistoryLoadResult file = home.here.loadHistory();
        ASSERT_FALSE(file.error) << describe(*file.error).toStdString();
        EXPECT_EQ(texts(file.records), texts(expected));
        ASSERT_FALSE(file.records.isEmpty());
        EXPECT_EQ(file.records.first().processedText, session.first().processedText) << "the edit is in the history";
        EXPECT_TRUE(keptFiles(home).isEmpty());
    }
}

// The quit comes while a read of the history begun by a write waits for the keyring's stopped daemon: the quit asks
// the keyring nothing itself and keeps what the session holds aside; the next start with the keyring open has all of
// it, and nothing is left aside after it.
TEST_F(HistoryKeyring, AQuitWhileAReadOfTheHistoryWaitsForTheStoppedKeyringLosesNothing)
{
    unlockKeyring();
    HistoryHome home;
    const QList<DictationRecord> stored = someRecords(3);
    ASSERT_FALSE(home.here.saveHistory(stored));
    const QByteArray before = readFile(home.data.filePath(QStringLiteral("history.encrypted")));
    test::WatchedKeyring watched;
    ScopedInstall<SecretStore> installWatched { watched };
    lockKeyring();
    QList<DictationRecord> said;
    {
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, notLoadedLine));
        test::StoppedKeyring stopped; // goes on at the end of the session, before the store goes
        ASSERT_TRUE(stopped.stopped());
        said.prepend(saidNow(home, QStringLiteral("před zastavením")));
        state.addRecord(said.first());
        home.services.clock.advance(DebouncedSave::delay);
        ASSERT_TRUE(test::waitUntil([&] { return watched.callsUnderWay() > 0; })) << "the write has the history read";
        said.prepend(saidNow(home, QStringLiteral("těsně před ukončením"))); // its write falls due at the quit
        state.addRecord(said.first());
        const int begun = watched.callsBegun();
        state.flushPendingWrites(); // the quit
        EXPECT_EQ(watched.callsBegun(), begun) << "the quit asks the keyring nothing";
        EXPECT_EQ(state.historyRecordsNotKept(), 0);
        EXPECT_EQ(keptFiles(home).size(), 1);
    }
    EXPECT_EQ(readFile(home.data.filePath(QStringLiteral("history.encrypted"))), before);

    unlockKeyring();
    test::LogCapture logs;
    AppState state;
    ASSERT_TRUE(started(state, logs, loadedLine));
    EXPECT_EQ(texts(state.history()), texts(said + stored));
    state.flushPendingWrites();
    const HistoryLoadResult file = home.here.loadHistory();
    ASSERT_FALSE(file.error) << describe(*file.error).toStdString();
    EXPECT_EQ(texts(file.records), texts(said + stored));
    EXPECT_TRUE(keptFiles(home).isEmpty());
}

// Dictations kept by a session that started locked, sealed for a history key
// the keyring has since lost: the file stays where it is, and the user is told
// where, at the first start that finds it cannot be opened and at no later one.
TEST_F(HistoryKeyring, KeptDictationsThatCannotBeOpenedAreToldOnceAndLeftInPlace)
{
    unlockKeyring();
    HistoryHome home;
    ASSERT_FALSE(home.here.saveHistory(someRecords(3)));
    const auto keptFiles = [&] { return QDir(home.data.path()).entryList({ QStringLiteral("history.encrypted.pending-*") }); };

    lockKeyring();
    {
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, notLoadedLine));
        state.addRecord(someRecords(1).first());
        state.flushPendingWrites();
    }
    ASSERT_EQ(keptFiles().size(), 1);
    const QString kept = home.data.filePath(keptFiles().first());
    const QByteArray keptBytes = readFile(kept);

    // The keyring loses the history key: the history begins anew under a new one.
    unlockKeyring();
    ASSERT_EQ(keyring.remove(historyService, historyAccount).status, SecretStatus::ok);
    {
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, loadedLine));
        const DictationRecord after(QUuid::createUuid(), home.services.clock.now(), QStringLiteral("nová historie"),
                                    QStringLiteral("Nová historie."), std::nullopt, 2.0);
        state.addRecord(after);
        state.flushPendingWrites();
        ASSERT_EQ(texts(home.here.loadHistory().records), QStringList { after.originalText });
    }
    home.toasts.errors.clear();
    for (const bool first : { true, false }) {
        test::LogCapture logs;
        AppState state;
        ASSERT_TRUE(started(state, logs, loadedLine));
        EXPECT_EQ(home.toasts.errors,
                  first ? QStringList { L(LocalizedString::historyKeptUnopenedOne).arg(home.data.path()) } : QStringList())
            << first;
        EXPECT_TRUE(logs.contains(QStringLiteral("[EncryptedStorage] ⚠️ Kept records in %1 cannot be opened")
                                      .arg(QFileInfo(kept).fileName())));
        state.flushPendingWrites();
        EXPECT_EQ(readFile(kept), keptBytes) << "left in place";
        home.toasts.errors.clear();
    }
}

// A locked start with no key beside the history to keep this session's
// dictations with says that they are saved only if the keyring opens in time.
TEST_F(HistoryKeyring, LockedStartSaysWhenItsDictationsCannotBeKept)
{
    unlockKeyring();
    HistoryHome home;
    ASSERT_FALSE(home.here.saveHistory(someRecords(2)));
    ASSERT_TRUE(QFile::remove(home.data.filePath(EncryptedStorage::pendingKeyFileName)));

    lockKeyring();
    test::LogCapture logs;
    AppState state;
    ASSERT_TRUE(started(state, logs, notLoadedLine));
    EXPECT_EQ(home.toasts.errors, QStringList { L(LocalizedString::historyKeyringLockedNotKept) });
    state.addRecord(someRecords(1).first());
    state.flushPendingWrites();
    EXPECT_EQ(state.historyRecordsNotKept(), 1);
    unlockKeyring();
}

TEST_F(HistoryKeyring, LockedKeyringLeavesKeysAndHistoryAlone)
{
    // A history and a sync key, made while the keyring is open.
    ASSERT_FALSE(storage.saveHistory(someRecords(2)));
    ASSERT_TRUE(SyncFieldEncryption::shared().encrypt(QStringLiteral("made before the lock")));
    ASSERT_TRUE(QFile::exists(file));
    const QByteArray fileBefore = readFile(file);
    const QByteArray historyKey = keyring.read(historyService, historyAccount).data;
    const QByteArray syncKey = keyring.read(syncService, syncAccount).data;
    ASSERT_EQ(historyKey.size(), 32);

    const QDBusMessage lock = test::lockLoginCollection();
    ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();

    HistoryLoadResult loaded = storage.loadHistory();
    ASSERT_TRUE(loaded.error);
    EXPECT_TRUE(loaded.error->isTransient()) << describe(*loaded.error).toStdString();
    auto saved = storage.saveHistory(someRecords(1));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->isTransient());

    // Without the history file, a locked keyring still makes no new key.
    EncryptedStorage elsewhere(folder.filePath(QStringLiteral("other")));
    auto fresh = elsewhere.saveHistory(someRecords(1));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->isTransient());
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("other/history.encrypted"))));

    EXPECT_FALSE(SyncFieldEncryption::shared().encrypt(QStringLiteral("private")));
    EXPECT_FALSE(awaitedSyncKey());

    EXPECT_EQ(readFile(file), fileBefore);
    EXPECT_EQ(itemCount(historyService, historyAccount), std::make_pair(0, 1)) << "still there, locked, not replaced";
    EXPECT_EQ(itemCount(syncService, syncAccount), std::make_pair(0, 1));
}
