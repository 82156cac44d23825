// The daily backup on a disk without room: nothing is counted or removed
// until a new backup is on the disk whole.
#include "sync/backup/BackupExporter.h"

#include "BackupEnvironment.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/DiskFullNotice.h"

#include "support/FullDisk.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace parlen;

namespace {

class FullDiskBackupTest : public ::testing::Test, protected test::BackupEnvironment {
protected:
    void SetUp() override { store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Parlen"))); }

    DiskFullNotice notice;
    ScopedInstall<DiskFullNotice> installNotice { notice };
    test::LogCapture logs;
    test::FullDisk disk;
    QString folder = disk.filePath(QStringLiteral("Backups"));

    void backUp(DailyBackupService& service)
    {
        service.performBackupIfNeeded();
        EXPECT_TRUE(test::waitUntil([&] { return !service.isWriting(); }, 60000));
    }
    // Each backup in the folder with its contents.
    QMap<QString, QByteArray> backupsInFolder() const
    {
        QMap<QString, QByteArray> found;
        for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
            QFile file(QDir(folder).filePath(name));
            found[name] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }
        return found;
    }
};

} // namespace

TEST_F(FullDiskBackupTest, ABackupThatFindsNoRoomIsNeitherCountedNorRemovesAnOlderOne)
{
    PARLEN_REQUIRE_FULL_DISK(disk);
    ASSERT_TRUE(QDir().mkpath(folder));
    QMap<QString, QByteArray> old;
    for (int day = 0; day < backup::automaticBackupsKept; ++day) {
        const QString name = backup::fileName(QDate(2025, 1, 1).addDays(day));
        old[name] = QByteArray("an older backup of ") + name.toUtf8();
        QFile file(QDir(folder).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(old[name]), old[name].size());
    }
    disk.fill();
    DailyBackupService service(folder);
    backUp(service);
    EXPECT_EQ(backupsInFolder(), old);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AutomaticBackupService] Automatic backup failed")));
    EXPECT_FALSE(logs.contains(QStringLiteral("Automatic backup saved")));
    EXPECT_FALSE(defaults.value(DailyBackupService::lastBackupDateKey).has_value());
    EXPECT_TRUE(test::waitUntil([&] { return !toasts.toasts.isEmpty(); }));
    ASSERT_EQ(toasts.toasts.size(), 1);
    EXPECT_EQ(toasts.toasts.first().title, L(LocalizedString::diskFullTitle));
    EXPECT_TRUE(toasts.toasts.first().message.contains(L(LocalizedString::diskFullBackup)));

    // With room the next check writes it, and only then lets the oldest go.
    disk.makeRoom();
    backUp(service);
    const QMap<QString, QByteArray> now = backupsInFolder();
    EXPECT_EQ(now.size(), backup::automaticBackupsKept);
    EXPECT_FALSE(now.contains(old.firstKey()));
    const QString today = backup::fileName(clock.now().toLocalTime().date());
    ASSERT_TRUE(now.contains(today));
    EXPECT_TRUE(backup::decode(now.value(today)));
    EXPECT_TRUE(defaults.value(DailyBackupService::lastBackupDateKey).has_value());
    EXPECT_TRUE(test::waitUntil([&] { return notice.unsaved().isEmpty(); }));
}

// A backups folder on a read-only disk: the backup is not counted, and the
// user is told why, once.
TEST_F(FullDiskBackupTest, ABackupIntoAReadOnlyFolderIsToldWithItsReason)
{
    PARLEN_REQUIRE_FULL_DISK(disk);
    ASSERT_TRUE(QDir().mkpath(folder));
    if (!disk.setReadOnly(true))
        GTEST_SKIP() << "the small file system cannot be made read-only here";
    DailyBackupService service(folder);
    backUp(service);
    backUp(service);
    EXPECT_TRUE(backupsInFolder().isEmpty());
    EXPECT_FALSE(defaults.value(DailyBackupService::lastBackupDateKey).has_value());
    EXPECT_TRUE(test::waitUntil([&] { return !toasts.toasts.isEmpty(); }));
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(toasts.toasts.size(), 1);
    EXPECT_EQ(toasts.toasts.first().title, L(LocalizedString::notSavedTitle));
    EXPECT_EQ(toasts.toasts.first().message,
              L(LocalizedString::notSavedMessage)
                  .arg(QStringLiteral("%1 (%2)").arg(L(LocalizedString::diskFullBackup), L(LocalizedString::fileReasonReadOnly))));
    EXPECT_EQ(notice.reasonFor(UnsavedData::backup), std::optional(EROFS));

    EXPECT_TRUE(disk.setReadOnly(false));
    backUp(service);
    EXPECT_EQ(backupsInFolder().size(), 1);
    EXPECT_TRUE(test::waitUntil([&] { return notice.unsaved().isEmpty(); }));
}
