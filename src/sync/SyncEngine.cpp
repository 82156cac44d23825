#include "sync/SyncEngine.h"

#include "sync/CloudRecordJson.h"
#include "base/Json.h"
#include "base/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <vector>

namespace parlen {

// ---- state ----

QByteArray SyncEngineState::toJson() const
{
    // Written piece by piece, as `QJsonDocument` writes it (compact) but without building it as JSON values first, and
    // with the tags in the order they are held: the state is written after every change, and the tags of a long
    // history make it long.
    qsizetype tags = 0;
    for (const QHash<QString, QString>& names : knownTags)
        tags += names.size();
    QByteArray out;
    out.reserve(128 + pendingChanges.size() * 96 + tags * 64);
    out += "{\"accountId\":";
    json::appendString(out, accountId);
    out += ",\"knownTags\":{";
    for (auto type = knownTags.constBegin(); type != knownTags.constEnd(); ++type) {
        if (type != knownTags.constBegin())
            out += ',';
        json::appendString(out, type.key());
        out += ":{";
        for (auto it = type->constBegin(); it != type->constEnd(); ++it) {
            if (it != type->constBegin())
                out += ',';
            json::appendString(out, it.key());
            out += ':';
            json::appendString(out, it.value());
        }
        out += '}';
    }
    out += "},\"pendingRecordZoneChanges\":[";
    for (qsizetype i = 0; i < pendingChanges.size(); ++i) {
        const PendingChange& change = pendingChanges[i];
        out += i == 0 ? "{\"kind\":" : ",{\"kind\":";
        out += change.kind == PendingChange::Kind::save ? "\"save\"" : "\"delete\"";
        out += ",\"recordName\":";
        json::appendString(out, change.recordName);
        out += ",\"recordType\":";
        json::appendString(out, change.recordType);
        out += '}';
    }
    out += "],\"pendingZoneSaves\":[";
    for (qsizetype i = 0; i < pendingZoneSaves.size(); ++i) {
        if (i > 0)
            out += ',';
        json::appendString(out, pendingZoneSaves[i]);
    }
    out += "]}";
    return out;
}

std::optional<SyncEngineState> SyncEngineState::fromJson(const QByteArray& data, QString* error)
{
    auto fail = [&](const QString& why) -> std::optional<SyncEngineState> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(parseError.errorString());
    if (!document.isObject())
        return fail(QStringLiteral("the state is not a JSON object"));
    const QJsonObject root = document.object();
    if (!root.value(QStringLiteral("accountId")).isString() || !root.value(QStringLiteral("pendingRecordZoneChanges")).isArray()
        || !root.value(QStringLiteral("pendingZoneSaves")).isArray() || !root.value(QStringLiteral("knownTags")).isObject())
        return fail(QStringLiteral("the state lacks one of its parts"));
    SyncEngineState state;
    state.accountId = root.value(QStringLiteral("accountId")).toString();
    for (const QJsonValue& value : root.value(QStringLiteral("pendingRecordZoneChanges")).toArray()) {
        const QJsonObject object = value.toObject();
        const QString kind = object.value(QStringLiteral("kind")).toString();
        const QString type = object.value(QStringLiteral("recordType")).toString();
        const QString name = object.value(QStringLiteral("recordName")).toString();
        if ((kind != QLatin1String("save") && kind != QLatin1String("delete")) || type.isEmpty() || name.isEmpty())
            return fail(QStringLiteral("a pending change is not readable"));
        state.pendingChanges.append({ kind == QLatin1String("save") ? PendingChange::Kind::save : PendingChange::Kind::deletion, type, name });
    }
    for (const QJsonValue& value : root.value(QStringLiteral("pendingZoneSaves")).toArray()) {
        if (!value.isString())
            return fail(QStringLiteral("a pending zone save is not readable"));
        state.pendingZoneSaves.append(value.toString());
    }
    const QJsonObject tags = root.value(QStringLiteral("knownTags")).toObject();
    for (auto type = tags.constBegin(); type != tags.constEnd(); ++type) {
        if (!type->isObject())
            return fail(QStringLiteral("the tags of %1 are not readable").arg(type.key()));
        QHash<QString, QString>& names = state.knownTags[type.key()];
        const QJsonObject object = type->toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            names.insert(it.key(), it->toString());
    }
    return state;
}

SyncErrorCode syncErrorCode(const CloudError& error)
{
    switch (error.kind) {
    case CloudErrorKind::notConfigured:
    case CloudErrorKind::notAuthenticated:
        return SyncErrorCode::notAuthenticated;
    case CloudErrorKind::forbidden:
        return SyncErrorCode::accessDenied;
    case CloudErrorKind::changed:
        return SyncErrorCode::serverRecordChanged;
    case CloudErrorKind::notFound:
        return SyncErrorCode::zoneNotFound;
    case CloudErrorKind::quotaExceeded:
        return SyncErrorCode::quotaExceeded;
    case CloudErrorKind::unavailable:
        return SyncErrorCode::serverUnavailable;
    case CloudErrorKind::badResponse:
        return SyncErrorCode::badResponse;
    }
    return SyncErrorCode::badResponse;
}

QString SyncEvent::describe() const
{
    static const char* const names[] = { "stateUpdate", "accountChange", "fetchedDatabaseChanges", "fetchedRecordZoneChanges",
                                         "sentDatabaseChanges", "sentRecordZoneChanges", "willFetchChanges", "didFetchChanges",
                                         "willSendChanges", "didSendChanges" };
    return QString::fromLatin1(names[int(type)]);
}

// ---- engine ----

namespace {

// A failure that stops the whole send: the change stays pending for a later try.
bool stopsSending(const CloudError& error)
{
    switch (error.kind) {
    case CloudErrorKind::notConfigured:
    case CloudErrorKind::notAuthenticated:
    case CloudErrorKind::forbidden:
    case CloudErrorKind::quotaExceeded:
    case CloudErrorKind::unavailable:
        return true;
    default:
        return false;
    }
}

// Tags equal apart from weakness: a server may call a tag weak for a moment after a write.
bool sameTag(QStringView a, QStringView b)
{
    auto strong = [](QStringView tag) { return tag.startsWith(u"W/") ? tag.mid(2) : tag; };
    return !a.isEmpty() && strong(a) == strong(b);
}

} // namespace

SyncEngine::SyncEngine(std::shared_ptr<CloudDatabase> database, std::optional<SyncEngineState> state,
                       SyncEngineDelegate& delegate, QString zone, QStringList recordTypes)
    : m_database(std::move(database))
    , m_delegate(delegate)
    , m_state(state.value_or(SyncEngineState {}))
    , m_zone(std::move(zone))
    , m_recordTypes(std::move(recordTypes))
{
    if (!m_state.pendingChanges.isEmpty() || !m_state.pendingZoneSaves.isEmpty())
        scheduleSend(sendDelay);
}

SyncEngine::~SyncEngine() = default;

void SyncEngine::retire(std::unique_ptr<SyncEngine> engine)
{
    if (!engine)
        return;
    engine->m_retired = true;
    engine->m_sendTimer.cancel();
    engine->m_fetchTimer.cancel();
    if (engine->m_running == 0)
        return;
    // A fetch or send is suspended in the engine (also one still waiting for
    // its turn): the last of them to end deletes it.
    static_cast<void>(engine.release());
}

SyncEngine::Running::Running(SyncEngine& engine)
    : m_engine(engine)
{
    ++m_engine.m_running;
}

SyncEngine::Running::~Running()
{
    if (--m_engine.m_running == 0 && m_engine.m_retired)
        m_engine.deleteLater();
}

void SyncEngine::emitEvent(const SyncEvent& event)
{
    if (!m_retired)
        m_delegate.handleEvent(event, *this);
}

void SyncEngine::emitStateUpdate()
{
    SyncEvent event;
    event.type = SyncEvent::Type::stateUpdate;
    event.stateSerialization = m_state.toJson();
    emitEvent(event);
}

void SyncEngine::addPendingRecordZoneChanges(const QList<PendingChange>& changes)
{
    if (changes.isEmpty())
        return;
    // Where each record named here is pending already (-1: not yet), found with one walk along the pending list and
    // no index of all of it: a long list takes slice after slice of a full upload.
    QHash<QString, qsizetype> index;
    index.reserve(changes.size());
    for (const PendingChange& change : changes)
        index.insert(change.recordName, -1);
    for (qsizetype i = 0; i < m_state.pendingChanges.size(); ++i)
        if (const auto it = index.find(m_state.pendingChanges[i].recordName); it != index.end())
            *it = i;
    for (const PendingChange& change : changes) {
        qsizetype& at = index[change.recordName];
        if (at >= 0) {
            m_state.pendingChanges[at] = change;
        } else {
            at = m_state.pendingChanges.size();
            m_state.pendingChanges.append(change);
        }
    }
    emitStateUpdate();
    if (m_busy)
        m_sendRequested = true;
    else
        scheduleSend(sendDelay);
}

void SyncEngine::addPendingZoneSave(const QString& zone)
{
    if (m_state.pendingZoneSaves.contains(zone))
        return;
    m_state.pendingZoneSaves.append(zone);
    emitStateUpdate();
}

void SyncEngine::removePending(const QString& recordName, PendingChange::Kind kind)
{
    for (qsizetype i = 0; i < m_state.pendingChanges.size(); ++i) {
        if (m_state.pendingChanges[i].recordName == recordName && m_state.pendingChanges[i].kind == kind) {
            m_state.pendingChanges.removeAt(i);
            return;
        }
    }
}

void SyncEngine::scheduleSend(Milliseconds delay)
{
    if (m_retired)
        return;
    m_sendTimer = Clock::shared().singleShot(delay, this, [this] {
        if (m_busy) {
            scheduleSend(sendDelay);
            return;
        }
        sendChanges(); // runs on by itself
    });
}

void SyncEngine::scheduleRetry()
{
    m_retryDelay = m_retryDelay.count() == 0 ? firstRetryDelay : std::min(m_retryDelay * 2, longestRetryDelay);
    log(QStringLiteral("[CloudSync] Will try again in %1 s").arg(m_retryDelay.count() / 1000));
    scheduleSend(m_retryDelay);
}

QCoro::Task<> SyncEngine::waitUntilIdle()
{
    while (m_busy)
        co_await qCoro(this, &SyncEngine::becameIdle);
}

bool SyncEngine::checkAccount()
{
    const QString current = m_database->accountId();
    if (current == m_state.accountId)
        return !current.isEmpty();
    m_markedFolders.clear();
    SyncEvent event;
    event.type = SyncEvent::Type::accountChange;
    if (m_state.accountId.isEmpty())
        event.accountChange = SyncEvent::AccountChange::signIn;
    else if (current.isEmpty())
        event.accountChange = SyncEvent::AccountChange::signOut;
    else
        event.accountChange = SyncEvent::AccountChange::switchAccounts;
    if (event.accountChange != SyncEvent::AccountChange::switchAccounts) {
        m_state.accountId = current;
        if (current.isEmpty())
            m_state.knownTags.clear();
        emitStateUpdate();
    }
    emitEvent(event);
    return !current.isEmpty() && event.accountChange != SyncEvent::AccountChange::switchAccounts;
}

void SyncEngine::startTimeLimit()
{
    m_deadline = Clock::shared().now().addMSecs(timeLimit.count());
    m_database->setDeadline(m_deadline);
}

void SyncEngine::endTimeLimit()
{
    m_deadline.reset();
    m_database->setDeadline(std::nullopt);
}

bool SyncEngine::timeIsUp() const
{
    return m_deadline && Clock::shared().now() >= *m_deadline;
}

bool SyncEngine::isCutByTimeLimit(const std::optional<CloudError>& failure) const
{
    return failure && failure->kind == CloudErrorKind::unavailable && m_deadline
        && Clock::shared().now().msecsTo(*m_deadline) < 1000;
}

CloudError SyncEngine::timeUpError()
{
    return { CloudErrorKind::unavailable, 0, QStringLiteral("The server did not answer in time") };
}

// What one fetch has read and not yet handed to the delegate, and how far it got.
struct SyncEngine::FetchRun {
    // The record type being read, and its documents to read (those whose tags moved).
    QString type;
    QList<CloudEntry> wanted;
    qsizetype next = 0;
    std::optional<CloudError> failure;
    // Read since the last hand-over: the records, the deletions, and the tag of every document read
    // (an unreadable one too: it is not read again until it changes).
    QList<CloudRecord> modifications;
    QList<SyncEvent::Deletion> deletions;
    QList<std::pair<QString, CloudEntry>> tags;
    // Records this fetch stored, and why some could not be (empty when all were).
    qsizetype kept = 0;
    QString notStored;
};

QCoro::Task<std::optional<CloudError>> SyncEngine::fetchChanges()
{
    const Running running(*this);
    co_await waitUntilIdle();
    if (m_retired)
        co_return std::nullopt;
    m_busy = true;
    m_fetchTimer.cancel();
    startTimeLimit();
    SyncEvent will;
    will.type = SyncEvent::Type::willFetchChanges;
    emitEvent(will);

    std::optional<CloudError> failure;
    auto run = std::make_shared<FetchRun>();
    if (!checkAccount()) {
        failure = CloudError { CloudErrorKind::notConfigured, 0, QStringLiteral("No sync account is set up") };
    } else {
        QHash<QString, QSet<QString>> pendingDeletions;
        for (const PendingChange& change : m_state.pendingChanges)
            if (change.kind == PendingChange::Kind::deletion)
                pendingDeletions[change.recordType].insert(change.recordName);
        const bool hadRecords = std::any_of(m_state.knownTags.constBegin(), m_state.knownTags.constEnd(),
                                            [](const auto& names) { return !names.isEmpty(); });
        int missingFolders = 0;
        for (const QString& type : m_recordTypes) {
            if (timeIsUp()) {
                failure = timeUpError();
                break;
            }
            auto listed = co_await m_database->listRecords(m_zone, type);
            if (m_retired)
                break;
            const QHash<QString, QString> known = m_state.knownTags.value(type);
            if (!listed.ok()) {
                if (listed.error().kind == CloudErrorKind::notFound) {
                    // A missing folder says nothing about which of its records were deleted.
                    m_markedFolders.remove(type);
                    ++missingFolders;
                    continue;
                }
                failure = listed.error();
                break;
            }
            bool marked = false;
            QList<CloudEntry> entries;
            entries.reserve(listed.value().size());
            for (const CloudEntry& entry : listed.value()) {
                if (entry.name == folderMarkerName)
                    marked = true;
                else
                    entries.append(entry);
            }
            if (marked)
                m_markedFolders.insert(type);
            else
                m_markedFolders.remove(type);
            if (entries.isEmpty() && !marked && !known.isEmpty()) {
                // Records are deleted here only on evidence: a record gone from a folder that still lists
                // something. An empty listing where records were is more likely a broken answer.
                failure = CloudError { CloudErrorKind::badResponse, 0,
                                       QStringLiteral("The server listed no %1 records where it held %2; nothing was changed here")
                                           .arg(type)
                                           .arg(known.size()) };
                break;
            }
            run->type = type;
            run->wanted.clear();
            run->next = 0;
            QHash<QString, QString> tags = known;
            QSet<QString> listedNames;
            listedNames.reserve(entries.size());
            // Gone from the folder (or deleted here and changed there): handed over only once every changed
            // document of the folder has been read, so a fetch cut short deletes nothing.
            QList<SyncEvent::Deletion> deletions;
            for (const CloudEntry& entry : std::as_const(entries)) {
                listedNames.insert(entry.name);
                if (sameTag(known.value(entry.name), entry.etag)) {
                    tags.insert(entry.name, entry.etag);
                } else if (pendingDeletions.value(type).contains(entry.name)) {
                    // Deleted here; the deletion goes out with the next send.
                    if (known.contains(entry.name))
                        deletions.append({ entry.name, type });
                } else {
                    run->wanted.append(entry);
                }
            }
            if (tags != known)
                m_state.knownTags.insert(type, tags);
            for (auto it = known.constBegin(); it != known.constEnd(); ++it)
                if (!listedNames.contains(it.key()))
                    deletions.append({ it.key(), type });
            // Several documents are read at once: a server that takes a while for each is waited for side by side.
            std::vector<QCoro::Task<>> readers;
            for (qsizetype i = 0; i < std::min<qsizetype>(fetchConcurrency, run->wanted.size()); ++i)
                readers.push_back(fetchDocuments(run));
            for (QCoro::Task<>& reader : readers)
                co_await std::move(reader);
            if (m_retired)
                break;
            if (!run->failure)
                run->deletions = deletions;
            QCoro::Task<> handed = handOver(run);
            co_await std::move(handed);
            if (m_retired)
                break;
            if (run->failure) {
                failure = run->failure;
                break;
            }
        }
        if (!failure && !m_retired) {
            if (missingFolders == m_recordTypes.size() && hadRecords) {
                // The whole zone is gone: not a deletion of every record but a reset of the server.
                SyncEvent zoneGone;
                zoneGone.type = SyncEvent::Type::fetchedDatabaseChanges;
                zoneGone.deletedZones = { m_zone };
                m_state.knownTags.clear();
                m_markedFolders.clear();
                emitStateUpdate();
                emitEvent(zoneGone);
            } else {
                // Tags of record types no longer synced are forgotten.
                for (auto it = m_state.knownTags.begin(); it != m_state.knownTags.end();)
                    it = m_recordTypes.contains(it.key()) ? std::next(it) : m_state.knownTags.erase(it);
                emitStateUpdate();
            }
            if (!run->notStored.isEmpty())
                failure = CloudError { CloudErrorKind::unavailable, 0, run->notStored };
        }
    }
    // Cut by the time limit after it stored something: the next fetch goes on from there, as soon as this one has ended.
    const bool goesOn = !m_retired && run->kept > 0 && run->notStored.isEmpty() && isCutByTimeLimit(failure);
    endTimeLimit();
    SyncEvent did;
    did.type = SyncEvent::Type::didFetchChanges;
    did.failure = failure;
    did.fetchGoesOn = goesOn;
    emitEvent(did);
    becomeIdle();
    if (goesOn)
        scheduleFetch(sendDelay);
    co_return failure;
}

QCoro::Task<> SyncEngine::fetchDocuments(std::shared_ptr<FetchRun> run)
{
    const QString type = run->type;
    while (!run->failure && !m_retired && run->next < run->wanted.size()) {
        if (timeIsUp()) {
            run->failure = timeUpError();
            break;
        }
        const CloudEntry entry = run->wanted.at(run->next++);
        auto document = co_await m_database->fetchRecord(m_zone, type, entry.name);
        if (m_retired)
            co_return;
        if (!document.ok()) {
            // The tag seen before (or none) stays: the document is read again next time.
            if (document.error().kind == CloudErrorKind::notFound)
                continue;
            log(QStringLiteral("[CloudSync] Could not read %1/%2: %3").arg(type, entry.name, document.error().description));
            if (stopsSending(document.error()) && !run->failure)
                run->failure = document.error();
            continue;
        }
        QString why;
        auto record = record_json::decode(document.value().data, {}, &why);
        if (!record || record->recordType() != type || record->recordName() != entry.name) {
            log(QStringLiteral("[CloudSync] Skipped unreadable record %1/%2 %3").arg(type, entry.name, why));
        } else {
            run->modifications.append(*record);
        }
        run->tags.append({ type, { entry.name, document.value().etag.isEmpty() ? entry.etag : document.value().etag } });
        if (run->tags.size() >= batchLimit) {
            QCoro::Task<> handed = handOver(run);
            co_await std::move(handed);
        }
    }
}

QCoro::Task<> SyncEngine::handOver(std::shared_ptr<FetchRun> run)
{
    if (m_retired || (run->tags.isEmpty() && run->deletions.isEmpty()))
        co_return;
    SyncEvent fetched;
    fetched.type = SyncEvent::Type::fetchedRecordZoneChanges;
    fetched.modifications = std::exchange(run->modifications, {});
    fetched.deletions = std::exchange(run->deletions, {});
    const QList<std::pair<QString, CloudEntry>> tags = std::exchange(run->tags, {});
    FetchedChangesOutcome outcome;
    if (!fetched.modifications.isEmpty() || !fetched.deletions.isEmpty()) {
        QSet<QString> types;
        for (const CloudRecord& record : std::as_const(fetched.modifications))
            types.insert(record.recordType());
        for (const SyncEvent::Deletion& deletion : std::as_const(fetched.deletions))
            types.insert(deletion.recordType);
        // A list the changes go into may have to be read first, and their
        // key. Retired meanwhile, the engine drops the batch unreceived: it
        // comes again with the next fetch.
        QCoro::Task<> ready = m_delegate.prepareFetchedChanges(std::move(types));
        co_await std::move(ready);
        if (m_retired)
            co_return;
        QCoro::Task<> prepared = m_delegate.prepareRecords(fetched.modifications, {});
        co_await std::move(prepared);
        if (m_retired)
            co_return;
        outcome = m_delegate.applyFetchedChanges(fetched, *this);
    }
    // What could not be stored is not received: its old tag (or none) stays, so it comes again.
    const auto received = [&](const QString& name) {
        return !outcome.notStored.contains(name) && !outcome.ownRemovalsNotStored.contains(name);
    };
    for (const auto& [type, entry] : tags)
        if (received(entry.name))
            m_state.knownTags[type].insert(entry.name, entry.etag);
    for (const SyncEvent::Deletion& deletion : std::as_const(fetched.deletions))
        if (received(deletion.recordName))
            m_state.knownTags[deletion.recordType].remove(deletion.recordName);
    for (const CloudRecord& record : std::as_const(fetched.modifications))
        run->kept += received(record.recordName()) ? 1 : 0;
    for (const SyncEvent::Deletion& deletion : std::as_const(fetched.deletions))
        run->kept += received(deletion.recordName) ? 1 : 0;
    if (!outcome.notStored.isEmpty() || !outcome.failure.isEmpty())
        run->notStored = outcome.failure.isEmpty() ? QStringLiteral("Fetched records could not be stored") : outcome.failure;
    emitStateUpdate();
}

void SyncEngine::scheduleFetch(Milliseconds delay)
{
    if (m_retired)
        return;
    m_fetchTimer = Clock::shared().singleShot(delay, this, [this] {
        if (m_busy) {
            scheduleFetch(sendDelay);
            return;
        }
        fetchChanges(); // runs on by itself
    });
}

void SyncEngine::becomeIdle()
{
    m_busy = false;
    if (m_sendRequested && !m_retired && !m_sendTimer.isActive())
        scheduleSend(sendDelay);
    m_sendRequested = false;
    emit becameIdle();
}

QCoro::Task<std::optional<CloudError>> SyncEngine::sendZoneSaves()
{
    if (m_state.pendingZoneSaves.isEmpty())
        co_return std::nullopt;
    SyncEvent sent;
    sent.type = SyncEvent::Type::sentDatabaseChanges;
    std::optional<CloudError> failure;
    const QStringList zones = m_state.pendingZoneSaves;
    for (const QString& zone : zones) {
        auto saved = co_await m_database->saveZone(zone, m_recordTypes);
        if (m_retired)
            co_return std::nullopt;
        if (saved.ok()) {
            m_state.pendingZoneSaves.removeAll(zone);
            sent.savedZones.append(zone);
            // Its folders may be new, without a marker.
            m_markedFolders.clear();
        } else {
            sent.failedZoneSaves.append({ zone, syncErrorCode(saved.error()), saved.error().description });
            if (stopsSending(saved.error())) {
                failure = saved.error();
                break;
            }
            m_state.pendingZoneSaves.removeAll(zone);
        }
    }
    emitEvent(sent);
    emitStateUpdate();
    co_return failure;
}

QCoro::Task<std::optional<CloudError>> SyncEngine::sendChanges(bool fetchAfter)
{
    const Running running(*this);
    co_await waitUntilIdle();
    if (m_retired || (m_state.pendingChanges.isEmpty() && m_state.pendingZoneSaves.isEmpty()))
        co_return std::nullopt;
    m_busy = true;
    m_sendTimer.cancel();
    SyncEvent will;
    will.type = SyncEvent::Type::willSendChanges;
    emitEvent(will);
    startTimeLimit();
    m_refusedChanges = 0;
    m_doneChanges = 0;
    std::optional<CloudError> failure = co_await runSend();
    // Cut by the time limit after it sent something: the server answered, there was just more than one send
    // takes. The next one goes on with the rest as soon as this one has ended, without a pause.
    const bool goesOn = !m_retired && m_doneChanges > 0 && isCutByTimeLimit(failure);
    endTimeLimit();
    SyncEvent did;
    did.type = SyncEvent::Type::didSendChanges;
    did.failure = failure;
    did.refusedChanges = std::exchange(m_refusedChanges, 0);
    did.sendGoesOn = goesOn;
    emitEvent(did);
    if (goesOn) {
        m_retryDelay = Milliseconds(0);
        becomeIdle();
        scheduleSend(sendDelay);
        co_return failure;
    }
    if (failure) {
        m_sendRequested = false;
        becomeIdle();
        if (!m_retired)
            scheduleRetry();
        co_return failure;
    }
    m_retryDelay = Milliseconds(0);
    becomeIdle();
    if (fetchAfter && !m_retired)
        fetchChanges(); // runs on by itself
    co_return failure;
}

QCoro::Task<std::optional<CloudError>> SyncEngine::runSend()
{
    if (!checkAccount())
        co_return CloudError { CloudErrorKind::notConfigured, 0, QStringLiteral("No sync account is set up") };
    if (auto failure = co_await sendZoneSaves())
        co_return failure;
    // A record that met a newer server copy may go out once more in this send (after the merge); one that
    // meets a newer copy again waits for the next send.
    QHash<QString, int> conflicts;
    // A record whose folder was missing goes out once more after the zone was saved again; missing once more,
    // the server refuses the write for a reason of its own, and it waits for the next send.
    QHash<QString, int> missingFolders;
    // Changes the server did not accept: they stay pending, and the send ends as a failure.
    QSet<QString> refused;
    std::optional<CloudError> firstRefusal;
    auto refuse = [&](const PendingChange& change, const CloudError& error) {
        refused.insert(change.recordName);
        if (!firstRefusal)
            firstRefusal = error;
        removePending(change.recordName, change.kind);
        m_state.pendingChanges.append(change);
    };
    // Record types whose marker this send wrote, or tried to.
    QSet<QString> marked;
    while (!m_retired) {
        QCoro::Task<> prepared = m_delegate.prepareRecords({}, m_state.pendingChanges.mid(0, batchLimit));
        co_await std::move(prepared);
        if (m_retired)
            co_return std::nullopt;
        std::optional<SyncBatch> batch = m_delegate.nextRecordZoneChangeBatch(*this);
        if (!batch || batch->changes.isEmpty())
            break;
        SyncEvent sent;
        sent.type = SyncEvent::Type::sentRecordZoneChanges;
        std::optional<CloudError> failure;
        int done = 0;
        for (const PendingChange& change : batch->changes) {
            if (timeIsUp()) {
                failure = timeUpError();
                break;
            }
            if (refused.contains(change.recordName)) {
                // Refused once in this send: it waits for the next one, behind the others.
                removePending(change.recordName, change.kind);
                m_state.pendingChanges.append(change);
                continue;
            }
            if (change.kind == PendingChange::Kind::deletion) {
                if (!m_markedFolders.contains(change.recordType) && !marked.contains(change.recordType)) {
                    // The folder may be left empty by this deletion or a later one, here or on another device: the
                    // marker keeps that from reading as a broken listing elsewhere. A marker already there answers
                    // that it is.
                    auto put = co_await m_database->saveRecord(m_zone, change.recordType, folderMarkerName, QByteArrayLiteral("{}"),
                                                               std::nullopt);
                    if (m_retired)
                        co_return std::nullopt;
                    if (put.ok() || put.error().kind == CloudErrorKind::changed) {
                        m_markedFolders.insert(change.recordType);
                    } else {
                        if (stopsSending(put.error())) {
                            failure = put.error();
                            break;
                        }
                        log(QStringLiteral("[CloudSync] Could not mark the %1 folder: %2").arg(change.recordType, put.error().description));
                    }
                    marked.insert(change.recordType);
                }
                auto deleted = co_await m_database->deleteRecord(m_zone, change.recordType, change.recordName);
                if (m_retired)
                    co_return std::nullopt;
                if (!deleted.ok() && deleted.error().kind != CloudErrorKind::notFound) {
                    if (stopsSending(deleted.error())) {
                        failure = deleted.error();
                        break;
                    }
                    log(QStringLiteral("[CloudSync] Delete failed: %1 — %2").arg(change.recordName, deleted.error().description));
                    refuse(change, deleted.error());
                    continue;
                }
                sent.deletedRecordNames.append(change.recordName);
                if (!batch->removalsNotStored.contains(change.recordName))
                    m_state.knownTags[change.recordType].remove(change.recordName);
                removePending(change.recordName, change.kind);
                ++done;
                continue;
            }
            if (conflicts.value(change.recordName) > 1) {
                // It met a newer copy again after the merge: someone keeps writing it. It waits, and the send says so.
                refuse(change, CloudError { CloudErrorKind::changed, 412, QStringLiteral("The document kept changing on the server") });
                continue;
            }
            if (batch->deferred.contains(change.recordName)) {
                // Kept for a later send, behind the others.
                removePending(change.recordName, change.kind);
                m_state.pendingChanges.append(change);
                continue;
            }
            auto found = batch->records.constFind(change.recordName);
            if (found == batch->records.constEnd()) {
                removePending(change.recordName, change.kind);
                ++done;
                continue;
            }
            const CloudRecord& record = *found;
            const QString type = record.recordType();
            const QHash<QString, QString>& tags = m_state.knownTags[type];
            std::optional<QString> expected;
            if (tags.contains(record.recordName()))
                expected = tags.value(record.recordName());
            auto saved = co_await m_database->saveRecord(m_zone, type, record.recordName(), record_json::encode(record), expected);
            if (m_retired)
                co_return std::nullopt;
            if (saved.ok()) {
                m_state.knownTags[type].insert(record.recordName(), saved.value());
                sent.savedRecords.append(record);
            } else if (stopsSending(saved.error())) {
                sent.failedSaves.append({ record, syncErrorCode(saved.error()), saved.error().description, std::nullopt });
                failure = saved.error();
                break;
            } else {
                SyncEvent::FailedSave failed { record, syncErrorCode(saved.error()), saved.error().description, std::nullopt };
                if (saved.error().kind == CloudErrorKind::changed) {
                    ++conflicts[record.recordName()];
                    // Read the server's copy so the delegate can merge it.
                    auto current = co_await m_database->fetchRecord(m_zone, type, record.recordName());
                    if (m_retired)
                        co_return std::nullopt;
                    if (current.ok()) {
                        failed.serverRecord = record_json::decode(current.value().data);
                        m_state.knownTags[type].insert(record.recordName(), current.value().etag);
                    } else if (current.error().kind == CloudErrorKind::notFound && expected) {
                        // It was on the server, and now it is not: another device deleted it.
                        failed.serverRecordGone = true;
                        m_state.knownTags[type].remove(record.recordName());
                    } else if (current.error().kind == CloudErrorKind::notFound) {
                        // Refused as a new record, and yet there is none: no sign that anyone deleted it.
                        failed.code = SyncErrorCode::badResponse;
                        sent.failedSaves.append(failed);
                        refuse(change, saved.error());
                        continue;
                    }
                } else if (saved.error().kind != CloudErrorKind::notFound || ++missingFolders[record.recordName()] > 1) {
                    // Locked, a folder that stays missing, or another answer that takes nothing: the change waits for
                    // the next send.
                    if (saved.error().kind == CloudErrorKind::notFound)
                        failed.code = SyncErrorCode::badResponse; // not the zone's absence: saving it again did not help
                    sent.failedSaves.append(failed);
                    refuse(change, saved.error());
                    continue;
                }
                sent.failedSaves.append(failed);
            }
            removePending(change.recordName, change.kind);
            ++done;
        }
        m_doneChanges += done;
        QList<CloudRecord> serverCopies;
        // The lists the delegate merges the server's copies into (or removes a copy gone from the server from):
        // read first, awaited, as for a fetch, so that the merge never waits for them.
        QSet<QString> mergedTypes;
        for (const SyncEvent::FailedSave& failed : std::as_const(sent.failedSaves)) {
            if (failed.serverRecord)
                serverCopies.append(*failed.serverRecord);
            if (failed.serverRecord || failed.serverRecordGone)
                mergedTypes.insert(failed.record.recordType());
        }
        if (!mergedTypes.isEmpty()) {
            QCoro::Task<> ready = m_delegate.prepareFetchedChanges(std::move(mergedTypes));
            co_await std::move(ready);
            if (m_retired)
                co_return std::nullopt;
        }
        if (!serverCopies.isEmpty()) {
            QCoro::Task<> prepared = m_delegate.prepareRecords(serverCopies, {});
            co_await std::move(prepared);
            if (m_retired)
                co_return std::nullopt;
        }
        emitEvent(sent);
        emitStateUpdate();
        if (failure)
            co_return failure;
        if (auto zoneFailure = co_await sendZoneSaves())
            co_return zoneFailure;
        if (done == 0)
            break; // only deferred or refused changes are left
    }
    if (firstRefusal) {
        m_refusedChanges = int(refused.size());
        co_return firstRefusal;
    }
    co_return std::nullopt;
}

} // namespace parlen
