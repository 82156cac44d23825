// The sync service and its engine on a cloud database in memory, with the
// virtual clock: the start-up sequence and its delays, batches, the status the
// settings page shows, the handling of each kind of failure, conflicts, the
// zone's disappearance and the saved state.

#include "sync/CloudSyncService.h"
#include "sync/CloudRecordJson.h"
#include "sync/MemoryCloudDatabase.h"
#include "sync/SyncMetadataStore.h"

#include "base/Json.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/LogCapture.h"
#include "support/PromptingKeyring.h"
#include "support/QtPrinters.h"
#include "sync/SyncDevices.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace parlen {
namespace {

using Call = test::MemoryCloudDatabase::Call;
using Status = CloudSyncService::SyncStatus;

class CloudSyncServiceTest : public ::testing::Test {
protected:
    // The store as the program starts it, with its built-in presets and expansions.
    void SetUp() override
    {
        defaults.setValue(EncryptedStorage::migrationFlagKey, true);
        // A user who has set up sync.
        defaults.setValue(CloudSyncService::enabledKey, true);
        state.start();
        ASSERT_TRUE(test::waitUntil([&] { return audio.cleanups == 1; }));
        state.flushPendingWrites();
        logs.clear();
    }
    void make()
    {
        service = std::make_unique<CloudSyncService>([this] { return database; }, makeStoreCollections());
        installed.emplace(*service);
    }
    // Lets time pass, running what falls due.
    void pass(double seconds) { clock.advanceSeconds(seconds); }

    Preset preset(const QString& name)
    {
        return Preset::make({ .name = name, .systemPrompt = QStringLiteral("Přepiš.") });
    }
    DictationRecord record(const QString& text, QDateTime date = {})
    {
        return DictationRecord(QUuid::createUuid(), date.isValid() ? date : clock.now(), text, text, std::nullopt, 2.0);
    }
    QList<PendingChange> pending() const { return service->engine()->state().pendingChanges; }
    std::optional<CloudRecord> serverRecord(const QString& type, const QUuid& id)
    {
        auto document = database->document(CloudSyncService::zoneName, type, json::uuidString(id));
        if (!document)
            return std::nullopt;
        return record_json::decode(document->data);
    }
    // A sync while the keyring asks the user to unlock it, of a record fetched or of one sent.
    void syncWhileTheKeyringAsks(bool fetching);
    // A sync through the engine until it has nothing left.
    void syncNow()
    {
        auto task = service->syncNow();
        VirtualClock::settle();
    }

    VirtualClock clock { QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    test::CountingAudioHistory audio;
    ScopedInstall<AudioHistoryService> installAudio { audio };
    test::SilentToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    test::SilentMilestones milestones;
    ScopedInstall<NotificationService> installMilestones { milestones };
    test::QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    QTemporaryDir dir;
    EncryptedStorage storage { dir.path() };
    ScopedInstall<EncryptedStorage> installStorage { storage };
    AppState state;
    ScopedInstall<AppState> installState { state };
    std::shared_ptr<test::MemoryCloudDatabase> database = std::make_shared<test::MemoryCloudDatabase>();
    test::LogCapture logs;
    std::unique_ptr<CloudSyncService> service;
    std::optional<ScopedInstall<CloudSyncEngine>> installed;
};

TEST_F(CloudSyncServiceTest, StartUpWaitsTwoSecondsThenFetchesUploadsOnceAndFetchesEveryFiveMinutes)
{
    state.setPresets(state.presets() + QList<Preset> { preset(QStringLiteral("Můj styl")) });
    make();
    service->launch();
    pass(1.9);
    EXPECT_EQ(service->engine(), nullptr);
    pass(0.1);
    ASSERT_NE(service->engine(), nullptr);
    VirtualClock::settle();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Initial fetch after startup")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Scheduled full upload: 1 items")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Direct fetch: zone not found")));
    // Without a saved state the engine's first full upload sends everything this device holds: it stands for the
    // one-time re-upload, which then has nothing to add.
    EXPECT_EQ(defaults.boolean(CloudSyncService::fullReuploadKey), true);
    // The engine sends by itself: into a zone that did not exist, which is made on the way (nothing is lost).
    pass(1);
    ASSERT_TRUE(serverRecord(Preset::recordType, state.presets().last().id));
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(service->syncStatus(), Status::success);
    ASSERT_TRUE(service->syncProgress());
    EXPECT_EQ(service->syncProgress()->completed, service->syncProgress()->total);
    pass(3);
    EXPECT_EQ(service->syncStatus(), Status::idle);
    EXPECT_FALSE(service->syncProgress());
    EXPECT_FALSE(logs.contains(QStringLiteral("[CloudSync] One-time full re-upload for v1.0.2")));

    const int listings = database->count(Call::listRecords);
    EXPECT_FALSE(logs.contains(QStringLiteral("[CloudSync] Periodic fetch")));
    pass(300);
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Periodic fetch")));
    // A fetch that finds nothing new: one listing per record type and no document read.
    const int reads = database->count(Call::fetchRecord);
    EXPECT_EQ(database->count(Call::listRecords) - listings, 4);
    pass(300);
    EXPECT_EQ(database->count(Call::fetchRecord), reads);
}

TEST_F(CloudSyncServiceTest, ANewUserHasSyncOffUntilSwitchingItOn)
{
    defaults.remove(CloudSyncService::enabledKey);
    make();
    EXPECT_FALSE(service->isSyncEnabled());
    service->launch();
    pass(10);
    EXPECT_EQ(service->engine(), nullptr);
    EXPECT_EQ(database->count(Call::listRecords), 0);
}

TEST_F(CloudSyncServiceTest, WithSyncOffNothingStartsAndSwitchingOnStartsOnlyTheEngine)
{
    defaults.setValue(CloudSyncService::enabledKey, false);
    make();
    service->launch();
    pass(10);
    EXPECT_EQ(service->engine(), nullptr);
    service->setSyncEnabled(true);
    EXPECT_EQ(defaults.boolean(CloudSyncService::enabledKey), true);
    ASSERT_NE(service->engine(), nullptr);
    pass(600);
    EXPECT_FALSE(logs.contains(QStringLiteral("Periodic fetch")));
    EXPECT_FALSE(logs.contains(QStringLiteral("Direct zone fetch")));
    service->setSyncEnabled(false);
    EXPECT_EQ(service->engine(), nullptr);
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Sync disabled")));
}

TEST_F(CloudSyncServiceTest, AFullUploadSendsHistoryInSlicesAndBatchesHoldAtMostTwoHundred)
{
    QList<DictationRecord> history;
    for (int i = 0; i < 450; ++i)
        history.append(record(QStringLiteral("záznam %1").arg(i)));
    state.setHistory(history);
    QList<Preset> presets = Preset::defaultPresets();
    presets.append(preset(QStringLiteral("Vlastní")));
    state.setPresets(presets);
    make();
    service->start();
    VirtualClock::settle(); // the slices after the first are queued in turns of their own
    const QStringList lines = logs.messages();
    EXPECT_EQ(lines.filter(QStringLiteral("[CloudSync] Queued 200 DictationRecord changes")).size(), 2);
    EXPECT_EQ(lines.filter(QStringLiteral("[CloudSync] Queued 50 DictationRecord changes")).size(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Queued 1 Preset changes"))); // built-in presets stay home
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Scheduled full upload: 451 items")));
    ASSERT_EQ(pending().size(), 451);

    // The engine has the sync key read (awaited) before it asks for a batch.
    test::awaitTask(service->prepareRecords({}, pending().mid(0, SyncEngine::batchLimit)));
    auto batch = service->nextRecordZoneChangeBatch(*service->engine());
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->changes.size(), 200);
    EXPECT_EQ(batch->records.size(), 200);
    // Every history text leaves sealed.
    const CloudRecord& first = batch->records.value(batch->changes[1].recordName);
    EXPECT_EQ(first.int64(QStringLiteral("isEncrypted")), 1);
    EXPECT_FALSE(first.string(QStringLiteral("originalText"))->contains(QStringLiteral("záznam")));

    syncNow();
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(database->zones[CloudSyncService::zoneName][DictationRecord::recordType].size(), 450);
    EXPECT_FALSE(service->nextRecordZoneChangeBatch(*service->engine()));
    // An id that matches nothing here is dropped with a log line.
    const QUuid stray = QUuid::createUuid();
    service->queueSaves({ stray }, Preset::recordType);
    syncNow();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] No local record found for ID: ") + json::uuidString(stray)));
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(CloudSyncServiceTest, ADeviceThatSyncedBeforeWithoutTheReuploadSendsEverythingOnceMoreAfterItsFirstFetch)
{
    // A device that synced with a version before the one-time re-upload: its engine state is saved, the flag is not.
    SyncEngineState synced;
    synced.accountId = database->account;
    defaults.setValue(SyncMetadataStore::stateKey, synced.toJson());
    const Preset mine = preset(QStringLiteral("Můj styl"));
    state.setPresets(state.presets() + QList<Preset> { mine });
    state.setHistory({ record(QStringLiteral("Starý diktát")) });
    make();
    service->launch();
    pass(2);
    EXPECT_FALSE(logs.contains(QStringLiteral("[CloudSync] Scheduled full upload")));
    pass(3);
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] One-time full re-upload for v1.0.2")));
    EXPECT_EQ(defaults.boolean(CloudSyncService::fullReuploadKey), true);
    pass(1);
    EXPECT_TRUE(serverRecord(Preset::recordType, mine.id));
    EXPECT_TRUE(serverRecord(DictationRecord::recordType, state.history().constFirst().id));
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(CloudSyncServiceTest, AFullUploadQueuesTheHistoryASliceATurnAndADeletionMadeMeanwhileStands)
{
    QList<DictationRecord> history;
    for (int i = 0; i < 450; ++i)
        history.append(record(QStringLiteral("záznam %1").arg(i), clock.now().addSecs(-60 * i)));
    state.setHistory(history);
    make();
    const auto queuedHistory = [&] {
        QStringList names;
        for (const PendingChange& change : pending())
            if (change.kind == PendingChange::Kind::save && change.recordType == DictationRecord::recordType)
                names.append(change.recordName);
        return names;
    };
    // A device without saved state: its start queues a full upload. The first slice goes in at once.
    service->start();
    EXPECT_EQ(queuedHistory().size(), 200);

    // Each turn of the event loop takes one more; meanwhile the user deletes a record whose slice is still to come.
    state.deleteRecord(history[420].id);
    QList<qsizetype> seen;
    std::function<void()> watch = [&] {
        seen.append(queuedHistory().size());
        if (seen.size() < 10 && seen.last() < 449)
            QMetaObject::invokeMethod(&state, watch, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(&state, watch, Qt::QueuedConnection);
    ASSERT_TRUE(test::waitUntil([&] { return !seen.isEmpty() && seen.last() == 449; }));
    EXPECT_EQ(seen, (QList<qsizetype> { 400, 449 }));
    // Every record once, in list order; the deleted one only as a deletion.
    QStringList expected;
    for (const DictationRecord& r : std::as_const(history))
        if (r.id != history[420].id)
            expected.append(json::uuidString(r.id));
    EXPECT_EQ(queuedHistory(), expected);
    EXPECT_TRUE(pending().contains(
        PendingChange { PendingChange::Kind::deletion, DictationRecord::recordType, json::uuidString(history[420].id) }));

    syncNow();
    EXPECT_TRUE(pending().isEmpty());
    QStringList uploaded = database->zones[CloudSyncService::zoneName][DictationRecord::recordType].keys();
    uploaded.removeAll(SyncEngine::folderMarkerName);
    uploaded.sort();
    expected.sort();
    EXPECT_EQ(uploaded, expected);
}

TEST_F(CloudSyncServiceTest, EachServerFailureGivesItsStatusKeepsTheChangesAndIsRetriedLater)
{
    struct Case {
        CloudErrorKind kind;
        Status status;
        LocalizedString text;
    };
    const QList<Case> cases {
        { CloudErrorKind::notAuthenticated, Status::noAccount, LocalizedString::syncErrorAccountUnavailable },
        { CloudErrorKind::forbidden, Status::error, LocalizedString::syncErrorAccessDenied },
        { CloudErrorKind::quotaExceeded, Status::error, LocalizedString::syncErrorStorageFull },
        { CloudErrorKind::unavailable, Status::error, LocalizedString::syncErrorServerUnavailable },
    };
    make();
    service->start();
    syncNow();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const Preset added = preset(QStringLiteral("Styl %1").arg(int(c.kind)));
        state.setPresets(state.presets() + QList<Preset> { added });
        database->failures[Call::saveRecord] = CloudError { c.kind, 0, QStringLiteral("refused") };
        service->queueSaves({ added.id }, Preset::recordType);
        pass(1.5);
        EXPECT_EQ(service->syncStatus(), c.status);
        EXPECT_EQ(service->lastError(), L(c.text));
        ASSERT_EQ(pending().size(), 1);
        EXPECT_EQ(pending()[0].recordName, json::uuidString(added.id));
        // It stays that way until the server takes the change: then the error goes.
        pass(3);
        EXPECT_EQ(service->syncStatus(), c.status);
        database->failures.clear();
        pass(300);
        EXPECT_TRUE(pending().isEmpty());
        EXPECT_TRUE(serverRecord(Preset::recordType, added.id));
        EXPECT_TRUE(service->lastError().isEmpty());
        pass(4);
        EXPECT_EQ(service->syncStatus(), Status::idle);
    }
}

TEST_F(CloudSyncServiceTest, AConflictIsMergedAndTheNewerLocalCopyIsSentAgain)
{
    Preset mine = preset(QStringLiteral("Můj"));
    Preset theirs = preset(QStringLiteral("Jejich"));
    state.setPresets({ mine, theirs });
    make();
    service->start();
    syncNow();
    // Another device changes both on the server: one edit older than ours, one newer.
    mine.name = QStringLiteral("Můj (upraveno tady)");
    mine.modifiedAt = clock.now().addSecs(60);
    theirs.name = QStringLiteral("Jejich (upraveno tady)");
    theirs.modifiedAt = clock.now().addSecs(60);
    Preset remoteMine = mine;
    remoteMine.name = QStringLiteral("Můj (starší jinde)");
    remoteMine.modifiedAt = clock.now().addSecs(30);
    Preset remoteTheirs = theirs;
    remoteTheirs.name = QStringLiteral("Jejich (novější jinde)");
    remoteTheirs.modifiedAt = clock.now().addSecs(90);
    for (const Preset& p : { remoteMine, remoteTheirs })
        database->put(CloudSyncService::zoneName, Preset::recordType, json::uuidString(p.id),
                      record_json::encode(p.toRecord({})));
    state.setPresets({ mine, theirs });
    service->queueSaves({ mine.id, theirs.id }, Preset::recordType);
    syncNow();
    syncNow();
    EXPECT_EQ(state.presets()[0].name, QStringLiteral("Můj (upraveno tady)"));
    EXPECT_EQ(state.presets()[1].name, QStringLiteral("Jejich (novější jinde)"));
    EXPECT_EQ(serverRecord(Preset::recordType, mine.id)->string(QStringLiteral("name")), QStringLiteral("Můj (upraveno tady)"));
    EXPECT_EQ(serverRecord(Preset::recordType, theirs.id)->string(QStringLiteral("name")), QStringLiteral("Jejich (novější jinde)"));
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(CloudSyncServiceTest, AnItemDeletedElsewhereStaysDeletedUnlessChangedHereSinceTheLastSync)
{
    const Preset unchanged = preset(QStringLiteral("Beze změny"));
    Preset edited = preset(QStringLiteral("Upravený"));
    state.setPresets({ unchanged, edited });
    make();
    service->start();
    syncNow();
    // Another device deletes both; this device then sends its whole list, one of them edited since.
    for (const Preset& p : { unchanged, edited })
        database->zones[CloudSyncService::zoneName][Preset::recordType].remove(json::uuidString(p.id));
    edited.name = QStringLiteral("Upravený tady");
    edited.modifiedAt = clock.now().addSecs(5);
    state.setPresets({ unchanged, edited });
    service->queueSaves({ unchanged.id, edited.id }, Preset::recordType);
    syncNow();
    syncNow();
    ASSERT_EQ(state.presets().size(), 1);
    EXPECT_EQ(state.presets()[0].name, edited.name);
    EXPECT_FALSE(serverRecord(Preset::recordType, unchanged.id));
    EXPECT_TRUE(serverRecord(Preset::recordType, edited.id));
    EXPECT_TRUE(pending().isEmpty());
}

TEST_F(CloudSyncServiceTest, AZoneDeletedOnTheServerIsMadeAgainWithEverything)
{
    const Preset kept = preset(QStringLiteral("Zůstane"));
    state.setPresets({ kept });
    state.setDictionary({ DictionaryEntry(QUuid::createUuid(), QStringLiteral("Slovo")) });
    make();
    service->start();
    syncNow();
    ASSERT_TRUE(serverRecord(Preset::recordType, kept.id));
    database->zones.clear();
    syncNow(); // the fetch finds the zone gone; nothing here is deleted
    EXPECT_EQ(state.presets().size(), 1);
    EXPECT_EQ(state.dictionary().size(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Our zone was deleted — will recreate on next sync")));
    syncNow();
    EXPECT_TRUE(serverRecord(Preset::recordType, kept.id));
    EXPECT_TRUE(serverRecord(DictionaryEntry::recordType, state.dictionary()[0].id));
}

TEST_F(CloudSyncServiceTest, MergedItemsAreNeverQueuedAgain)
{
    make();
    service->start();
    syncNow();
    const Preset remote = preset(QStringLiteral("Odjinud"));
    database->put(CloudSyncService::zoneName, Preset::recordType, json::uuidString(remote.id), record_json::encode(remote.toRecord({})));
    logs.clear();
    auto fetched = service->fetchChanges();
    VirtualClock::settle();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Added preset from cloud: Odjinud")));
    state.flushPendingWrites();
    EXPECT_TRUE(pending().isEmpty());
    EXPECT_FALSE(logs.contains(QStringLiteral("[CloudSync] Queued")));
    EXPECT_FALSE(service->isMergingFromCloud());
}

// A record whose JSON escapes half of a surrogate pair (a faulty peer, a
// hostile server) is taken with U+FFFD in that one place: the rest of its
// text and the record itself stay, and nothing becomes "?" on the way to the
// user's text.
TEST_F(CloudSyncServiceTest, AFetchedRecordWithAnEscapedLoneSurrogateKeepsEverythingElse)
{
    make();
    service->start();
    syncNow();
    const DictionaryEntry remote(QUuid::createUuid(), QStringLiteral("Pe@@@@@@tr"));
    QByteArray data = record_json::encode(remote.toRecord({}));
    ASSERT_TRUE(data.contains("@@@@@@"));
    data.replace("@@@@@@", "\\ud800");
    database->put(CloudSyncService::zoneName, DictionaryEntry::recordType, json::uuidString(remote.id), data);
    auto fetched = service->fetchChanges();
    VirtualClock::settle();
    ASSERT_EQ(state.dictionary().size(), 1);
    EXPECT_EQ(state.dictionary()[0].id, remote.id);
    EXPECT_EQ(state.dictionary()[0].word, QStringLiteral("Pe\uFFFDtr"));
}

TEST_F(CloudSyncServiceTest, AFetchedBatchChangesTheHistoryOnceAndLogsEachRecordInTheOrderItCame)
{
    const QDateTime now = clock.now();
    const DictationRecord changed = record(QStringLiteral("Starší"), now.addSecs(-3600));
    const DictationRecord deleted = record(QStringLiteral("Smazat"), now.addSecs(-7200));
    state.setHistory({ changed, deleted });
    make();
    service->start();
    ASSERT_NE(service->engine(), nullptr);
    int publications = 0;
    QObject::connect(&state, &AppState::historyChanged, service.get(), [&] { ++publications; });
    // A history record in plain form, as an older device sent it.
    const auto plain = [](const QUuid& id, const QString& text, const QDateTime& date, const QDateTime& modifiedAt) {
        CloudRecord cloud(DictationRecord::recordType, json::uuidString(id));
        cloud.setDate(QStringLiteral("date"), date);
        cloud.setString(QStringLiteral("originalText"), text);
        cloud.setString(QStringLiteral("processedText"), text);
        cloud.setDouble(QStringLiteral("durationSeconds"), 2.0);
        cloud.setDate(QStringLiteral("modifiedAt"), modifiedAt);
        return cloud;
    };
    const Preset remote = preset(QStringLiteral("Odjinud"));
    SyncEvent fetched;
    fetched.type = SyncEvent::Type::fetchedRecordZoneChanges;
    fetched.modifications = { plain(QUuid::createUuid(), QStringLiteral("Nový záznam"), now, now), remote.toRecord({}),
                              plain(changed.id, QStringLiteral("Změněný"), changed.date, now.addSecs(60)),
                              plain(QUuid::createUuid(), QStringLiteral("Nejstarší záznam z rána"), now.addSecs(-10800), now) };
    logs.clear();
    EXPECT_TRUE(service->applyFetchedChanges(fetched, *service->engine()).notStored.isEmpty());
    EXPECT_EQ(publications, 1);
    QStringList texts;
    for (const DictationRecord& r : state.history())
        texts << r.processedText;
    EXPECT_EQ(texts, (QStringList { "Nový záznam", "Změněný", "Smazat", "Nejstarší záznam z rána" }));
    const QStringList merges { QStringLiteral("[CloudSync] Added history record from cloud: 2 words"),
                               QStringLiteral("[CloudSync] Added preset from cloud: Odjinud"),
                               QStringLiteral("[CloudSync] Updated history record (cloud wins)"),
                               QStringLiteral("[CloudSync] Added history record from cloud: 4 words") };
    for (qsizetype i = 1; i < merges.size(); ++i)
        EXPECT_LT(logs.indexOf(merges[i - 1]), logs.indexOf(merges[i])) << merges[i].toStdString();

    SyncEvent deletions;
    deletions.type = SyncEvent::Type::fetchedRecordZoneChanges;
    deletions.deletions = { { json::uuidString(deleted.id), DictationRecord::recordType },
                            { json::uuidString(remote.id), Preset::recordType },
                            { json::uuidString(changed.id), DictationRecord::recordType } };
    EXPECT_TRUE(service->applyFetchedChanges(deletions, *service->engine()).notStored.isEmpty());
    EXPECT_EQ(publications, 2);
    ASSERT_EQ(state.history().size(), 2);
    EXPECT_FALSE(
        std::any_of(state.presets().cbegin(), state.presets().cend(), [&](const Preset& p) { return p.id == remote.id; }));
    const QStringList removals { QStringLiteral("[CloudSync] Deleted history record from cloud: ") + json::uuidString(deleted.id),
                                 QStringLiteral("[CloudSync] Deleted preset from cloud: ") + json::uuidString(remote.id),
                                 QStringLiteral("[CloudSync] Deleted history record from cloud: ")
                                     + json::uuidString(changed.id) };
    for (qsizetype i = 1; i < removals.size(); ++i)
        EXPECT_LT(logs.indexOf(removals[i - 1]), logs.indexOf(removals[i])) << removals[i].toStdString();
    EXPECT_GE(logs.indexOf(removals[0]), 0);
    EXPECT_FALSE(service->isMergingFromCloud());
}

TEST_F(CloudSyncServiceTest, AHistoryRecordThatCannotBeSealedWaitsInsteadOfTravellingInTheClear)
{
    state.setHistory({ record(QStringLiteral("Soukromý text")) });
    make();
    service->start();
    keyring.locked = true;
    syncNow();
    ASSERT_EQ(pending().size(), 1);
    EXPECT_TRUE(database->zones[CloudSyncService::zoneName][DictationRecord::recordType].isEmpty());
    keyring.locked = false;
    syncNow();
    EXPECT_TRUE(pending().isEmpty());
    const auto sent = serverRecord(DictationRecord::recordType, state.history()[0].id);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->int64(QStringLiteral("isEncrypted")), 1);
}

// One sealed record fetched while the keyring is locked: read into the history, it could not be decrypted; held
// back because the history itself could not be read, it waits for that, whatever its key.
TEST_F(CloudSyncServiceTest, AFetchThatIsNotStoredLogsWhy)
{
    state.addRecord(record(QStringLiteral("Uložený diktát")));
    state.flushPendingWrites();
    make();
    service->start();
    const std::optional<CloudRecord> sealed = record(QStringLiteral("Zapečetěný diktát")).toRecord({});
    ASSERT_TRUE(sealed && sealed->int64(QStringLiteral("isEncrypted")) == 1);
    database->put(CloudSyncService::zoneName, DictationRecord::recordType, sealed->recordName(), record_json::encode(*sealed));
    keyring.locked = true;
    const auto fetchLogs = [&](const QString& reason) {
        logs.clear();
        const auto synced = test::launch(service->syncNow());
        ASSERT_TRUE(test::waitUntil([&] { return *synced; }));
        EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Sync failed: Fetched records were not stored (") + reason))
            << logs.lines().join(QLatin1Char('\n')).toStdString();
    };
    fetchLogs(QStringLiteral("1 records could not be decrypted"));

    AppState unread;
    ScopedInstall<AppState> installUnread { unread };
    unread.start();
    ASSERT_TRUE(test::waitUntil([&] { return audio.cleanups == 2; }));
    ASSERT_FALSE(unread.isHistoryLoaded());
    fetchLogs(QStringLiteral("1 changes of DictationRecord wait until the list is read"));
    EXPECT_FALSE(logs.contains(QStringLiteral("could not be decrypted")));
}

TEST_F(CloudSyncServiceTest, TheDirectFetchReportsAMissingZoneAsIdleAndTotalFailureAsAnError)
{
    make();
    auto idle = service->directZoneFetch();
    VirtualClock::settle();
    EXPECT_EQ(service->syncStatus(), Status::idle);
    EXPECT_FALSE(service->lastSyncDate().isValid());

    database->zones[CloudSyncService::zoneName][Preset::recordType];
    database->failures[Call::listRecords] = CloudError { CloudErrorKind::unavailable, 0, QStringLiteral("down") };
    auto failed = service->directZoneFetch();
    VirtualClock::settle();
    EXPECT_EQ(service->syncStatus(), Status::error);
    EXPECT_EQ(service->lastError(), L(LocalizedString::syncErrorServerUnavailable));

    database->failures.clear();
    const Preset remote = preset(QStringLiteral("Přímo"));
    database->put(CloudSyncService::zoneName, Preset::recordType, json::uuidString(remote.id), record_json::encode(remote.toRecord({})));
    auto done = service->directZoneFetch();
    VirtualClock::settle();
    EXPECT_EQ(service->syncStatus(), Status::success);
    EXPECT_TRUE(service->lastError().isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Direct fetch complete: 1 records")));
    EXPECT_EQ(state.presets().last().name, QStringLiteral("Přímo"));
}

TEST_F(CloudSyncServiceTest, ADeviceThatSyncedBeforeKeepsChangesMadeWhileSyncIsOff)
{
    make();
    service->start();
    syncNow();
    service->setSyncEnabled(false);
    const QUuid deleted = QUuid::createUuid();
    service->queueDeletions({ deleted }, DictionaryEntry::recordType);
    // Another launch of the program, sync switched on again.
    installed.reset();
    service.reset();
    make();
    service->setSyncEnabled(true);
    ASSERT_EQ(pending().size(), 1);
    EXPECT_EQ(pending()[0], (PendingChange { PendingChange::Kind::deletion, DictionaryEntry::recordType, json::uuidString(deleted) }));
    EXPECT_FALSE(defaults.contains(CloudSyncService::outboxKey));
}

// A keyring that answers as the desktop's does: the caller waits in an event loop of its own thread, and what
// is due on that thread meanwhile runs there; an awaited read waits on a worker.
class EventLoopKeyring : public MemorySecretStore {
public:
    QCoro::Task<SecretResult> readAwaited(QString service, QString account) override
    {
        QFuture<SecretResult> reading = QtConcurrent::run(&workerPool(),
                                                          [this, service, account] { return read(service, account); });
        co_return co_await reading;
    }
    SecretResult read(const QString& service, const QString& account) override
    {
        if (account == SyncFieldEncryption::keyAccount) {
            ++syncKeyReads;
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                ++syncKeyReadsOnInterfaceThread;
        }
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
        return MemorySecretStore::read(service, account);
    }
    std::atomic<int> syncKeyReads { 0 };
    std::atomic<int> syncKeyReadsOnInterfaceThread { 0 };
};

TEST_F(CloudSyncServiceTest, DictationsThatFinishWhileAFetchedBatchIsMergedAreKeptInMemoryAndOnDisk)
{
    EventLoopKeyring desktopKeyring;
    // The history's key, should the start have made one already.
    if (const SecretResult key = keyring.read(EncryptedStorage::serviceName, EncryptedStorage::keyAccount); key.status == SecretStatus::ok)
        desktopKeyring.write(EncryptedStorage::serviceName, EncryptedStorage::keyAccount, key.data);
    ScopedInstall<SecretStore> installDesktopKeyring { desktopKeyring };
    const DictationRecord held = record(QStringLiteral("Starší diktát"), clock.now().addSecs(-7200));
    state.setHistory({ held });
    make();
    service->start();
    ASSERT_NE(service->engine(), nullptr);
    // Another device's dictations, sealed under the sync key.
    SyncEvent fetched;
    fetched.type = SyncEvent::Type::fetchedRecordZoneChanges;
    for (int i = 0; i < 40; ++i) {
        const std::optional<CloudRecord> sealed
            = record(QStringLiteral("Diktát odjinud %1").arg(i), clock.now().addSecs(-3600 + i)).toRecord({});
        ASSERT_TRUE(sealed && sealed->int64(QStringLiteral("isEncrypted")) == 1);
        fetched.modifications.append(*sealed);
    }
    // Dictations that finish here while the batch is merged: their records are added on the interface thread
    // as soon as it runs its events.
    QList<DictationRecord> dictated;
    for (int i = 0; i < 5; ++i) {
        dictated.append(record(QStringLiteral("Diktát tady %1").arg(i)));
        QMetaObject::invokeMethod(&state, [this, added = dictated.last()] { state.addRecord(added); }, Qt::QueuedConnection);
    }
    desktopKeyring.syncKeyReads = 0;
    desktopKeyring.syncKeyReadsOnInterfaceThread = 0;

    // As the engine does: the key is read (awaited) before the batch is handed over.
    test::awaitTask(service->prepareRecords(fetched.modifications, {}));
    EXPECT_TRUE(service->applyFetchedChanges(fetched, *service->engine()).notStored.isEmpty());
    // The key was read once for the whole batch, and not on the interface thread, where reading it runs a
    // nested event loop.
    EXPECT_EQ(desktopKeyring.syncKeyReads, 1);
    EXPECT_EQ(desktopKeyring.syncKeyReadsOnInterfaceThread, 0);
    QCoreApplication::processEvents();

    QStringList expected { json::uuidString(held.id) };
    for (const CloudRecord& cloud : std::as_const(fetched.modifications))
        expected.append(cloud.recordName());
    for (const DictationRecord& r : std::as_const(dictated))
        expected.append(json::uuidString(r.id));
    expected.sort();
    const auto ids = [](const QList<DictationRecord>& records) {
        QStringList out;
        for (const DictationRecord& r : records)
            out.append(json::uuidString(r.id));
        out.sort();
        return out;
    };
    EXPECT_EQ(ids(state.history()), expected);
    state.flushPendingWrites();
    const HistoryLoadResult stored = storage.loadHistory();
    ASSERT_FALSE(stored.error);
    EXPECT_EQ(ids(stored.records), expected);
}

// The sync key read for a sync while the keyring asks the user to unlock it: the interface thread goes on with its
// events and never asks the keyring itself; once unlocked, what came is opened and what goes out is sealed.
void CloudSyncServiceTest::syncWhileTheKeyringAsks(bool fetching)
{
    const DictationRecord dictation = record(fetching ? QStringLiteral("Diktát odjinud") : QStringLiteral("Diktát tady"));
    // Sealed here under the sync key, which this makes when there is none.
    const std::optional<CloudRecord> sealed = dictation.toRecord({});
    ASSERT_TRUE(sealed);
    test::PromptingKeyring prompting;
    for (const auto& [service, account] : { std::pair(SyncFieldEncryption::serviceName, SyncFieldEncryption::keyAccount),
                                            std::pair(EncryptedStorage::serviceName, EncryptedStorage::keyAccount) })
        if (const SecretResult key = keyring.read(service, account); key.status == SecretStatus::ok)
            prompting.write(service, account, key.data);
    prompting.holdOnly(SyncFieldEncryption::keyAccount);
    ScopedInstall<SecretStore> installPrompting { prompting };
    if (!fetching)
        state.setHistory({ dictation });
    make();
    service->start();
    if (fetching)
        database->put(CloudSyncService::zoneName, DictationRecord::recordType, sealed->recordName(),
                      record_json::encode(*sealed));
    else
        VirtualClock::settle(); // the start's fetch, which queues the dictation to be sent

    // The user unlocks the keyring once the interface has run an event while the key was asked for (or, should it
    // never run one, after a long while, so that the test ends).
    std::mutex mutex;
    std::condition_variable changed;
    bool ranWhileAsking = false;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] {
        if (prompting.waiting() == 0)
            return;
        std::lock_guard lock(mutex);
        ranWhileAsking = true;
        changed.notify_all();
    });
    ticking.start(0);
    std::thread user([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(test::eventWaitLimitMs), [&] { return ranWhileAsking; });
        prompting.unlock();
    });
    auto syncing = service->syncNow();
    const auto arrived = [&] {
        if (!fetching)
            return serverRecord(DictationRecord::recordType, dictation.id).has_value();
        const QList<DictationRecord>& history = state.history();
        return std::any_of(history.cbegin(), history.cend(), [&](const DictationRecord& r) { return r.id == dictation.id; });
    };
    const bool synced = test::waitUntil(arrived);
    user.join();
    EXPECT_TRUE(synced);
    EXPECT_TRUE(ranWhileAsking) << "the interface ran its events while the key was asked for";
    EXPECT_EQ(prompting.readsOnInterfaceThread(), 0);
    if (!fetching && synced)
        EXPECT_EQ(serverRecord(DictationRecord::recordType, dictation.id)->int64(QStringLiteral("isEncrypted")), 1);
    installed.reset();
    service.reset();
}

TEST_F(CloudSyncServiceTest, TheSyncKeyForAFetchIsAwaitedWhileTheInterfaceGoesOn)
{
    syncWhileTheKeyringAsks(true);
}

TEST_F(CloudSyncServiceTest, TheSyncKeyForASendIsAwaitedWhileTheInterfaceGoesOn)
{
    syncWhileTheKeyringAsks(false);
}

TEST(SyncMetadataStore, LoadsWhatWasSavedAndLeavesUnreadableDataInPlace)
{
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> install { defaults };
    test::LogCapture logs;
    SyncMetadataStore store;
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(logs.contains(QStringLiteral("[SyncMetadata] No saved sync engine state")));

    SyncEngineState state;
    state.accountId = QStringLiteral("alice@host:443/dav");
    state.pendingChanges = { { PendingChange::Kind::deletion, QStringLiteral("Preset"), QStringLiteral("A") } };
    state.knownTags[QStringLiteral("Preset")][QStringLiteral("B")] = QStringLiteral("\"1-2\"");
    const QByteArray bytes = state.toJson();
    store.save(bytes);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SyncMetadata] Saved sync engine state (%1 bytes)").arg(bytes.size())));
    EXPECT_EQ(store.load(), state);

    defaults.setValue(SyncMetadataStore::stateKey, QByteArray("{not json"));
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(logs.contains(QStringLiteral("[SyncMetadata] Failed to load sync engine state: ")));
    EXPECT_TRUE(defaults.contains(SyncMetadataStore::stateKey));

    store.reset();
    EXPECT_FALSE(defaults.contains(SyncMetadataStore::stateKey));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SyncMetadata] Reset all sync metadata")));
}

} // namespace
} // namespace parlen
