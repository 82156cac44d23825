#include "base/Files.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace parlen;

namespace {

int modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

TEST(PrivateTemporaryDirectory, IsAPrivateFolderInTheRuntimeFolder)
{
    QTemporaryDir runtime;
    test::ScopedEnvironment env("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString dir = files::privateTemporaryDirectory();
    EXPECT_EQ(dir, runtime.path() + QStringLiteral("/parlen"));
    EXPECT_EQ(modeOf(dir), 0700);
}

TEST(PrivateTemporaryDirectory, RefusesALinkPlantedInTheSharedTemporaryFolder)
{
    QTemporaryDir tmp;
    QTemporaryDir elsewhere;
    test::ScopedEnvironment runtime("XDG_RUNTIME_DIR", QByteArray());
    test::ScopedEnvironment tmpdir("TMPDIR", QFile::encodeName(tmp.path()));
    const QString expected = tmp.path() + QStringLiteral("/parlen-") + QString::number(::getuid());

    ASSERT_TRUE(QFile::link(elsewhere.path(), expected));
    EXPECT_TRUE(files::privateTemporaryDirectory().isEmpty());

    QFile::remove(expected);
    EXPECT_EQ(files::privateTemporaryDirectory(), expected);
    EXPECT_EQ(modeOf(expected), 0700);
}
