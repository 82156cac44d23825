// Launch-time clean-up of temporary recordings: exactly our own names, only
// directly in the folder, counted only when removed.
#include "input/TempAudioCleaner.h"

#include "base/Files.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <unistd.h>

using namespace parlen;

namespace {

void touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

} // namespace

TEST(TempAudioCleaner, RemovesOnlyOurOwnRecordingsDirectlyInTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    struct Case {
        const char* name;
        bool removed;
    };
    const Case cases[] = {
        { "parlen_0A1B2C3D-0000-4000-8000-000000000001.m4a", true },
        { "openai_audio_1740830400.pcm", true },
        { "soniox_audio_1740830400.wav", true },
        { "parlen_x.mp3", false },
        { "recording.m4a", false },
        { "Parlen_x.m4a", false },
        { "parlen_x.M4A", false },
        { "parlen_x", false },
        { ".parlen_hidden.m4a", false },
        { "sub/parlen_nested.m4a", false },
    };
    for (const Case& c : cases)
        touch(dir.filePath(QString::fromLatin1(c.name)));

    test::LogCapture logs;
    EXPECT_EQ(TempAudioCleaner::cleanup(dir.path()), 3);
    for (const Case& c : cases)
        EXPECT_EQ(QFile::exists(dir.filePath(QString::fromLatin1(c.name))), !c.removed) << c.name;
    EXPECT_TRUE(logs.contains(QStringLiteral("[TempAudioCleaner] Removed 3 orphaned temp audio files")));
}

TEST(TempAudioCleaner, NothingToRemoveLogsNothing)
{
    QTemporaryDir dir;
    touch(dir.filePath(QStringLiteral("notes.txt")));
    test::LogCapture logs;
    EXPECT_EQ(TempAudioCleaner::cleanup(dir.path()), 0);
    EXPECT_EQ(TempAudioCleaner::cleanup(dir.filePath(QStringLiteral("missing"))), 0);
    EXPECT_FALSE(logs.contains(QStringLiteral("[TempAudioCleaner]")));
}

TEST(TempAudioCleaner, AFileThatCannotBeRemovedIsNotCounted)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root removes files from read-only folders";
    QTemporaryDir dir;
    touch(dir.filePath(QStringLiteral("parlen_a.m4a")));
    touch(dir.filePath(QStringLiteral("parlen_b.wav")));
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    test::LogCapture logs;
    EXPECT_EQ(TempAudioCleaner::cleanup(dir.path()), 0);
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(logs.contains(QStringLiteral("[TempAudioCleaner]")));
}

TEST(TempAudioCleaner, RecordingsThatHoldAudioGoToTheRecoveryInsteadOfBeingRemoved)
{
    QTemporaryDir dir;
    using Fate = TempAudioCleaner::OrphanFate;
    struct Case {
        const char* name;
        Fate fate;
        bool remains;
    };
    const Case cases[] = {
        { "parlen_kept.m4a", Fate::recovered, false },
        { "soniox_audio_blip.pcm", Fate::discarded, false },
        { "openai_audio_unsaved.pcm", Fate::left, true },
    };
    for (const Case& c : cases) {
        QFile file(dir.filePath(QString::fromLatin1(c.name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("audio");
    }
    touch(dir.filePath(QStringLiteral("parlen_empty.m4a")));

    QStringList offered;
    const auto recover = [&](const QString& path) {
        const QString name = QFileInfo(path).fileName();
        offered << name;
        for (const Case& c : cases) {
            if (name == QLatin1String(c.name)) {
                if (c.fate == Fate::recovered)
                    QFile::remove(path);
                return c.fate;
            }
        }
        return Fate::left;
    };
    test::LogCapture logs;
    EXPECT_EQ(TempAudioCleaner::cleanup(dir.path(), recover), 2) << "the blip and the empty file";
    offered.sort();
    EXPECT_EQ(offered, QStringList({ QStringLiteral("openai_audio_unsaved.pcm"), QStringLiteral("parlen_kept.m4a"),
                                     QStringLiteral("soniox_audio_blip.pcm") }))
        << "an empty file holds nothing to recover";
    for (const Case& c : cases)
        EXPECT_EQ(QFile::exists(dir.filePath(QString::fromLatin1(c.name))), c.remains) << c.name;
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("parlen_empty.m4a"))));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TempAudioCleaner] Kept 1 interrupted recordings in the history")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TempAudioCleaner] Removed 2 orphaned temp audio files")));
}

TEST(TempAudioCleaner, TheStartTakesInRecordingsFromTheDiskAndFromWhereEarlierVersionsLeftThem)
{
    // The recordings in progress are on the disk, where a logout and a reboot
    // leave them; an earlier version left its own in the runtime folder.
    const QString kept = files::recordingsInProgressDirectory();
    const QString earlier = files::privateTemporaryDirectory();
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_FALSE(earlier.isEmpty());
    EXPECT_FALSE(kept.startsWith(earlier));
    EXPECT_TRUE(kept.startsWith(files::appDataDirectory() + QLatin1Char('/')));
    EXPECT_EQ(QFileInfo(kept).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    const QStringList paths { kept + QStringLiteral("/parlen_now.m4a"), earlier + QStringLiteral("/openai_audio_before.pcm") };
    for (const QString& path : paths) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("audio");
    }
    const auto cleanUp = qScopeGuard([&] {
        for (const QString& path : paths)
            QFile::remove(path);
    });

    QStringList offered;
    TempAudioCleaner::cleanup([&](const QString& path) {
        offered << path;
        QFile::remove(path);
        return TempAudioCleaner::OrphanFate::recovered;
    });
    offered.sort();
    QStringList expected = paths;
    expected.sort();
    EXPECT_EQ(offered, expected);
}
