#include "platform/SettingsStore.h"

#include "support/FullDisk.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <mutex>
#include <utility>

using namespace parlen;

namespace {

QByteArray settingsFileContents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

struct WriteOutcomes {
    std::mutex mutex;
    QList<std::pair<bool, int>> told;
    void listen(SettingsStore& store)
    {
        store.setWriteListener([this](bool written, int systemError) {
            std::lock_guard lock(mutex);
            told.append({ written, systemError });
        });
    }
    std::optional<std::pair<bool, int>> last()
    {
        std::lock_guard lock(mutex);
        return told.isEmpty() ? std::nullopt : std::optional(told.last());
    }
};

} // namespace

// Files smaller and larger than the write buffer of Qt's file classes (16 KiB),
// on a disk with no room and with room for part of the file.
TEST(SettingsOnAFullDisk, AFailedWriteLeavesTheFileAsItWasAndTheNextOneWritesEverything)
{
    struct Case {
        int listSize;
        qint64 room;
    };
    for (const Case c : { Case { 2000, 0 }, Case { 10000, 0 }, Case { 10000, 8192 }, Case { 40000, 0 }, Case { 40000, 16384 } }) {
        SCOPED_TRACE(testing::Message() << "a list of " << c.listSize << " characters with " << c.room << " bytes free");
        test::FullDisk disk;
        PARLEN_REQUIRE_FULL_DISK(disk);
        const QString folder = disk.filePath(QStringLiteral("config"));
        const QString path = folder + QStringLiteral("/Parlen.conf");
        {
            SettingsFileDefaults before(path);
            before.setValue(QStringLiteral("kept"), QStringLiteral("as it was"));
            before.setValue(QStringLiteral("library/dictionary"), QString(c.listSize, u'a'));
        }
        const QByteArray old = settingsFileContents(path);
        ASSERT_TRUE(old.contains("as it was"));
        disk.fill(c.room);

        SettingsFileDefaults defaults(path);
        WriteOutcomes outcomes;
        outcomes.listen(defaults);
        defaults.setValue(QStringLiteral("library/dictionary"), QString(c.listSize, u'b'));
        defaults.setValue(QStringLiteral("new"), 42);
        defaults.sync();
        EXPECT_EQ(settingsFileContents(path), old);
        EXPECT_EQ(outcomes.last(), std::optional(std::pair(false, ENOSPC)));
        EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("Parlen.conf") })
            << "nothing half-written is left beside it";
        EXPECT_EQ(defaults.string(QStringLiteral("library/dictionary")), QString(c.listSize, u'b'));

        // Room again: the next write, with nothing changed since, brings the file up to date.
        disk.makeRoom();
        defaults.sync();
        EXPECT_EQ(outcomes.last(), std::optional(std::pair(true, 0)));
        const SettingsFileDefaults after(path);
        EXPECT_EQ(after.string(QStringLiteral("kept")), QStringLiteral("as it was"));
        EXPECT_EQ(after.string(QStringLiteral("library/dictionary")), QString(c.listSize, u'b'));
        EXPECT_EQ(after.integer(QStringLiteral("new")), 42);
    }
}

// The runtime folder, where programs keep their temporary files, is full
// while the settings' own disk has room: the settings are saved all the same.
TEST(SettingsWithAFullRuntimeFolder, AreSavedWhereTheyLive)
{
    test::FullDisk runtime;
    PARLEN_REQUIRE_FULL_DISK(runtime);
    runtime.fill(0);
    const test::ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QTemporaryDir home;
    const QString path = home.filePath(QStringLiteral("Parlen/Parlen.conf"));
    {
        SettingsFileDefaults settings(path);
        WriteOutcomes outcomes;
        outcomes.listen(settings);
        settings.setValue(QStringLiteral("library/dictionary"), QString(40000, u'a'));
        settings.setValue(QStringLiteral("kept"), QStringLiteral("yes"));
        settings.sync();
        EXPECT_EQ(outcomes.last(), std::optional(std::pair(true, 0)));
        settings.setWriteListener({});
    }
    const SettingsFileDefaults after(path);
    EXPECT_EQ(after.string(QStringLiteral("library/dictionary")), QString(40000, u'a'));
    EXPECT_EQ(after.string(QStringLiteral("kept")), QStringLiteral("yes"));
}
