#include "platform/SettingsStore.h"

#include "support/FileMode.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

using namespace parlen;

TEST(SettingsStore, GarbageInTheSettingsFileReadsAsAbsent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nflag=yes\nnumber=3.5\ncount=12\nreal=abc\ntext=hello\nlist=a, b\n\x01\x02garbage line\n");
    file.close();

    SettingsFileDefaults defaults(path);
    EXPECT_FALSE(defaults.boolean(QStringLiteral("flag")).has_value());
    EXPECT_FALSE(defaults.integer(QStringLiteral("number")).has_value());
    EXPECT_EQ(defaults.real(QStringLiteral("number")), 3.5);
    EXPECT_EQ(defaults.integer(QStringLiteral("count")), 12);
    EXPECT_FALSE(defaults.real(QStringLiteral("real")).has_value());
    EXPECT_EQ(defaults.string(QStringLiteral("text")), QStringLiteral("hello"));
    EXPECT_FALSE(defaults.string(QStringLiteral("list")).has_value());
    EXPECT_TRUE(defaults.boolean(QStringLiteral("missing"), true));
}

TEST(SettingsStore, ValuesSurviveAReopen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/Parlen.conf"));
    {
        SettingsFileDefaults defaults(path);
        defaults.setValue(QStringLiteral("b"), true);
        defaults.setValue(QStringLiteral("d"), 0.25);
        defaults.setValue(QStringLiteral("i"), qint64(-7));
        defaults.setValue(QStringLiteral("s"), QStringLiteral("spusť diktování, prosím"));
        defaults.sync();
        EXPECT_EQ(test::fileMode(path), 0600);
    }
    SettingsFileDefaults reopened(path);
    EXPECT_EQ(reopened.boolean(QStringLiteral("b")), true);
    EXPECT_EQ(reopened.real(QStringLiteral("d")), 0.25);
    EXPECT_EQ(reopened.integer(QStringLiteral("i")), -7);
    EXPECT_EQ(reopened.string(QStringLiteral("s")), QStringLiteral("spusť diktování, prosím"));
}

TEST(SettingsStore, TheSettingsFileIsTheOwnersAloneFromItsCreation)
{
    QTemporaryDir dir;
    // A new file, written by the settings writer on its own (no explicit sync).
    const QString fresh = dir.filePath(QStringLiteral("new/Parlen.conf"));
    {
        SettingsFileDefaults defaults(fresh);
        EXPECT_EQ(test::fileMode(fresh), 0600);
        defaults.setValue(QStringLiteral("k"), QStringLiteral("v"));
    }
    EXPECT_EQ(test::fileMode(fresh), 0600);
    EXPECT_EQ(SettingsFileDefaults(fresh).string(QStringLiteral("k")), QStringLiteral("v"));

    // A file another program left readable by everyone.
    const QString old = dir.filePath(QStringLiteral("Parlen.conf"));
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nk=v\n");
    file.close();
    ASSERT_TRUE(QFile::setPermissions(old, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    SettingsFileDefaults defaults(old);
    EXPECT_EQ(test::fileMode(old), 0600);
    EXPECT_EQ(defaults.string(QStringLiteral("k")), QStringLiteral("v"));
}

namespace {
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits without running the event loop: what reaches the file must not need it.
bool fileReaches(const QString& path, const QByteArray& wanted)
{
    for (int i = 0; i < 500; ++i) {
        if (fileBytes(path).contains(wanted))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace

TEST(SettingsStore, ChangesAreReadAtOnceAndReachTheFileInTheirOrderWithoutTheEventLoop)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    SettingsFileDefaults defaults(path);
    defaults.setValue(QStringLiteral("g/a"), QStringLiteral("1"));
    defaults.setValue(QStringLiteral("g/b"), QStringLiteral("2"));
    defaults.setValue(QStringLiteral("gx"), QStringLiteral("3"));
    defaults.remove(QStringLiteral("g"));
    defaults.setValue(QStringLiteral("g/b"), QStringLiteral("4"));
    defaults.setValue(QStringLiteral("last"), QStringLiteral("5"));
    const auto read = [](const SettingsStore& store) {
        QStringList values;
        for (const char* key : { "g/a", "g/b", "gx", "last" })
            values << store.string(QString::fromLatin1(key), QStringLiteral("-"));
        return values;
    };
    const QStringList expected { "-", "4", "3", "5" };
    EXPECT_EQ(read(defaults), expected) << "read at once";
    EXPECT_TRUE(fileReaches(path, "last=5"));
    EXPECT_EQ(read(SettingsFileDefaults(path)), expected);
    EXPECT_EQ(test::fileMode(path), 0600);
}

TEST(SettingsStore, AFileThatCannotBeWrittenIsLoggedOnceAndTheValuesStayReadable)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    SettingsFileDefaults defaults(path);
    defaults.sync();
    // The file's place is taken by a folder: no file can be written there.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkdir(path));
    test::LogCapture logs;
    defaults.setValue(QStringLiteral("k"), QStringLiteral("v"));
    defaults.sync();
    defaults.setValue(QStringLiteral("k"), QStringLiteral("w"));
    defaults.sync();
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[Settings] ❌ The settings could not be written to ") + path).size(), 1);
    EXPECT_EQ(defaults.string(QStringLiteral("k")), QStringLiteral("w"));
}

// A value changed just before the program ends is in the file, and the end is
// clean, however far the store's own write had got when the process began to
// end: Qt's parts of the file writing end with the process too.
TEST(SettingsStore, AValueChangedAsTheProcessEndsIsWrittenAndTheEndIsClean)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen/Parlen.conf"));
    for (int run = 0; run < 40; ++run) {
        const int last = 200 + run * 37;
        // Every other run starts as a new user's, with no file yet, and has
        // its values written once before the last one.
        const bool newUser = run % 2 == 1;
        if (newUser)
            ASSERT_TRUE(QFile::remove(path));
        QStringList arguments { dir.path(), QString::number(last) };
        if (newUser)
            arguments << QStringLiteral("synced");
        QProcess program;
        program.start(QStringLiteral(PARLEN_SETTINGS_AT_EXIT), arguments);
        ASSERT_TRUE(program.waitForStarted(30000));
        ASSERT_TRUE(program.waitForFinished(60000));
        ASSERT_EQ(program.exitStatus(), QProcess::NormalExit) << "run " << run;
        ASSERT_EQ(program.exitCode(), 0) << "run " << run;
        EXPECT_EQ(QSettings(path, QSettings::IniFormat).value(QStringLiteral("count")).toInt(), last) << "run " << run;
    }
}
