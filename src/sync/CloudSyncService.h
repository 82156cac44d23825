#pragma once
// Keeps the user's library (presets, dictionary, text expansions, application
// and website rules) and the dictation history in step across devices through
// the user's own cloud storage. It owns the sync engine, publishes what the
// settings page shows (on/off, status, last sync, progress, last error), takes
// the store's queued changes, builds the batches the engine sends, and merges
// what other devices changed (last writer wins on "modifiedAt", stamped by
// `EditClock`, which a device clock that is off cannot win with).
//
// Changes made while sync is off, before the engine runs or while the server
// cannot be reached are not lost: the engine keeps what it could not send,
// and changes queued without an engine go to an outbox in the settings that
// the next start hands to the engine (on a device that has synced before).
// Main thread only.

#include "core/sync/CloudSyncEngine.h"
#include "sync/SyncEngine.h"
#include "sync/SyncMetadataStore.h"
#include "sync/SyncedCollection.h"

#include <QDateTime>
#include <QObject>

#include <functional>
#include <memory>

namespace parlen {

class CloudSyncService : public QObject, public CloudSyncEngine, public SyncEngineDelegate {
    Q_OBJECT
    Q_PROPERTY(bool isSyncEnabled READ isSyncEnabled WRITE setSyncEnabled NOTIFY isSyncEnabledChanged)
    Q_PROPERTY(SyncStatus syncStatus READ syncStatus NOTIFY syncStatusChanged)
    Q_PROPERTY(QDateTime lastSyncDate READ lastSyncDate NOTIFY lastSyncDateChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    using DefaultImplementation = CloudSyncService;
    enum class SyncStatus { idle, syncing, success, error, noAccount };
    Q_ENUM(SyncStatus)
    struct SyncProgress {
        qint64 total = 0;
        qint64 completed = 0;
        QString description;
        bool operator==(const SyncProgress&) const = default;
    };
    // A database made at once (nothing: no account set up).
    using DatabaseFactory = std::function<std::shared_ptr<CloudDatabase>()>;
    // A database whose making waits for something (the account's password from the keyring), awaited.
    struct FoundDatabase {
        std::shared_ptr<CloudDatabase> database;
        // None, because the keyring would not give the account's password now: it may give it later.
        bool keyringUnavailable = false;
    };
    using AwaitedDatabaseFactory = std::function<QCoro::Task<FoundDatabase>()>;

    static inline const QString zoneName = QStringLiteral("ParlenData");
    static inline const QString enabledKey = QStringLiteral("cloudKitSyncEnabled");
    static inline const QString lastSyncDateKey = QStringLiteral("cloudKitLastSyncDate");
    static inline const QString fullReuploadKey = QStringLiteral("cloudKitFullReupload_1_0_2");
    static inline const QString outboxKey = QStringLiteral("cloudSyncOutbox");
    // What sets edit stamps right (see `EditClock`): the server's clock offset and the newest stamp seen.
    static inline const QString serverClockOffsetKey = QStringLiteral("cloudSyncServerClockOffset");
    static inline const QString earliestEditStampKey = QStringLiteral("cloudSyncEarliestEditStamp");
    // The boot of the machine and when it began by the clock at the last measurement of the offset: how far the
    // clock has been set since, when the next run is in the same boot.
    static inline const QString serverClockReferenceKey = QStringLiteral("cloudSyncServerClockReference");
    // Whether the kernel said the clock was synchronised (right) when the offset was measured: then the offset is
    // the server's own error, which holds for any clock that is right.
    static inline const QString serverClockSynchronizedKey = QStringLiteral("cloudSyncServerClockSynchronized");
    static constexpr Milliseconds startupDelay { 2000 };
    static constexpr Milliseconds reuploadDelay { 3000 };
    static constexpr Milliseconds periodicFetchInterval { 300000 };
    static constexpr Milliseconds returnToIdleDelay { 3000 };

    static CloudSyncService& shared();

    // The database comes from `factory` each time the engine is made (nothing: no account set up).
    explicit CloudSyncService(AwaitedDatabaseFactory factory = accountDatabaseFactory(),
                              SyncedCollections collections = makeSyncedCollections());
    CloudSyncService(DatabaseFactory factory, SyncedCollections collections);
    ~CloudSyncService() override;

    // The default: the WebDAV account in the settings and the keyring, its password awaited.
    static AwaitedDatabaseFactory accountDatabaseFactory();
    // One more synced list, after those given at construction.
    void addCollection(std::unique_ptr<SyncedCollection> collection);

    // Reads the stored switch and, when sync is on, runs the start-up sequence. Call once at launch.
    void launch();

    // ---- published state ----
    bool isSyncEnabled() const { return m_isSyncEnabled; }
    void setSyncEnabled(bool enabled);
    SyncStatus syncStatus() const { return m_syncStatus; }
    const QDateTime& lastSyncDate() const { return m_lastSyncDate; }
    const std::optional<SyncProgress>& syncProgress() const { return m_syncProgress; }
    // Empty when there is none.
    const QString& lastError() const { return m_lastError; }

    // ---- engine ----
    // Makes the engine with the database the factory gives, which may be awaited (the interface goes on
    // meanwhile): `engine()` is there once it is made. Without a database because the keyring would not give the
    // account's password, the engine is made once the keyring may answer again (`SecretStore::whenUsableAgain`),
    // and a fetch follows. Nothing when the engine is there.
    void start();
    void startPeriodicFetch();
    void markSynced();
    void fullReuploadOnce();
    SyncEngine* engine() const { return m_engine.get(); }
    // Sends what is pending, then fetches (the "Sync now" action). Resolves when both have ended.
    QCoro::Task<> syncNow();
    // A fetch through the engine, with the status handling of a fetch.
    QCoro::Task<> fetchChanges();
    // Reads the library types straight from the zone and merges them.
    QCoro::Task<> directZoneFetch();
    // The engine is dropped and made anew with the account the factory gives now (after the account was changed).
    void reconnect();

    // ---- outgoing ----
    void queueSaves(const QList<QUuid>& ids, const QString& recordType) override;
    void queueDeletions(const QList<QUuid>& ids, const QString& recordType) override;
    bool isMergingFromCloud() const override { return m_isMergingFromCloud; }
    void scheduleFullUpload();
    // The record to send for `recordName`, looked up across the synced lists (sealed with `key`).
    SyncedCollection::Lookup recordToSave(const QString& recordName, const SyncKey& key, CloudRecord* out) const;

    // ---- incoming ----
    void applyFetchedRecord(const CloudRecord& record, const SyncKey& key);
    void applyFetchedDeletion(const QString& recordName, const QString& recordType);

    // ---- engine delegate ----
    void handleEvent(const SyncEvent& event, SyncEngine& engine) override;
    std::optional<SyncBatch> nextRecordZoneChangeBatch(SyncEngine& engine) override;
    // Reads the lists the changes go into that have not been read (the history while its start-up load runs, or
    // after a read failed), awaited: the interface goes on meanwhile.
    QCoro::Task<> prepareFetchedChanges(QSet<QString> recordTypes) override;
    // A list that is still not whole takes in nothing of the fetch: its changes are not stored, and come again.
    FetchedChangesOutcome applyFetchedChanges(const SyncEvent& event, SyncEngine& engine) override;
    QCoro::Task<> prepareRecords(QList<CloudRecord> incoming, QList<PendingChange> outgoing) override;

signals:
    void isSyncEnabledChanged();
    void syncStatusChanged();
    void lastSyncDateChanged();
    void syncProgressChanged();
    void lastErrorChanged();

private:
    QCoro::Task<> initialFetch();
    // `start`, awaited: ends once the engine is made or it is known that none can be now.
    QCoro::Task<> startEngine();
    // The database the factory gives now (nothing without a factory), to be awaited.
    QCoro::Task<FoundDatabase> databaseNow() const;
    // Starts the engine once the keyring may give the account's password (the start found it locked or silent).
    void startWhenKeyringAnswers();
    QCoro::Task<> periodicFetchLoop(CancelToken token);
    void setSyncStatus(SyncStatus status);
    void setLastError(const QString& error);
    void setSyncProgress(std::optional<SyncProgress> progress);
    void returnToIdleLater(bool clearProgress);
    void handleAccountChange(const SyncEvent& event);
    void handleSentRecordZoneChanges(const SyncEvent& event, const SyncKey& key);
    void handleFailure(const CloudError& error);
    // Keeps the edit clock in step with the server's clock and with the stamps of records seen.
    void noteServerClock(const CloudDatabase& database);
    // The offset stored by an earlier run as it holds for the clock now: set by how far the clock was set in the
    // same boot; after another boot kept when it was measured on a right clock, else none once the clock may have
    // been set right.
    Milliseconds storedOffsetNow(Milliseconds stored) const;
    // Whether a clock `error` ms off (ahead when positive) is what a hardware clock kept in local time gives.
    bool localTimeHardwareClock(qint64 error) const;
    void noteSeenStamps(const QList<CloudRecord>& records);
    // Shows that changes the server refused still wait; false when none do.
    bool showRefusedChanges();
    void handleConflict(const SyncEvent::FailedSave& failed, const SyncKey& key);
    void queue(const QList<QUuid>& ids, const QString& recordType, PendingChange::Kind kind);
    // Queues the next slice of the history a full upload sends, and has the one after it queued in the next turn.
    void queueHistorySlice();
    // Queues at once what is left of it (before the program ends, or the service goes).
    void queueRestOfHistory();
    void flushOutbox();
    void addToOutbox(const QList<PendingChange>& changes);
    SyncedCollection* collectionFor(const QString& recordType) const;
    // Records deleted here whose deletions have not gone out yet (in the engine, or in the outbox without one).
    QSet<QString> unsentDeletions() const;
    // A deletion not sent yet is still a deletion: the server's copy of such an item must not bring it back.
    QList<CloudRecord> withoutUnsentDeletions(const QList<CloudRecord>& records) const;
    // `later`: records that could not be read (their key is out of reach); `unread`: the lists that are not whole,
    // whose changes were left as they came.
    void mergeFetched(const QList<CloudRecord>& modifications, const QList<SyncEvent::Deletion>& deletions, const SyncKey& key,
                      QSet<QString>& later, QHash<SyncedCollection*, QStringList>& touched, QSet<SyncedCollection*>& unread);
    bool isAlive() const { return *m_alive; }

    AwaitedDatabaseFactory m_factory;
    // Grows with every start of the engine and every retirement of it: a start that awaited its database and
    // finds another number makes nothing.
    quint64 m_engineGeneration = 0;
    // A start waits for the keyring to answer again.
    bool m_waitingForKeyring = false;
    SyncedCollections m_collections;
    SyncMetadataStore m_metadataStore;
    std::unique_ptr<SyncEngine> m_engine;

    bool m_isSyncEnabled = false;
    SyncStatus m_syncStatus = SyncStatus::idle;
    QDateTime m_lastSyncDate;
    std::optional<SyncProgress> m_syncProgress;
    QString m_lastError;
    bool m_isMergingFromCloud = false;
    bool m_launched = false;
    // The last fetch got records this device could not store.
    bool m_fetchNotStored = false;
    // The last send left changes the server did not accept.
    bool m_changesRefused = false;
    // The history records of a full upload still to be queued, and whether their next slice waits for its turn.
    QList<QUuid> m_historyToQueue;
    bool m_historySlicePosted = false;
    // The sync key `prepareRecords` read for the engine's call that follows it (nothing: none to be had, or none
    // read); that call takes it.
    SyncKey m_preparedKey;
    SyncKey takePreparedKey() { return std::exchange(m_preparedKey, std::nullopt); }

    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    CancelSource m_lifetime;
    std::optional<CancelSource> m_periodicFetch;
};

} // namespace parlen
