#pragma once
// Making and restoring backups: the manual export to a file of the user's
// choice, the import of such a file, and the daily automatic backup into the
// backups folder (the documents folder's Parlen/Backups). They start on the
// main thread; reading, encoding and writing files happen on worker threads,
// so the interface never waits for them. Log lines carry "[SettingsExporter]"
// and "[AutomaticBackupService]".
//
// Before an import replaces anything, the current state is saved as a safety
// backup in the backups folder, its history sealed as the history file is
// (importing that file undoes the import). Every imported setting is checked: a value
// this program does not know (a key name, a mode, a model, a number out of
// range) is left out and logged, and the current setting stays.

#include "base/Clock.h"
#include "core/services/Backups.h"
#include "sync/backup/BackupDocument.h"

#include <QFuture>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>
#include <optional>
#include <QString>

namespace parlen {

namespace backup {

// The application's version text ("1.0.0" when the build carries none).
QString appVersion();
// The documents folder's Parlen/Backups.
QString defaultBackupsDirectory();

// The settings object from the current state; changes nothing.
ExportedSettings collectSettings();
// A snapshot of the current state. Without a readable history (still loading,
// or a locked keyring) the document has no `history`, so restoring it keeps
// whatever history there is then instead of emptying it. `withHistory` false
// leaves the history out on purpose.
FullBackupData makeBackup(bool withHistory = true);

// Writes the stored form of a document: atomically, mode 0600. On failure
// `error` says why in the system's words, `systemError` is its errno.
bool writeFile(const QString& path, const QByteArray& bytes, QString* error, int* systemError = nullptr);

// Automatic backups kept in the folder; older ones are removed.
inline constexpr int automaticBackupsKept = 30;
// Safety backups written before an import that are kept.
inline constexpr int safetyBackupsKept = 5;

// Writes the current state into the folder (made 0700 when missing) under
// "Parlen_Backup_<local date>.parlen", then removes automatic backups
// beyond `automaticBackupsKept`. True on success. The history is left out:
// it is kept encrypted, and a file written unasked every day must not hold
// it in clear text.
bool saveAutomaticBackup(const QString& folder);
// The same for a document made earlier (`makeBackup(false)`) and the local
// date it was made on; callable from any thread.
bool writeAutomaticBackup(const QString& folder, const FullBackupData& document, const QDate& localDate);

// Checks each imported setting and stores those that pass (see above).
void applySettings(const ExportedSettings& settings);
// What applying a document would lose: no presets left, history records
// older than the retention or beyond the record cap.
struct ImportLosses {
    bool noPresets = false;
    qsizetype oldRecords = 0;
    qsizetype recordsBeyondCap = 0;
};
// Counted against the retention's `cutoff`; callable from any thread, as a
// large history takes a while to count.
ImportLosses countLosses(const FullBackupData& document, const QDateTime& cutoff);
// One sentence for each loss.
QStringList importWarnings(const ImportLosses& losses);
// Applies a decoded document: the settings, then the history and the
// application rules when the document has them. Every collection it replaces
// is saved with sync, and the items it removed are queued for deletion.
void applyBackup(const FullBackupData& document);
// The same with the ids of the document's history gathered beforehand (on a worker).
void applyBackup(const FullBackupData& document, const QSet<QUuid>& historyIds);

} // namespace backup

// The export and import the menus and the About page start.
class BackupExporter : public SettingsExporter {
public:
    explicit BackupExporter(QString backupsDirectory = backup::defaultBackupsDirectory());
    ~BackupExporter() override;

    // Makes the document now and offers a save chooser; the file written is
    // that snapshot, whatever happens while the chooser is open.
    void exportBackup() override;
    // Writes the document under the chosen name with the ".parlen" extension,
    // shows the file in the file manager and a success toast.
    void writeBackup(const QString& chosenPath, const QByteArray& bytes);
    // Offers an open chooser in the backups folder.
    void importBackup() override;
    // Asks before importing; reads the file only when the user agrees.
    void confirmImport(const QString& path);
    // Reads and checks the file on a worker thread, asks again when applying
    // it would lose something, and applies it after a safety backup of the
    // current state. Reports through toasts; nothing changes on any failure
    // or refusal. One import at a time.
    void importBackupData(const QString& path);
    bool isImporting() const { return m_importing; }
    // How much of the file the running import has read, from 0 to 1; nothing when none runs.
    std::optional<double> importProgress() const;

    const QString& backupsDirectory() const { return m_backupsDirectory; }

    // Files larger than this are refused without being read.
    static constexpr qint64 maximumFileSize = qint64(1) << 30;
    // Files larger than this get a notice that they are being read.
    static constexpr qint64 largeFileSize = qint64(8) << 20;

private:
    QCoro::Task<> runImport(QString path);
    void endImport();
    // Writes the current state on a worker thread; true once it is on disk.
    QFuture<bool> writeSafetyBackup();

    QString m_backupsDirectory;
    bool m_importing = false;
    std::shared_ptr<std::atomic<qint64>> m_importRead;
    qint64 m_importSize = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The daily automatic backup, checked at launch and on every activation.
class DailyBackupService : public QObject, public AutomaticBackupService {
    Q_OBJECT
public:
    explicit DailyBackupService(QString backupsDirectory = backup::defaultBackupsDirectory());
    // Waits for a backup being written.
    ~DailyBackupService() override;

    static inline const QString lastBackupDateKey = QStringLiteral("lastAutomaticBackupDate");
    static constexpr double backupInterval = 86400.0;

    // Writes a backup when none is stored, when the last one is a day old or
    // older, or when its stored date lies in the future (a clock set back).
    // While the history is still being read, the check waits for it; while
    // the settings could not be read (the session runs on defaults), no
    // backup is made and none is removed. The state is taken here; encoding
    // and writing it run on a worker thread, and the date is stored when the
    // file is written. A check while a backup is being written does nothing.
    void performBackupIfNeeded() override;
    bool isWriting() const { return m_busy; }

private:
    QString m_backupsDirectory;
    QMetaObject::Connection m_waitForHistory;
    QFuture<bool> m_writing;
    bool m_busy = false;
    bool m_toldSettingsUnread = false;
    bool m_toldSettingsChanged = false;
};

// Puts the exporter and the daily backup in place of the do-nothing defaults.
void installBackups();

} // namespace parlen
