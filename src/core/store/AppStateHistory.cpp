// The dictation history, its file and its statistics cache.
//
// The history file is written only after it has been read: writes scheduled
// before the start-up load ends are held and run afterwards, and records added
// meanwhile are merged with the loaded ones. A file that cannot be read is
// never overwritten: while the keyring is locked or unreachable, or the file
// cannot be opened or read, writes wait (each write has the load tried again
// on a worker, as does the next start; what the session holds goes into the
// history once it is read), and the records are kept meanwhile in
// this session's pending file, sealed so that only the history key opens it,
// with the ids of the records it deleted that the history file may hold; the
// next load that can read the key takes them in (the deleted records stay
// deleted), and the pending file goes once the history holding them is
// written. Only a file that was read whole and can never be opened with the
// stored key is renamed aside, keeping its bytes, and a new history begins.
#include "core/store/AppState.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/DiskFullNotice.h"
#include "core/sync/CloudSyncEngine.h"
#include "core/sync/EditClock.h"
#include "core/services/NotificationService.h"
#include "core/services/ToastManager.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace parlen {

namespace {

constexpr int recordsQueuedWithoutSet = 10;

// Dictations put their records in front of the list. A list without room
// there moves every record to a larger block of memory at the first of them:
// with a long history that blocks the interface for several frames, while the
// history page is shown. Room is made where a whole list comes in, on the
// loading worker for the stored history.
constexpr qsizetype recordsRoomInFront = 1000;

void makeRoomInFront(QList<DictationRecord>& history)
{
    if (history.isEmpty())
        return;
    // Records inserted at the front fill room that is there already, or the
    // list moves once to a block with that much more room in front; taking
    // them out again leaves the room in front.
    history.insert(0, recordsRoomInFront, DictationRecord::blank());
    history.remove(0, recordsRoomInFront);
}

// A path as the user is shown it: the home folder as "~", so that it fits a toast.
QString shownPath(const QString& path)
{
    const QString home = QDir::homePath();
    if (path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + QDir::toNativeSeparators(path.mid(home.size()));
    return QDir::toNativeSeparators(path);
}

QString dateDescription(const QDateTime& date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

// "%.1f" as the C library prints it (ties to even), whatever the locale.
QString oneDecimal(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return QString::fromLatin1(buffer, result.ec == std::errc() ? int(result.ptr - buffer) : 0);
}

} // namespace

// ---- loading ----

HistoryLoadResult AppState::loadHistoryFromStorage()
{
    EncryptedStorage& storage = EncryptedStorage::shared();
    storage.migrateFromSettingsStore();
    HistoryLoadResult result = storage.loadHistoryWithPendingRecords();
    makeRoomInFront(result.records);
    return result;
}

QCoro::Task<> AppState::loadHistoryAtStartup()
{
    QPointer<AppState> self(this);
    m_historyLoadStarted = true;
    QFuture<HistoryLoadResult> load = QtConcurrent::run(&workerPool(), &AppState::loadHistoryFromStorage);
    m_historyLoad = load;
    HistoryLoadResult result = co_await load;
    // A quit may have taken the result already.
    if (!self || m_historyLoadState != HistoryLoadState::pending)
        co_return;
    // The future keeps a copy of the result: let it go, so the records taken
    // below are this list's alone and the first change does not copy them all.
    load = {};
    takeStartUpLoad(std::move(result));
    AudioHistoryService::shared().cleanupOldFiles();
}

void AppState::takeStartUpLoad(HistoryLoadResult result)
{
    m_historyLoad = {};
    acceptHistoryLoad(std::move(result), true);
    if (m_heldHistoryWrite) {
        const DebouncedSave::Arguments held = std::move(*m_heldHistoryWrite);
        m_heldHistoryWrite.reset();
        saveHistory(held.shouldSync, held.changedIds);
    }
}

bool AppState::waitForLoadWorker(const QFuture<HistoryLoadResult>& load, const QDeadlineTimer& deadline)
{
    // Polled: waiting on the future itself could run a load that has not
    // started yet here, and could not give up.
    while (!load.isFinished()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

bool AppState::acceptHistoryLoad(HistoryLoadResult result, bool atStartup)
{
    // What was read is taken only while the file is still the one read:
    // another program that has changed it since (a copy arriving, a sync
    // tool) has the file read again, and nothing is set aside.
    EncryptedStorage& storage = EncryptedStorage::shared();
    if (result.fileStamp && (!result.error || !result.error->isTransient())
        && files::stampOf(storage.historyFileURL()) != result.fileStamp) {
        log(QStringLiteral("[AppState] The history file changed after it was read; it is read again"));
        m_historyLoadFailure = HistoryStorageError { HistoryStorageError::Kind::readFailed,
                                                     QStringLiteral("the file changed after it was read"), EBUSY };
        m_historyLoadState = HistoryLoadState::blocked;
        if (startHistoryRetry())
            finishHistoryRetry(); // runs on by itself
        else
            m_historyRetryAgain = true;
        return false;
    }
    if (!result.error) {
        const qsizetype loadedCount = result.records.size();
        // The start-up load made the room on its worker; a list read here gets it now.
        makeRoomInFront(result.records);
        // Records added (or changed) before the load ended stay in front; records
        // deleted meanwhile do not come back.
        QSet<QUuid> present;
        for (const DictationRecord& record : std::as_const(m_history))
            present.insert(record.id);
        if (m_history.isEmpty()) {
            // The usual start: the loaded list becomes the history as it is.
            m_history = std::move(result.records);
            if (!m_historyDeletedBeforeLoad.isEmpty())
                m_history.removeIf([&](const DictationRecord& r) { return m_historyDeletedBeforeLoad.contains(r.id); });
        } else {
            // The early records go into the loaded list's room in front: its records stay where they are.
            result.records.removeIf(
                [&](const DictationRecord& r) { return present.contains(r.id) || m_historyDeletedBeforeLoad.contains(r.id); });
            for (qsizetype i = m_history.size(); i-- > 0;)
                result.records.prepend(m_history.at(i));
            m_history = std::move(result.records);
        }
        m_historyDeletedBeforeLoad.clear();
        m_historyLoadState = HistoryLoadState::loaded;
        m_historyLoadFailure.reset();
        m_historyLoadProblemTold = false;
        m_takenPendingFiles += result.pendingFiles;
        reportUnopenedPendingFiles(result.unopenedPendingFiles);
        clearStatisticsCache();
        emit historyChanged();
        if (atStartup)
            log(QStringLiteral("[AppState] Loaded %1 history records (async)").arg(loadedCount));
        else
            log(QStringLiteral("[AppState] Loaded %1 history records after an earlier failure").arg(loadedCount));
        // Records kept by an earlier session are in the list now: stored in the history, their files can go.
        if (atStartup && !result.pendingFiles.isEmpty())
            saveHistory(false);
        return true;
    }

    const HistoryStorageError& error = *result.error;
    log(QStringLiteral("[AppState] ❌ Failed to load history: %1").arg(describe(error)));
    if (error.isTransient()) {
        // A locked keyring, or a file that could not be opened or read: it
        // stays as it is and is read again at the next write and start.
        // Without the key beside the history nothing can be kept aside: the
        // records are saved only when a later write of this session can read it.
        // Records this build cannot decode would go with the next write: writes wait until their copy is made.
        if (!std::exchange(m_historyLoadProblemTold, true)) {
            const bool canKeep = EncryptedStorage::shared().canKeepRecordsAside();
            if (error.kind == HistoryStorageError::Kind::undecodableNotCopied)
                reportHistoryProblem(L(LocalizedString::historyUndecodableNotCopied));
            else if (error.kind == HistoryStorageError::Kind::keyringUnavailable)
                reportHistoryProblem(
                    L(canKeep ? LocalizedString::historyKeyringLocked : LocalizedString::historyKeyringLockedNotKept));
            else
                reportHistoryProblem(
                    L(canKeep ? LocalizedString::historyReadFailed : LocalizedString::historyReadFailedNotKept)
                        .arg(error.reason()));
        }
        m_historyLoadFailure = error;
        m_historyLoadState = HistoryLoadState::blocked;
        return false;
    }
    // The file cannot be read with the stored key, ever: keep its bytes under
    // another name and start a new history file.
    if (auto aside = storage.moveUnreadableFileAside(result.fileStamp)) {
        log(QStringLiteral("[AppState] ⚠️ Unreadable history file kept as %1").arg(*aside));
        reportHistoryProblem(L(LocalizedString::historyUnreadableKeptAside).arg(error.reason(), QFileInfo(*aside).fileName()));
        return acceptHistoryLoad(HistoryLoadResult {}, atStartup);
    }
    if (!std::exchange(m_historyLoadProblemTold, true))
        reportHistoryProblem(L(LocalizedString::historyUnreadableLeft).arg(error.reason()));
    m_historyLoadState = HistoryLoadState::blocked;
    return false;
}

void AppState::reportHistoryProblem(const QString& message)
{
    ToastManager::shared().showError(L(LocalizedString::error), message);
}

void AppState::reportUnopenedPendingFiles(const QStringList& paths)
{
    SettingsStore& settings = SettingsStore::shared();
    const QStringList toldBefore = settings.value(unopenedPendingFilesToldKey).value_or(QVariant()).toStringList();
    if (paths.isEmpty() && toldBefore.isEmpty())
        return;
    // Names told before whose files are gone are forgotten.
    const QDir folder = QFileInfo(EncryptedStorage::shared().historyFileURL()).dir();
    QStringList told;
    for (const QString& name : toldBefore) {
        if (folder.exists(name))
            told.append(name);
    }
    QStringList fresh;
    for (const QString& path : paths) {
        const QString name = QFileInfo(path).fileName();
        if (!told.contains(name)) {
            fresh.append(path);
            told.append(name);
        }
    }
    if (told != toldBefore) {
        if (told.isEmpty())
            settings.remove(unopenedPendingFilesToldKey);
        else
            settings.setValue(unopenedPendingFilesToldKey, told);
    }
    if (fresh.isEmpty())
        return;
    // The folder: a file name does not fit the toast (the log names each file).
    const QString where = L(fresh.size() == 1 ? LocalizedString::historyKeptUnopenedOne
                                              : LocalizedString::historyKeptUnopenedSeveral)
                              .arg(shownPath(QFileInfo(fresh.first()).absolutePath()));
    ToastManager::shared().showError(L(LocalizedString::historyKeptUnopenedTitle), where);
}

// ---- changes ----

void AppState::clearStatisticsCache()
{
    m_cachedStatistics.reset();
    m_cachedExtendedStatistics.reset();
    m_statisticsCacheTime.reset();
}

void AppState::addRecord(const DictationRecord& record)
{
    m_history.prepend(record);
    noteUnstored(record.id);
    // The totals grow by this record alone: the whole history is not counted again.
    std::optional<DictationStatistics> totals = m_cachedStatistics;
    const std::optional<QDateTime> countedAt = m_statisticsCacheTime;
    clearStatisticsCache();
    if (totals && countedAt) {
        totals->add(record);
        m_cachedStatistics = totals;
        m_statisticsCacheTime = countedAt;
    }
    emit historyChanged();
    log(QStringLiteral("[AppState] Added record to history: %1 words, %2s, date: %3")
            .arg(record.wordCount)
            .arg(oneDecimal(record.durationSeconds), dateDescription(record.date)));
    saveHistory(true, QSet<QUuid> { record.id });
    NotificationService::shared().checkMilestones(statistics());
}

void AppState::updateRecord(const DictationRecord& record)
{
    auto it = std::find_if(m_history.begin(), m_history.end(), [&](const DictationRecord& r) { return r.id == record.id; });
    if (it == m_history.end()) {
        log(QStringLiteral("[AppState] ⚠️ Attempted to update record %1 but not found in history").arg(json::uuidString(record.id)));
        return;
    }
    const DictationRecord old = *it;
    *it = record;
    // An edit of the record wins over the copy it was made on, whatever that copy's stamp.
    it->modifiedAt = EditClock::shared().laterThan(record.modifiedAt, old.modifiedAt);
    noteUnstored(record.id);
    clearStatisticsCache();
    emit historyChanged();
    log(QStringLiteral("[AppState] Updated record in history: %1 -> %2 words, %3s -> %4s")
            .arg(old.wordCount)
            .arg(record.wordCount)
            .arg(oneDecimal(old.durationSeconds), oneDecimal(record.durationSeconds)));
    // Only this record changed: it goes out wherever it stands in the list.
    saveHistory(true, QSet<QUuid> { record.id });
}

void AppState::deleteRecord(const QUuid& id)
{
    deleteRecords({ id });
}

void AppState::deleteRecords(const QList<QUuid>& ids)
{
    if (ids.isEmpty())
        return;
    const QSet<QUuid> doomed(ids.begin(), ids.end());
    QStringList audioFiles;
    m_history.removeIf([&](const DictationRecord& r) {
        if (!doomed.contains(r.id))
            return false;
        if (r.audioFileName)
            audioFiles.append(*r.audioFileName);
        return true;
    });
    if (m_historyLoadState != HistoryLoadState::loaded)
        m_historyDeletedBeforeLoad.unite(doomed);
    m_unstoredDeletions.unite(doomed);
    CloudSyncEngine::shared().queueDeletions(ids, DictationRecord::recordType);
    clearStatisticsCache();
    emit historyChanged();
    saveHistory(false);
    for (const QString& file : std::as_const(audioFiles))
        AudioHistoryService::shared().deleteAudio(file);
}

void AppState::clearHistory()
{
    QList<QUuid> ids;
    ids.reserve(m_history.size());
    QStringList audioFiles;
    for (const DictationRecord& record : std::as_const(m_history)) {
        ids.append(record.id);
        if (record.audioFileName)
            audioFiles.append(*record.audioFileName);
    }
    m_history.clear();
    // Before the history is read, what is shown is what goes: the records the
    // file holds and nobody saw stay, now and after a start that reads them.
    if (m_historyLoadState != HistoryLoadState::loaded)
        m_historyDeletedBeforeLoad.unite(QSet<QUuid>(ids.cbegin(), ids.cend()));
    m_unstoredDeletions.unite(QSet<QUuid>(ids.cbegin(), ids.cend()));
    CloudSyncEngine::shared().queueDeletions(ids, DictationRecord::recordType);
    clearStatisticsCache();
    emit historyChanged();
    saveHistory(false);
    log(QStringLiteral("[AppState] History cleared"));
    for (const QString& file : std::as_const(audioFiles))
        AudioHistoryService::shared().deleteAudio(file);
}

void AppState::setHistory(QList<DictationRecord> history)
{
    // The records new to the list, or changed in it, are stored only by a later write.
    QHash<QUuid, qsizetype> held;
    held.reserve(m_history.size());
    for (qsizetype i = 0; i < m_history.size(); ++i)
        held.insert(m_history.at(i).id, i);
    for (const DictationRecord& record : std::as_const(history)) {
        const auto at = held.constFind(record.id);
        if (at == held.cend() || !(m_history.at(*at) == record))
            noteUnstored(record.id);
    }
    m_history = std::move(history);
    makeRoomInFront(m_history);
    clearStatisticsCache();
    emit historyChanged();
}

// ---- writing ----

QString AppState::historyNotKeptReason() const
{
    return (m_historyRecordsNotKept > 0 || m_historyDeletionsNotKept > 0) && m_historyNotKeptBecause
        ? m_historyNotKeptBecause->reason()
        : QString();
}

QDateTime AppState::historyRetentionCutoff()
{
    return Clock::shared().now().toLocalTime().addYears(-1);
}

void AppState::saveHistory(bool shouldSync, const DebouncedSave::ChangedIds& changedRecordIds)
{
    m_saveHistoryWorkItem.schedule(shouldSync, changedRecordIds);
}

std::optional<QString> AppState::writePendingHistory()
{
    if (m_saveHistoryWorkItem.isPending())
        m_saveHistoryWorkItem.flush();
    finishHistoryWrites();
    if (m_historyLoadState == HistoryLoadState::pending)
        return QStringLiteral("the stored history has not been read yet");
    // Also when nothing was written: what waits for the history is not stored in it.
    if (m_historyLoadState == HistoryLoadState::blocked && m_historyWriteFailure.isEmpty())
        return QStringLiteral("the stored history could not be read");
    if (!m_historyWriteFailure.isEmpty())
        return m_historyWriteFailure;
    return std::nullopt;
}

AppState::HistoryWriteOutcome AppState::sealHistory(EncryptedStorage* storage, QList<DictationRecord> history, QDateTime cutoff,
                                                    bool shouldSync, DebouncedSave::ChangedIds changedRecordIds,
                                                    HistoryWriteTarget target)
{
    HistoryWriteOutcome outcome;
    outcome.total = history.size();
    qsizetype recent = 0;
    while (recent < history.size() && history.at(recent).date >= cutoff)
        ++recent;
    QList<DictationRecord> kept;
    if (recent == history.size()) {
        kept = std::move(history);
    } else {
        kept.reserve(std::min<qsizetype>(history.size(), maxSavedRecords));
        for (const DictationRecord& record : std::as_const(history)) {
            if (record.date >= cutoff)
                kept.append(record);
        }
    }
    history = {};
    outcome.withinRetention = kept.size();
    if (kept.size() > maxSavedRecords)
        kept.resize(maxSavedRecords);
    outcome.written = kept.size();
    if (storage) {
        // The interface thread may change its list while this write runs: from
        // here on it no longer shares it with this one, and a change there
        // copies nothing.
        kept.detach();
        if (target.historyReadable) {
            outcome.error = storage->saveHistory(kept);
            outcome.stored = !outcome.error;
        }
        if (outcome.stored) {
            for (const QString& file : std::as_const(target.removeOnceStored)) {
                if (QFile::remove(file) || !QFileInfo::exists(file))
                    outcome.pendingRemoved.append(file);
            }
        } else {
            // Kept until a start that can read the history takes them in.
            outcome.keepTried = true;
            outcome.keepError = storage->savePendingHistory(kept, target.pendingFile, target.deletedIds);
        }
    }
    outcome.shouldSync = shouldSync;
    outcome.deletedIds = std::move(target.deletedIds);
    if (!target.unstored.isEmpty()) {
        for (const DictationRecord& record : std::as_const(kept)) {
            if (target.unstored.contains(record.id))
                outcome.unstoredWritten.append(record.id);
        }
    }
    outcome.unstored = std::move(target.unstored);

    if (shouldSync) {
        if (changedRecordIds) {
            for (const DictationRecord& record : std::as_const(kept)) {
                if (changedRecordIds->contains(record.id))
                    outcome.queued.append(record.id);
            }
        } else {
            for (int i = 0; i < kept.size() && i < recordsQueuedWithoutSet; ++i)
                outcome.queued.append(kept.at(i).id);
        }
    }
    return outcome;
}

void AppState::writeHistory(bool shouldSync, const DebouncedSave::ChangedIds& changedRecordIds)
{
    if (m_historyLoadState == HistoryLoadState::pending) {
        // Runs again when the start-up load has ended.
        m_heldHistoryWrite = DebouncedSave::merge(m_heldHistoryWrite, shouldSync, changedRecordIds);
        return;
    }
    if (m_historyLoadState == HistoryLoadState::loaded) {
        startHistoryWrite(true, shouldSync, changedRecordIds);
        return;
    }
    m_historyWriteFailure = QStringLiteral("the stored history could not be read");
    log(QStringLiteral("[AppState] ❌ Failed to save history: the stored history could not be read, so it is not replaced"));
    // What would have been sent still goes out: the records are in memory.
    const HistoryWriteOutcome outcome = sealHistory(nullptr, m_history, historyRetentionCutoff(), shouldSync, changedRecordIds,
                                                    {});
    if (shouldSync)
        CloudSyncEngine::shared().queueSaves(outcome.queued, DictationRecord::recordType);
    startHistoryWrite(false, false, std::nullopt);
    // The history is read again on a worker, while this thread goes on: the keyring may take long to answer (an
    // unlock prompt left open, a daemon that hangs). Once it is read, what the session holds is written into it.
    // Not during the quit, which waits for no keyring: what it could not store stays aside for the next start.
    if (m_writingForQuit)
        return;
    // A keyring that opens later has the read tried again then, whether or not the session writes again.
    if (m_historyLoadFailure && m_historyLoadFailure->kind == HistoryStorageError::Kind::keyringUnavailable)
        retryWhenTheKeyringOpens();
    // One read at a time: a read under way may have asked the keyring before it opened, so another follows it if
    // it fails.
    if (startHistoryRetry())
        finishHistoryRetry(); // runs on by itself
    else
        m_historyRetryAgain = true;
}

void AppState::retryWhenTheKeyringOpens()
{
    if (std::exchange(m_historyRetryWhenTheKeyringOpens, true))
        return;
    SecretStore::shared().whenUsableAgain(this, [this] {
        m_historyRetryWhenTheKeyringOpens = false;
        if (m_historyLoadState != HistoryLoadState::blocked)
            return;
        if (startHistoryRetry())
            finishHistoryRetry(); // runs on by itself
        else
            m_historyRetryAgain = true; // the read under way may have asked before the keyring opened
    });
}

bool AppState::startHistoryRetry()
{
    if (m_historyRetrying)
        return false;
    m_historyRetryAgain = false;
    // On a worker: asked here, the keyring would run a nested event loop, or hold this thread up.
    EncryptedStorage* storage = &EncryptedStorage::shared();
    m_historyRetry = QtConcurrent::run(&workerPool(), [storage] { return storage->loadHistoryWithPendingRecords(); });
    m_historyRetrying = true;
    ++m_historyRetries;
    return true;
}

QCoro::Task<> AppState::finishHistoryRetry()
{
    QPointer<AppState> self(this);
    const quint64 retry = m_historyRetries;
    QFuture<HistoryLoadResult> read = m_historyRetry;
    HistoryLoadResult result = co_await read;
    read = {};
    if (!self)
        co_return;
    if (takeHistoryRetry(retry, std::move(result)) && m_saveHistoryWorkItem.isPending())
        m_saveHistoryWorkItem.flush();
}

bool AppState::takeHistoryRetry(quint64 retry, HistoryLoadResult result)
{
    // Whoever waits for the read, the first to see it end takes its result; the others find it taken.
    if (!m_historyRetrying || retry != m_historyRetries)
        return false;
    m_historyRetrying = false;
    m_historyRetry = {};
    if (m_historyLoadState != HistoryLoadState::blocked)
        return false;
    if (!acceptHistoryLoad(std::move(result), false)) {
        // Still not read, with what this session holds kept aside for it: read again right away if a write or
        // the keyring's opening came meanwhile, else once the keyring opens (or at the next write).
        if (m_writingForQuit || m_historyWriteFailure.isEmpty())
            return false;
        if (m_historyLoadFailure && m_historyLoadFailure->kind == HistoryStorageError::Kind::keyringUnavailable)
            retryWhenTheKeyringOpens();
        if (m_historyRetryAgain && startHistoryRetry())
            finishHistoryRetry(); // runs on by itself
        return false;
    }
    // Writes of this session were kept aside meanwhile, or the read took in records kept by an earlier session:
    // they go into the history now, with whatever changed since the read began.
    if (!m_historyWriteFailure.isEmpty() || !m_takenPendingFiles.isEmpty())
        saveHistory(false);
    return true;
}

QCoro::Task<bool> AppState::readHistory()
{
    QPointer<AppState> self(this);
    if (m_historyLoadState == HistoryLoadState::pending) {
        if (!m_historyLoadStarted)
            co_return false;
        QFuture<HistoryLoadResult> load = m_historyLoad;
        HistoryLoadResult result = co_await load;
        load = {};
        if (!self)
            co_return false;
        // Whichever of the start-up load's waiters runs first takes its result; the others find it taken.
        if (m_historyLoadState == HistoryLoadState::pending) {
            takeStartUpLoad(std::move(result));
            AudioHistoryService::shared().cleanupOldFiles();
        }
    }
    if (m_historyLoadState == HistoryLoadState::blocked) {
        startHistoryRetry();
        co_await finishHistoryRetry();
        if (!self)
            co_return false;
    }
    co_return m_historyLoadState == HistoryLoadState::loaded;
}

void AppState::startHistoryWrite(bool historyReadable, bool shouldSync, const DebouncedSave::ChangedIds& changedRecordIds)
{
    EncryptedStorage& storage = EncryptedStorage::shared();
    if (m_pendingHistoryFile.isEmpty())
        m_pendingHistoryFile = storage.newPendingFilePath();
    HistoryWriteTarget target { historyReadable, m_pendingHistoryFile, m_takenPendingFiles, m_unstoredDeletions,
                                m_unstoredRecords };
    // Once the list is stored, this session's own pending file holds nothing the history lacks.
    target.removeOnceStored.append(m_pendingHistoryFile);
    // The list is handed over as it is now (a shared copy, nothing is copied
    // here); filtering, sealing and writing happen on the writer thread. The
    // list is moved into the write, so that no copy stays behind with the task.
    QFuture<HistoryWriteOutcome> write = QtConcurrent::run(
        &m_historyWriter,
        [storage = &storage, history = m_history, cutoff = historyRetentionCutoff(), shouldSync, changedRecordIds,
         target = std::move(target)]() mutable {
            return sealHistory(storage, std::move(history), std::move(cutoff), shouldSync, std::move(changedRecordIds),
                               std::move(target));
        });
    m_historyWrites.push_back(write);
    auto* watcher = new QFutureWatcher<HistoryWriteOutcome>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        takeFinishedHistoryWrites();
    });
    watcher->setFuture(write);
}

void AppState::takeFinishedHistoryWrites()
{
    while (!m_historyWrites.empty() && m_historyWrites.front().isFinished()) {
        const HistoryWriteOutcome outcome = m_historyWrites.front().result();
        m_historyWrites.pop_front();
        acceptHistoryWrite(outcome);
    }
}

void AppState::finishHistoryWrites()
{
    // Waiting on a future would run a write that has not started yet here, beside
    // the one under way, and an older list could land last: wait for the writer
    // thread instead, which runs them one after the other.
    if (!m_historyWrites.empty())
        m_historyWriter.waitForDone();
    takeFinishedHistoryWrites();
}

void AppState::acceptHistoryWrite(const HistoryWriteOutcome& outcome)
{
    if (outcome.withinRetention != outcome.total)
        log(QStringLiteral("[AppState] ⚠️ History filtered from %1 to %2 records (removed records older than 1 year)")
                .arg(outcome.total)
                .arg(outcome.withinRetention));
    if (outcome.written != outcome.withinRetention)
        log(QStringLiteral("[AppState] ⚠️ History limited from %1 to %2 records").arg(outcome.withinRetention).arg(outcome.written));
    if (outcome.error) {
        m_historyWriteFailure = describe(*outcome.error);
        log(QStringLiteral("[AppState] ❌ Failed to save history: %1").arg(describe(*outcome.error)));
        if (DiskFullNotice::isDiskFull(outcome.error->systemError)) {
            DiskFullNotice::report(UnsavedData::history, false, outcome.error->systemError);
        } else if (!m_historySaveFailureShown) {
            m_historySaveFailureShown = true;
            reportHistoryProblem(L(LocalizedString::historySaveFailed).arg(outcome.error->reason()));
        }
    } else if (outcome.stored) {
        m_historyWriteFailure.clear();
        m_historySaveFailureShown = false;
        m_historyRecordsNotKept = 0;
        m_historyDeletionsNotKept = 0;
        forgetStoredChanges(outcome.unstored);
        log(QStringLiteral("[AppState] Saved %1 history records to encrypted storage").arg(outcome.written));
        m_takenPendingFiles.removeIf([&](const QString& file) { return outcome.pendingRemoved.contains(file); });
        // The history file no longer holds what this write left out.
        m_unstoredDeletions.subtract(outcome.deletedIds);
        DiskFullNotice::report(UnsavedData::history, true);
        DiskFullNotice::report(UnsavedData::keptRecords, true);
    }
    if (outcome.keepTried) {
        if (outcome.keepError) {
            // Only what is neither in the history file nor kept aside by an
            // earlier write is lost, and for the reason the first write failed:
            // records, and deletions (their records are back at the next start).
            m_historyRecordsNotKept = std::count_if(outcome.unstoredWritten.cbegin(), outcome.unstoredWritten.cend(),
                                                    [&](const QUuid& id) { return m_unstoredRecords.contains(id); });
            m_historyDeletionsNotKept = std::count_if(outcome.deletedIds.cbegin(), outcome.deletedIds.cend(),
                                                      [&](const QUuid& id) { return m_unstoredDeletions.contains(id); });
            if (outcome.error)
                m_historyNotKeptBecause = outcome.error;
            else if (outcome.keepError->kind == HistoryStorageError::Kind::noPendingKey && m_historyLoadFailure)
                m_historyNotKeptBecause = m_historyLoadFailure;
            else
                m_historyNotKeptBecause = outcome.keepError;
            log(QStringLiteral("[AppState] ❌ %1 history records cannot be kept until the history can be read: %2")
                    .arg(m_historyRecordsNotKept + m_historyDeletionsNotKept)
                    .arg(describe(*outcome.keepError)));
            // Kept aside for a history that failed to be written, they are told with it.
            if (!outcome.error)
                DiskFullNotice::report(UnsavedData::keptRecords, false, outcome.keepError->systemError);
        } else {
            m_historyRecordsNotKept = 0;
            m_historyDeletionsNotKept = 0;
            forgetStoredChanges(outcome.unstored);
            DiskFullNotice::report(UnsavedData::keptRecords, true);
            log(QStringLiteral("[AppState] Kept %1 history records in %2 until the history can be read")
                    .arg(outcome.written)
                    .arg(QFileInfo(m_pendingHistoryFile).fileName()));
        }
    }
    if (outcome.shouldSync)
        CloudSyncEngine::shared().queueSaves(outcome.queued, DictationRecord::recordType);
}

void AppState::forgetStoredChanges(const UnstoredRecords& written)
{
    // A record changed again after the list was handed over stays.
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        if (m_unstoredRecords.value(it.key()) == it.value())
            m_unstoredRecords.remove(it.key());
    }
}

// ---- statistics ----

DictationStatistics AppState::statistics()
{
    const QDateTime now = Clock::shared().now();
    if (m_cachedStatistics && m_statisticsCacheTime
        && double(m_statisticsCacheTime->msecsTo(now)) / 1000.0 < m_statisticsCacheInterval)
        return *m_cachedStatistics;
    m_cachedStatistics = DictationStatistics::compute(m_history);
    m_statisticsCacheTime = now;
    return *m_cachedStatistics;
}

ExtendedStatistics AppState::extendedStatistics()
{
    const QDateTime now = Clock::shared().now();
    if (m_cachedExtendedStatistics && m_statisticsCacheTime
        && double(m_statisticsCacheTime->msecsTo(now)) / 1000.0 < m_statisticsCacheInterval)
        return *m_cachedExtendedStatistics;
    m_cachedExtendedStatistics = ExtendedStatistics::compute(m_history);
    m_statisticsCacheTime = now;
    return *m_cachedExtendedStatistics;
}

} // namespace parlen
