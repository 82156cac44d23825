// Export and import through the choosers, with a real store: what a backup
// carries, what an import replaces and keeps, what it queues for sync, the
// checks of imported values, and every way to back out.
#include "sync/backup/BackupExporter.h"

#include "BackupEnvironment.h"

#include "support/FileMode.h"
#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace parlen;

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class BackupExporterTest : public ::testing::Test, protected test::BackupEnvironment {
protected:
    BackupExporter exporter { backups };
    test::LogCapture logs;

    DictationRecord record(const char* text, int minutesAgo)
    {
        return DictationRecord(QUuid::createUuid(), clock.now().addSecs(-60 * minutesAgo), QString::fromUtf8(text),
                               QString::fromUtf8(text), QStringLiteral("Přepis"), 2.0);
    }

    // Some of everything the backup carries.
    void fillState()
    {
        store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Parlen")));
        store.addTextExpansion(TextExpansion(QUuid::createUuid(), QStringLiteral("adresa"), QStringLiteral("Dlouhá 5")));
        store.setHistory({ record("druhý", 1), record("první", 5) });
        store.saveHistory(false);
        context.setRules({ AppPresetRule::make(QStringLiteral("org.gnome.Evolution"), QStringLiteral("Evolution"),
                                               store.presets().at(1).id) });
        context.saveAppRules(false);
        context.setWebRules({ WebPresetRule::make(QStringLiteral("claude.ai"), QStringLiteral("Claude"),
                                                  store.presets().at(2).id) });
        context.saveWebRules(false);
        store.setHoldDelay(1.25);
        store.setAppearanceMode(QStringLiteral("dark"));
        defaults.setValue(QStringLiteral("shortcutOfflineEnabled"), false);
        store.selectPreset(store.presets().at(2), false);
        VirtualClock::settle();
    }

    // Exports through the save chooser into `name` and returns the written path.
    QString exportTo(const QString& name)
    {
        exporter.exportBackup();
        EXPECT_TRUE(dialogs.isOpen());
        const QString chosen = root.filePath(name);
        dialogs.answer(chosen);
        return backup::withBackupExtension(chosen);
    }

    // Chooses `path` for an import and waits until the import has ended.
    void importFile(const QString& path)
    {
        exporter.importBackup();
        EXPECT_TRUE(dialogs.isOpen());
        dialogs.answer(path);
        EXPECT_TRUE(test::waitUntil([&] { return !exporter.isImporting(); }, 60000));
    }

    QJsonObject exportedObject()
    {
        const QString path = exportTo(QStringLiteral("state.parlen"));
        return QJsonDocument::fromJson(readFile(path)).object();
    }
};

} // namespace

TEST_F(BackupExporterTest, ExportWritesTheSnapshotTakenWhenItStarted)
{
    fillState();
    // A rule chose another preset for the program in front: in use, but not the user's choice.
    store.selectPresetForContext(store.presets().at(1));
    exporter.exportBackup();
    ASSERT_TRUE(dialogs.lastSave.has_value());
    EXPECT_EQ(dialogs.lastSave->proposedName, QStringLiteral("Parlen_Backup_2025-03-01"));
    EXPECT_EQ(dialogs.lastSave->extensions, (QStringList { "parlen", "json" }));
    // A dictation finished while the chooser is open is not in the file.
    store.addRecord(record("pozdější", 0));
    dialogs.answer(root.filePath(QStringLiteral("Backup.json")));

    const QString written = root.filePath(QStringLiteral("Backup.parlen"));
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("Backup.json"))));
    EXPECT_EQ(test::fileMode(written), 0600);
    const Outcome<FullBackupData> document = backup::decode(readFile(written));
    ASSERT_TRUE(document.ok()) << document.error().toStdString();
    const FullBackupData& d = document.value();
    EXPECT_EQ(d.version, QStringLiteral("1.0"));
    ASSERT_TRUE(d.history.has_value());
    EXPECT_EQ(d.history->size(), 2);
    EXPECT_EQ(d.appRules->size(), 1);
    EXPECT_EQ(d.settings.webRules->size(), 1);
    EXPECT_EQ(d.settings.presets, store.presets());
    EXPECT_EQ(d.settings.selectedPresetId, store.presets().at(2).id) << "the user's own preset";
    EXPECT_EQ(d.settings.holdDelay, 1.25);
    EXPECT_EQ(d.settings.appearanceMode, QStringLiteral("dark"));
    EXPECT_EQ(d.settings.shortcutOfflineEnabled, false);
    EXPECT_FALSE(d.settings.shortcutHistoryEnabled.has_value());
    EXPECT_EQ(d.settings.version, d.appVersion);

    EXPECT_EQ(fileManager.revealed, QStringList { written });
    ASSERT_EQ(toasts.toasts.size(), 1);
    EXPECT_EQ(toasts.toasts.at(0).kind, QStringLiteral("success"));
    EXPECT_EQ(toasts.toasts.at(0).message, QStringLiteral("Backup.parlen"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SettingsExporter] Backup saved to: file://") + written));
}

TEST_F(BackupExporterTest, CancellingTheSaveChooserDoesNothing)
{
    exporter.exportBackup();
    dialogs.answer(std::nullopt);
    EXPECT_TRUE(QDir(root.path()).entryList({ QStringLiteral("*.parlen") }, QDir::Files).isEmpty());
    EXPECT_TRUE(toasts.toasts.isEmpty());
    EXPECT_TRUE(fileManager.revealed.isEmpty());
    EXPECT_EQ(logs.indexOf(QStringLiteral("[SettingsExporter]")), -1);
}

// The toast says why in the interface language; the system's English is for the log.
TEST_F(BackupExporterTest, AFailedWriteIsReportedAndNothingRevealed)
{
    writeFile(root.filePath(QStringLiteral("blocker")), "a file, not a folder");
    const std::pair<AppLanguage, const char*> told[] = {
        { AppLanguage::czech, "Soubor nebo složka neexistuje." },
        { AppLanguage::english, "The file or folder doesn't exist." },
        { AppLanguage::slovak, "Súbor alebo priečinok neexistuje." },
    };
    for (const auto& [language, message] : told) {
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        toasts.toasts.clear();
        exporter.exportBackup();
        dialogs.answer(root.filePath(QStringLiteral("blocker/Backup.parlen")));
        EXPECT_TRUE(logs.contains(QStringLiteral("[SettingsExporter] Error saving backup: ")));
        EXPECT_TRUE(fileManager.revealed.isEmpty());
        ASSERT_EQ(toasts.toasts.size(), 1);
        EXPECT_EQ(toasts.toasts.at(0).kind, QStringLiteral("error"));
        EXPECT_EQ(toasts.toasts.at(0).title, L(LocalizedString::backupSaveFailed));
        EXPECT_EQ(toasts.toasts.at(0).message, QString::fromUtf8(message));
    }
}

TEST_F(BackupExporterTest, ImportRestoresEverythingAndQueuesItForSync)
{
    fillState();
    const QString path = exportTo(QStringLiteral("full.parlen"));
    const QList<Preset> exportedPresets = store.presets();
    const QList<DictationRecord> exportedHistory = store.history();
    const QList<AppPresetRule> exportedRules = context.rules();
    const QUuid removedEntry = store.dictionary().at(0).id;

    // Everything changes after the export.
    store.setHoldDelay(0.2);
    store.setAppearanceMode(QStringLiteral("light"));
    store.addPreset(Preset::make({ .name = QStringLiteral("Nový"), .systemPrompt = QStringLiteral("x") }));
    const QUuid addedPreset = store.presets().last().id;
    store.selectPreset(store.presets().last(), false);
    const DictionaryEntry added(QUuid::createUuid(), QStringLiteral("navíc"));
    store.addDictionaryEntry(added);
    store.addRecord(record("nový záznam", 0));
    const QUuid addedRecord = store.history().first().id;
    context.addAppRule(AppPresetRule::make(QStringLiteral("firefox"), QStringLiteral("Firefox"), addedPreset));
    const QUuid addedRule = context.rules().last().id;
    VirtualClock::settle();
    clock.advanceSeconds(1);
    (void)store.writePendingHistory(); // the history's write has landed
    sync.calls.clear();
    toasts.toasts.clear();

    importFile(path);
    ASSERT_TRUE(dialogs.lastOpen.has_value());
    EXPECT_EQ(dialogs.lastOpen->startFolder, backups);
    EXPECT_EQ(dialogs.confirmations, 1);
    EXPECT_EQ(dialogs.lastConfirmation->confirmButton, L(LocalizedString::backupImport));

    EXPECT_EQ(store.holdDelay(), 1.25);
    EXPECT_EQ(store.appearanceMode(), QStringLiteral("dark"));
    EXPECT_EQ(store.presets(), exportedPresets);
    EXPECT_EQ(store.selectedPreset()->id, exportedPresets.at(2).id);
    EXPECT_EQ(store.history(), exportedHistory);
    EXPECT_EQ(context.rules(), exportedRules);
    EXPECT_EQ(store.dictionary().size(), 1);
    EXPECT_EQ(store.dictionary().at(0).id, removedEntry);

    clock.advanceSeconds(1); // the store's debounced writes
    (void)store.writePendingHistory();
    // What the import removed is deleted on other devices too ...
    EXPECT_EQ(queued(true, Preset::recordType), QList<QUuid> { addedPreset });
    EXPECT_EQ(queued(true, DictionaryEntry::recordType), QList<QUuid> { added.id });
    EXPECT_EQ(queued(true, DictationRecord::recordType), QList<QUuid> { addedRecord });
    EXPECT_EQ(queued(true, AppPresetRule::recordType), QList<QUuid> { addedRule });
    // ... and every imported record is sent, the whole history included.
    EXPECT_EQ(queued(false, DictationRecord::recordType).size(), exportedHistory.size());
    EXPECT_EQ(queued(false, AppPresetRule::recordType), QList<QUuid> { exportedRules.at(0).id });
    EXPECT_EQ(queued(false, DictionaryEntry::recordType), QList<QUuid> { removedEntry });

    // A safety backup of the state before the import was written first.
    const QStringList safety =
        QDir(backups).entryList({ QStringLiteral("Parlen_Backup_before_import_*.parlen") }, QDir::Files);
    ASSERT_EQ(safety.size(), 1);
    const Outcome<FullBackupData> before = backup::decode(readFile(QDir(backups).filePath(safety.first())));
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(before.value().settings.holdDelay, 0.2);
    // The history in it is sealed as the history file is: opened with the history key, it is the one before the import.
    EXPECT_FALSE(before.value().history.has_value());
    ASSERT_TRUE(before.value().sealedHistory.has_value());
    const HistoryLoadResult sealed = storage.openHistory(*before.value().sealedHistory);
    EXPECT_FALSE(sealed.error);
    ASSERT_FALSE(sealed.records.isEmpty());
    EXPECT_EQ(sealed.records.first().id, addedRecord);
    EXPECT_EQ(test::fileMode(backups), 0700);

    EXPECT_TRUE(logs.contains(QStringLiteral("[SettingsExporter] Importing backup from version ")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SettingsExporter] Backup imported successfully")));
    ASSERT_EQ(toasts.toasts.size(), 1);
    EXPECT_EQ(toasts.toasts.at(0).kind, QStringLiteral("success"));
    EXPECT_EQ(toasts.toasts.at(0).title, L(LocalizedString::importSuccess));
    EXPECT_EQ(toasts.toasts.at(0).message, QStringLiteral("full.parlen"));
}

TEST_F(BackupExporterTest, TheSafetyBackupHoldsNoHistoryInClearAndUndoesTheImport)
{
    fillState();
    const QString path = exportTo(QStringLiteral("older.parlen"));
    store.addRecord(DictationRecord(QUuid::createUuid(), clock.now(), QStringLiteral("Tajná schůzka v pondělí"),
                                    QStringLiteral("Tajná schůzka v pondělí."), QStringLiteral("Přepis"), 2.0));
    VirtualClock::settle();
    const QList<DictationRecord> mine = store.history();
    importFile(path);
    ASSERT_NE(store.history(), mine);

    const QStringList safety =
        QDir(backups).entryList({ QStringLiteral("Parlen_Backup_before_import_*.parlen") }, QDir::Files);
    ASSERT_EQ(safety.size(), 1);
    const QString safetyPath = QDir(backups).filePath(safety.first());
    const QByteArray bytes = readFile(safetyPath);
    EXPECT_EQ(test::fileMode(safetyPath), 0600);
    for (const DictationRecord& record : mine) {
        EXPECT_FALSE(bytes.contains(record.originalText.toUtf8())) << record.originalText.toStdString();
        EXPECT_FALSE(bytes.contains(json::uuidString(record.id).toUtf8()));
    }
    EXPECT_FALSE(bytes.contains("originalText"));

    // Importing it undoes the import, the history included.
    clock.advanceSeconds(1); // the next safety backup gets a name of its own
    importFile(safetyPath);
    EXPECT_EQ(store.history(), mine);
    EXPECT_EQ(toasts.toasts.last().kind, QStringLiteral("success"));

    // Without the history key it cannot be read: refused with a clear message, and nothing changes.
    store.setHoldDelay(0.4);
    keyring.locked = true;
    toasts.toasts.clear();
    importFile(safetyPath);
    EXPECT_EQ(store.holdDelay(), 0.4);
    EXPECT_EQ(store.history(), mine);
    QStringList shown;
    for (const auto& toast : toasts.toasts)
        shown << toast.kind + QStringLiteral(": ") + toast.title + QStringLiteral(" / ") + toast.message;
    ASSERT_EQ(toasts.toasts.size(), 1) << shown.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(toasts.toasts.at(0).message, L(LocalizedString::importHistoryUnopened));
    keyring.locked = false;
}

TEST_F(BackupExporterTest, MissingCollectionsAreKeptAndEmptyOnesCleared)
{
    fillState();
    QJsonObject object = exportedObject();
    object.remove(QStringLiteral("history"));
    object[QStringLiteral("appRules")] = QJsonArray {};
    QJsonObject settings = object.value(QStringLiteral("settings")).toObject();
    settings.remove(QStringLiteral("dictionary"));
    settings[QStringLiteral("webRules")] = QJsonArray {};
    object[QStringLiteral("settings")] = settings;
    const QString path = root.filePath(QStringLiteral("partial.json"));
    writeFile(path, QJsonDocument(object).toJson());
    const QList<DictationRecord> history = store.history();
    const QList<DictionaryEntry> dictionary = store.dictionary();

    importFile(path);
    EXPECT_EQ(store.history(), history);
    EXPECT_EQ(store.dictionary(), dictionary);
    EXPECT_TRUE(context.rules().isEmpty());
    EXPECT_TRUE(context.webRules().isEmpty());
}

TEST_F(BackupExporterTest, HostileValuesAreLeftOutAndTheRestApplied)
{
    QJsonObject object = exportedObject();
    const QString triggerBefore = store.triggerKey();
    const QString commandBefore = store.commandTriggerKey();
    struct Case {
        const char* key;
        QJsonValue value;
    } hostile[] = {
        { "triggerKey", "leftWindows" },
        { "appearanceMode", "neon" },
        { "holdDelay", 1e300 },
        { "holdDelay", -1 },
        { "selectedLocalModel", "../../../../home/jana/.ssh/id_rsa" },
        { "transcriptionMode", "shell" },
        { "language", "cs; rm -rf" },
        { "sonioxLanguage", "../en" },
        { "sonioxSpeedLevel", 9007199254740991.0 },
    };
    for (const Case& c : hostile) {
        QJsonObject settings = object.value(QStringLiteral("settings")).toObject();
        settings[QLatin1String(c.key)] = c.value;
        settings[QStringLiteral("autoCopyToClipboard")] = true;
        object[QStringLiteral("settings")] = settings;
        const QString path = root.filePath(QStringLiteral("hostile.parlen"));
        writeFile(path, QJsonDocument(object).toJson());
        store.setAutoCopyToClipboard(false);
        logs.clear();

        importFile(path);
        EXPECT_TRUE(store.autoCopyToClipboard()) << c.key;
        EXPECT_TRUE(logs.contains(QStringLiteral("⚠️ Ignored the backup's ") + QLatin1String(c.key))) << c.key;
        // Restore a sound value for the next case.
        settings[QLatin1String(c.key)] = exportedObject().value(QStringLiteral("settings")).toObject().value(QLatin1String(c.key));
        object[QStringLiteral("settings")] = settings;
    }
    EXPECT_EQ(store.triggerKey(), triggerBefore);
    EXPECT_EQ(store.appearanceMode(), QStringLiteral("system"));
    EXPECT_EQ(store.holdDelay(), 0.5);
    EXPECT_EQ(store.selectedLocalModel(), QStringLiteral("qwen25_7b"));
    EXPECT_EQ(store.transcriptionMode(), QStringLiteral("soniox"));
    EXPECT_EQ(store.language(), QStringLiteral("cs"));
    EXPECT_EQ(store.sonioxSpeedLevel(), 2);

    // One key for both triggers keeps both as they were.
    QJsonObject settings = object.value(QStringLiteral("settings")).toObject();
    settings[QStringLiteral("triggerKey")] = QStringLiteral("capsLock");
    settings[QStringLiteral("commandTriggerKey")] = QStringLiteral("capsLock");
    object[QStringLiteral("settings")] = settings;
    writeFile(root.filePath(QStringLiteral("keys.parlen")), QJsonDocument(object).toJson());
    importFile(root.filePath(QStringLiteral("keys.parlen")));
    EXPECT_EQ(store.triggerKey(), triggerBefore);
    EXPECT_EQ(store.commandTriggerKey(), commandBefore);
}

TEST_F(BackupExporterTest, AudioNamesOutsideTheAudioFolderAreDropped)
{
    fillState();
    QJsonObject object = exportedObject();
    QJsonArray history = object.value(QStringLiteral("history")).toArray();
    const char* names[] = { "../../.bashrc", "/etc/passwd", "..", "rec-1.m4a" };
    for (int i = 0; i < 2; ++i) {
        QJsonObject record = history.at(i).toObject();
        record[QStringLiteral("audioFileName")] = QString::fromUtf8(names[i]);
        history[i] = record;
    }
    object[QStringLiteral("history")] = history;
    writeFile(root.filePath(QStringLiteral("audio.parlen")), QJsonDocument(object).toJson());

    importFile(root.filePath(QStringLiteral("audio.parlen")));
    ASSERT_EQ(store.history().size(), 2);
    for (const DictationRecord& r : store.history()) {
        EXPECT_FALSE(r.audioFileName.has_value());
        EXPECT_FALSE(r.audioFileURL().has_value());
    }
}

TEST_F(BackupExporterTest, AnUnreadableFileChangesNothing)
{
    fillState();
    QJsonObject object = exportedObject();
    QJsonObject settings = object.value(QStringLiteral("settings")).toObject();
    settings[QStringLiteral("holdDelay")] = QStringLiteral("0.2");
    settings[QStringLiteral("appearanceMode")] = QStringLiteral("light");
    object[QStringLiteral("settings")] = settings;
    const struct {
        const char* name;
        QByteArray bytes;
    } files[] = {
        { "wrong type", QJsonDocument(object).toJson() },
        { "not JSON", "Parlen backup?" },
        { "no settings", R"({"version":"1.0","appVersion":"1","exportDate":"2025-03-01T08:30:00Z"})" },
    };
    for (const auto& f : files) {
        const QString path = root.filePath(QStringLiteral("bad.parlen"));
        writeFile(path, f.bytes);
        toasts.toasts.clear();
        logs.clear();
        importFile(path);
        EXPECT_EQ(store.holdDelay(), 1.25) << f.name;
        EXPECT_EQ(store.appearanceMode(), QStringLiteral("dark")) << f.name;
        ASSERT_EQ(toasts.toasts.size(), 1) << f.name;
        EXPECT_EQ(toasts.toasts.at(0).kind, QStringLiteral("error")) << f.name;
        EXPECT_EQ(toasts.toasts.at(0).title, L(LocalizedString::importError)) << f.name;
        EXPECT_TRUE(logs.contains(QStringLiteral("[SettingsExporter] Error importing backup: "))) << f.name;
    }
    importFile(root.filePath(QStringLiteral("does-not-exist.parlen")));
    EXPECT_EQ(toasts.toasts.last().message, L(LocalizedString::importReadFailed));
    EXPECT_TRUE(QDir(backups).entryList({ QStringLiteral("*before_import*") }, QDir::Files).isEmpty());
}

TEST_F(BackupExporterTest, CancellingTheChooserOrTheQuestionChangesNothing)
{
    fillState();
    const QString path = exportTo(QStringLiteral("x.parlen"));
    store.setHoldDelay(0.3);
    exporter.importBackup();
    dialogs.answer(std::nullopt);
    EXPECT_EQ(dialogs.confirmations, 0);

    dialogs.confirmAnswer = false;
    importFile(path);
    EXPECT_EQ(dialogs.confirmations, 1);
    EXPECT_EQ(store.holdDelay(), 0.3);
    EXPECT_TRUE(QDir(backups).entryList({ QStringLiteral("*before_import*") }, QDir::Files).isEmpty());
}

TEST_F(BackupExporterTest, WithoutAWritableSafetyBackupNothingIsImported)
{
    fillState();
    const QString path = exportTo(QStringLiteral("x.parlen"));
    store.setHoldDelay(0.3);
    // The backups folder's place is taken by a file.
    QDir().mkpath(QFileInfo(backups).absolutePath());
    writeFile(backups, "not a folder");
    importFile(path);
    EXPECT_EQ(store.holdDelay(), 0.3);
    ASSERT_FALSE(toasts.toasts.isEmpty());
    EXPECT_EQ(toasts.toasts.last().message, L(LocalizedString::importSafetyBackupFailed));
}

TEST_F(BackupExporterTest, TheFileIsReadOffTheInterfaceThread)
{
    fillState();
    // Large enough that reading it takes far longer than handing it to the worker.
    QJsonObject object = exportedObject();
    QJsonArray history;
    const QByteArray text = QByteArray("Dlouhý diktát o rozpočtu a harmonogramu. ").repeated(40);
    for (int i = 0; i < 8000; ++i)
        history.append(record(text.constData(), i).toJson(json::DateFormat::Iso8601));
    object[QStringLiteral("history")] = history;
    const QString path = root.filePath(QStringLiteral("large.parlen"));
    writeFile(path, QJsonDocument(object).toJson());
    ASSERT_GT(QFileInfo(path).size(), BackupExporter::largeFileSize);
    store.setHoldDelay(0.3);
    toasts.toasts.clear();
    exporter.importBackupData(path);
    // The file is being read on a worker: the interface thread is free meanwhile.
    EXPECT_TRUE(exporter.isImporting());
    EXPECT_TRUE(exporter.importProgress().has_value());
    EXPECT_EQ(store.holdDelay(), 0.3);
    ASSERT_FALSE(toasts.toasts.isEmpty());
    EXPECT_EQ(toasts.toasts.at(0).title, L(LocalizedString::importInProgress));
    // A window shows how far the reading has got, while it runs.
    ASSERT_EQ(dialogs.progressWindows.size(), 1u);
    const auto window = dialogs.progressWindows.front();
    EXPECT_EQ(window->request.title, L(LocalizedString::importInProgress));
    EXPECT_EQ(window->request.detail, QStringLiteral("large.parlen"));
    EXPECT_TRUE(window->open);
    ASSERT_TRUE(test::waitUntil([&] {
        clock.advance(Milliseconds(100));
        return !exporter.isImporting();
    }, 60000));
    EXPECT_FALSE(exporter.importProgress().has_value());
    EXPECT_EQ(store.holdDelay(), 1.25);
    EXPECT_EQ(store.history().size(), 8000);
    EXPECT_FALSE(window->open);
    ASSERT_FALSE(window->values.empty());
    EXPECT_TRUE(std::is_sorted(window->values.begin(), window->values.end())) << ::testing::PrintToString(window->values);
    EXPECT_GE(window->values.front(), 0.0);
    EXPECT_EQ(window->values.back(), 1.0);
}

TEST_F(BackupExporterTest, ANewerFormatIsRefusedAndWhatAnImportWouldLoseIsAskedAboutFirst)
{
    fillState();
    QJsonObject object = exportedObject();
    store.setHoldDelay(0.3);
    const QString path = root.filePath(QStringLiteral("edited.parlen"));

    // A newer major version of the format: refused with a clear message.
    for (const char* version : { "2.0", "10" }) {
        object[QStringLiteral("version")] = QLatin1String(version);
        writeFile(path, QJsonDocument(object).toJson());
        toasts.toasts.clear();
        exporter.importBackupData(path);
        ASSERT_TRUE(test::waitUntil([&] { return !exporter.isImporting(); }, 60000));
        EXPECT_EQ(store.holdDelay(), 0.3) << version;
        ASSERT_EQ(toasts.toasts.size(), 1) << version;
        EXPECT_EQ(toasts.toasts.at(0).message, L(LocalizedString::importNewerVersion).arg(QLatin1String(version)));
    }
    EXPECT_EQ(dialogs.confirmations, 0);

    // A later minor version is read; but it holds no presets, and records the store would drop at its next save.
    object[QStringLiteral("version")] = QStringLiteral("1.7");
    QJsonObject settings = object.value(QStringLiteral("settings")).toObject();
    settings[QStringLiteral("presets")] = QJsonArray {};
    object[QStringLiteral("settings")] = settings;
    QJsonArray history;
    for (int i = 0; i < AppState::maxSavedRecords + 3; ++i)
        history.append(record("nedávný", i).toJson(json::DateFormat::Iso8601));
    for (int i = 0; i < 2; ++i)
        history.append(record("loňský", 60 * 24 * 400 + i).toJson(json::DateFormat::Iso8601));
    object[QStringLiteral("history")] = history;
    writeFile(path, QJsonDocument(object).toJson());

    dialogs.confirmAnswer = false;
    exporter.importBackupData(path);
    ASSERT_TRUE(test::waitUntil([&] { return !exporter.isImporting(); }, 60000));
    ASSERT_EQ(dialogs.confirmations, 1);
    EXPECT_EQ(dialogs.lastConfirmation->message, L(LocalizedString::importWarningTitle));
    const QString warnings = dialogs.lastConfirmation->informativeText;
    EXPECT_TRUE(warnings.contains(L(LocalizedString::importWarningNoPresets))) << warnings.toStdString();
    EXPECT_TRUE(warnings.contains(L(LocalizedString::importWarningOldRecords).arg(2))) << warnings.toStdString();
    EXPECT_TRUE(warnings.contains(L(LocalizedString::importWarningTooManyRecords).arg(AppState::maxSavedRecords).arg(3)))
        << warnings.toStdString();
    EXPECT_EQ(store.holdDelay(), 0.3);
    EXPECT_FALSE(store.presets().isEmpty());
    EXPECT_TRUE(QDir(backups).entryList({ QStringLiteral("*before_import*") }, QDir::Files).isEmpty());

    // Told, the user goes on: the backup is applied.
    dialogs.confirmAnswer = true;
    exporter.importBackupData(path);
    ASSERT_TRUE(test::waitUntil([&] { return !exporter.isImporting(); }, 60000));
    EXPECT_EQ(store.holdDelay(), 1.25);
    EXPECT_EQ(store.history().size(), AppState::maxSavedRecords + 5);
}

TEST_F(BackupExporterTest, LossesAreCountedAgainstTheCutoffWhateverTheDatesTimeZone)
{
    const QDateTime cutoff = AppState::historyRetentionCutoff(); // local time
    FullBackupData document = backup::makeBackup(false);
    document.settings.presets = QList<Preset> {};
    QList<DictationRecord> history;
    for (const QDateTime& date : { cutoff.addMSecs(-1).toUTC(), cutoff.toUTC(), cutoff.addMSecs(-1), cutoff.addDays(1) })
        history.append(DictationRecord(QUuid::createUuid(), date, QStringLiteral("a"), QStringLiteral("a"), std::nullopt, 1.0));
    for (int i = 0; i < AppState::maxSavedRecords; ++i)
        history.append(history.last());
    document.history = history;
    const backup::ImportLosses losses = backup::countLosses(document, cutoff);
    EXPECT_TRUE(losses.noPresets);
    EXPECT_EQ(losses.oldRecords, 2);
    EXPECT_EQ(losses.recordsBeyondCap, 2);
    EXPECT_EQ(backup::importWarnings(losses).size(), 3);
}
