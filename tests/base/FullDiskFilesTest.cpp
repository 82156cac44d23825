#include "base/Files.h"
#include "support/FullDisk.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

using namespace parlen;

namespace {

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

} // namespace

// Sizes on both sides of the write buffer of Qt's file classes (16 KiB), on a
// disk with no room at all and on one with room for part of the file.
TEST(WriteAtomicallyOnAFullDisk, FailsAndLeavesTheOldFileAsItWas)
{
    struct Case {
        qint64 size;
        qint64 room;
    };
    for (const Case c : { Case { 1000, 0 }, Case { 10000, 0 }, Case { 45000, 0 }, Case { 13000, 8192 },
                          Case { 20000, 8192 }, Case { 60000, 32768 } }) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes with " << c.room << " bytes free");
        test::FullDisk disk;
        PARLEN_REQUIRE_FULL_DISK(disk);
        const QString path = disk.filePath(QStringLiteral("data/file"));
        const QByteArray old(3000, 'o');
        ASSERT_TRUE(files::writeAtomically(path, old));
        disk.fill(c.room);

        QString error;
        int systemError = 0;
        EXPECT_FALSE(files::writeAtomically(path, QByteArray(c.size, 'n'), &error, &systemError));
        EXPECT_EQ(systemError, ENOSPC);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(contentsOf(path), old);
        EXPECT_EQ(QDir(disk.filePath(QStringLiteral("data"))).entryList(QDir::Files | QDir::Hidden),
                  QStringList { QStringLiteral("file") })
            << "no temporary file is left behind";

        // With room again the same write goes through whole.
        disk.makeRoom();
        const QByteArray fresh(c.size, 'n');
        EXPECT_TRUE(files::writeAtomically(path, fresh, &error)) << error.toStdString();
        EXPECT_EQ(contentsOf(path), fresh);
    }
}

TEST(WriteAtomicallyOnAFullDisk, ALinkedFileIsReplacedWhereItLives)
{
    test::FullDisk disk;
    PARLEN_REQUIRE_FULL_DISK(disk);
    const QString real = disk.filePath(QStringLiteral("real"));
    const QString link = disk.filePath(QStringLiteral("link"));
    ASSERT_TRUE(files::writeAtomically(real, "old"));
    ASSERT_TRUE(QFile::link(real, link));
    disk.fill();
    EXPECT_FALSE(files::writeAtomically(link, QByteArray(2000, 'n')));
    EXPECT_EQ(contentsOf(real), "old");
    disk.makeRoom();
    ASSERT_TRUE(files::writeAtomically(link, "new"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contentsOf(real), "new");
}
