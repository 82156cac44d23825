#include "sync/backup/BackupExporter.h"

#include "base/Files.h"
#include "base/Log.h"
#include "base/OwnThread.h"
#include "core/history/EncryptedStorage.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/services/DiskFullNotice.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "core/sync/CloudSyncEngine.h"
#include "input/HotKeyManager.h"
#include "input/TriggerKey.h"
#include "platform/FileDialogs.h"
#include "platform/FileManager.h"
#include "platform/SettingsStore.h"
#include "processing/AppContextService.h"
#include "processing/LocalModel.h"
#include "transcription/TranscriptionMode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace parlen {

namespace {

void exporterLog(const QString& message)
{
    log(QStringLiteral("[SettingsExporter] ") + message);
}

const QStringList& shortcutSwitchKeys()
{
    static const QStringList keys { QStringLiteral("shortcutHistoryEnabled"), QStringLiteral("shortcutOfflineEnabled"),
                                    QStringLiteral("shortcutModelCycleEnabled") };
    return keys;
}

// ---- checks of imported settings ----

// "auto" or a language tag such as "cs", "en-US", "zh-Hant-TW".
bool isLanguageCode(const QString& value)
{
    static const QRegularExpression tag(QStringLiteral("^(auto|[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,3})\\z"));
    return tag.match(value).hasMatch();
}

bool isAppearanceMode(const QString& value)
{
    return value == QLatin1String("light") || value == QLatin1String("dark") || value == QLatin1String("system");
}

constexpr qint64 minimumSonioxSpeedLevel = 1;
constexpr qint64 maximumSonioxSpeedLevel = 3;

template <typename T>
std::optional<T> checked(const char* key, const std::optional<T>& value, bool acceptable)
{
    if (!value)
        return std::nullopt;
    if (!acceptable) {
        exporterLog(QStringLiteral("⚠️ Ignored the backup's %1: not a value this version accepts")
                        .arg(QLatin1String(key)));
        return std::nullopt;
    }
    return value;
}

// The imported values that pass their checks; the others are left out.
ExportedSettings acceptedSettings(const ExportedSettings& s)
{
    ExportedSettings ok = s;
    ok.language = checked("language", s.language, s.language && isLanguageCode(*s.language));
    ok.appearanceMode = checked("appearanceMode", s.appearanceMode, s.appearanceMode && isAppearanceMode(*s.appearanceMode));
    ok.triggerKey = checked("triggerKey", s.triggerKey, s.triggerKey && triggerKeyFromRawValue(*s.triggerKey));
    ok.commandTriggerKey = checked("commandTriggerKey", s.commandTriggerKey,
                                   s.commandTriggerKey && triggerKeyFromRawValue(*s.commandTriggerKey));
    // One key cannot be both the dictation and the command key: then both stay as they are.
    AppState& store = AppState::shared();
    if ((ok.triggerKey || ok.commandTriggerKey)
        && ok.triggerKey.value_or(store.triggerKey()) == ok.commandTriggerKey.value_or(store.commandTriggerKey())) {
        exporterLog(QStringLiteral("⚠️ Ignored the backup's trigger keys: one key for dictation and commands"));
        ok.triggerKey.reset();
        ok.commandTriggerKey.reset();
    }
    ok.holdDelay = checked("holdDelay", s.holdDelay,
                           s.holdDelay && std::isfinite(*s.holdDelay) && *s.holdDelay >= 0
                               && *s.holdDelay <= HotKeyManager::maximumHoldDelay);
    ok.selectedLocalModel = checked("selectedLocalModel", s.selectedLocalModel,
                                    s.selectedLocalModel && localModelFromRawValue(*s.selectedLocalModel));
    ok.transcriptionMode = checked("transcriptionMode", s.transcriptionMode,
                                   s.transcriptionMode && transcriptionModeFromRawValue(*s.transcriptionMode));
    ok.sonioxLanguage = checked("sonioxLanguage", s.sonioxLanguage, s.sonioxLanguage && isLanguageCode(*s.sonioxLanguage));
    ok.sonioxSpeedLevel = checked("sonioxSpeedLevel", s.sonioxSpeedLevel,
                                  s.sonioxSpeedLevel && *s.sonioxSpeedLevel >= minimumSonioxSpeedLevel
                                      && *s.sonioxSpeedLevel <= maximumSonioxSpeedLevel);
    return ok;
}

// ---- collections ----

template <typename T>
QSet<QUuid> idsOf(const QList<T>& items)
{
    QSet<QUuid> ids;
    for (const T& item : items)
        ids.insert(item.id);
    return ids;
}

// Queues the deletion of the items of `before` whose ids `kept` does not
// hold, so other devices drop them too.
template <typename T, typename Keep>
void queueRemovedBeyond(const QList<T>& before, const QSet<QUuid>& kept, const QString& recordType, Keep syncs)
{
    QList<QUuid> removed;
    for (const T& item : before) {
        if (!kept.contains(item.id) && syncs(item))
            removed.append(item.id);
    }
    if (!removed.isEmpty())
        CloudSyncEngine::shared().queueDeletions(removed, recordType);
}

// The same for the items `after` no longer has.
template <typename T, typename Keep>
void queueRemoved(const QList<T>& before, const QList<T>& after, const QString& recordType, Keep syncs)
{
    queueRemovedBeyond(before, idsOf(after), recordType, syncs);
}

template <typename T>
void queueRemoved(const QList<T>& before, const QList<T>& after, const QString& recordType)
{
    queueRemoved(before, after, recordType, [](const T&) { return true; });
}

void applySelectedPreset(const std::optional<QUuid>& id)
{
    AppState& store = AppState::shared();
    const QList<Preset>& presets = store.presets();
    const auto found = [&](const QUuid& wanted) {
        return std::find_if(presets.cbegin(), presets.cend(), [&](const Preset& p) { return p.id == wanted; });
    };
    if (id) {
        if (const auto match = found(*id); match != presets.cend()) {
            store.selectPreset(*match, false);
            return;
        }
    }
    // The selection must name a preset that exists.
    const std::optional<Preset>& selected = store.selectedPreset();
    if (selected && found(selected->id) != presets.cend())
        return;
    if (!presets.isEmpty())
        store.selectPreset(presets.first(), false);
}

// The automatic backups, "Parlen_Backup_yyyy-MM-dd.parlen", oldest first.
QStringList automaticBackups(const QDir& folder)
{
    static const QRegularExpression name(QStringLiteral("^Parlen_Backup_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.parlen\\z"));
    QStringList found;
    for (const QString& file : folder.entryList({ QStringLiteral("Parlen_Backup_*.parlen") }, QDir::Files, QDir::Name)) {
        if (name.match(file).hasMatch())
            found.append(file);
    }
    return found;
}

void removeOldest(const QDir& folder, QStringList files, int kept)
{
    std::sort(files.begin(), files.end());
    while (files.size() > kept) {
        const QString file = files.takeFirst();
        if (QFile::remove(folder.filePath(file)))
            exporterLog(QStringLiteral("Removed old backup ") + file);
        else
            exporterLog(QStringLiteral("⚠️ Could not remove old backup ") + file);
    }
}

} // namespace

namespace backup {

QString appVersion()
{
    const QString version = FileLogger::versionString();
    return version == QLatin1String("?") ? QStringLiteral("1.0.0") : version;
}

QString defaultBackupsDirectory()
{
    return files::documentsDirectory() + QStringLiteral("/Backups");
}

ExportedSettings collectSettings()
{
    AppState& store = AppState::shared();
    ExportedSettings s;
    s.version = appVersion();
    s.exportDate = Clock::shared().now();
    s.language = store.language();
    s.appearanceMode = store.appearanceMode();
    s.triggerKey = store.triggerKey();
    s.commandTriggerKey = store.commandTriggerKey();
    s.holdDelay = store.holdDelay();
    s.autoInsertText = store.autoInsertText();
    s.autoCopyToClipboard = store.autoCopyToClipboard();
    s.offlineModeEnabled = store.offlineModeEnabled();
    s.selectedLocalModel = store.selectedLocalModel();
    s.dualLanguageMode = store.dualLanguageMode();
    s.transcriptionMode = store.transcriptionMode();
    s.sonioxLanguage = store.sonioxLanguage();
    s.sonioxSpeedLevel = store.sonioxSpeedLevel();
    s.sonioxPreviewEnabled = store.sonioxPreviewEnabled();
    SettingsStore& defaults = SettingsStore::shared();
    s.shortcutHistoryEnabled = defaults.boolean(shortcutSwitchKeys().at(0));
    s.shortcutOfflineEnabled = defaults.boolean(shortcutSwitchKeys().at(1));
    s.shortcutModelCycleEnabled = defaults.boolean(shortcutSwitchKeys().at(2));
    s.presets = store.presets();
    // The user's own preset: one a rule chose for the program in front would
    // become the choice of every program where the backup is imported.
    if (const std::optional<Preset> own = store.ownPreset())
        s.selectedPresetId = own->id;
    s.dictionary = store.dictionary();
    s.textExpansions = store.textExpansions();
    s.webRules = AppContextService::shared().webRules();
    return s;
}

FullBackupData makeBackup(bool withHistory)
{
    FullBackupData d;
    d.version = formatVersion;
    d.appVersion = appVersion();
    d.exportDate = Clock::shared().now();
    d.settings = collectSettings();
    AppState& store = AppState::shared();
    if (withHistory && store.isHistoryLoaded())
        d.history = store.history();
    d.appRules = AppContextService::shared().rules();
    return d;
}

bool writeFile(const QString& path, const QByteArray& bytes, QString* error, int* systemError)
{
    return files::writeAtomically(path, bytes, error, systemError);
}

bool saveAutomaticBackup(const QString& folder)
{
    return writeAutomaticBackup(folder, makeBackup(false), Clock::shared().now().toLocalTime().date());
}

bool writeAutomaticBackup(const QString& folder, const FullBackupData& document, const QDate& localDate)
{
    const Outcome<QByteArray> bytes = encode(document);
    if (!bytes) {
        exporterLog(QStringLiteral("Failed to encode backup: ") + bytes.error());
        return false;
    }
    if (int systemError = 0; !files::ensurePrivateDirectory(folder, &systemError)) {
        exporterLog(QStringLiteral("Failed to create backup directory: ") + folder);
        DiskFullNotice::report(UnsavedData::backup, false, systemError);
        return false;
    }
    const QDir dir(folder);
    const QString path = dir.filePath(fileName(localDate));
    QString error;
    int systemError = 0;
    // Older backups go only once this one is on the disk whole.
    if (!writeFile(path, bytes.value(), &error, &systemError)) {
        exporterLog(QStringLiteral("Error saving automatic backup: ") + error);
        DiskFullNotice::report(UnsavedData::backup, false, systemError);
        return false;
    }
    exporterLog(QStringLiteral("Automatic backup saved to: ") + QUrl::fromLocalFile(path).toString());
    DiskFullNotice::report(UnsavedData::backup, true);
    removeOldest(dir, automaticBackups(dir), automaticBackupsKept);
    return true;
}

void applySettings(const ExportedSettings& imported)
{
    const ExportedSettings s = acceptedSettings(imported);
    AppState& store = AppState::shared();
    if (s.language)
        store.setLanguage(*s.language);
    if (s.appearanceMode) {
        store.setAppearanceMode(*s.appearanceMode);
        store.applyAppearance();
    }
    if (s.triggerKey)
        store.setTriggerKey(*s.triggerKey);
    if (s.commandTriggerKey)
        store.setCommandTriggerKey(*s.commandTriggerKey);
    if (s.holdDelay)
        store.setHoldDelay(*s.holdDelay);
    if (s.autoInsertText)
        store.setAutoInsertText(*s.autoInsertText);
    if (s.autoCopyToClipboard)
        store.setAutoCopyToClipboard(*s.autoCopyToClipboard);
    if (s.offlineModeEnabled)
        store.setOfflineModeEnabled(*s.offlineModeEnabled);
    if (s.selectedLocalModel)
        store.setSelectedLocalModel(*s.selectedLocalModel);
    if (s.dualLanguageMode)
        store.setDualLanguageMode(*s.dualLanguageMode);
    if (s.transcriptionMode)
        store.setTranscriptionMode(*s.transcriptionMode);
    if (s.sonioxLanguage)
        store.setSonioxLanguage(*s.sonioxLanguage);
    if (s.sonioxSpeedLevel)
        store.setSonioxSpeedLevel(*s.sonioxSpeedLevel);
    if (s.sonioxPreviewEnabled)
        store.setSonioxPreviewEnabled(*s.sonioxPreviewEnabled);
    const std::optional<bool> switches[] = { s.shortcutHistoryEnabled, s.shortcutOfflineEnabled,
                                             s.shortcutModelCycleEnabled };
    for (int i = 0; i < 3; ++i) {
        if (switches[i])
            SettingsStore::shared().setValue(shortcutSwitchKeys().at(i), *switches[i]);
    }
    if (s.presets) {
        // The transcription preset is never deleted elsewhere either.
        queueRemoved(store.presets(), *s.presets, Preset::recordType,
                     [](const Preset& p) { return !p.isTranscriptionPreset(); });
        store.setPresets(*s.presets);
        store.savePresets(true);
    }
    if (s.presets || s.selectedPresetId)
        applySelectedPreset(s.selectedPresetId);
    if (s.dictionary) {
        queueRemoved(store.dictionary(), *s.dictionary, DictionaryEntry::recordType);
        store.setDictionary(*s.dictionary);
        store.saveDictionary(true);
    }
    if (s.textExpansions) {
        queueRemoved(store.textExpansions(), *s.textExpansions, TextExpansion::recordType);
        store.setTextExpansions(*s.textExpansions);
        store.saveTextExpansions(true);
    }
    if (s.webRules) {
        AppContextService& context = AppContextService::shared();
        queueRemoved(context.webRules(), *s.webRules, WebPresetRule::recordType);
        context.setWebRules(*s.webRules);
        context.saveWebRules(true);
    }
}

ImportLosses countLosses(const FullBackupData& document, const QDateTime& cutoff)
{
    ImportLosses losses;
    losses.noPresets = document.settings.presets && document.settings.presets->isEmpty();
    if (document.history) {
        // As instants: comparing dates of different time specs converts each one.
        const qint64 cutoffMSecs = cutoff.toMSecsSinceEpoch();
        losses.oldRecords = std::count_if(document.history->cbegin(), document.history->cend(), [&](const DictationRecord& record) {
            return record.date.toMSecsSinceEpoch() < cutoffMSecs;
        });
        const qsizetype recent = document.history->size() - losses.oldRecords;
        losses.recordsBeyondCap = std::max<qsizetype>(0, recent - AppState::maxSavedRecords);
    }
    return losses;
}

QStringList importWarnings(const ImportLosses& losses)
{
    QStringList warnings;
    if (losses.noPresets)
        warnings.append(L(LocalizedString::importWarningNoPresets));
    if (losses.oldRecords > 0)
        warnings.append(L(LocalizedString::importWarningOldRecords).arg(losses.oldRecords));
    if (losses.recordsBeyondCap > 0)
        warnings.append(L(LocalizedString::importWarningTooManyRecords).arg(AppState::maxSavedRecords).arg(losses.recordsBeyondCap));
    return warnings;
}

void applyBackup(const FullBackupData& document)
{
    applyBackup(document, document.history ? idsOf(*document.history) : QSet<QUuid>());
}

void applyBackup(const FullBackupData& document, const QSet<QUuid>& historyIds)
{
    applySettings(document.settings);
    AppState& store = AppState::shared();
    if (document.history) {
        queueRemovedBeyond(store.history(), historyIds, DictationRecord::recordType, [](const DictationRecord&) { return true; });
        store.setHistory(*document.history);
        // Every record goes to sync, not only the newest few.
        store.saveHistory(true, historyIds);
    }
    if (document.appRules) {
        AppContextService& context = AppContextService::shared();
        queueRemoved(context.rules(), *document.appRules, AppPresetRule::recordType);
        context.setRules(*document.appRules);
        context.saveAppRules(true);
    }
}

} // namespace backup

// ---- BackupExporter ----

BackupExporter::BackupExporter(QString backupsDirectory) : m_backupsDirectory(std::move(backupsDirectory)) { }

BackupExporter::~BackupExporter()
{
    *m_alive = false;
}

void BackupExporter::exportBackup()
{
    const Outcome<QByteArray> bytes = backup::encode(backup::makeBackup());
    if (!bytes) {
        exporterLog(QStringLiteral("Failed to encode backup: ") + bytes.error());
        return;
    }
    SaveDialogRequest request;
    request.title = L(LocalizedString::backupExport);
    request.proposedName =
        QStringLiteral("Parlen_Backup_") + Clock::shared().now().toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
    request.extensions = backup::admittedExtensions;
    const QByteArray snapshot = bytes.value();
    FileDialogs::shared().chooseSaveLocation(request, [this, snapshot](std::optional<QString> path) {
        if (path)
            writeBackup(*path, snapshot);
    });
}

void BackupExporter::writeBackup(const QString& chosenPath, const QByteArray& bytes)
{
    const QString path = backup::withBackupExtension(chosenPath);
    QString error;
    int systemError = 0;
    if (!backup::writeFile(path, bytes, &error, &systemError)) {
        exporterLog(QStringLiteral("Error saving backup: ") + error);
        // The system's words stay in the log; the toast says why in the interface language.
        ToastManager::shared().showError(L(LocalizedString::backupSaveFailed), asSentence(fileErrorText(systemError)));
        return;
    }
    exporterLog(QStringLiteral("Backup saved to: ") + QUrl::fromLocalFile(path).toString());
    FileManager::shared().revealFile(path);
    ToastManager::shared().showSuccess(L(LocalizedString::backupSuccess), QFileInfo(path).fileName());
}

void BackupExporter::importBackup()
{
    if (!QFileInfo::exists(m_backupsDirectory) && !files::ensurePrivateDirectory(m_backupsDirectory))
        exporterLog(QStringLiteral("Failed to create backup directory: ") + m_backupsDirectory);
    OpenDialogRequest request;
    request.title = L(LocalizedString::backupSelectFile);
    request.extensions = backup::admittedExtensions;
    request.startFolder = m_backupsDirectory;
    FileDialogs::shared().chooseFileToOpen(request, [this](std::optional<QString> path) {
        if (path)
            confirmImport(*path);
    });
}

void BackupExporter::confirmImport(const QString& path)
{
    ConfirmationRequest question;
    question.message = L(LocalizedString::importConfirmTitle);
    question.informativeText = L(LocalizedString::importConfirmMessage);
    question.confirmButton = L(LocalizedString::backupImport);
    question.cancelButton = L(LocalizedString::cancel);
    if (FileDialogs::shared().confirm(question))
        importBackupData(path);
}

namespace {

void failImport(const QString& detail, const QString& message)
{
    exporterLog(QStringLiteral("Error importing backup: ") + detail);
    ToastManager::shared().showError(L(LocalizedString::importError), message);
}

// A backup as the import's worker reads it, with what applying it would lose.
struct ReadBackup {
    std::optional<FullBackupData> document;
    QString error;
    // The document's sealed history could not be opened with this computer's key.
    bool historyUnopened = false;
    backup::ImportLosses losses;
    // The ids of the document's history, gathered here too: a long history takes a while.
    QSet<QUuid> historyIds;
};

ReadBackup readBackup(QByteArrayView bytes, std::shared_ptr<std::atomic<qint64>> progress, EncryptedStorage* storage,
                      QDateTime cutoff)
{
    ReadBackup read;
    Outcome<FullBackupData> decoded = backup::decode(bytes, progress.get());
    if (!decoded) {
        read.error = decoded.error();
        return read;
    }
    FullBackupData document = std::move(decoded).value();
    if (document.sealedHistory && !document.history) {
        HistoryLoadResult opened = storage->openHistory(std::move(*document.sealedHistory));
        if (opened.error) {
            read.error = QStringLiteral("the backup's encrypted history could not be opened: ") + describe(*opened.error);
            read.historyUnopened = true;
            return read;
        }
        if (opened.skippedRecords > 0)
            exporterLog(QStringLiteral("⚠️ %1 records of the backup's encrypted history could not be read").arg(opened.skippedRecords));
        document.history = std::move(opened.records);
    }
    document.sealedHistory.reset();
    read.losses = backup::countLosses(document, cutoff);
    if (document.history)
        read.historyIds = idsOf(*document.history);
    read.document = std::move(document);
    return read;
}

// The safety backup's file, written on a worker: the history sealed under the
// history key, so that the file holds no dictated text in clear.
bool writeSafetyFile(FullBackupData document, std::optional<QList<DictationRecord>> history, EncryptedStorage* storage,
                     QString folder, QString name)
{
    if (history && !history->isEmpty()) {
        HistoryStorageError sealError { HistoryStorageError::Kind::encryptionFailed, {} };
        document.sealedHistory = storage->sealHistory(*history, &sealError);
        if (!document.sealedHistory) {
            exporterLog(QStringLiteral("⚠️ Could not write the safety backup: the history could not be encrypted: ") + describe(sealError));
            return false;
        }
    } else if (history) {
        document.history = QList<DictationRecord> {}; // nothing to hide; restoring it empties the history
    }
    const Outcome<QByteArray> bytes = backup::encode(document);
    if (!bytes || !files::ensurePrivateDirectory(folder))
        return false;
    const QDir dir(folder);
    QString error;
    if (!backup::writeFile(dir.filePath(name), bytes.value(), &error)) {
        exporterLog(QStringLiteral("⚠️ Could not write the safety backup: ") + error);
        return false;
    }
    exporterLog(QStringLiteral("Safety backup saved to: ") + QUrl::fromLocalFile(dir.filePath(name)).toString());
    removeOldest(dir, dir.entryList({ QStringLiteral("Parlen_Backup_before_import_*.parlen") }, QDir::Files),
                 backup::safetyBackupsKept);
    return true;
}

} // namespace

void BackupExporter::endImport()
{
    m_importing = false;
    m_importRead.reset();
    m_importSize = 0;
}

std::optional<double> BackupExporter::importProgress() const
{
    if (!m_importing || !m_importRead)
        return std::nullopt;
    return m_importSize > 0 ? std::clamp(double(m_importRead->load()) / double(m_importSize), 0.0, 1.0) : 0.0;
}

void BackupExporter::importBackupData(const QString& path)
{
    if (m_importing) {
        exporterLog(QStringLiteral("An import is running already; ") + path + QStringLiteral(" is not read"));
        return;
    }
    runImport(path); // runs on by itself
}

QCoro::Task<> BackupExporter::runImport(QString path)
{
    auto alive = m_alive;
    m_importing = true;
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        failImport(file->errorString(), L(LocalizedString::importReadFailed));
        endImport();
        co_return;
    }
    const qint64 size = file->size();
    if (size > maximumFileSize) {
        failImport(QStringLiteral("the file is larger than %1 bytes").arg(maximumFileSize), L(LocalizedString::importInvalidFile));
        endImport();
        co_return;
    }
    // Mapped, not copied: the file's pages are read as the parser reaches them.
    const uchar* mapped = size > 0 ? file->map(0, size) : nullptr;
    QByteArray copy;
    if (!mapped && size > 0) {
        copy = file->readAll();
        if (file->error() != QFileDevice::NoError) {
            failImport(file->errorString(), L(LocalizedString::importReadFailed));
            endImport();
            co_return;
        }
    }
    const QByteArrayView bytes = mapped ? QByteArrayView(reinterpret_cast<const char*>(mapped), size) : QByteArrayView(copy);
    m_importRead = std::make_shared<std::atomic<qint64>>(0);
    m_importSize = size;
    // A large file takes a while to read: say that it is being read (the progress is `importProgress`).
    if (size > largeFileSize)
        ToastManager::shared().showInfo(L(LocalizedString::importInProgress), QFileInfo(path).fileName());
    // A window shows how much has been read while the rest of the interface stays usable.
    std::shared_ptr<ProgressWindow> progress =
        FileDialogs::shared().showProgress({ L(LocalizedString::importInProgress), QFileInfo(path).fileName() });
    ScopedTimer progressTicker = Clock::shared().repeating(Milliseconds(100), nullptr,
                                                           [shown = std::weak_ptr(progress), read = m_importRead, size,
                                                            highest = std::make_shared<double>(0.0)] {
        // The lists are read in the order the program needs them, not the file's:
        // the bar shows the farthest point reached and never goes back.
        *highest = std::max(*highest, size > 0 ? double(read->load()) / double(size) : 0.0);
        if (const std::shared_ptr<ProgressWindow> window = shown.lock())
            window->setProgress(*highest);
    });
    // The file (and its mapping) stays with this coroutine, on this thread, until the worker is done with it.
    QFuture<ReadBackup> reading = QtConcurrent::run(&workerPool(), &readBackup, bytes, m_importRead, &EncryptedStorage::shared(),
                                                    AppState::historyRetentionCutoff());
    ReadBackup read = co_await reading;
    if (!*alive)
        co_return;
    progressTicker.cancel();
    progress->setProgress(1.0);
    progress.reset();
    file.reset();
    if (!read.document) {
        failImport(read.error, L(read.historyUnopened ? LocalizedString::importHistoryUnopened : LocalizedString::importInvalidFile));
        endImport();
        co_return;
    }
    const FullBackupData& data = *read.document;
    const std::optional<int> major = backup::majorVersion(data.version);
    if (!major) {
        failImport(QStringLiteral("unreadable format version \"%1\"").arg(data.version.left(40)), L(LocalizedString::importInvalidFile));
        endImport();
        co_return;
    }
    if (*major > backup::newestMajorVersion) {
        failImport(QStringLiteral("the format version %1 is newer than this program reads").arg(data.version.left(40)),
             L(LocalizedString::importNewerVersion).arg(data.version.left(40)));
        endImport();
        co_return;
    }
    if (const QStringList warnings = backup::importWarnings(read.losses); !warnings.isEmpty()) {
        ConfirmationRequest question;
        question.message = L(LocalizedString::importWarningTitle);
        question.informativeText = warnings.join(QLatin1Char('\n'));
        question.confirmButton = L(LocalizedString::backupImport);
        question.cancelButton = L(LocalizedString::cancel);
        const bool agreed = FileDialogs::shared().confirm(question);
        if (!*alive)
            co_return;
        if (!agreed) {
            exporterLog(QStringLiteral("Import cancelled after the warnings: ") + warnings.join(QLatin1Char(' ')));
            endImport();
            co_return;
        }
    }
    const bool safe = co_await writeSafetyBackup();
    if (!*alive)
        co_return;
    if (!safe) {
        failImport(QStringLiteral("the current data could not be backed up first"), L(LocalizedString::importSafetyBackupFailed));
        endImport();
        co_return;
    }
    exporterLog(QStringLiteral("Importing backup from version ") + data.appVersion);
    backup::applyBackup(data, read.historyIds);
    exporterLog(QStringLiteral("Backup imported successfully"));
    ToastManager::shared().showSuccess(L(LocalizedString::importSuccess), QFileInfo(path).fileName());
    endImport();
}

QFuture<bool> BackupExporter::writeSafetyBackup()
{
    AppState& store = AppState::shared();
    const std::optional<QList<DictationRecord>> history =
        store.isHistoryLoaded() ? std::optional(store.history()) : std::nullopt;
    const QString name = QStringLiteral("Parlen_Backup_before_import_")
        + Clock::shared().now().toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + QStringLiteral(".parlen");
    return QtConcurrent::run(&workerPool(), &writeSafetyFile, backup::makeBackup(false), history, &EncryptedStorage::shared(),
                             m_backupsDirectory, name);
}

// ---- DailyBackupService ----

DailyBackupService::DailyBackupService(QString backupsDirectory) : m_backupsDirectory(std::move(backupsDirectory))
{
    log(QStringLiteral("[AutomaticBackupService] Initialized"));
}

DailyBackupService::~DailyBackupService()
{
    m_writing.waitForFinished();
}

void DailyBackupService::performBackupIfNeeded()
{
    if (m_busy)
        return;
    const QDateTime now = Clock::shared().now();
    const std::optional<QVariant> stored = SettingsStore::shared().value(lastBackupDateKey);
    if (stored && stored->typeId() == QMetaType::QDateTime && stored->toDateTime().isValid()) {
        const double elapsed = double(stored->toDateTime().msecsTo(now)) / 1000.0;
        // A date in the future means the clock was set back: not a reason to stop.
        if (elapsed >= 0 && elapsed < backupInterval) {
            log(QStringLiteral("[AutomaticBackupService] Backup not needed yet (last backup: %1 hours ago)")
                    .arg(QString::asprintf("%.1f", elapsed / 3600.0)));
            return;
        }
    }
    // Settings that could not be read leave the library on its defaults: a
    // backup of those would take the place of a good one. The next start
    // reads the file again.
    if (SettingsStore::shared().readFailure()) {
        if (!m_toldSettingsUnread) {
            m_toldSettingsUnread = true;
            log(QStringLiteral("[AutomaticBackupService] No backup while the settings could not be read"));
        }
        return;
    }
    // Nor is a copy of what the program holds a backup of the settings when
    // the file is no longer what the program read: another program changed it.
    if (!SettingsStore::shared().matchesFile()) {
        if (!m_toldSettingsChanged) {
            m_toldSettingsChanged = true;
            log(QStringLiteral("[AutomaticBackupService] No backup while the settings file is not the one that was read"));
        }
        return;
    }
    AppState& store = AppState::shared();
    if (!store.isHistoryLoaded()) {
        // A backup without the history would be a poor one; try once it is read.
        if (!m_waitForHistory) {
            log(QStringLiteral("[AutomaticBackupService] Waiting for the history before the backup"));
            m_waitForHistory = connect(&store, &AppState::historyChanged, this, [this] {
                if (!AppState::shared().isHistoryLoaded())
                    return;
                disconnect(m_waitForHistory);
                m_waitForHistory = {};
                performBackupIfNeeded();
            });
        }
        return;
    }
    // A fresh installation has only what the program brings: nothing of the
    // user's to keep yet, so no backup file either.
    const auto builtIn = [](const auto& item) { return item.isDefault; };
    if (store.history().isEmpty() && store.dictionary().isEmpty()
        && std::all_of(store.presets().begin(), store.presets().end(), builtIn)
        && std::all_of(store.textExpansions().begin(), store.textExpansions().end(), builtIn)) {
        log(QStringLiteral("[AutomaticBackupService] Nothing of the user's to back up yet"));
        return;
    }
    log(QStringLiteral("[AutomaticBackupService] Creating automatic backup..."));
    // A large library takes seconds to encode: start-up and the hot keys do not wait for it.
    m_busy = true;
    m_writing = QtConcurrent::run(&workerPool(), &backup::writeAutomaticBackup, m_backupsDirectory, backup::makeBackup(false),
                                  now.toLocalTime().date());
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, now] {
        watcher->deleteLater();
        m_busy = false;
        if (watcher->result()) {
            SettingsStore::shared().setValue(lastBackupDateKey, now);
            log(QStringLiteral("[AutomaticBackupService] Automatic backup completed successfully"));
        } else {
            log(QStringLiteral("[AutomaticBackupService] Automatic backup failed"));
        }
    });
    watcher->setFuture(m_writing);
}

void installBackups()
{
    Registry<SettingsExporter>::setFactory([] { return std::make_unique<BackupExporter>(); });
    Registry<AutomaticBackupService>::setFactory([] { return std::make_unique<DailyBackupService>(); });
}

} // namespace parlen
