// One running instance per user: a second lock on the same file is refused
// while the first is held, and the lock is free again once its holder ends.
#include "platform/SingleInstance.h"

#include "support/FileMode.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <unistd.h>

using namespace parlen;
using Status = SingleInstanceLock::Status;

TEST(SingleInstanceLock, SecondAttemptIsRefusedUntilTheFirstLetsGo)
{
    QTemporaryDir dir;
    auto first = SingleInstanceLock::acquire(dir.path(), QStringLiteral("parlen.lock"));
    ASSERT_EQ(first.status, Status::acquired) << first.error.toStdString();
    EXPECT_EQ(test::fileMode(first.lock->path()), 0600);

    auto second = SingleInstanceLock::acquire(dir.path(), QStringLiteral("parlen.lock"));
    EXPECT_EQ(second.status, Status::heldByAnother);
    EXPECT_FALSE(second.lock);
    EXPECT_EQ(second.holderPid, qint64(::getpid()));

    first.lock.reset();
    auto third = SingleInstanceLock::acquire(dir.path(), QStringLiteral("parlen.lock"));
    EXPECT_EQ(third.status, Status::acquired);
}

TEST(SingleInstanceLock, AnotherProcessSeesTheLockAndItEndsWithItsHolder)
{
    QTemporaryDir dir;
    auto held = SingleInstanceLock::acquire(dir.path(), QStringLiteral("parlen.lock"));
    ASSERT_EQ(held.status, Status::acquired);
    // flock(1) from util-linux, as any other process would try it.
    EXPECT_EQ(QProcess::execute(QStringLiteral("flock"), { QStringLiteral("-n"), held.lock->path(), QStringLiteral("true") }), 1);

    // A holder that ends without letting go still frees the lock. (It waits
    // for the lock, so a look of ours in between does not make it give up.)
    QProcess holder;
    holder.start(QStringLiteral("flock"), { QStringLiteral("--no-fork"), dir.filePath(QStringLiteral("other.lock")),
                                            QStringLiteral("sleep"), QStringLiteral("60") });
    ASSERT_TRUE(holder.waitForStarted());
    bool seenHeld = false;
    for (int i = 0; i < 1500 && !seenHeld; ++i) {
        seenHeld = SingleInstanceLock::acquire(dir.path(), QStringLiteral("other.lock")).status == Status::heldByAnother;
        if (!seenHeld)
            QThread::msleep(20);
    }
    ASSERT_TRUE(seenHeld);
    holder.kill();
    holder.waitForFinished();
    EXPECT_EQ(SingleInstanceLock::acquire(dir.path(), QStringLiteral("other.lock")).status, Status::acquired);
}

TEST(SingleInstanceLock, UnusableLockPlacesFail)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), dir.filePath(QStringLiteral("link.lock"))));
    EXPECT_EQ(SingleInstanceLock::acquire(dir.path(), QStringLiteral("link.lock")).status, Status::failed);
    EXPECT_EQ(SingleInstanceLock::acquire(QString(), QStringLiteral("parlen.lock")).status, Status::failed);
    EXPECT_EQ(SingleInstanceLock::acquire(dir.path(), QStringLiteral("../parlen.lock")).status, Status::failed);
    EXPECT_EQ(SingleInstanceLock::acquire(dir.filePath(QStringLiteral("missing")), QStringLiteral("parlen.lock")).status,
              Status::failed);
}
