#include "base/Files.h"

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

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace

TEST(PrivateTemporaryDirectory, IsAPrivateFolderInTheRuntimeFolder)
{
    QTemporaryDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString dir = files::privateTemporaryDirectory();
    EXPECT_EQ(dir, runtime.path() + QStringLiteral("/parlen"));
    EXPECT_EQ(modeOf(dir), 0700);
}

TEST(PrivateTemporaryDirectory, RefusesALinkPlantedInTheSharedTemporaryFolder)
{
    QTemporaryDir tmp;
    QTemporaryDir elsewhere;
    ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
    ScopedEnv tmpdir("TMPDIR", QFile::encodeName(tmp.path()));
    const QString expected = tmp.path() + QStringLiteral("/parlen-") + QString::number(::getuid());

    ASSERT_TRUE(QFile::link(elsewhere.path(), expected));
    EXPECT_TRUE(files::privateTemporaryDirectory().isEmpty());

    QFile::remove(expected);
    EXPECT_EQ(files::privateTemporaryDirectory(), expected);
    EXPECT_EQ(modeOf(expected), 0700);
}
