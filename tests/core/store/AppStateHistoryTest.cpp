#include "core/store/AppState.h"

#include "base/Clock.h"
#include "base/OwnThread.h"
#include "core/history/EncryptedStorage.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/NotificationService.h"
#include "core/services/ToastManager.h"
#include "platform/AppShell.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/FakeCloudSyncEngine.h"
#include "support/FaultShim.h"
#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"
#include "support/QuietShell.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

using namespace parlen;

namespace {

const QString kService = QStringLiteral("app.parlen.encryption");
const QString kAccount = QStringLiteral("history_encryption_key");

using test::QuietShell;

struct RecordingAudioHistory : AudioHistoryService {
    int cleanups = 0;
    void cleanupOldFiles() override { ++cleanups; }
};

struct RecordingToasts : ToastManager {
    QStringList errors;
    void showError(const QString&, const QString& message) override { errors << message; }
    void showInfo(const QString&, const QString&) override { }
};

struct RecordingMilestones : NotificationService {
    std::vector<DictationStatistics> checks;
    void checkMilestones(const DictationStatistics& s) override { checks.push_back(s); }
};

// A keyring whose reads wait until the test opens the gate.
struct GatedKeyring : MemorySecretStore {
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    bool isOpen = false;
    void open()
    {
        if (!isOpen)
            opened.set_value();
        isOpen = true;
    }
    // Whatever happens in a test, the load must not stay blocked past it.
    struct ReleaseOnExit {
        GatedKeyring& gated;
        ~ReleaseOnExit()
        {
            gated.open();
            workerPool().waitForDone();
        }
    };
    SecretResult read(const QString& service, const QString& account) override
    {
        gate.wait();
        return MemorySecretStore::read(service, account);
    }
};

// The desktop keyring as the main thread meets it: every call answers after a
// second, and the event loop runs meanwhile (here: the virtual clock moves a
// second on, running whatever falls due). Calls from a worker answer at once.
struct SlowKeyring : MemorySecretStore {
    VirtualClock& clock;
    int callsOnTheMainThread = 0;
    explicit SlowKeyring(VirtualClock& c) : clock(c) { }
    void answerLater()
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            return;
        ++callsOnTheMainThread;
        clock.advance(std::chrono::seconds(1));
    }
    SecretResult read(const QString& service, const QString& account) override
    {
        answerLater();
        return MemorySecretStore::read(service, account);
    }
    SecretResult write(const QString& service, const QString& account, const QByteArray& data) override
    {
        answerLater();
        return MemorySecretStore::write(service, account, data);
    }
};

QByteArray readFile(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

class HistoryStoreTest : public ::testing::Test {
protected:
    VirtualClock clock { QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::FakeCloudSyncEngine sync;
    ScopedInstall<CloudSyncEngine> installSync { sync };
    RecordingToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    RecordingMilestones milestones;
    ScopedInstall<NotificationService> installMilestones { milestones };
    QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    RecordingAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    QTemporaryDir dir;
    EncryptedStorage storage { dir.path() };
    ScopedInstall<EncryptedStorage> installStorage { storage };
    QString file = dir.filePath(QStringLiteral("history.encrypted"));

    HistoryStoreTest()
    {
        // The start-up load reads this flag on its worker thread; nothing needs to write it then.
        defaults.setValue(EncryptedStorage::migrationFlagKey, true);
    }

    // Waits until the writes handed to the writer thread have landed and their outcomes are in.
    static void landed(AppState& state) { (void)state.writePendingHistory(); }

    // A store whose start-up load has finished.
    std::unique_ptr<AppState> startedStore()
    {
        auto state = std::make_unique<AppState>();
        const int before = audio.cleanups;
        state->start();
        EXPECT_TRUE(test::waitUntil([&] { return audio.cleanups == before + 1; }));
        return state;
    }

    DictationRecord makeRecord(const QString& text, double daysAgo = 0)
    {
        return DictationRecord(QUuid::createUuid(), clock.now().addSecs(qint64(-daysAgo * 86400)), text, text,
                               QStringLiteral("Přepis"), 4.25);
    }

    QList<DictationRecord> makeRecords(int n, double daysAgo = 0)
    {
        QList<DictationRecord> records;
        for (int i = 0; i < n; ++i)
            records.append(makeRecord(QStringLiteral("record %1").arg(i), daysAgo));
        return records;
    }

    QList<QUuid> ids(const QList<DictationRecord>& records, int count = -1)
    {
        QList<QUuid> out;
        for (const auto& r : records.mid(0, count))
            out.append(r.id);
        return out;
    }

    QStringList pendingFiles() const
    {
        return QDir(dir.path()).entryList({ QStringLiteral("history.encrypted.pending-*") }, QDir::Files, QDir::Name);
    }

    QList<DictationRecord> fileRecords()
    {
        HistoryLoadResult result = storage.loadHistory();
        EXPECT_FALSE(result.error);
        return result.records;
    }

    // The history's queued saves (the start-up also queues the library lists).
    std::vector<test::FakeCloudSyncEngine::Call> saves() const
    {
        std::vector<test::FakeCloudSyncEngine::Call> out;
        for (const auto& call : sync.calls)
            if (!call.deletion && call.recordType == DictationRecord::recordType)
                out.push_back(call);
        return out;
    }
};

} // namespace

TEST_F(HistoryStoreTest, AddingARecordSavesItAndQueuesExactlyIt)
{
    auto state = startedStore();
    ASSERT_FALSE(storage.saveHistory(makeRecords(3)));
    state->setHistory(fileRecords());
    DictationRecord record(QUuid::createUuid(), QDateTime(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC),
                           QStringLiteral("one two three"), QStringLiteral("One, two, three."), std::nullopt, 4.25);
    test::LogCapture logs;
    state->addRecord(record);
    EXPECT_EQ(state->history().first().id, record.id);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Added record to history: 3 words, 4.2s, date: 2025-03-01 10:00:00 +0000")));
    ASSERT_EQ(milestones.checks.size(), 1u);
    EXPECT_EQ(milestones.checks[0].totalRecords, 4);
    EXPECT_EQ(milestones.checks[0].totalWords, 3 + 3 * 2);

    clock.advance(Milliseconds(499));
    EXPECT_FALSE(logs.contains(QStringLiteral("Saved")));
    clock.advance(Milliseconds(1));
    landed(*state);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Saved 4 history records to encrypted storage")));
    EXPECT_EQ(ids(fileRecords()), ids(state->history()));
    ASSERT_EQ(saves().size(), 1u);
    EXPECT_EQ(saves()[0].ids, QList<QUuid> { record.id });
    EXPECT_EQ(saves()[0].recordType, QStringLiteral("DictationRecord"));
}

TEST_F(HistoryStoreTest, ChangesWithinTheDebounceGiveOneWrite)
{
    auto state = startedStore();
    state->setHistory(makeRecords(25));
    DictationRecord record = makeRecord(QStringLiteral("draft"));
    test::LogCapture logs;
    state->addRecord(record);
    clock.advance(Milliseconds(300));
    record.processedText = QStringLiteral("final text");
    state->updateRecord(record);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Updated record in history: 1 -> 1 words, 4.2s -> 4.2s")));
    clock.advanceSeconds(1);
    landed(*state);
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[AppState] Saved ")).size(), 1);
    // The add and the update each name their record: that record goes, and only it.
    ASSERT_EQ(saves().size(), 1u);
    EXPECT_EQ(saves()[0].ids, QList<QUuid> { record.id });
    EXPECT_EQ(fileRecords().first().processedText, QStringLiteral("final text"));
}

TEST_F(HistoryStoreTest, WriteLimitsAgeAndSizeButNotTheListInMemory)
{
    struct Case {
        const char* name;
        int recent;
        int old;
        int written;
        const char* logLine; // nullptr: no limit line
    };
    const Case cases[] = {
        { "older than a year", 5, 3, 5, "[AppState] ⚠️ History filtered from 8 to 5 records (removed records older than 1 year)" },
        { "10,001 records", 10001, 0, 10000, "[AppState] ⚠️ History limited from 10001 to 10000 records" },
        { "exactly 10,000", 10000, 0, 10000, nullptr },
    };
    auto state = startedStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<DictationRecord> history = makeRecords(c.recent, 364);
        history += makeRecords(c.old, 367);
        state->setHistory(history);
        test::LogCapture logs;
        state->saveHistory(false);
        clock.advanceSeconds(0.5);
        landed(*state);
        EXPECT_EQ(fileRecords().size(), c.written);
        EXPECT_EQ(state->history().size(), c.recent + c.old);
        EXPECT_EQ(logs.contains(QStringLiteral("⚠️ History")), c.logLine != nullptr);
        if (c.logLine) {
            EXPECT_TRUE(logs.contains(QString::fromUtf8(c.logLine)));
        }
    }
    EXPECT_TRUE(saves().empty());
}

TEST_F(HistoryStoreTest, QueueingWithoutASetTakesTheFirstTenKept)
{
    auto state = startedStore();
    for (int n : { 7, 25 }) {
        sync.calls.clear();
        QList<DictationRecord> history = makeRecords(1, 400); // too old: never written or queued
        history += makeRecords(n);
        state->setHistory(history);
        state->saveHistory(true);
        clock.advanceSeconds(0.5);
        landed(*state);
        ASSERT_EQ(saves().size(), 1u);
        EXPECT_EQ(saves()[0].ids, ids(history.mid(1), 10)) << n;
    }
}

TEST_F(HistoryStoreTest, UpdatingAMissingRecordOnlyWarns)
{
    auto state = startedStore();
    test::LogCapture logs;
    const DictationRecord stranger = makeRecord(QStringLiteral("x"));
    state->updateRecord(stranger);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] ⚠️ Attempted to update record %1 but not found in history")
                                  .arg(json::uuidString(stranger.id))));
    clock.advanceSeconds(1);
    EXPECT_FALSE(logs.contains(QStringLiteral("Saved")));
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(HistoryStoreTest, DeletingAndClearing)
{
    auto state = startedStore();
    QList<DictationRecord> history = makeRecords(4);
    history.append(history[1]); // the same id twice
    state->setHistory(history);
    test::LogCapture logs;
    state->deleteRecord(history[1].id);
    EXPECT_EQ(ids(state->history()), (QList<QUuid> { history[0].id, history[2].id, history[3].id }));
    ASSERT_EQ(sync.calls.size(), 1u);
    EXPECT_TRUE(sync.calls[0].deletion);
    EXPECT_EQ(sync.calls[0].ids, QList<QUuid> { history[1].id });
    EXPECT_TRUE(logs.messages().filter(QStringLiteral("[AppState]")).isEmpty());
    clock.advanceSeconds(0.5);
    landed(*state);
    EXPECT_EQ(fileRecords().size(), 3);

    state->clearHistory();
    EXPECT_TRUE(state->history().isEmpty());
    EXPECT_EQ(sync.calls.back().ids, (QList<QUuid> { history[0].id, history[2].id, history[3].id }));
    state->clearHistory(); // empty: still one deletion call with no ids
    EXPECT_TRUE(sync.calls.back().deletion);
    EXPECT_TRUE(sync.calls.back().ids.isEmpty());
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[AppState] History cleared")).size(), 2);
    clock.advanceSeconds(0.5);
    landed(*state);
    EXPECT_TRUE(fileRecords().isEmpty());
    EXPECT_TRUE(saves().empty());
}

TEST_F(HistoryStoreTest, StatisticsAreCachedForAnHourAndDroppedOnChange)
{
    auto state = startedStore();
    state->setHistory(makeRecords(3));
    const ExtendedStatistics first = state->extendedStatistics();
    EXPECT_EQ(first.allTime.totalRecords, 3);
    // Each computation makes new ids, so equal ids mean the cached value.
    clock.advanceSeconds(3599);
    EXPECT_EQ(state->extendedStatistics().dailyWordCounts.first().id, first.dailyWordCounts.first().id);
    clock.advanceSeconds(1);
    const ExtendedStatistics second = state->extendedStatistics();
    EXPECT_NE(second.dailyWordCounts.first().id, first.dailyWordCounts.first().id);
    state->addRecord(makeRecord(QStringLiteral("new")));
    const ExtendedStatistics third = state->extendedStatistics();
    EXPECT_NE(third.dailyWordCounts.first().id, second.dailyWordCounts.first().id);
    EXPECT_EQ(third.allTime.totalRecords, 4);
    EXPECT_EQ(state->statistics().totalRecords, 4);
}

TEST_F(HistoryStoreTest, RecordsAddedBeforeTheLoadEndsAreMergedAndTheFileIsNotReplaced)
{
    const QList<DictationRecord> stored = makeRecords(3, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QByteArray before = readFile(file);
    GatedKeyring gated;
    gated.write(kService, kAccount, keyring.read(kService, kAccount).data);
    ScopedInstall<SecretStore> installGated(gated);
    GatedKeyring::ReleaseOnExit release { gated };

    test::LogCapture logs;
    AppState state;
    state.start();
    const DictationRecord early = makeRecord(QStringLiteral("said before the load ended"));
    state.addRecord(early);
    state.deleteRecord(stored[2].id);
    clock.advanceSeconds(2);
    EXPECT_EQ(readFile(file), before); // held until the load has ended
    EXPECT_TRUE(saves().empty());

    gated.open();
    ASSERT_TRUE(test::waitUntil([&] { return audio.cleanups == 1; }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Loaded 3 history records (async)")));
    EXPECT_EQ(ids(state.history()), (QList<QUuid> { early.id, stored[0].id, stored[1].id }));

    clock.advanceSeconds(0.5);
    landed(state);
    EXPECT_EQ(ids(fileRecords()), ids(state.history()));
    ASSERT_EQ(saves().size(), 1u);
    EXPECT_EQ(saves()[0].ids, QList<QUuid> { early.id });
}

TEST_F(HistoryStoreTest, LockedKeyringLeavesTheHistoryIntactAndSavesOnceItOpens)
{
    const QList<DictationRecord> stored = makeRecords(3, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QByteArray before = readFile(file);
    const QByteArray key = keyring.read(kService, kAccount).data;
    keyring.locked = true;

    test::LogCapture logs;
    auto state = startedStore();
    EXPECT_TRUE(state->history().isEmpty());
    EXPECT_FALSE(state->isHistoryLoaded());
    ASSERT_EQ(toasts.errors.size(), 1);
    EXPECT_EQ(toasts.errors.first(), L(LocalizedString::historyKeyringLocked)) << "in the interface language";
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] ❌ Failed to load history: ")));

    const DictationRecord during = makeRecord(QStringLiteral("while locked"));
    state->addRecord(during);
    clock.advanceSeconds(0.5);
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] ❌ Failed to save history: ")));
    EXPECT_EQ(toasts.errors.size(), 1); // told once
    ASSERT_EQ(saves().size(), 1u);      // still queued for sync
    keyring.locked = false;
    EXPECT_EQ(keyring.read(kService, kAccount).data, key);
    EXPECT_EQ(keyring.removes, 0);

    const DictationRecord after = makeRecord(QStringLiteral("after unlocking"));
    state->addRecord(after);
    clock.advanceSeconds(0.5);
    // The write has the history read again on a worker; what the session holds is written once it is read.
    ASSERT_TRUE(test::waitUntil([&] { return state->isHistoryLoaded(); }));
    landed(*state);
    EXPECT_EQ(ids(state->history()), (QList<QUuid> { after.id, during.id, stored[0].id, stored[1].id, stored[2].id }));
    EXPECT_EQ(ids(fileRecords()), ids(state->history()));
}

// Started with the keyring locked, and quit with it still locked: what the
// session held is there after the next start that can read the history, once.
TEST_F(HistoryStoreTest, RecordsOfASessionWhoseKeyringStaysLockedAreKeptUntilItOpens)
{
    const QList<DictationRecord> stored = makeRecords(3, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QByteArray before = readFile(file);
    keyring.locked = true;
    QList<DictationRecord> said;
    {
        test::LogCapture logs;
        auto state = startedStore();
        ASSERT_FALSE(state->isHistoryLoaded());
        EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::historyKeyringLocked) });
        for (int i = 0; i < 2; ++i) {
            said.prepend(makeRecord(QStringLiteral("while locked %1").arg(i)));
            state->addRecord(said.first());
        }
        state->flushPendingWrites(); // the quit
        EXPECT_TRUE(logs.contains(
            QStringLiteral("[AppState] ❌ Failed to save history: the stored history could not be read, so it is not replaced")));
        EXPECT_EQ(state->historyRecordsNotKept(), 0);
    }
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(pendingFiles().size(), 1);

    keyring.locked = false;
    const QList<QUuid> expected = ids(said + stored);
    auto state = startedStore();
    EXPECT_EQ(ids(state->history()), expected);
    state->flushPendingWrites();
    EXPECT_EQ(ids(fileRecords()), expected);
    EXPECT_TRUE(pendingFiles().isEmpty()) << "removed once the history holding its records is written";
    state.reset();
    EXPECT_EQ(ids(startedStore()->history()), expected);
}

// The pending file goes only with a write of the history that holds its
// records: a write that fails leaves it, and what the session adds is kept
// beside it.
TEST_F(HistoryStoreTest, KeptRecordsStayUntilTheHistoryHoldingThemIsWritten)
{
    const QList<DictationRecord> stored = makeRecords(2, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QByteArray before = readFile(file);
    const QList<DictationRecord> kept = makeRecords(2);
    ASSERT_FALSE(storage.savePendingHistory(kept, storage.newPendingFilePath()));
    const QStringList keptFiles = pendingFiles();

    auto state = startedStore();
    ASSERT_EQ(ids(state->history()), ids(kept + stored));
    // The keyring locks before the merged list is written.
    keyring.locked = true;
    const DictationRecord added = makeRecord(QStringLiteral("after the lock"));
    state->addRecord(added);
    EXPECT_TRUE(state->writePendingHistory());
    EXPECT_EQ(readFile(file), before);
    const QStringList afterFailure = pendingFiles();
    EXPECT_EQ(afterFailure.size(), 2);
    EXPECT_TRUE(afterFailure.contains(keptFiles.first()));
    state.reset();

    keyring.locked = false;
    state = startedStore();
    const QList<QUuid> expected = ids(QList<DictationRecord> { added } + kept + stored);
    EXPECT_EQ(ids(state->history()), expected);
    state->flushPendingWrites();
    EXPECT_EQ(ids(fileRecords()), expected);
    EXPECT_TRUE(pendingFiles().isEmpty());
}

// Where the records cannot be kept (no key beside the history to seal them
// to), the count of those lost is there for the quit to tell.
TEST_F(HistoryStoreTest, RecordsThatCannotBeKeptAreCountedForTheQuit)
{
    ASSERT_FALSE(storage.saveHistory(makeRecords(2, 1)));
    ASSERT_TRUE(QFile::remove(dir.filePath(EncryptedStorage::pendingKeyFileName)));
    keyring.locked = true;
    test::LogCapture logs;
    auto state = startedStore();
    for (int i = 0; i < 3; ++i)
        state->addRecord(makeRecord(QStringLiteral("lost %1").arg(i)));
    state->flushPendingWrites();
    EXPECT_EQ(state->historyRecordsNotKept(), 3);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] ❌ 3 history records cannot be kept until the history can be read: ")));
    EXPECT_TRUE(pendingFiles().isEmpty());

    // Once the keyring opens, nothing is lost any more: the next write has the history read (on a worker).
    keyring.locked = false;
    state->addRecord(makeRecord(QStringLiteral("unlocked")));
    clock.advanceSeconds(0.5);
    ASSERT_TRUE(test::waitUntil([&] { return state->isHistoryLoaded(); }));
    state->flushPendingWrites();
    EXPECT_EQ(state->historyRecordsNotKept(), 0);
    EXPECT_EQ(fileRecords().size(), 6);
}

TEST_F(HistoryStoreTest, UnreadableFileIsKeptAsideAndANewHistoryBegins)
{
    struct Case {
        const char* name;
        std::function<void()> spoil;
        LocalizedString reason; // as the toast tells it
    };
    const Case cases[] = {
        { "tampered file",
          [&] {
              QByteArray bytes = readFile(file);
              bytes[30] = char(bytes[30] ^ 1);
              QFile f(file);
              f.open(QIODevice::WriteOnly);
              f.write(bytes);
          },
          LocalizedString::historyReasonDamaged },
        { "key item gone", [&] { keyring.remove(kService, kAccount); }, LocalizedString::historyReasonKeyMissing },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.path()).removeRecursively();
        toasts.errors.clear();
        ASSERT_FALSE(storage.saveHistory(makeRecords(2, 1)));
        c.spoil();
        const QByteArray spoiled = readFile(file);

        auto state = startedStore();
        EXPECT_TRUE(state->isHistoryLoaded());
        EXPECT_EQ(toasts.errors.size(), 1);
        const QStringList aside = QDir(dir.path()).entryList({ QStringLiteral("history.encrypted.unreadable-*") });
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readFile(dir.filePath(aside.first())), spoiled);
        EXPECT_EQ(toasts.errors.value(0), L(LocalizedString::historyUnreadableKeptAside).arg(L(c.reason), aside.first()));

        const DictationRecord record = makeRecord(QStringLiteral("fresh start"));
        state->addRecord(record);
        clock.advanceSeconds(0.5);
        landed(*state);
        EXPECT_EQ(ids(fileRecords()), QList<QUuid> { record.id });
        EXPECT_EQ(readFile(dir.filePath(aside.first())), spoiled);
    }
}

// A save the system refuses is told once, with the reason in the interface
// language; the system's English is for the log.
TEST_F(HistoryStoreTest, ASaveThatFailsIsToldWhyInTheInterfaceLanguage)
{
    ASSERT_FALSE(storage.saveHistory({})); // the key exists
    auto state = startedStore();
    // A file where the history's folder should be.
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    {
        QFile blocker(dir.path());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    test::LogCapture logs;
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        toasts.errors.clear();
        state->addRecord(makeRecord(QStringLiteral("not saved")));
        clock.advanceSeconds(0.5);
        landed(*state);
        EXPECT_EQ(toasts.errors,
                  QStringList { L(LocalizedString::historySaveFailed).arg(L(LocalizedString::fileReasonNotFound)) });
        // Told again only after a save that worked.
        state->addRecord(makeRecord(QStringLiteral("not saved either")));
        clock.advanceSeconds(0.5);
        landed(*state);
        EXPECT_EQ(toasts.errors.size(), 1);
        QFile::remove(dir.path());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        state->addRecord(makeRecord(QStringLiteral("saved")));
        clock.advanceSeconds(0.5);
        landed(*state);
        EXPECT_EQ(toasts.errors.size(), 1);
        ASSERT_TRUE(QDir(dir.path()).removeRecursively());
        QFile blocker(dir.path());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] ❌ Failed to save history: ")));
    QFile::remove(dir.path());
    QDir().mkpath(dir.path()); // for the temporary folder's own removal
}

TEST_F(HistoryStoreTest, AWriteDueDuringASlowKeyringCallIsWrittenAfterIt)
{
    ASSERT_FALSE(storage.saveHistory({})); // the key exists
    auto state = startedStore();
    SlowKeyring slow(clock);
    slow.write(kService, kAccount, keyring.read(kService, kAccount).data);
    ScopedInstall<SecretStore> installSlow(slow);

    const DictationRecord first = makeRecord(QStringLiteral("first"));
    const DictationRecord second = makeRecord(QStringLiteral("second"));
    state->addRecord(first);
    // Said while the first write waits for the keyring; its own write falls
    // due before that wait is over.
    clock.singleShot(Milliseconds(700), nullptr, [&] { state->addRecord(second); });
    clock.advanceSeconds(10);
    landed(*state);

    EXPECT_EQ(ids(fileRecords()), (QList<QUuid> { second.id, first.id }));
    EXPECT_EQ(ids(fileRecords()), ids(state->history()));
    ASSERT_EQ(saves().size(), 2u);
    EXPECT_EQ(saves()[1].ids, QList<QUuid> { second.id });
}

TEST_F(HistoryStoreTest, TheFirstWriteAfterALockedStartReadsTheHistoryWithoutAskingTheKeyringOnTheMainThread)
{
    const QList<DictationRecord> stored = makeRecords(2, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    keyring.locked = true;
    auto state = startedStore();
    ASSERT_FALSE(state->isHistoryLoaded());
    keyring.locked = false;
    SlowKeyring slow(clock);
    slow.write(kService, kAccount, keyring.read(kService, kAccount).data);
    ScopedInstall<SecretStore> installSlow(slow);

    // Written at the end of a merge of fetched records too: nothing else may run in its middle.
    const DictationRecord added = makeRecord(QStringLiteral("after unlocking"));
    state->addRecord(added);
    const int before = slow.callsOnTheMainThread;
    landed(*state);
    ASSERT_TRUE(test::waitUntil([&] { return state->isHistoryLoaded(); }));
    EXPECT_FALSE(state->writePendingHistory());
    EXPECT_EQ(slow.callsOnTheMainThread, before);
    EXPECT_EQ(ids(state->history()), (QList<QUuid> { added.id, stored[0].id, stored[1].id }));
    EXPECT_EQ(ids(fileRecords()), ids(state->history()));
}

TEST_F(HistoryStoreTest, PendingWriteIsFlushedOnQuit)
{
    auto state = startedStore();
    state->addRecord(makeRecord(QStringLiteral("last words")));
    state->flushPendingWrites();
    EXPECT_EQ(fileRecords().size(), 1);
}

TEST_F(HistoryStoreTest, QuittingBeforeTheStartUpLoadIsTakenStillWritesHeldRecords)
{
    struct Case {
        const char* name;
        bool loadEndsBeforeTheQuit; // the worker is done, its result not yet taken on the main thread
    };
    for (const Case& c : { Case { "keyring answers during the quit", false }, Case { "load done, result on its way", true } }) {
        SCOPED_TRACE(c.name);
        const QList<DictationRecord> stored = makeRecords(2, 1);
        ASSERT_FALSE(storage.saveHistory(stored));
        GatedKeyring gated;
        gated.write(kService, kAccount, keyring.read(kService, kAccount).data);
        ScopedInstall<SecretStore> installGated(gated);
        GatedKeyring::ReleaseOnExit release { gated };

        AppState state;
        state.start();
        const DictationRecord early = makeRecord(QStringLiteral("said just before quitting"));
        state.addRecord(early);
        std::thread opener;
        if (c.loadEndsBeforeTheQuit) {
            gated.open();
            workerPool().waitForDone();
        } else {
            opener = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                gated.open();
            });
        }
        // The quit may come from the display going away: the rest of the
        // program does not run meanwhile.
        bool eventLoopRan = false;
        QMetaObject::invokeMethod(&state, [&] { eventLoopRan = true; }, Qt::QueuedConnection);
        state.flushPendingWrites();
        EXPECT_FALSE(eventLoopRan);
        if (opener.joinable())
            opener.join();
        const QList<QUuid> expected { early.id, stored[0].id, stored[1].id };
        EXPECT_EQ(ids(fileRecords()), expected);
        // The load's own hand-over, when it comes after all, takes nothing twice.
        ASSERT_TRUE(test::waitUntil([&] { return eventLoopRan; }));
        EXPECT_EQ(ids(state.history()), expected);
    }
}

// A start that could not read the history, a keyring that has opened since, and a quit while the read of the
// history that a write began is still under way: the quit reads nothing itself, takes what that read brings, and
// writes what the session holds into the history, leaving nothing aside.
TEST_F(HistoryStoreTest, AQuitTakesTheReadOfTheHistoryUnderWay)
{
    struct Case {
        const char* name;
        bool readEndsBeforeTheQuit; // the worker is done, its result not yet taken on the main thread
    };
    for (const Case& c : { Case { "keyring answers during the quit", false }, Case { "read done, result on its way", true } }) {
        SCOPED_TRACE(c.name);
        QFile::remove(file);
        for (const QString& name : pendingFiles())
            QFile::remove(dir.filePath(name));
        keyring.locked = false;
        const QList<DictationRecord> stored = makeRecords(2, 1);
        ASSERT_FALSE(storage.saveHistory(stored));
        keyring.locked = true;
        auto state = startedStore();
        ASSERT_FALSE(state->isHistoryLoaded());
        keyring.locked = false;
        GatedKeyring gated;
        gated.write(kService, kAccount, keyring.read(kService, kAccount).data);
        ScopedInstall<SecretStore> installGated(gated);
        GatedKeyring::ReleaseOnExit release { gated };

        const DictationRecord first = makeRecord(QStringLiteral("kept aside while the keyring was silent"));
        state->addRecord(first);
        clock.advanceSeconds(0.5); // its write keeps it aside and has the history read again
        const DictationRecord second = makeRecord(QStringLiteral("said just before quitting"));
        state->addRecord(second);
        std::thread opener;
        if (c.readEndsBeforeTheQuit) {
            gated.open();
            workerPool().waitForDone();
        } else {
            opener = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                gated.open();
            });
        }
        test::LogCapture logs;
        state->flushPendingWrites();
        if (opener.joinable())
            opener.join();
        const QList<QUuid> expected { second.id, first.id, stored[0].id, stored[1].id };
        EXPECT_TRUE(state->isHistoryLoaded());
        EXPECT_EQ(ids(fileRecords()), expected);
        EXPECT_TRUE(pendingFiles().isEmpty());
        EXPECT_EQ(state->historyRecordsNotKept(), 0);
        // The read's own hand-over, when it comes after all, takes nothing twice, and no other read follows.
        VirtualClock::settle();
        workerPool().waitForDone();
        EXPECT_EQ(ids(state->history()), expected);
        EXPECT_EQ(logs.messages().filter(QStringLiteral(" history records after an earlier failure")).size(), 1);
    }
}

// The keyring never answers the start-up load before the quit (its reads are
// abandoned there): the records the session holds are kept aside, not
// dropped, and are in the history at the next start.
TEST_F(HistoryStoreTest, QuittingWhileTheStartUpLoadWaitsForTheKeyringKeepsHeldRecordsAside)
{
    const QList<DictationRecord> stored = makeRecords(2, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QByteArray before = readFile(file);
    const DictationRecord early = makeRecord(QStringLiteral("said while the keyring was silent"));
    {
        GatedKeyring gated;
        gated.write(kService, kAccount, keyring.read(kService, kAccount).data);
        ScopedInstall<SecretStore> installGated(gated);
        GatedKeyring::ReleaseOnExit release { gated };
        test::LogCapture logs;
        AppState state;
        state.start();
        state.addRecord(early);
        state.flushPendingWrites(); // the quit, the keyring still silent
        EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] ⚠️ The stored history was not read before quitting")));
        EXPECT_EQ(state.historyRecordsNotKept(), 0);
        EXPECT_EQ(pendingFiles().size(), 1);
        gated.open(); // the keyring answers after the quit: nothing more is written
    }
    EXPECT_EQ(readFile(file), before);
    const QList<QUuid> expected { early.id, stored[0].id, stored[1].id };
    EXPECT_EQ(ids(startedStore()->history()), expected);
}

// A keyring that notes whether the interface thread asked it, and holds its
// answers back until the test lets them go (or five seconds have passed).
struct HeldKeyring : MemorySecretStore {
    std::promise<void> released;
    std::shared_future<void> gate = released.get_future().share();
    std::atomic<bool> askedOnInterfaceThread { false };
    std::atomic<bool> asked { false };
    bool isReleased = false;
    void release()
    {
        if (!isReleased)
            released.set_value();
        isReleased = true;
    }
    SecretResult read(const QString& service, const QString& account) override
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            askedOnInterfaceThread = true;
        asked = true;
        gate.wait_for(std::chrono::seconds(5));
        return MemorySecretStore::read(service, account);
    }
};

TEST_F(HistoryStoreTest, WritesRunOnTheirOwnThreadInOrderAndAreWaitedFor)
{
    ASSERT_FALSE(storage.saveHistory({})); // the key exists
    const QByteArray before = readFile(file);
    auto state = startedStore();
    HeldKeyring held;
    held.write(kService, kAccount, keyring.read(kService, kAccount).data);
    ScopedInstall<SecretStore> installHeld(held);

    const DictationRecord first = makeRecord(QStringLiteral("first"));
    state->addRecord(first);
    clock.advanceSeconds(0.5);
    const DictationRecord second = makeRecord(QStringLiteral("second"));
    state->addRecord(second);
    clock.advanceSeconds(0.5);
    // Both writes are due; the interface thread went on while they wait for the keyring.
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(saves().empty());
    EXPECT_FALSE(held.askedOnInterfaceThread);

    held.release();
    EXPECT_EQ(state->writePendingHistory(), std::nullopt);
    EXPECT_EQ(ids(fileRecords()), (QList<QUuid> { second.id, first.id }));
    ASSERT_EQ(saves().size(), 2u);
    EXPECT_EQ(saves()[0].ids, QList<QUuid> { first.id });
    EXPECT_EQ(saves()[1].ids, QList<QUuid> { second.id });

    // A write that fails on its thread is reported to whoever waits for it.
    held.locked = true;
    state->addRecord(makeRecord(QStringLiteral("third")));
    const std::optional<QString> failure = state->writePendingHistory();
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
    held.locked = false;
    EXPECT_EQ(fileRecords().size(), 2);
}

// A dictation's record goes in front of the history, and the records there
// stay where they are in memory: moving or copying all of them blocks the
// interface for frames with a long history. So also at the first record after
// a whole list came in, and while a write of the list is under way.
TEST_F(HistoryStoreTest, RecordsAddedInFrontLeaveTheListedRecordsInPlace)
{
    const auto addingLeavesRecordsInPlace = [&](AppState& state) {
        ASSERT_FALSE(state.history().isEmpty());
        const DictationRecord* first = &state.history().at(0);
        const int added = 100;
        for (int i = 0; i < added; ++i)
            state.addRecord(makeRecord(QStringLiteral("added %1").arg(i)));
        EXPECT_EQ(&state.history().at(added), first);
    };
    {
        SCOPED_TRACE("a list set as a whole");
        auto state = startedStore();
        state->setHistory(makeRecords(50, 1));
        addingLeavesRecordsInPlace(*state);
    }
    {
        SCOPED_TRACE("the stored list, read at start-up");
        ASSERT_FALSE(storage.saveHistory(makeRecords(50, 1)));
        auto state = startedStore();
        addingLeavesRecordsInPlace(*state);
    }
    {
        SCOPED_TRACE("the stored list, with a record added before it was read");
        ASSERT_FALSE(storage.saveHistory(makeRecords(50, 1)));
        GatedKeyring gated;
        gated.write(kService, kAccount, keyring.read(kService, kAccount).data);
        ScopedInstall<SecretStore> installGated(gated);
        GatedKeyring::ReleaseOnExit release { gated };
        AppState state;
        const int before = audio.cleanups;
        state.start();
        state.addRecord(makeRecord(QStringLiteral("said before the load ended")));
        gated.open();
        ASSERT_TRUE(test::waitUntil([&] { return audio.cleanups == before + 1; }));
        ASSERT_EQ(state.history().size(), 51);
        addingLeavesRecordsInPlace(state);
    }
    {
        SCOPED_TRACE("while the list is being written");
        auto state = startedStore();
        state->setHistory(makeRecords(50, 1));
        HeldKeyring held;
        held.write(kService, kAccount, keyring.read(kService, kAccount).data);
        ScopedInstall<SecretStore> installHeld(held);
        state->saveHistory(false);
        clock.advance(DebouncedSave::delay);
        ASSERT_TRUE(test::waitUntil([&] { return held.asked.load(); }));
        addingLeavesRecordsInPlace(*state);
        held.release();
        landed(*state);
    }
}

// The keyring locks after the history was read and stays locked until the
// quit: what the session deleted, in whatever way, stays deleted after the
// next start that reads the history, as its edits and new records stay.
TEST_F(HistoryStoreTest, DeletionsWhileTheKeyringIsLockedStandAfterTheNextStart)
{
    enum class Way { one, several, clear };
    for (const Way way : { Way::one, Way::several, Way::clear }) {
        SCOPED_TRACE(int(way));
        QFile::remove(file);
        for (const QString& name : pendingFiles())
            QFile::remove(dir.filePath(name));
        keyring.locked = false;
        const QList<DictationRecord> stored = makeRecords(5, 1);
        ASSERT_FALSE(storage.saveHistory(stored));
        QList<QUuid> expected;
        {
            auto state = startedStore();
            ASSERT_TRUE(state->isHistoryLoaded());
            keyring.locked = true;
            DictationRecord edited = stored[0];
            edited.processedText = QStringLiteral("edited while locked");
            state->updateRecord(edited);
            if (way == Way::one) {
                state->deleteRecord(stored[1].id);
                state->deleteRecord(stored[3].id);
                expected = { stored[0].id, stored[2].id, stored[4].id };
            } else if (way == Way::several) {
                state->deleteRecords({ stored[1].id, stored[2].id, stored[3].id, stored[4].id });
                expected = { stored[0].id };
            } else {
                state->clearHistory();
            }
            const DictationRecord added = makeRecord(QStringLiteral("added while locked"));
            state->addRecord(added);
            expected.prepend(added.id);
            state->flushPendingWrites(); // the quit, the keyring still locked
            EXPECT_EQ(state->historyRecordsNotKept(), 0);
        }
        keyring.locked = false;
        EXPECT_EQ(ids(fileRecords()), ids(stored)) << "the history file itself was left as it was";

        auto state = startedStore();
        EXPECT_EQ(ids(state->history()), expected);
        const auto editedCopy = std::find_if(state->history().begin(), state->history().end(),
                                             [&](const DictationRecord& r) { return r.id == stored[0].id; });
        if (way != Way::clear) {
            ASSERT_NE(editedCopy, state->history().end());
            EXPECT_EQ(editedCopy->processedText, QStringLiteral("edited while locked"));
        }
        state->flushPendingWrites();
        EXPECT_EQ(ids(fileRecords()), expected);
        EXPECT_TRUE(pendingFiles().isEmpty());
        state.reset();
        EXPECT_EQ(ids(startedStore()->history()), expected) << "and at every start after it";
    }
}

// Before the history is read, clearing it clears what is shown: records of the
// file that nobody saw come back once it can be read, in this session or the next.
TEST_F(HistoryStoreTest, ClearingWhileTheHistoryCannotBeReadClearsWhatIsShown)
{
    const QList<DictationRecord> stored = makeRecords(3, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    for (const bool opensInTheSession : { true, false }) {
        SCOPED_TRACE(opensInTheSession);
        QList<QUuid> expected = ids(fileRecords());
        keyring.locked = true;
        {
            auto state = startedStore();
            ASSERT_FALSE(state->isHistoryLoaded());
            state->addRecord(makeRecord(QStringLiteral("shown, then cleared")));
            state->clearHistory();
            EXPECT_TRUE(state->history().isEmpty());
            if (opensInTheSession) {
                keyring.locked = false;
                const DictationRecord after = makeRecord(QStringLiteral("after the keyring opened"));
                state->addRecord(after);
                expected.prepend(after.id);
                landed(*state);
                ASSERT_TRUE(test::waitUntil([&] { return state->isHistoryLoaded(); }));
                EXPECT_EQ(ids(state->history()), expected);
            }
            state->flushPendingWrites();
        }
        keyring.locked = false;
        auto state = startedStore();
        EXPECT_EQ(ids(state->history()), expected);
        state->flushPendingWrites();
        EXPECT_EQ(ids(fileRecords()), expected);
        EXPECT_TRUE(pendingFiles().isEmpty());
    }
}

// A kept file that cannot be opened stays where it is; the user is told where,
// once for each file, and every start logs it.
TEST_F(HistoryStoreTest, KeptFilesThatCannotBeOpenedAreToldOnceAndLeftInPlace)
{
    const QList<DictationRecord> stored = makeRecords(2, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    const QString publicKeyFile = dir.filePath(EncryptedStorage::pendingKeyFileName);
    const QByteArray publicKey = readFile(publicKeyFile);
    const auto sealedForAnotherKey = [&] {
        // Kept for a history key that has since been replaced.
        const auto otherPublic = crypto::x25519PublicKey(*crypto::makeAes256Key());
        EXPECT_TRUE(otherPublic);
        QFile key(publicKeyFile);
        EXPECT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
        key.write(*otherPublic);
        key.close();
        const QString path = storage.newPendingFilePath();
        EXPECT_FALSE(storage.savePendingHistory(makeRecords(2), path));
        EXPECT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
        key.write(publicKey);
        return path;
    };
    const auto damaged = [&] {
        const QString path = storage.newPendingFilePath();
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(120, 'x'));
        return path;
    };
    const auto startedTelling = [&](const QStringList& expected) {
        toasts.errors.clear();
        test::LogCapture logs;
        auto state = startedStore();
        EXPECT_EQ(ids(state->history()), ids(stored));
        EXPECT_EQ(toasts.errors, expected);
        EXPECT_TRUE(logs.contains(QStringLiteral("cannot be opened")));
        state->flushPendingWrites();
    };

    const QString otherKey = sealedForAnotherKey();
    startedTelling({ L(LocalizedString::historyKeptUnopenedOne).arg(dir.path()) });
    startedTelling({}); // told before
    const QString broken = damaged();
    startedTelling({ L(LocalizedString::historyKeptUnopenedOne).arg(dir.path()) });
    startedTelling({});
    QFile::remove(broken);
    QFile::remove(otherKey);
    clock.advanceSeconds(1);
    const QString first = sealedForAnotherKey();
    clock.advanceSeconds(1);
    damaged();
    startedTelling({ L(LocalizedString::historyKeptUnopenedSeveral).arg(dir.path()) });
    startedTelling({});
    EXPECT_EQ(pendingFiles().size(), 2) << "left in place";
    EXPECT_TRUE(pendingFiles().contains(QFileInfo(first).fileName()));
    EXPECT_EQ(ids(fileRecords()), ids(stored));
}

// The locked start says what becomes of this session's dictations: kept until
// the history can be read, or, with no key beside the history to keep them
// with, saved only if the keyring opens before the quit.
TEST_F(HistoryStoreTest, LockedStartTellsWhetherTheDictationsCanBeKeptUntilTheHistoryOpens)
{
    ASSERT_FALSE(storage.saveHistory(makeRecords(2, 1)));
    keyring.locked = true;
    {
        auto state = startedStore();
        EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::historyKeyringLocked) });
    }
    toasts.errors.clear();
    ASSERT_TRUE(QFile::remove(dir.filePath(EncryptedStorage::pendingKeyFileName)));
    {
        auto state = startedStore();
        EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::historyKeyringLockedNotKept) });
        state->addRecord(makeRecord(QStringLiteral("not kept")));
        state->flushPendingWrites();
        EXPECT_EQ(state->historyRecordsNotKept(), 1);
    }
    // What it says: a keyring that opens before the quit saves them, though the session writes nothing after.
    toasts.errors.clear();
    auto state = startedStore();
    const DictationRecord said = makeRecord(QStringLiteral("saved once it opened"));
    state->addRecord(said);
    clock.advanceSeconds(0.5);
    landed(*state);
    EXPECT_EQ(state->historyRecordsNotKept(), 1);
    keyring.unlock();
    ASSERT_TRUE(test::waitUntil([&] { return state->isHistoryLoaded(); }));
    state->flushPendingWrites();
    EXPECT_EQ(state->historyRecordsNotKept(), 0);
    EXPECT_EQ(fileRecords().first().id, said.id);
}

// A session keeps a dictation aside (the keyring locked), the clock is set
// back, and the next session takes it in, deletes it and must keep its own
// list aside too: the deletion stands at every start after.
TEST_F(HistoryStoreTest, ADeletionKeptAsideStandsAfterTheClockWasSetBack)
{
    const QList<DictationRecord> stored = makeRecords(2, 1);
    ASSERT_FALSE(storage.saveHistory(stored));
    const DictationRecord said = makeRecord(QStringLiteral("kept aside, deleted in the next session"));
    keyring.locked = true;
    {
        auto state = startedStore();
        state->addRecord(said);
        state->flushPendingWrites();
    }
    ASSERT_EQ(pendingFiles().size(), 1);

    clock.setNow(clock.now().addSecs(-3600));
    keyring.locked = false;
    {
        auto state = startedStore();
        ASSERT_EQ(ids(state->history()), ids(QList<DictationRecord> { said } + stored));
        keyring.locked = true; // before the list that took the kept record in is written
        state->deleteRecord(said.id);
        state->flushPendingWrites();
        EXPECT_EQ(state->historyRecordsNotKept(), 0);
    }
    ASSERT_EQ(pendingFiles().size(), 2);

    keyring.locked = false;
    auto state = startedStore();
    EXPECT_EQ(ids(state->history()), ids(stored));
    state->flushPendingWrites();
    EXPECT_EQ(ids(fileRecords()), ids(stored));
    EXPECT_TRUE(pendingFiles().isEmpty());
    state.reset();
    EXPECT_EQ(ids(startedStore()->history()), ids(stored));
}

// One session keeps an edit of a record aside (the keyring locked), the next
// one deletes it and keeps that aside too; the start after them cannot read
// one of the two files once (its open refused, an I/O error in its read). The
// deletion stands at that start and at every start after it, the reason is
// logged, and the files are all taken in, in their order.
TEST_F(HistoryStoreTest, AKeptFileThatCannotBeReadOnceNeverBringsADeletedRecordBack)
{
    using test::Fault;
    struct Case {
        const char* name;
        bool olderFails;
        Fault::Call call;
        int error;
    };
    const Case cases[] = {
        { "the edit's file: its open refused", true, Fault::Open, EACCES },
        { "the edit's file: an I/O error in its read", true, Fault::Read, EIO },
        { "the deletion's file: an I/O error in its read", false, Fault::Read, EIO },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        keyring.locked = false;
        const QList<DictationRecord> stored = makeRecords(3, 1);
        ASSERT_FALSE(storage.saveHistory(stored));
        const QUuid deleted = stored[1].id;
        {
            auto state = startedStore();
            keyring.locked = true;
            DictationRecord edited = stored[1];
            edited.processedText = QStringLiteral("edited while locked");
            state->updateRecord(edited);
            state->flushPendingWrites();
        }
        ASSERT_EQ(pendingFiles().size(), 1);
        const QString editFile = dir.filePath(pendingFiles().first());
        clock.advanceSeconds(1);
        keyring.locked = false;
        {
            auto state = startedStore();
            keyring.locked = true; // before the list that took the kept edit in is written
            state->deleteRecord(deleted);
            state->flushPendingWrites();
        }
        ASSERT_EQ(pendingFiles().size(), 2);
        const QString deletionFile = dir.filePath(pendingFiles().last());
        ASSERT_NE(deletionFile, editFile);
        keyring.locked = false;
        const QList<QUuid> expected { stored[0].id, stored[2].id };

        {
            test::ScopedFault fault(
                { .call = c.call, .path = (c.olderFails ? editFile : deletionFile).toStdString(), .error = c.error });
            test::LogCapture logs;
            auto state = startedStore();
            EXPECT_EQ(fault.hits(), 1);
            EXPECT_FALSE(ids(state->history()).contains(deleted));
            EXPECT_TRUE(logs.contains(QString::fromLocal8Bit(std::strerror(c.error))));
            state->flushPendingWrites();
        }
        for (int start = 0; start < 2; ++start) {
            auto state = startedStore();
            EXPECT_EQ(ids(state->history()), expected);
            state->flushPendingWrites();
        }
        EXPECT_EQ(ids(fileRecords()), expected);
        EXPECT_TRUE(pendingFiles().isEmpty());
    }
}

// The history file cannot be opened or read at the start (an I/O error,
// access refused): it is left as it is, neither renamed nor written over
// before it has been read, the user is told why, the session's dictations are
// kept, and a later read (in the session or at the next start) takes
// everything in.
TEST_F(HistoryStoreTest, AHistoryThatCouldNotBeReadIsLeftAsItIsAndReadAgain)
{
    using test::Fault;
    struct Case {
        const char* name;
        Fault::Call call;
        int error;
        int times; // -1: for the whole session
    };
    const Case cases[] = {
        { "access refused once", Fault::Open, EACCES, 1 },
        { "I/O error on opening once", Fault::Open, EIO, 1 },
        { "I/O error on every read of the session", Fault::Read, EIO, -1 },
        { "access refused on every read of the session", Fault::Read, EACCES, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        toasts.errors.clear();
        const QList<DictationRecord> stored = makeRecords(3, 1);
        ASSERT_FALSE(storage.saveHistory(stored));
        const QByteArray before = readFile(file);
        const DictationRecord said = makeRecord(QStringLiteral("said while the history could not be read"));
        {
            test::ScopedFault fault({ .call = c.call, .path = file.toStdString(), .error = c.error, .times = c.times });
            auto state = startedStore();
            EXPECT_GT(fault.hits(), 0);
            EXPECT_FALSE(state->isHistoryLoaded());
            EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::historyReadFailed).arg(fileErrorText(c.error)) });
            if (c.times == 1)
                EXPECT_EQ(readFile(file), before);
            state->addRecord(said);
            state->flushPendingWrites(); // the quit
            EXPECT_EQ(state->historyRecordsNotKept(), 0);
        }
        EXPECT_TRUE(QDir(dir.path()).entryList({ QStringLiteral("history.encrypted.unreadable-*") }).isEmpty());
        if (c.times == -1)
            EXPECT_EQ(readFile(file), before) << "not written over while it could not be read";
        EXPECT_EQ(toasts.errors.size(), 1) << "told once";

        const QList<QUuid> expected = ids(QList<DictationRecord> { said } + stored);
        auto state = startedStore();
        EXPECT_EQ(ids(state->history()), expected);
        state->flushPendingWrites();
        EXPECT_EQ(ids(fileRecords()), expected);
        EXPECT_TRUE(pendingFiles().isEmpty());
    }
}
