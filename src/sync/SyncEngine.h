#pragma once
// The record-zone sync engine over a `CloudDatabase`: it keeps the ordered
// list of pending saves and deletions, sends them in batches that its delegate
// builds, finds what other devices changed by comparing each listing's entity
// tags with the ones it saw last, and reports everything to its delegate as
// events on the main thread. Its whole bookkeeping is one serialisable state
// (`SyncEngineState`), handed over in a state-update event after each change.
//
// Sending starts by itself a moment after changes are queued; a send that the
// server could not take (no connection, refused login, full storage) keeps the
// changes and is tried again with a growing pause, and so is a change the
// server refused (a locked document, a write into a folder that is still
// missing after the zone was saved again, any other answer that takes
// nothing): it stays pending and the send ends as a failure. A save that
// meets a newer server copy (the entity tag moved) is reported with that copy,
// so the delegate can merge and queue the save again when its own copy is
// newer.
//
// A fetch reads several documents at once and hands what it read to the
// delegate in batches as it comes, each batch's tags kept once the delegate
// has stored it: a fetch cut short (by its time limit, a lost connection)
// keeps the records it read (a deletion only once its whole folder was read),
// and the next one goes on from there. One cut by its time limit after it
// stored something starts the next fetch by itself, and so does a send cut by
// its time limit after it sent something: neither is a failure of the server.

#include "core/sync/CloudRecord.h"
#include "platform/CloudDatabase.h"
#include "base/Clock.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

struct PendingChange {
    enum class Kind { save, deletion };
    Kind kind = Kind::save;
    QString recordType;
    QString recordName;
    bool operator==(const PendingChange&) const = default;
};

struct SyncEngineState {
    // The account the tags below belong to; empty before the first contact.
    QString accountId;
    QList<PendingChange> pendingChanges;
    QStringList pendingZoneSaves;
    // Per record type: record name → the entity tag last seen or written.
    QHash<QString, QHash<QString, QString>> knownTags;

    QByteArray toJson() const;
    static std::optional<SyncEngineState> fromJson(const QByteArray& data, QString* error = nullptr);
    bool operator==(const SyncEngineState&) const = default;
};

// The engine's names for the errors a failed save carries.
enum class SyncErrorCode {
    notAuthenticated = 9,
    serverRecordChanged = 14,
    quotaExceeded = 25,
    zoneNotFound = 26,
    accessDenied = 1001,
    serverUnavailable = 1002,
    badResponse = 1003,
};
SyncErrorCode syncErrorCode(const CloudError& error);

struct SyncEvent {
    enum class Type {
        stateUpdate,
        accountChange,
        fetchedDatabaseChanges,
        fetchedRecordZoneChanges,
        sentDatabaseChanges,
        sentRecordZoneChanges,
        willFetchChanges,
        didFetchChanges,
        willSendChanges,
        didSendChanges,
    };
    enum class AccountChange { signIn, signOut, switchAccounts };
    struct Deletion {
        QString recordName;
        QString recordType;
    };
    struct FailedSave {
        CloudRecord record;
        SyncErrorCode code = SyncErrorCode::badResponse;
        QString description;
        std::optional<CloudRecord> serverRecord; // for serverRecordChanged, when it could be read
        // For serverRecordChanged: it was on the server when this device last looked, and now it is not.
        bool serverRecordGone = false;
    };
    struct FailedZoneSave {
        QString zone;
        SyncErrorCode code = SyncErrorCode::badResponse;
        QString description;
    };

    Type type = Type::stateUpdate;
    QByteArray stateSerialization;            // stateUpdate
    AccountChange accountChange = AccountChange::signIn;
    QStringList deletedZones;                 // fetchedDatabaseChanges
    QList<CloudRecord> modifications;         // fetchedRecordZoneChanges
    QList<Deletion> deletions;                // fetchedRecordZoneChanges
    QStringList savedZones;                   // sentDatabaseChanges
    QList<FailedZoneSave> failedZoneSaves;    // sentDatabaseChanges
    QList<CloudRecord> savedRecords;          // sentRecordZoneChanges
    QStringList deletedRecordNames;           // sentRecordZoneChanges
    QList<FailedSave> failedSaves;            // sentRecordZoneChanges
    // didFetchChanges / didSendChanges: what kept the operation from finishing, if anything.
    std::optional<CloudError> failure;
    // didFetchChanges: the time limit cut the fetch after it had stored some of what it found; the next
    // fetch goes on from there and starts by itself.
    bool fetchGoesOn = false;
    // didSendChanges: the time limit cut the send after it had sent some of the changes; the rest stay pending,
    // and the next send goes on with them and starts by itself.
    bool sendGoesOn = false;
    // didSendChanges: how many changes the server did not accept; they stay pending for the next send.
    int refusedChanges = 0;

    QString describe() const;
};

struct SyncBatch {
    QList<PendingChange> changes;
    // The records to send, by record name; a save without one is dropped.
    QHash<QString, CloudRecord> records;
    // Saves whose item exists but cannot be sent now: they stay pending for a later send.
    QStringList deferred;
    // Deletions whose removal has not reached this device's file yet (a full disk): sent, their records stay known
    // here, so that a later fetch brings the deletion back until this device has stored it.
    QStringList removalsNotStored;
};

class SyncEngine;

// What became of fetched changes on this device.
struct FetchedChangesOutcome {
    // Records (changed or deleted) that could not be stored now: they are not
    // counted as received, so the next fetch brings them again.
    QSet<QString> notStored;
    // Why, for the log and the fetch's failure; empty when everything was stored.
    QString failure;
    // Deletions made on this device that came back from the server before its own file holds them (a full or
    // read-only disk): not received either, so they come again until the file holds them, but no failure of the
    // fetch: the list here lacks them already, as the server does, and the store tells why it could not write.
    QSet<QString> ownRemovalsNotStored;
};

class SyncEngineDelegate {
public:
    virtual ~SyncEngineDelegate() = default;
    virtual void handleEvent(const SyncEvent& event, SyncEngine& engine) = 0;
    // Applies a fetchedRecordZoneChanges event and stores the result before it
    // returns: the engine counts a record as received only after this.
    virtual FetchedChangesOutcome applyFetchedChanges(const SyncEvent& event, SyncEngine& engine)
    {
        handleEvent(event, engine);
        return {};
    }
    // Makes ready what fetched changes of `recordTypes` go into (reads a list that has not been read) before
    // `applyFetchedChanges`, and before the server's copies met by a send are handed over: the engine awaits it,
    // and the event loop runs meanwhile. The engine checks after the wait whether it was retired, and then does not
    // call the delegate.
    virtual QCoro::Task<> prepareFetchedChanges(QSet<QString> recordTypes);
    // Up to `SyncEngine::batchLimit` of the pending changes with their records, or nothing when none is pending.
    virtual std::optional<SyncBatch> nextRecordZoneChangeBatch(SyncEngine& engine) = 0;
    // Awaited right before the engine hands over records that came from the server (fetched ones, the server's
    // copies of records a send found changed) or asks for the next batch of `outgoing` changes: what the call that
    // follows needs from the keyring is read here, awaited, so that the call never waits for the keyring.
    virtual QCoro::Task<> prepareRecords(QList<CloudRecord> incoming, QList<PendingChange> outgoing)
    {
        static_cast<void>(incoming);
        static_cast<void>(outgoing);
        co_return;
    }
};

inline QCoro::Task<> SyncEngineDelegate::prepareFetchedChanges(QSet<QString>)
{
    co_return;
}

class SyncEngine : public QObject {
    Q_OBJECT
public:
    static constexpr int batchLimit = 200;
    // Documents a fetch reads at once (as many as the network layer opens connections to one server).
    static constexpr int fetchConcurrency = 6;
    static constexpr Milliseconds sendDelay { 1000 };
    static constexpr Milliseconds firstRetryDelay { 30000 };
    static constexpr Milliseconds longestRetryDelay { 300000 };
    // A whole fetch or send ends by then, however slowly the server answers.
    static constexpr Milliseconds timeLimit { 300000 };
    // A document every record folder keeps once a device has deleted records
    // from it: a listing without it and without records is no proof that the
    // records were deleted. A send writes it before its first deletion from a
    // folder not known to hold it, whether or not that deletion empties the
    // folder: which records the server still holds is not known here (another
    // device may delete the rest meanwhile, and the tags of deletions this
    // device has not stored yet stay known).
    static inline const QString folderMarkerName = QStringLiteral("_folder");

    SyncEngine(std::shared_ptr<CloudDatabase> database, std::optional<SyncEngineState> state, SyncEngineDelegate& delegate, QString zone,
               QStringList recordTypes);
    ~SyncEngine() override;

    const SyncEngineState& state() const { return m_state; }
    const QString& zone() const { return m_zone; }
    CloudDatabase& database() { return *m_database; }

    // Adds changes in order. A change for a record that is pending already
    // replaces the earlier one at the earlier one's place.
    void addPendingRecordZoneChanges(const QList<PendingChange>& changes);
    void addPendingZoneSave(const QString& zone);

    // Fetch what changed on the server and hand it to the delegate. Resolves
    // to the failure that stopped it, or nothing on success.
    QCoro::Task<std::optional<CloudError>> fetchChanges();
    // Send every pending change, then (with `fetchAfter`) fetch, as there is
    // no push from the server. Resolves like `fetchChanges`, after the send.
    QCoro::Task<std::optional<CloudError>> sendChanges(bool fetchAfter = true);

    // True while a fetch or send runs. An engine with a fetch or send under
    // way, or waiting for its turn, must not be destroyed: hand it to `retire`.
    bool isBusy() const { return m_busy; }
    // Stops the engine: nothing new starts in it, and it is deleted once no
    // fetch or send of it is still suspended (at once when none is).
    static void retire(std::unique_ptr<SyncEngine> engine);

signals:
    void becameIdle();

private:
    // Held by every fetch and send for its whole run, waiting included.
    class Running {
    public:
        explicit Running(SyncEngine& engine);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        SyncEngine& m_engine;
    };

    QCoro::Task<> waitUntilIdle();
    void becomeIdle();
    void emitEvent(const SyncEvent& event);
    void emitStateUpdate();
    // Compares the database's account with the state's; raises an account change when they differ.
    bool checkAccount();
    QCoro::Task<std::optional<CloudError>> sendZoneSaves();
    QCoro::Task<std::optional<CloudError>> runSend();
    void scheduleSend(Milliseconds delay);
    void scheduleRetry();
    void removePending(const QString& recordName, PendingChange::Kind kind);
    // Starts the time limit of one fetch or send; `timeIsUp` tells whether it has passed.
    void startTimeLimit();
    void endTimeLimit();
    bool timeIsUp() const;
    // Whether `failure` is the time limit's (a request cut by it ends a moment before the limit itself).
    bool isCutByTimeLimit(const std::optional<CloudError>& failure) const;
    static CloudError timeUpError();
    struct FetchRun;
    // Reads the documents `run` still wants, one after another, beside the other readers.
    QCoro::Task<> fetchDocuments(std::shared_ptr<FetchRun> run);
    // Hands what `run` read so far to the delegate and keeps the tags of what it stored.
    QCoro::Task<> handOver(std::shared_ptr<FetchRun> run);
    void scheduleFetch(Milliseconds delay);

    std::shared_ptr<CloudDatabase> m_database;
    SyncEngineDelegate& m_delegate;
    SyncEngineState m_state;
    QString m_zone;
    QStringList m_recordTypes;
    bool m_busy = false;
    bool m_retired = false;
    int m_running = 0;
    // Changes came in while busy: send once idle.
    bool m_sendRequested = false;
    ScopedTimer m_sendTimer;
    ScopedTimer m_fetchTimer;
    Milliseconds m_retryDelay { 0 };
    // Changes the current send could not get the server to accept, and those it is done with.
    int m_refusedChanges = 0;
    int m_doneChanges = 0;
    std::optional<QDateTime> m_deadline;
    // Record types whose folder holds the marker, as this engine last found it (a listing that showed it, or a
    // write of it); forgotten when the zone or the account may be another.
    QSet<QString> m_markedFolders;
};

} // namespace parlen
