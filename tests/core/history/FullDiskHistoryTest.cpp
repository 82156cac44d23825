#include "base/Clock.h"
#include "core/history/EncryptedStorage.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include "support/FullDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

using namespace parlen;

namespace {

QList<DictationRecord> dictationsForAFullDisk(int n, int from = 0)
{
    QList<DictationRecord> records;
    for (int i = from; i < from + n; ++i)
        records.append(DictationRecord(QUuid::createUuid(), QDateTime(QDate(2025, 3, 1), QTime(9, i % 60), Qt::UTC),
                                       QStringLiteral("Diktát číslo %1 na plném disku.").arg(i),
                                       QStringLiteral("Dictation %1 on a full disk").arg(i), QStringLiteral("Přepis"),
                                       2.0 + i, i % 2 == 0));
    return records;
}

class FullDiskHistoryTest : public ::testing::Test {
protected:
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    test::FullDisk disk;
    QString folder = disk.filePath(QStringLiteral("Parlen"));
    EncryptedStorage storage { folder };

    qint64 historySize() const { return QFileInfo(folder + QStringLiteral("/history.encrypted")).size(); }
};

} // namespace

// Histories whose file is smaller and larger than the write buffer of Qt's
// file classes, on a disk with no room and with room for part of the file.
TEST_F(FullDiskHistoryTest, AHistoryThatFindsNoRoomFailsAndTheStoredOneStaysWhole)
{
    PARLEN_REQUIRE_FULL_DISK(disk);
    struct Case {
        int records;
        qint64 room;
    };
    const QList<DictationRecord> stored = dictationsForAFullDisk(4);
    for (const Case c : { Case { 20, 0 }, Case { 51, 0 }, Case { 200, 0 }, Case { 51, 8192 }, Case { 200, 16384 } }) {
        SCOPED_TRACE(testing::Message() << c.records << " records with " << c.room << " bytes free");
        ASSERT_FALSE(storage.saveHistory(stored));
        disk.fill(c.room);

        const QList<DictationRecord> grown = dictationsForAFullDisk(c.records, 100) + stored;
        const std::optional<HistoryStorageError> error = storage.saveHistory(grown);
        ASSERT_TRUE(error) << "a history that was not written is not reported saved (" << historySize() << " bytes)";
        EXPECT_EQ(error->kind, HistoryStorageError::Kind::writeFailed);
        EXPECT_EQ(error->systemError, ENOSPC);
        const HistoryLoadResult afterFailure = storage.loadHistory();
        ASSERT_FALSE(afterFailure.error) << afterFailure.error->message.toStdString();
        EXPECT_EQ(afterFailure.records, stored);

        // The next save with room writes everything.
        disk.makeRoom();
        ASSERT_FALSE(storage.saveHistory(grown));
        EXPECT_EQ(storage.loadHistory().records, grown);
        ASSERT_FALSE(storage.saveHistory(stored));
    }
}

TEST_F(FullDiskHistoryTest, RecordsKeptAsideThatFindNoRoomFailAndTheKeptFileStaysWhole)
{
    PARLEN_REQUIRE_FULL_DISK(disk);
    ASSERT_FALSE(storage.saveHistory(dictationsForAFullDisk(2)));
    keyring.locked = true;
    const QString path = storage.newPendingFilePath();
    const QList<DictationRecord> keptFirst = dictationsForAFullDisk(4, 10);
    ASSERT_FALSE(storage.savePendingHistory(keptFirst, path));

    disk.fill();
    const QList<DictationRecord> keptLater = dictationsForAFullDisk(30, 20) + keptFirst;
    const std::optional<HistoryStorageError> error = storage.savePendingHistory(keptLater, path);
    ASSERT_TRUE(error) << "records that were not kept are not reported kept (" << QFileInfo(path).size() << " bytes)";
    EXPECT_EQ(error->kind, HistoryStorageError::Kind::writeFailed);
    EXPECT_EQ(error->systemError, ENOSPC);
    // A session's first kept file that finds no room is not left empty either.
    const QString second = path + QStringLiteral("-2");
    EXPECT_TRUE(storage.savePendingHistory(keptLater, second));
    EXPECT_FALSE(QFileInfo::exists(second));

    keyring.locked = false;
    disk.makeRoom();
    const HistoryLoadResult loaded = storage.loadHistoryWithPendingRecords();
    ASSERT_FALSE(loaded.error) << loaded.error->message.toStdString();
    EXPECT_EQ(loaded.records.size(), 6) << "the kept file holds what it held before";
    EXPECT_EQ(loaded.pendingFiles, QStringList { path });

    ASSERT_FALSE(storage.savePendingHistory(keptLater, path));
    EXPECT_EQ(storage.loadHistoryWithPendingRecords().records.size(), 36);
}
