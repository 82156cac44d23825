// The daily automatic backup on the virtual clock: when it is due, what it
// writes and keeps, and that a write killed half-way leaves a whole file.
#include "sync/backup/BackupExporter.h"

#include "BackupEnvironment.h"

#include "support/FaultShim.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <map>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace parlen;

namespace {

class DailyBackupTest : public ::testing::Test, protected test::BackupEnvironment {
protected:
    // A user with a word of their own in the dictionary: something to keep.
    void SetUp() override { store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Parlen"))); }

    test::LogCapture logs;

    QStringList files() const
    {
        return QDir(backups).entryList({ QStringLiteral("*.parlen") }, QDir::Files, QDir::Name);
    }
    // A check, and the write it may have started on its worker.
    void backUp(DailyBackupService& service)
    {
        service.performBackupIfNeeded();
        EXPECT_TRUE(test::waitUntil([&] { return !service.isWriting(); }, 60000));
    }
    std::optional<QDateTime> storedDate() const
    {
        const std::optional<QVariant> value = defaults.value(DailyBackupService::lastBackupDateKey);
        return value && value->typeId() == QMetaType::QDateTime ? std::optional(value->toDateTime()) : std::nullopt;
    }
};

} // namespace

TEST_F(DailyBackupTest, AFreshInstallationWritesNoBackupUntilTheUserHasData)
{
    store.setDictionary({});
    DailyBackupService service(backups);
    backUp(service);
    EXPECT_TRUE(files().isEmpty()) << "only what the program brings: nothing to keep";
    EXPECT_FALSE(storedDate());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Nothing of the user's to back up yet")));

    store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Parlen")));
    backUp(service);
    EXPECT_EQ(files().size(), 1);
}

TEST_F(DailyBackupTest, DueOnFirstLaunchThenOncePerDay)
{
    DailyBackupService service(backups);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Initialized")));
    backUp(service);
    EXPECT_EQ(files(), QStringList { QStringLiteral("Parlen_Backup_2025-03-01.parlen") });
    EXPECT_EQ(storedDate(), clock.now());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Creating automatic backup...")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Automatic backup completed successfully")));
    EXPECT_EQ(test::fileMode(backups), 0700);
    EXPECT_EQ(test::fileMode(QDir(backups).filePath(files().first())), 0600);
    QFile written(QDir(backups).filePath(files().first()));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(backup::decode(written.readAll()).ok());

    // Five hours and twelve minutes later: not yet.
    clock.advanceSeconds(5 * 3600 + 12 * 60);
    logs.clear();
    backUp(service);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Backup not needed yet (last backup: 5.2 hours ago)")));
    EXPECT_EQ(files().size(), 1);

    // A day after the first one: the next day's file.
    clock.advanceSeconds(86400 - (5 * 3600 + 12 * 60));
    backUp(service);
    EXPECT_EQ(files(), (QStringList { "Parlen_Backup_2025-03-01.parlen", "Parlen_Backup_2025-03-02.parlen" }));
}

TEST_F(DailyBackupTest, AStoredDateInTheFutureIsDue)
{
    // The clock was set back after the last backup.
    defaults.setValue(DailyBackupService::lastBackupDateKey, clock.now().addDays(30));
    DailyBackupService service(backups);
    backUp(service);
    EXPECT_EQ(files().size(), 1);
    EXPECT_EQ(storedDate(), clock.now());
    // A stored value that is not a date counts as none.
    defaults.setValue(DailyBackupService::lastBackupDateKey, QStringLiteral("yesterday"));
    clock.advanceSeconds(3600);
    logs.clear();
    backUp(service);
    EXPECT_TRUE(logs.contains(QStringLiteral("Automatic backup completed successfully")));
}

TEST_F(DailyBackupTest, OldAutomaticBackupsAreRemovedBeyondTheLimit)
{
    ASSERT_TRUE(QDir().mkpath(backups));
    for (int day = 0; day < backup::automaticBackupsKept + 3; ++day) {
        QFile old(QDir(backups).filePath(backup::fileName(QDate(2024, 1, 1).addDays(day))));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    }
    QFile mine(QDir(backups).filePath(QStringLiteral("my-notes.parlen")));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    DailyBackupService service(backups);
    backUp(service);
    const QStringList kept = files();
    EXPECT_EQ(kept.size(), backup::automaticBackupsKept + 1); // the user's own file stays
    EXPECT_TRUE(kept.contains(QStringLiteral("my-notes.parlen")));
    EXPECT_TRUE(kept.contains(QStringLiteral("Parlen_Backup_2025-03-01.parlen")));
    EXPECT_FALSE(kept.contains(QStringLiteral("Parlen_Backup_2024-01-04.parlen")));
    EXPECT_TRUE(kept.contains(QStringLiteral("Parlen_Backup_2024-01-05.parlen")));
}

TEST_F(DailyBackupTest, AFailureStoresNoDateAndIsRetried)
{
    QDir().mkpath(QFileInfo(backups).absolutePath());
    QFile blocker(backups);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder belongs
    blocker.close();
    DailyBackupService service(backups);
    backUp(service);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SettingsExporter] Failed to create backup directory: ")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Automatic backup failed")));
    EXPECT_FALSE(storedDate().has_value());
    ASSERT_TRUE(QFile::remove(backups));
    backUp(service);
    EXPECT_EQ(files().size(), 1);
}

TEST_F(DailyBackupTest, AKilledWriteLeavesTheOldOrTheNewFileWhole)
{
    // A large document takes long enough to write that the kill lands mid-way.
    QList<DictationRecord> history;
    for (int i = 0; i < 20000; ++i)
        history.append(DictationRecord(QUuid::createUuid(), clock.now(), QString(200, QLatin1Char('a' + i % 26)),
                                       QStringLiteral("text"), std::nullopt, 1.0));
    store.setHistory(history);
    ASSERT_TRUE(QDir().mkpath(backups));
    const QString path = QDir(backups).filePath(backup::fileName(QDate(2025, 3, 1)));
    FullBackupData first = backup::makeBackup();
    first.history = QList<DictationRecord> {};
    const QByteArray oldBytes = backup::encode(first).value();
    ASSERT_TRUE(backup::writeFile(path, oldBytes, nullptr));
    const QByteArray newBytes = backup::encode(backup::makeBackup()).value();
    ASSERT_GT(newBytes.size(), 4 << 20);

    for (int attempt = 0; attempt < 3; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                backup::writeFile(path, newBytes, nullptr);
        }
        usleep(20000 + attempt * 15000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray now = file.readAll();
        EXPECT_TRUE(now == oldBytes || now == newBytes) << "attempt " << attempt << ": " << now.size() << " bytes";
        EXPECT_TRUE(backup::decode(now).ok());
    }
}

TEST_F(DailyBackupTest, TheHistoryStaysOutOfTheAutomaticBackup)
{
    const DictationRecord secret(QUuid::createUuid(), clock.now(), QStringLiteral("Tajná schůzka v pondělí"),
                                 QStringLiteral("Tajná schůzka v pondělí."), QStringLiteral("Přepis"), 2.0);
    store.addRecord(secret);
    VirtualClock::settle();
    DailyBackupService service(backups);
    backUp(service);
    ASSERT_EQ(files().size(), 1);
    QFile written(QDir(backups).filePath(files().first()));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    EXPECT_FALSE(bytes.contains(QStringLiteral("Tajná schůzka").toUtf8()));
    const Outcome<FullBackupData> read = backup::decode(bytes);
    ASSERT_TRUE(read.ok());
    // Restoring it keeps whatever history there is then.
    EXPECT_FALSE(read.value().history.has_value());
}

TEST_F(DailyBackupTest, TheBackupIsWrittenWhileTheInterfaceThreadGoesOn)
{
    DailyBackupService service(backups);
    service.performBackupIfNeeded();
    // The check has returned before the backup is written: the date is stored once the file is.
    EXPECT_TRUE(service.isWriting());
    EXPECT_FALSE(storedDate().has_value());
    // A check meanwhile (the program activated again) starts no second one.
    service.performBackupIfNeeded();
    EXPECT_EQ(logs.messages().filter(QStringLiteral("Creating automatic backup")).size(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !service.isWriting(); }, 60000));
    EXPECT_EQ(storedDate(), clock.now());
    EXPECT_EQ(files(), QStringList { QStringLiteral("Parlen_Backup_2025-03-01.parlen") });
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Automatic backup completed successfully")));
}

// A session whose settings could not be read runs on the defaults: no backup
// is made of them, today or on the days after, and every backup there is
// (today's and the earlier days', as many as are kept) stays byte for byte.
TEST_F(DailyBackupTest, SettingsThatCouldNotBeReadAreNotBackedUp)
{
    ASSERT_TRUE(QDir().mkpath(backups));
    const QDate today = clock.now().toLocalTime().date();
    std::map<QString, QByteArray> before;
    for (int day = 0; day < backup::automaticBackupsKept; ++day) {
        FullBackupData document = backup::makeBackup(false);
        document.settings.dictionary = QList<DictionaryEntry> { DictionaryEntry(QUuid::createUuid(),
                                                                                QStringLiteral("den %1").arg(day)) };
        const QString path = QDir(backups).filePath(backup::fileName(today.addDays(-day)));
        ASSERT_TRUE(backup::writeFile(path, backup::encode(document).value(), nullptr));
        QFile written(path);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        before[QFileInfo(path).fileName()] = written.readAll();
    }
    const QTemporaryDir home;
    const QString settingsPath = home.filePath(QStringLiteral("Parlen/Parlen.conf"));
    {
        SettingsFileDefaults written(settingsPath);
        written.setValue(DailyBackupService::lastBackupDateKey, clock.now().addDays(-1));
    }
    std::optional<test::ScopedFault> unreadable;
    unreadable.emplace(test::Fault { .call = test::Fault::Read, .path = "/Parlen.conf", .error = EIO });
    SettingsFileDefaults settings(settingsPath);
    unreadable.reset();
    ASSERT_TRUE(settings.readFailure());
    ScopedInstall<SettingsStore> installSettings { settings };

    DailyBackupService service(backups);
    for (int day = 0; day < 3; ++day) {
        backUp(service);
        clock.advanceSeconds(86400);
    }
    std::map<QString, QByteArray> after;
    for (const QString& name : QDir(backups).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(QDir(backups).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        after[name] = file.readAll();
    }
    EXPECT_TRUE(after == before) << after.size() << " files, " << before.size() << " before";
}
