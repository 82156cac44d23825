// The tests' fault shim itself: each kind of fault reaches the file calls the
// program's own code makes, and goes quiet when it should.

#include "base/Files.h"
#include "support/FaultShim.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace parlen;
using parlen::test::Fault;
using parlen::test::ScopedFault;

namespace {

QByteArray bytesOnDisk(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

} // namespace

TEST(FaultShim, AnOpenFailsWithItsErrorOnlyForTheNamedFileAndOnlyAsOftenAsAsked)
{
    QTemporaryDir dir;
    const QString named = dir.filePath(QStringLiteral("named.conf")), other = dir.filePath(QStringLiteral("other"));
    ASSERT_TRUE(files::writeAtomically(named, "named"));
    ASSERT_TRUE(files::writeAtomically(other, "other"));
    ScopedFault fault({ .call = Fault::Open, .path = "named.conf", .error = EACCES, .skip = 1, .times = 2 });
    QFile first(named), second(named), third(named), fourth(named), unnamed(other);
    EXPECT_TRUE(first.open(QIODevice::ReadOnly)); // skipped
    EXPECT_FALSE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.error(), QFileDevice::OpenError);
    EXPECT_FALSE(third.open(QIODevice::ReadOnly));
    EXPECT_TRUE(fourth.open(QIODevice::ReadOnly)); // the fault has gone quiet
    EXPECT_TRUE(unnamed.open(QIODevice::ReadOnly));
    EXPECT_EQ(fault.hits(), 2);
}

// A read with room: the reads get the bytes up to the mark, the one that
// crosses it returns the part that fits, the next fails, and then the fault
// is quiet. A read at the file's end leaves its room to the next.
TEST(FaultShim, AReadWithRoomReturnsPartThenFails)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    ASSERT_TRUE(files::writeAtomically(path, QByteArray(5000, 's')));
    ScopedFault fault({ .call = Fault::Read, .path = "Parlen.conf", .room = 3000 });
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[2000];
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 2000);
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 1000);
    errno = 0;
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 2000);
    EXPECT_EQ(fault.hits(), 2);
    ::close(fd);
    fault.disarm();

    ScopedFault atTheEnd({ .call = Fault::Read, .path = "Parlen.conf", .room = 6000 });
    const int again = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(again, 0);
    char whole[8000];
    EXPECT_EQ(::read(again, whole, sizeof whole), 5000);
    EXPECT_EQ(::read(again, whole, sizeof whole), 0);
    EXPECT_EQ(::lseek(again, 0, SEEK_SET), 0);
    EXPECT_EQ(::read(again, whole, sizeof whole), 1000);
    EXPECT_EQ(::read(again, whole, sizeof whole), -1);
    ::close(again);
}

// A read with room that ends the file: the reads get the bytes up to the
// mark, the one that crosses it returns the part that fits, and the next ones
// find the end of the file, as long as the fault is armed.
TEST(FaultShim, AReadWithRoomCanFindTheFileEndingThere)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    ASSERT_TRUE(files::writeAtomically(path, QByteArray(5000, 's')));
    ScopedFault fault({ .call = Fault::Read, .path = "Parlen.conf", .times = -1, .room = 3000, .endOfFile = true });
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[2000];
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 2000);
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 1000);
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0);
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0);
    EXPECT_EQ(fault.hits(), 3);
    fault.disarm();
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 2000);
    ::close(fd);
}

TEST(FaultShim, AReadOfAnOpenedFileFails)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.encrypted"));
    ASSERT_TRUE(files::writeAtomically(path, QByteArray(5000, 'h')));
    ScopedFault fault({ .call = Fault::Read, .path = "history.encrypted" });
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[100];
    errno = 0;
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), ssize_t(sizeof buffer));
    ::close(fd);
    EXPECT_EQ(fault.hits(), 1);
}

// Writes through the program's own atomic writer: whatever the write, fsync or
// rename does, the old file stays whole.
TEST(FaultShim, WritesFsyncsAndRenamesFailAsAskedAndTheAtomicWriterKeepsTheOldFile)
{
    struct Case {
        const char* what;
        Fault fault;
    };
    const Case cases[] = {
        { "no byte of room, 0 bytes written", { .call = Fault::Write, .path = "data.json", .room = 0, .zeroWrite = true } },
        { "room for part of it", { .call = Fault::Write, .path = "data.json", .error = ENOSPC, .room = 3000 } },
        { "an input/output error", { .call = Fault::Write, .path = "data.json", .error = EIO, .skip = 0 } },
        { "the fsync", { .call = Fault::Fsync, .path = "data.json", .error = EDQUOT } },
        { "the rename", { .call = Fault::Rename, .path = "data.json", .error = EROFS } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("data.json"));
        ASSERT_TRUE(files::writeAtomically(path, "old"));
        ScopedFault fault(c.fault);
        EXPECT_FALSE(files::writeAtomically(path, QByteArray(10000, 'n')));
        EXPECT_GT(fault.hits(), 0);
        fault.disarm();
        EXPECT_EQ(bytesOnDisk(path), QByteArray("old"));
        EXPECT_TRUE(files::writeAtomically(path, "new"));
        EXPECT_EQ(bytesOnDisk(path), QByteArray("new"));
    }
}

TEST(FaultShim, AChildProcessGetsTheFaultsItIsStartedWith)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    ASSERT_TRUE(files::writeAtomically(path, "[General]\n"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    test::addFaultShim(environment, { { .call = Fault::Read, .path = "Parlen.conf", .times = -1 } });
    QProcess cat;
    cat.setProcessEnvironment(environment);
    cat.start(QStringLiteral("cat"), { path });
    ASSERT_TRUE(cat.waitForFinished(60000));
    EXPECT_NE(cat.exitCode(), 0);
    EXPECT_TRUE(cat.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(cat.readAllStandardError().contains("[fault shim] read")) << "the fault is told on standard error";
}
