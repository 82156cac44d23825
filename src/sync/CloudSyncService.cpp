#include "sync/CloudSyncService.h"

#include "sync/CloudRecordJson.h"
#include "sync/SyncAccount.h"
#include "base/Json.h"
#include "base/Log.h"
#include "core/history/DictationRecord.h"
#include "core/localization/LocalizationManager.h"
#include "core/sync/EditClock.h"
#include "core/sync/SyncFieldEncryption.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/SystemTimeStatus.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>

namespace parlen {

namespace {

// Set when the program starts ending (see the destructor).
std::atomic<bool> programEnding { false };

const QStringList directFetchTypes { QStringLiteral("Preset"), QStringLiteral("DictionaryEntry"), QStringLiteral("TextExpansion") };

QString pendingLabel(PendingChange::Kind kind)
{
    return kind == PendingChange::Kind::save ? QStringLiteral("changes") : QStringLiteral("deletions");
}

QString stampText(const QDateTime& stamp)
{
    return stamp.toUTC().toString(Qt::ISODateWithMs);
}

QString secondsText(qint64 milliseconds)
{
    return QString::number(double(milliseconds) / 1000.0, 'f', 1);
}

// The boot and its start by the clock when the offset was last measured (`serverClockReferenceKey`).
std::optional<SystemTimeStatus::Reading> storedClockReference()
{
    const auto stored = SettingsStore::shared().value(CloudSyncService::serverClockReferenceKey);
    if (!stored || stored->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(stored->toByteArray()).object();
    SystemTimeStatus::Reading reference;
    reference.bootId = object.value(QStringLiteral("bootId")).toString();
    const QJsonValue bootedAt = object.value(QStringLiteral("bootedAt"));
    if (reference.bootId.isEmpty() || !bootedAt.isDouble())
        return std::nullopt;
    reference.bootedAt = QDateTime::fromMSecsSinceEpoch(qint64(bootedAt.toDouble()), Qt::UTC);
    return reference;
}

QCoro::Task<CloudSyncService::FoundDatabase> madeAtOnce(std::shared_ptr<CloudDatabase> database)
{
    co_return CloudSyncService::FoundDatabase { std::move(database), false };
}

CloudSyncService::AwaitedDatabaseFactory awaitedFrom(CloudSyncService::DatabaseFactory factory)
{
    if (!factory)
        return {};
    return [factory = std::move(factory)] { return madeAtOnce(factory()); };
}

void storeClockReference(const SystemTimeStatus::Reading& clock)
{
    const QJsonObject object { { QStringLiteral("bootId"), clock.bootId },
                               { QStringLiteral("bootedAt"), double(clock.bootedAt.toMSecsSinceEpoch()) } };
    SettingsStore::shared().setValue(CloudSyncService::serverClockReferenceKey,
                                     QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

CloudSyncService& CloudSyncService::shared()
{
    return Registry<CloudSyncService>::get();
}

CloudSyncService::CloudSyncService(DatabaseFactory factory, SyncedCollections collections)
    : CloudSyncService(awaitedFrom(std::move(factory)), std::move(collections))
{
}

CloudSyncService::CloudSyncService(AwaitedDatabaseFactory factory, SyncedCollections collections)
    : m_factory(std::move(factory))
    , m_collections(std::move(collections))
{
    const SettingsStore& defaults = SettingsStore::shared();
    // Off until the user sets up an account; a stored choice stays as it is.
    m_isSyncEnabled = defaults.boolean(enabledKey).value_or(false);
    if (const auto stored = defaults.value(lastSyncDateKey); stored && stored->typeId() == QMetaType::QDateTime)
        m_lastSyncDate = stored->toDateTime();
    // What the last run learnt about the server's clock and the newest stamps holds until the server answers.
    const auto offset = defaults.value(serverClockOffsetKey);
    const auto earliest = defaults.value(earliestEditStampKey);
    const std::optional<QDateTime> floor = earliest && earliest->typeId() == QMetaType::QDateTime
        ? std::optional(earliest->toDateTime())
        : std::nullopt;
    const Milliseconds storedOffset(offset ? offset->toLongLong() : 0);
    // The server's time at the last sync, as this device reckoned it then: it has not gone back since, whatever
    // the clock reads now.
    const std::optional<QDateTime> lastSynced = m_lastSyncDate.isValid()
        ? std::optional(m_lastSyncDate.addMSecs(storedOffset.count()))
        : std::nullopt;
    if (EditClock::shared().restore(storedOffsetNow(storedOffset), floor, lastSynced)) {
        // Kept by an earlier version, which took any stamp seen as the floor.
        log(QStringLiteral("[CloudSync] Ignored the stored edit stamp floor %1: it is ahead of the server's time; edits are "
                           "stamped from %2 at the latest")
                .arg(stampText(*floor), stampText(*EditClock::shared().earliestStamp())));
        SettingsStore::shared().setValue(earliestEditStampKey, *EditClock::shared().earliestStamp());
    }
    // What is left of a full upload goes into the engine's state before the program ends.
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &CloudSyncService::queueRestOfHistory);
    // Registered after the edit clock's registry and this service's were made, so it runs before either is
    // destroyed at the program's end.
    static const bool watchingTheEnd = (std::atexit([] { programEnding = true; }), true);
    Q_UNUSED(watchingTheEnd);
}

CloudSyncService::~CloudSyncService()
{
    // What this service taught the edit clock goes with it (the next service reads it from its settings again).
    // Not once the program is ending (a return from main or an exit() anywhere): the edit clock's registry may be
    // gone by then.
    if (!programEnding) {
        EditClock::shared().restore(Milliseconds(0), std::nullopt);
        queueRestOfHistory();
    }
    *m_alive = false;
    m_lifetime.cancel();
    if (m_periodicFetch)
        m_periodicFetch->cancel();
    SyncEngine::retire(std::move(m_engine));
}

CloudSyncService::AwaitedDatabaseFactory CloudSyncService::accountDatabaseFactory()
{
    return []() -> QCoro::Task<FoundDatabase> {
        QCoro::Task<SyncAccount::Loaded> loading = SyncAccount::load();
        const SyncAccount::Loaded loaded = co_await std::move(loading);
        if (!loaded.account)
            co_return FoundDatabase { nullptr, loaded.keyringUnavailable };
        co_return FoundDatabase { std::make_shared<WebDavCloudDatabase>(*loaded.account), false };
    };
}

void CloudSyncService::addCollection(std::unique_ptr<SyncedCollection> collection)
{
    m_collections.push_back(std::move(collection));
}

void CloudSyncService::launch()
{
    if (m_launched)
        return;
    m_launched = true;
    if (m_isSyncEnabled)
        initialFetch(); // runs on by itself
}

// ---- published state ----

void CloudSyncService::setSyncEnabled(bool enabled)
{
    SettingsStore::shared().setValue(enabledKey, enabled);
    const bool changed = m_isSyncEnabled != enabled;
    m_isSyncEnabled = enabled;
    if (changed)
        emit isSyncEnabledChanged();
    if (enabled) {
        start();
    } else {
        // A start still waiting for its database makes nothing.
        ++m_engineGeneration;
        SyncEngine::retire(std::move(m_engine));
        log(QStringLiteral("[CloudSync] Sync disabled"));
    }
}

void CloudSyncService::setSyncStatus(SyncStatus status)
{
    if (m_syncStatus == status)
        return;
    m_syncStatus = status;
    emit syncStatusChanged();
}

void CloudSyncService::setLastError(const QString& error)
{
    if (m_lastError == error)
        return;
    m_lastError = error;
    emit lastErrorChanged();
}

void CloudSyncService::setSyncProgress(std::optional<SyncProgress> progress)
{
    if (m_syncProgress == progress)
        return;
    m_syncProgress = std::move(progress);
    emit syncProgressChanged();
}

Milliseconds CloudSyncService::storedOffsetNow(Milliseconds stored) const
{
    const SystemTimeStatus::Reading clock = SystemTimeStatus::shared().read();
    const std::optional<SystemTimeStatus::Reading> reference = storedClockReference();
    if (reference && reference->bootId == clock.bootId && clock.bootedAt.isValid()) {
        // The same boot: the clock was set by exactly as much as the boot's start moved by it, whatever the kernel
        // says of it now.
        const qint64 set = reference->bootedAt.msecsTo(clock.bootedAt);
        if (std::llabs(set) <= EditClock::tolerance.count())
            return stored;
        qint64 now = stored.count() - set;
        if (std::llabs(now) <= EditClock::tolerance.count())
            now = 0;
        log(QStringLiteral("[CloudSync] The system clock was set by %1 s since its offset to the server's clock was "
                           "measured; until the server answers, edits are stamped %2 s off the clock")
                .arg(secondsText(set), secondsText(now)));
        return Milliseconds(now);
    }
    if (stored.count() == 0)
        return stored;
    // Another boot: how far the clock was set since is not known.
    if (SettingsStore::shared().boolean(serverClockSynchronizedKey, false)) {
        // Measured on a clock that was right, the offset is the server's own: it holds for a clock that is right,
        // as a synchronised one is, and as one started from a hardware clock a synchronised clock kept is.
        return stored;
    }
    // Measured on a clock the kernel did not say was right, the offset holds the device's error then with the
    // server's, and what became of the device's error is not known. It is applied only as far as it cannot make
    // edits win that came earlier: a stamp too early is still no earlier than just after what this device saw
    // (`EditClock`), while one too late wins over every edit made elsewhere meanwhile.
    if (m_lastSyncDate.isValid() && Clock::shared().now() < m_lastSyncDate.addMSecs(-EditClock::tolerance.count())) {
        // A clock that reads earlier than at the last sync has been set back since.
        log(QStringLiteral("[CloudSync] The system clock reads earlier than at the last sync: the offset of %1 s to the "
                           "server's clock measured before is not applied")
                .arg(secondsText(stored.count())));
        return Milliseconds(0);
    }
    if (stored.count() > EditClock::tolerance.count()
        && (clock.synchronized || !localTimeHardwareClock(-stored.count()))) {
        // The clock was behind, and may have been set right since (a synchronised one has): the offset would
        // stamp edits ahead then. Still behind from a hardware clock kept in local time, it applies.
        log(QStringLiteral("[CloudSync] The system clock was %1 s behind the server's when their offset was measured "
                           "and may have been set right since: the offset is not applied until the server answers")
                .arg(secondsText(stored.count())));
        return Milliseconds(0);
    }
    // A clock that was ahead and reads no earlier than at the last sync has not been set right since, as far as
    // anything tells, or the offset is the server's clock being behind.
    return stored;
}

bool CloudSyncService::localTimeHardwareClock(qint64 error) const
{
    // A hardware clock another system keeps in local time, read as the universal time, puts the clock off by the
    // local time's offset from it (to the minute, allowing for the server's).
    constexpr qint64 margin = 60000;
    for (const QDateTime& when : { Clock::shared().now(), m_lastSyncDate }) {
        if (!when.isValid())
            continue;
        const qint64 zone = qint64(when.toLocalTime().offsetFromUtc()) * 1000;
        if (zone != 0 && std::llabs(error - zone) <= margin)
            return true;
    }
    return false;
}

void CloudSyncService::noteServerClock(const CloudDatabase& database)
{
    const std::optional<Milliseconds> offset = database.serverClockOffset();
    if (!offset)
        return;
    EditClock& edits = EditClock::shared();
    const std::optional<QDateTime> floor = edits.earliestStamp();
    const bool changed = edits.noteServerOffset(*offset);
    if (edits.earliestStamp() != floor)
        SettingsStore::shared().setValue(earliestEditStampKey, *edits.earliestStamp());
    const qint64 kept = edits.serverOffset().count();
    if (changed)
        log(QStringLiteral("[CloudSync] This device's clock is %1 s off the server's; edits are stamped by the server's time")
                .arg(double(-kept) / 1000.0, 0, 'f', 1));
    // What is stored describes the clock as it is now: the offset measured against the server (also when the one
    // applied since the start was worked out from an earlier one), and the boot it was measured in.
    SettingsStore& settings = SettingsStore::shared();
    const auto stored = settings.value(serverClockOffsetKey);
    const qint64 before = stored ? stored->toLongLong() : 0;
    if (before != kept)
        settings.setValue(serverClockOffsetKey, kept);
    // Whether the clock was right when it was measured: the kernel says it is synchronised, or the offset is the
    // one measured while it was.
    const SystemTimeStatus::Reading clock = SystemTimeStatus::shared().read();
    const std::optional<bool> wasSynchronized = settings.boolean(serverClockSynchronizedKey);
    const bool synchronized = clock.synchronized
        || (wasSynchronized.value_or(false) && std::llabs(offset->count() - before) <= EditClock::tolerance.count());
    if (wasSynchronized != synchronized)
        settings.setValue(serverClockSynchronizedKey, synchronized);
    if (clock.bootId.isEmpty() || !clock.bootedAt.isValid())
        return;
    const std::optional<SystemTimeStatus::Reading> reference = storedClockReference();
    if (!reference || reference->bootId != clock.bootId
        || std::llabs(reference->bootedAt.msecsTo(clock.bootedAt)) > EditClock::tolerance.count())
        storeClockReference(clock);
}

void CloudSyncService::noteSeenStamps(const QList<CloudRecord>& records)
{
    bool moved = false;
    int ahead = 0;
    std::optional<QDateTime> furthest;
    QString furthestName;
    for (const CloudRecord& record : records) {
        const std::optional<QDateTime> stamp = record.date(QStringLiteral("modifiedAt"));
        if (!stamp)
            continue;
        const EditClock::Seen seen = EditClock::shared().noteSeenStamp(*stamp);
        moved = seen.moved || moved;
        if (!seen.ahead)
            continue;
        ++ahead;
        if (!furthest || *stamp > *furthest) {
            furthest = stamp;
            furthestName = record.recordType() + QLatin1Char('/') + record.recordName();
        }
    }
    if (ahead > 0)
        log(QStringLiteral("[CloudSync] Ignored how far %1 edit stamp(s) are ahead of the server's time (the furthest %2, "
                           "of %3): they count only up to %4")
                .arg(ahead)
                .arg(stampText(*furthest), furthestName, stampText(EditClock::shared().latestCredibleStamp())));
    if (moved)
        SettingsStore::shared().setValue(earliestEditStampKey, *EditClock::shared().earliestStamp());
}

bool CloudSyncService::showRefusedChanges()
{
    if (!m_changesRefused)
        return false;
    setLastError(L(LocalizedString::syncErrorChangesNotAccepted));
    setSyncStatus(SyncStatus::error);
    return true;
}

void CloudSyncService::markSynced()
{
    m_lastSyncDate = Clock::shared().now();
    SettingsStore::shared().setValue(lastSyncDateKey, m_lastSyncDate);
    emit lastSyncDateChanged();
}

void CloudSyncService::returnToIdleLater(bool clearProgress)
{
    Clock::shared().singleShot(returnToIdleDelay, this, [this, clearProgress] {
        // Idle already: an earlier sync's return came first (a send right after a fetch); this one's progress goes too.
        if (m_syncStatus != SyncStatus::success && m_syncStatus != SyncStatus::idle)
            return;
        setSyncStatus(SyncStatus::idle);
        if (clearProgress)
            setSyncProgress(std::nullopt);
    });
}

// ---- engine ----

QCoro::Task<> CloudSyncService::initialFetch()
{
    auto alive = m_alive;
    co_await Clock::shared().sleep(startupDelay, m_lifetime.token());
    if (!*alive)
        co_return;
    QCoro::Task<> starting = startEngine();
    co_await std::move(starting);
    if (!*alive)
        co_return;
    if (m_engine) {
        log(QStringLiteral("[CloudSync] Initial fetch after startup"));
        co_await fetchChanges();
        if (!*alive)
            co_return;
    }
    directZoneFetch(); // runs on by itself
    startPeriodicFetch();
    if (SettingsStore::shared().boolean(fullReuploadKey).value_or(false))
        co_return;
    co_await Clock::shared().sleep(reuploadDelay, m_lifetime.token());
    if (!*alive)
        co_return;
    fullReuploadOnce();
}

QCoro::Task<CloudSyncService::FoundDatabase> CloudSyncService::databaseNow() const
{
    return m_factory ? m_factory() : madeAtOnce(nullptr);
}

void CloudSyncService::start()
{
    startEngine(); // runs on by itself
}

QCoro::Task<> CloudSyncService::startEngine()
{
    if (m_engine)
        co_return;
    log(QStringLiteral("[CloudSync] Initializing sync engine..."));
    const quint64 generation = ++m_engineGeneration;
    const std::shared_ptr<bool> alive = m_alive;
    QCoro::Task<FoundDatabase> finding = databaseNow();
    FoundDatabase found = co_await std::move(finding);
    if (!*alive)
        co_return;
    // Switched off, or started again meanwhile (that start makes the engine).
    if (generation != m_engineGeneration || m_engine)
        co_return;
    std::shared_ptr<CloudDatabase> database = std::move(found.database);
    if (!database || database->accountId().isEmpty()) {
        if (found.keyringUnavailable) {
            log(QStringLiteral(
                "[CloudSync] The keyring does not give the sync account's password now: sync starts once it does"));
            startWhenKeyringAnswers();
        } else {
            log(QStringLiteral("[CloudSync] No sync account is set up"));
        }
        setSyncStatus(SyncStatus::noAccount);
        co_return;
    }
    std::optional<SyncEngineState> state = m_metadataStore.load();
    QStringList types;
    for (const auto& collection : m_collections)
        types.append(collection->recordType());
    m_engine = std::make_unique<SyncEngine>(std::move(database), state, *this, zoneName, types);
    log(QStringLiteral("[CloudSync] Sync engine initialized successfully"));
    if (m_syncStatus == SyncStatus::noAccount)
        setSyncStatus(SyncStatus::idle);
    if (state) {
        flushOutbox();
    } else {
        scheduleFullUpload();
        // That upload sends everything this device holds, written as this version writes it: the one-time re-upload
        // has nothing to add, and what the device fetches from now on comes from the server as it is there.
        SettingsStore::shared().setValue(fullReuploadKey, true);
    }
}

void CloudSyncService::startWhenKeyringAnswers()
{
    if (std::exchange(m_waitingForKeyring, true))
        return;
    SecretStore::shared().whenUsableAgain(this, [this] {
        m_waitingForKeyring = false;
        if (!m_isSyncEnabled || m_engine)
            return;
        log(QStringLiteral("[CloudSync] The keyring answers again: starting sync"));
        [](CloudSyncService* self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
            QCoro::Task<> starting = self->startEngine();
            co_await std::move(starting);
            if (!*alive || !self->m_engine)
                co_return;
            QCoro::Task<> fetching = self->fetchChanges();
            co_await std::move(fetching);
        }(this, m_alive); // runs on by itself
    });
}

void CloudSyncService::reconnect()
{
    ++m_engineGeneration;
    SyncEngine::retire(std::move(m_engine));
    if (m_isSyncEnabled)
        start();
}

void CloudSyncService::startPeriodicFetch()
{
    if (m_periodicFetch)
        m_periodicFetch->cancel();
    m_periodicFetch.emplace();
    periodicFetchLoop(m_periodicFetch->token()); // runs on by itself
}

QCoro::Task<> CloudSyncService::periodicFetchLoop(CancelToken token)
{
    auto alive = m_alive;
    for (;;) {
        co_await Clock::shared().sleep(periodicFetchInterval, token);
        if (!*alive)
            co_return;
        if (m_isSyncEnabled && m_engine) {
            log(QStringLiteral("[CloudSync] Periodic fetch"));
            co_await fetchChanges();
            if (!*alive)
                co_return;
        }
        if (token.isCancelled())
            co_return;
    }
}

void CloudSyncService::fullReuploadOnce()
{
    scheduleFullUpload();
    SettingsStore::shared().setValue(fullReuploadKey, true);
    log(QStringLiteral("[CloudSync] One-time full re-upload for v1.0.2"));
}

QCoro::Task<> CloudSyncService::fetchChanges()
{
    if (!m_engine)
        co_return;
    SyncEngine* engine = m_engine.get();
    co_await engine->fetchChanges();
}

QCoro::Task<> CloudSyncService::syncNow()
{
    if (!m_engine)
        co_return;
    auto alive = m_alive;
    SyncEngine* engine = m_engine.get();
    const auto failure = co_await engine->sendChanges(false);
    if (!*alive || failure || engine != m_engine.get())
        co_return;
    co_await engine->fetchChanges();
}

// ---- outgoing ----

void CloudSyncService::queue(const QList<QUuid>& ids, const QString& recordType, PendingChange::Kind kind)
{
    // What a merge saves came from the cloud: it never goes back.
    if (m_isMergingFromCloud)
        return;
    if (kind == PendingChange::Kind::deletion && recordType == DictationRecord::recordType && !m_historyToQueue.isEmpty()) {
        // Deleted before its slice of a full upload was queued: a save queued after the deletion would take its place.
        const QSet<QUuid> deleted(ids.cbegin(), ids.cend());
        m_historyToQueue.removeIf([&](const QUuid& id) { return deleted.contains(id); });
    }
    QList<PendingChange> changes;
    changes.reserve(ids.size());
    for (const QUuid& id : ids)
        changes.append({ kind, recordType, json::uuidString(id) });
    if (!m_isSyncEnabled || !m_engine) {
        addToOutbox(changes);
        return;
    }
    m_engine->addPendingRecordZoneChanges(changes);
    log(QStringLiteral("[CloudSync] Queued %1 %2 %3").arg(ids.size()).arg(recordType, pendingLabel(kind)));
}

void CloudSyncService::queueSaves(const QList<QUuid>& ids, const QString& recordType)
{
    queue(ids, recordType, PendingChange::Kind::save);
}

void CloudSyncService::queueDeletions(const QList<QUuid>& ids, const QString& recordType)
{
    queue(ids, recordType, PendingChange::Kind::deletion);
}

void CloudSyncService::addToOutbox(const QList<PendingChange>& changes)
{
    // A device that never synced uploads everything when it first does; it needs no outbox.
    if (changes.isEmpty() || !m_metadataStore.hasSavedState())
        return;
    SettingsStore& defaults = SettingsStore::shared();
    SyncEngineState outbox;
    if (auto stored = defaults.value(outboxKey); stored && stored->typeId() == QMetaType::QByteArray)
        outbox = SyncEngineState::fromJson(stored->toByteArray()).value_or(SyncEngineState {});
    for (const PendingChange& change : changes) {
        outbox.pendingChanges.removeIf([&](const PendingChange& c) { return c.recordName == change.recordName; });
        outbox.pendingChanges.append(change);
    }
    defaults.setValue(outboxKey, outbox.toJson());
}

void CloudSyncService::flushOutbox()
{
    SettingsStore& defaults = SettingsStore::shared();
    const auto stored = defaults.value(outboxKey);
    if (!stored)
        return;
    const auto outbox = stored->typeId() == QMetaType::QByteArray ? SyncEngineState::fromJson(stored->toByteArray()) : std::nullopt;
    if (outbox && !outbox->pendingChanges.isEmpty()) {
        m_engine->addPendingRecordZoneChanges(outbox->pendingChanges);
        log(QStringLiteral("[CloudSync] Queued %1 changes made while sync was off").arg(outbox->pendingChanges.size()));
    }
    defaults.remove(outboxKey);
}

void CloudSyncService::scheduleFullUpload()
{
    qint64 total = 0;
    const SyncedCollection* history = nullptr;
    for (const auto& collection : m_collections) {
        if (collection->recordType() == DictationRecord::recordType) {
            history = collection.get();
            continue;
        }
        const QList<QUuid> ids = collection->uploadIds();
        queueSaves(ids, collection->recordType());
        total += ids.size();
    }
    if (history) {
        // The history goes in slices, the first now and each further one in a turn of the event loop of its own: the
        // engine writes its whole state with every slice, and the slices of a long history queued in one go would
        // hold the interface for as long as all those writes take. What an earlier full upload left to queue is in
        // here too; a record waiting to be sent already keeps its place (queued again, it would stay there anyway).
        const QList<QUuid> ids = history->uploadIds();
        total += ids.size();
        QSet<QString> waiting;
        if (m_engine) {
            for (const PendingChange& change : m_engine->state().pendingChanges)
                if (change.kind == PendingChange::Kind::save && change.recordType == DictationRecord::recordType)
                    waiting.insert(change.recordName);
        }
        m_historyToQueue.clear();
        for (const QUuid& id : ids)
            if (waiting.isEmpty() || !waiting.contains(json::uuidString(id)))
                m_historyToQueue.append(id);
        queueHistorySlice();
    }
    setSyncProgress(SyncProgress { total, 0, QStringLiteral("Uploading...") });
    log(QStringLiteral("[CloudSync] Scheduled full upload: %1 items").arg(total));
}

void CloudSyncService::queueHistorySlice()
{
    if (m_historyToQueue.isEmpty())
        return;
    const QList<QUuid> slice = m_historyToQueue.first(std::min<qsizetype>(SyncEngine::batchLimit, m_historyToQueue.size()));
    m_historyToQueue.remove(0, slice.size());
    queueSaves(slice, DictationRecord::recordType);
    if (m_historyToQueue.isEmpty() || m_historySlicePosted)
        return;
    m_historySlicePosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_historySlicePosted = false;
            queueHistorySlice();
        },
        Qt::QueuedConnection);
}

void CloudSyncService::queueRestOfHistory()
{
    while (!m_historyToQueue.isEmpty())
        queueHistorySlice();
}

SyncedCollection::Lookup CloudSyncService::recordToSave(const QString& recordName, const SyncKey& key, CloudRecord* out) const
{
    const std::optional<QUuid> id = json::parseUuid(recordName);
    if (!id)
        return SyncedCollection::Lookup::absent;
    for (const auto& collection : m_collections) {
        const auto lookup = collection->recordFor(*id, zone(), key, out);
        if (lookup != SyncedCollection::Lookup::absent)
            return lookup;
    }
    log(QStringLiteral("[CloudSync] No local record found for ID: ") + recordName);
    return SyncedCollection::Lookup::absent;
}

QCoro::Task<> CloudSyncService::prepareRecords(QList<CloudRecord> incoming, QList<PendingChange> outgoing)
{
    m_preparedKey.reset();
    // Only history records are sealed: the keyring is asked only for them, and a key is made only to send one.
    const bool sealing = std::any_of(outgoing.cbegin(), outgoing.cend(), [](const PendingChange& change) {
        return change.kind == PendingChange::Kind::save && change.recordType == DictationRecord::recordType;
    });
    const bool opening = std::any_of(incoming.cbegin(), incoming.cend(),
                                     [](const CloudRecord& record) { return record.int64(QStringLiteral("isEncrypted")) == 1; });
    std::optional<QByteArray> key;
    if (sealing || opening) {
        const std::shared_ptr<bool> alive = m_alive;
        QCoro::Task<std::optional<QByteArray>> reading = SyncFieldEncryption::shared().keyAwaited(sealing);
        key = co_await std::move(reading);
        if (!*alive)
            co_return;
    }
    // Kept also when none was needed: a change queued meanwhile that needs the key waits for a later send (nothing
    // asks the keyring in the middle of the batch).
    m_preparedKey = std::move(key);
}

std::optional<SyncBatch> CloudSyncService::nextRecordZoneChangeBatch(SyncEngine& engine)
{
    const SyncKey key = takePreparedKey();
    const QList<PendingChange>& pending = engine.state().pendingChanges;
    if (pending.isEmpty())
        return std::nullopt;
    SyncBatch batch;
    batch.changes = pending.mid(0, SyncEngine::batchLimit);
    for (const PendingChange& change : batch.changes) {
        if (change.kind == PendingChange::Kind::deletion) {
            const SyncedCollection* collection = collectionFor(change.recordType);
            const std::optional<QUuid> id = json::parseUuid(change.recordName);
            if (collection && id && !collection->isRemovalStored(*id))
                batch.removalsNotStored.append(change.recordName);
            continue;
        }
        CloudRecord record;
        switch (recordToSave(change.recordName, key, &record)) {
        case SyncedCollection::Lookup::found:
            batch.records.insert(change.recordName, record);
            break;
        case SyncedCollection::Lookup::deferred:
            batch.deferred.append(change.recordName);
            break;
        case SyncedCollection::Lookup::absent:
            break;
        }
    }
    return batch;
}

// ---- events ----

void CloudSyncService::handleEvent(const SyncEvent& event, SyncEngine& engine)
{
    switch (event.type) {
    case SyncEvent::Type::stateUpdate:
        m_metadataStore.save(event.stateSerialization);
        break;
    case SyncEvent::Type::accountChange:
        handleAccountChange(event);
        break;
    case SyncEvent::Type::fetchedDatabaseChanges:
        for (const QString& zone : event.deletedZones) {
            if (zone != zoneName)
                continue;
            // Everything this device holds goes up again into a new zone.
            log(QStringLiteral("[CloudSync] Our zone was deleted — will recreate on next sync"));
            engine.addPendingZoneSave(zoneName);
            scheduleFullUpload();
        }
        break;
    case SyncEvent::Type::fetchedRecordZoneChanges:
        // The engine hands its fetches to applyFetchedChanges; an event of fetched changes takes the same road.
        applyFetchedChanges(event, engine);
        break;
    case SyncEvent::Type::sentDatabaseChanges:
        for (const QString& zone : event.savedZones)
            log(QStringLiteral("[CloudSync] Zone saved: ") + zone);
        for (const auto& failed : event.failedZoneSaves)
            log(QStringLiteral("[CloudSync] Zone save failed: %1 — %2").arg(failed.zone, failed.description));
        break;
    case SyncEvent::Type::sentRecordZoneChanges: {
        const SyncKey key = takePreparedKey();
        // The server's time as this send found it bounds the stamps it brought back.
        noteServerClock(engine.database());
        handleSentRecordZoneChanges(event, key);
        break;
    }
    case SyncEvent::Type::willFetchChanges:
        setSyncStatus(SyncStatus::syncing);
        log(QStringLiteral("[CloudSync] Will fetch changes"));
        break;
    case SyncEvent::Type::didFetchChanges:
        noteServerClock(engine.database());
        if (event.failure && event.fetchGoesOn) {
            // A long first fetch from a slow server: it keeps what came, and the engine goes on by itself.
            log(QStringLiteral("[CloudSync] The fetch reached its time limit; what came is kept and the next fetch goes on: ")
                + event.failure->description);
            setSyncStatus(SyncStatus::syncing);
            setLastError(L(LocalizedString::syncContinuing));
            break;
        }
        if (event.failure) {
            handleFailure(*event.failure);
            break;
        }
        markSynced();
        log(QStringLiteral("[CloudSync] Did fetch changes"));
        if (showRefusedChanges())
            break;
        setSyncStatus(SyncStatus::success);
        setLastError({});
        returnToIdleLater(false);
        break;
    case SyncEvent::Type::willSendChanges:
        setSyncStatus(SyncStatus::syncing);
        break;
    case SyncEvent::Type::didSendChanges:
        noteServerClock(engine.database());
        m_changesRefused = event.failure && event.refusedChanges > 0;
        if (event.failure && event.sendGoesOn) {
            // A long first upload to a slow server: what went out is kept, and the engine sends the rest by itself.
            log(QStringLiteral("[CloudSync] The send reached its time limit; what went out is kept and the next send goes on "
                               "with the %1 changes left")
                    .arg(engine.state().pendingChanges.size()));
            setSyncStatus(SyncStatus::syncing);
            setLastError(L(LocalizedString::syncContinuingUpload));
            break;
        }
        if (m_changesRefused) {
            log(QStringLiteral("[CloudSync] Sync failed: %1 change(s) not accepted, kept for the next sync: %2")
                    .arg(event.refusedChanges)
                    .arg(event.failure->description));
            showRefusedChanges();
            break;
        }
        if (event.failure) {
            handleFailure(*event.failure);
            break;
        }
        setSyncStatus(SyncStatus::success);
        setLastError({});
        markSynced();
        if (m_syncProgress)
            setSyncProgress(SyncProgress { m_syncProgress->total, m_syncProgress->total, m_syncProgress->description });
        returnToIdleLater(true);
        break;
    }
}

void CloudSyncService::handleFailure(const CloudError& error)
{
    log(QStringLiteral("[CloudSync] Sync failed: ") + error.description);
    if (std::exchange(m_fetchNotStored, false)) {
        setLastError(L(LocalizedString::syncErrorNotStored));
        setSyncStatus(SyncStatus::error);
        return;
    }
    switch (syncErrorCode(error)) {
    case SyncErrorCode::notAuthenticated:
        setSyncStatus(SyncStatus::noAccount);
        setLastError(L(LocalizedString::syncErrorAccountUnavailable));
        return;
    case SyncErrorCode::quotaExceeded:
        setLastError(L(LocalizedString::syncErrorStorageFull));
        break;
    case SyncErrorCode::accessDenied:
        setLastError(L(LocalizedString::syncErrorAccessDenied));
        break;
    case SyncErrorCode::serverUnavailable:
        setLastError(L(LocalizedString::syncErrorServerUnavailable));
        break;
    default:
        setLastError(L(LocalizedString::syncErrorBadResponse));
        break;
    }
    setSyncStatus(SyncStatus::error);
}

void CloudSyncService::handleAccountChange(const SyncEvent& event)
{
    switch (event.accountChange) {
    case SyncEvent::AccountChange::signIn:
        log(QStringLiteral("[CloudSync] Sync account signed in"));
        setSyncStatus(SyncStatus::idle);
        scheduleFullUpload();
        break;
    case SyncEvent::AccountChange::signOut:
        log(QStringLiteral("[CloudSync] Sync account signed out"));
        setSyncStatus(SyncStatus::noAccount);
        setLastError({});
        break;
    case SyncEvent::AccountChange::switchAccounts:
        // Only the user's own change of the account in the set-up dialog gets here.
        log(QStringLiteral("[CloudSync] Sync account switched"));
        m_metadataStore.reset();
        SettingsStore::shared().remove(outboxKey);
        SyncEngine::retire(std::move(m_engine));
        start();
        break;
    }
}

void CloudSyncService::handleSentRecordZoneChanges(const SyncEvent& event, const SyncKey& key)
{
    for (const CloudRecord& record : event.savedRecords)
        log(QStringLiteral("[CloudSync] Saved: %1/%2").arg(record.recordType(), record.recordName()));
    noteSeenStamps(event.savedRecords);
    for (const QString& name : event.deletedRecordNames)
        log(QStringLiteral("[CloudSync] Deleted: ") + name);
    for (const SyncEvent::FailedSave& failed : event.failedSaves) {
        switch (failed.code) {
        case SyncErrorCode::notAuthenticated:
            setSyncStatus(SyncStatus::noAccount);
            setLastError(L(LocalizedString::syncErrorAccountUnavailable));
            break;
        case SyncErrorCode::serverRecordChanged:
            handleConflict(failed, key);
            break;
        case SyncErrorCode::quotaExceeded:
            setSyncStatus(SyncStatus::error);
            setLastError(L(LocalizedString::syncErrorStorageFull));
            break;
        case SyncErrorCode::zoneNotFound:
            log(QStringLiteral("[CloudSync] Save failed: zone not found — recreating"));
            if (m_engine) {
                m_engine->addPendingZoneSave(zoneName);
                m_engine->addPendingRecordZoneChanges(
                    { { PendingChange::Kind::save, failed.record.recordType(), failed.record.recordName() } });
            }
            break;
        default:
            log(QStringLiteral("[CloudSync] Save failed: %1 — %2").arg(failed.record.recordName(), failed.description));
            break;
        }
    }
}

void CloudSyncService::handleConflict(const SyncEvent::FailedSave& failed, const SyncKey& key)
{
    const QString& name = failed.record.recordName();
    log(QStringLiteral("[CloudSync] %1/%2 changed on the server; merging").arg(failed.record.recordType(), name));
    std::optional<QDateTime> serverDate;
    SyncedCollection* collection = collectionFor(failed.record.recordType());
    if (failed.serverRecord) {
        applyFetchedRecord(*failed.serverRecord, key);
        // The engine holds the server copy's tag as seen now: have the copy stored too.
        if (collection)
            collection->store();
        serverDate = failed.serverRecord->date(QStringLiteral("modifiedAt"));
    }
    const std::optional<QUuid> id = json::parseUuid(name);
    if (!collection || !id || !m_engine)
        return;
    const auto local = collection->localModifiedAt(*id);
    if (!local)
        return;
    if (failed.serverRecordGone && !isStrictlyLater(*local, EditClock::shared().onEditScale(m_lastSyncDate))) {
        // Deleted on another device and not changed here since this device last synced (a list that is saved
        // whole sends its unchanged items too): the deletion stands, here as well.
        log(QStringLiteral("[CloudSync] %1 was deleted on another device; deleting it here too").arg(name));
        applyFetchedDeletion(name, failed.record.recordType());
        return;
    }
    if (!failed.serverRecord || isStrictlyLater(*local, serverDate)) {
        log(QStringLiteral("[CloudSync] This device's copy of %1 is newer; sending it again").arg(name));
        m_engine->addPendingRecordZoneChanges({ { PendingChange::Kind::save, failed.record.recordType(), name } });
    }
}

// ---- incoming ----

SyncedCollection* CloudSyncService::collectionFor(const QString& recordType) const
{
    for (const auto& collection : m_collections)
        if (collection->recordType() == recordType)
            return collection.get();
    return nullptr;
}

QCoro::Task<> CloudSyncService::prepareFetchedChanges(QSet<QString> recordTypes)
{
    const std::shared_ptr<bool> alive = m_alive;
    QList<SyncedCollection*> unread;
    for (const auto& collection : m_collections)
        if (recordTypes.contains(collection->recordType()) && !collection->isWhole())
            unread.append(collection.get());
    for (SyncedCollection* collection : std::as_const(unread)) {
        log(QStringLiteral("[CloudSync] Fetched %1 changes wait until the list is read").arg(collection->recordType()));
        QCoro::Task<bool> reading = collection->readWhole();
        co_await std::move(reading);
        // The service (and its lists) may have ended meanwhile; whether the list is whole now is asked at the merge.
        if (!*alive)
            co_return;
    }
}

// Each collection takes its part of the batch in one pass (a copy of its list, one change, one save), the
// modifications before the deletions; the lines are logged in the order the records came.
void CloudSyncService::mergeFetched(const QList<CloudRecord>& modifications, const QList<SyncEvent::Deletion>& deletions,
                                    const SyncKey& key, QSet<QString>& later, QHash<SyncedCollection*, QStringList>& touched,
                                    QSet<SyncedCollection*>& unread)
{
    // Asked once, here, without waiting: the merge runs from here to its end with nothing else in its middle.
    for (const auto& collection : m_collections)
        if (!collection->isWhole())
            unread.insert(collection.get());
    QHash<SyncedCollection*, QList<CloudRecord>> records;
    for (const CloudRecord& record : modifications)
        if (SyncedCollection* collection = collectionFor(record.recordType()))
            records[collection].append(record);
    QHash<SyncedCollection*, QList<SyncedCollection::Merged>> merged;
    for (const auto& collection : m_collections) {
        const auto it = records.constFind(collection.get());
        if (it == records.constEnd())
            continue;
        if (unread.contains(collection.get()))
            merged.insert(collection.get(),
                          QList<SyncedCollection::Merged>(it->size(), { SyncedCollection::MergeResult::later, {} }));
        else
            merged.insert(collection.get(), collection->mergeAll(*it, key));
    }
    QHash<SyncedCollection*, qsizetype> nextMerged;
    QList<PendingChange> newerHere;
    for (const CloudRecord& record : modifications) {
        SyncedCollection* collection = collectionFor(record.recordType());
        if (!collection) {
            log(QStringLiteral("[CloudSync] Unknown record type: ") + record.recordType());
            continue;
        }
        const SyncedCollection::Merged& result = merged[collection].at(nextMerged[collection]++);
        if (!result.line.isEmpty())
            log(result.line);
        if (result.result == SyncedCollection::MergeResult::later && !unread.contains(collection))
            later.insert(record.recordName());
        if (result.newerHere) {
            log(QStringLiteral("[CloudSync] This device's copy of %1 is newer; sending it again").arg(record.recordName()));
            newerHere.append({ PendingChange::Kind::save, record.recordType(), record.recordName() });
        }
        touched[collection].append(record.recordName());
    }
    if (m_engine)
        m_engine->addPendingRecordZoneChanges(newerHere);

    QHash<SyncedCollection*, QList<QUuid>> ids;
    for (const SyncEvent::Deletion& deletion : deletions) {
        SyncedCollection* collection = collectionFor(deletion.recordType);
        if (const std::optional<QUuid> id = json::parseUuid(deletion.recordName); collection && id)
            ids[collection].append(*id);
    }
    QHash<SyncedCollection*, QStringList> removed;
    for (const auto& collection : m_collections) {
        const auto it = ids.constFind(collection.get());
        if (it == ids.constEnd())
            continue;
        if (unread.contains(collection.get())) {
            QStringList& lines = removed[collection.get()];
            for (const QUuid& id : *it)
                lines.append(deletionWaitsLine(collection->recordType(), id));
        } else {
            removed.insert(collection.get(), collection->removeAllFromCloud(*it));
        }
    }
    QHash<SyncedCollection*, qsizetype> nextRemoved;
    for (const SyncEvent::Deletion& deletion : deletions) {
        SyncedCollection* collection = collectionFor(deletion.recordType);
        if (!collection || !json::parseUuid(deletion.recordName)) {
            log(QStringLiteral("[CloudSync] Unknown record type for deletion: ") + deletion.recordType);
            continue;
        }
        log(removed[collection].at(nextRemoved[collection]++));
        touched[collection].append(deletion.recordName);
    }
}

FetchedChangesOutcome CloudSyncService::applyFetchedChanges(const SyncEvent& event, SyncEngine& engine)
{
    const SyncKey key = takePreparedKey();
    FetchedChangesOutcome outcome;
    QHash<SyncedCollection*, QStringList> touched;
    // The fetch took the deletions made here once, at its start: one made while it read a copy stands too.
    const QList<CloudRecord> modifications = withoutUnsentDeletions(event.modifications);
    // The server's time as this fetch found it bounds the stamps it brought.
    noteServerClock(engine.database());
    noteSeenStamps(modifications);
    // Deletions made here whose removal this device's file does not hold yet, come back from the server: the list
    // lacks them already, as the server does.
    QSet<QString> ownRemovals;
    for (const SyncEvent::Deletion& deletion : event.deletions) {
        const SyncedCollection* collection = collectionFor(deletion.recordType);
        const std::optional<QUuid> id = json::parseUuid(deletion.recordName);
        if (collection && id && !collection->isRemovalStored(*id))
            ownRemovals.insert(deletion.recordName);
    }
    QSet<SyncedCollection*> unread;
    m_isMergingFromCloud = true;
    mergeFetched(modifications, event.deletions, key, outcome.notStored, touched, unread);
    m_isMergingFromCloud = false;
    QStringList reasons;
    if (!outcome.notStored.isEmpty())
        reasons.append(QStringLiteral("%1 records could not be decrypted").arg(outcome.notStored.size()));
    // Written before the engine counts them as received: a quit right after the fetch loses nothing.
    for (auto it = touched.constBegin(); it != touched.constEnd(); ++it) {
        // Nothing went into a list that is not whole, and its store would have to read it first, here.
        if (unread.contains(it.key())) {
            for (const QString& name : it.value())
                outcome.notStored.insert(name);
            reasons.append(QStringLiteral("%1 changes of %2 wait until the list is read")
                               .arg(it.value().size())
                               .arg(it.key()->recordType()));
            continue;
        }
        if (const std::optional<QString> why = it.key()->store()) {
            // All of it comes again. The device's own deletions are no failure of the fetch: the store tells why
            // its file could not be written, and the sync goes on.
            qsizetype own = 0;
            for (const QString& name : it.value()) {
                if (ownRemovals.contains(name)) {
                    outcome.ownRemovalsNotStored.insert(name);
                    ++own;
                } else {
                    outcome.notStored.insert(name);
                }
            }
            if (own < it.value().size())
                reasons.append(QStringLiteral("%1 could not be stored: %2").arg(it.key()->recordType(), *why));
            if (own > 0)
                log(QStringLiteral(
                        "[CloudSync] %1 deletions of %2 made here are not stored yet (%3); they come again with the next fetch")
                        .arg(own)
                        .arg(it.key()->recordType(), *why));
        }
    }
    if (!event.modifications.isEmpty() || !event.deletions.isEmpty())
        log(QStringLiteral("[CloudSync] Fetched %1 modifications, %2 deletions").arg(event.modifications.size()).arg(event.deletions.size()));
    if (!outcome.notStored.isEmpty()) {
        outcome.failure = QStringLiteral("Fetched records were not stored (%1); they come again with the next fetch")
                              .arg(reasons.join(QStringLiteral("; ")));
        m_fetchNotStored = true;
    }
    return outcome;
}

void CloudSyncService::applyFetchedRecord(const CloudRecord& record, const SyncKey& key)
{
    // The server's copy of a save that met a newer one: an item deleted here while the save was on its way stays
    // deleted.
    if (withoutUnsentDeletions({ record }).isEmpty())
        return;
    noteSeenStamps({ record });
    m_isMergingFromCloud = true;
    if (SyncedCollection* collection = collectionFor(record.recordType()))
        collection->merge(record, key);
    else
        log(QStringLiteral("[CloudSync] Unknown record type: ") + record.recordType());
    m_isMergingFromCloud = false;
}

void CloudSyncService::applyFetchedDeletion(const QString& recordName, const QString& recordType)
{
    m_isMergingFromCloud = true;
    if (const std::optional<QUuid> id = json::parseUuid(recordName)) {
        if (SyncedCollection* collection = collectionFor(recordType))
            collection->removeFromCloud(*id);
        else
            log(QStringLiteral("[CloudSync] Unknown record type for deletion: ") + recordType);
    }
    m_isMergingFromCloud = false;
}

QSet<QString> CloudSyncService::unsentDeletions() const
{
    QSet<QString> names;
    if (m_engine) {
        for (const PendingChange& change : m_engine->state().pendingChanges)
            if (change.kind == PendingChange::Kind::deletion)
                names.insert(change.recordName);
    }
    if (auto stored = SettingsStore::shared().value(outboxKey); stored && stored->typeId() == QMetaType::QByteArray) {
        if (const auto outbox = SyncEngineState::fromJson(stored->toByteArray())) {
            for (const PendingChange& change : outbox->pendingChanges)
                if (change.kind == PendingChange::Kind::deletion)
                    names.insert(change.recordName);
        }
    }
    return names;
}

QList<CloudRecord> CloudSyncService::withoutUnsentDeletions(const QList<CloudRecord>& records) const
{
    const QSet<QString> deleted = unsentDeletions();
    if (deleted.isEmpty())
        return records;
    QList<CloudRecord> kept;
    kept.reserve(records.size());
    for (const CloudRecord& record : records) {
        if (!deleted.contains(record.recordName())) {
            kept.append(record);
            continue;
        }
        log(QStringLiteral("[CloudSync] Left out the cloud copy of %1/%2: it was deleted here, and the deletion goes out with the "
                           "next send")
                .arg(record.recordType(), record.recordName()));
    }
    return kept;
}

QCoro::Task<> CloudSyncService::directZoneFetch()
{
    if (!m_isSyncEnabled)
        co_return;
    auto alive = m_alive;
    log(QStringLiteral("[CloudSync] Direct zone fetch started"));
    setSyncStatus(SyncStatus::syncing);
    QCoro::Task<FoundDatabase> finding = databaseNow();
    FoundDatabase found = co_await std::move(finding);
    if (!*alive)
        co_return;
    std::shared_ptr<CloudDatabase> database = std::move(found.database);
    if (!database || database->accountId().isEmpty()) {
        setSyncStatus(SyncStatus::noAccount);
        co_return;
    }
    auto zones = co_await database->listZones();
    if (!*alive)
        co_return;
    if (!zones.ok()) {
        log(QStringLiteral("[CloudSync] Direct fetch failed: ") + zones.error().description);
        handleFailure(zones.error());
        co_return;
    }
    if (!zones.value().contains(zoneName)) {
        log(QStringLiteral("[CloudSync] Direct fetch: zone not found"));
        setSyncStatus(SyncStatus::idle);
        co_return;
    }
    const QSet<QString> pendingDeletions = unsentDeletions();
    qsizetype total = 0;
    std::optional<CloudError> lastFailure;
    int failedQueries = 0;
    for (const QString& type : directFetchTypes) {
        auto listed = co_await database->listRecords(zoneName, type);
        if (!*alive)
            co_return;
        if (!listed.ok()) {
            log(QStringLiteral("[CloudSync] Direct fetch failed for %1: %2").arg(type, listed.error().description));
            lastFailure = listed.error();
            ++failedQueries;
            continue;
        }
        // Every record of the type: a listing has no pages to miss.
        QList<CloudRecord> records;
        for (const CloudEntry& entry : listed.value()) {
            if (entry.name == SyncEngine::folderMarkerName || pendingDeletions.contains(entry.name))
                continue;
            auto document = co_await database->fetchRecord(zoneName, type, entry.name);
            if (!*alive)
                co_return;
            if (!document.ok())
                continue;
            if (auto record = record_json::decode(document.value().data); record && record->recordType() == type)
                records.append(*record);
        }
        log(QStringLiteral("[CloudSync] Direct fetch: %1 %2 records").arg(records.size()).arg(type));
        // A deletion made while the documents were on their way.
        const QList<CloudRecord> kept = withoutUnsentDeletions(records);
        noteServerClock(*database);
        noteSeenStamps(kept);
        m_isMergingFromCloud = true;
        QSet<QString> later;
        QHash<SyncedCollection*, QStringList> touched;
        QSet<SyncedCollection*> unread;
        // The library's lists only: nothing in them is sealed.
        mergeFetched(kept, {}, std::nullopt, later, touched, unread);
        m_isMergingFromCloud = false;
        total += records.size();
    }
    if (failedQueries == directFetchTypes.size() && lastFailure) {
        // Nothing could be read: that is no success.
        handleFailure(*lastFailure);
        co_return;
    }
    log(QStringLiteral("[CloudSync] Direct fetch complete: %1 records").arg(total));
    noteServerClock(*database);
    markSynced();
    if (showRefusedChanges())
        co_return;
    setSyncStatus(SyncStatus::success);
    setLastError({});
    returnToIdleLater(false);
}

} // namespace parlen
