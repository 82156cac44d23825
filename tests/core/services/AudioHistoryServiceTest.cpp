// The audio history: private copies under new names in the data folder,
// playback of bare names only, one playback at a time, and expiry by age.
#include "core/services/AudioHistoryService.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "core/history/DictationRecord.h"
#include "platform/SettingsStore.h"
#include "platform/audio/AudioFilePlayer.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace parlen;

namespace {

class FakePlayback;

// What became of one playback. The service owns and deletes the playback
// itself, so the test reads this record, never the playback.
struct PlaybackRecord {
    bool stopped = false;
    FakePlayback* live = nullptr;
    void finish(const QString& error = {});
};

class FakePlayback : public AudioPlayback {
public:
    explicit FakePlayback(std::shared_ptr<PlaybackRecord> record)
        : m_record(std::move(record))
    {
        m_record->live = this;
    }
    ~FakePlayback() override { m_record->live = nullptr; }
    void stop() override { m_record->stopped = true; }
    void finish(const QString& error) { emit finished(error); }

private:
    std::shared_ptr<PlaybackRecord> m_record;
};

void PlaybackRecord::finish(const QString& error)
{
    ASSERT_NE(live, nullptr) << "the service no longer has this playback";
    live->finish(error);
}

struct FakePlayer : AudioFilePlayer {
    QStringList played;
    QString refusal;
    std::vector<std::shared_ptr<PlaybackRecord>> playbacks;
    Outcome<std::unique_ptr<AudioPlayback>> play(const QString& path) override
    {
        played << path;
        if (!refusal.isEmpty())
            return Outcome<std::unique_ptr<AudioPlayback>>::failure(refusal);
        playbacks.push_back(std::make_shared<PlaybackRecord>());
        return Outcome<std::unique_ptr<AudioPlayback>>(std::make_unique<FakePlayback>(playbacks.back()));
    }
};

void writeFile(const QString& path, const QByteArray& data = "audio")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(data);
}

class AudioHistory : public ::testing::Test {
protected:
    AudioHistory()
    {
        QDir(FileAudioHistoryService::folder()).removeRecursively();
        folder = FileAudioHistoryService::folder();
    }
    ~AudioHistory() override { QDir(folder).removeRecursively(); }

    QString saved(const QString& name) const { return folder + QLatin1Char('/') + name; }

    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    FakePlayer player;
    ScopedInstall<AudioFilePlayer> installPlayer { player };
    QTemporaryDir scratch;
    QString folder;
};

} // namespace

TEST_F(AudioHistory, FolderIsInTheDataFolderAndPrivate)
{
    EXPECT_EQ(folder, files::appDataDirectory() + QStringLiteral("/AudioHistory"));
    EXPECT_EQ(test::fileMode(folder), 0700);
}

TEST_F(AudioHistory, SaveCopiesUnderANewNameWithTheSourcesExtension)
{
    FileAudioHistoryService service;
    const QString recording = scratch.filePath(QStringLiteral("parlen_0A1B.wav"));
    writeFile(recording, "RIFF....");
    test::LogCapture logs;
    const std::optional<QString> name = service.saveAudio(QUrl::fromLocalFile(recording));
    ASSERT_TRUE(name);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$"))
                    .match(*name)
                    .hasMatch())
        << name->toStdString();
    EXPECT_TRUE(QFile::exists(recording)); // copied, not moved
    QFile copy(saved(*name));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("RIFF...."));
    EXPECT_EQ(test::fileMode(saved(*name)), 0600);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioHistoryService] Saved audio: ") + *name));

    const QString bare = scratch.filePath(QStringLiteral("recording"));
    writeFile(bare);
    const std::optional<QString> withoutExtension = service.saveAudio(QUrl::fromLocalFile(bare));
    ASSERT_TRUE(withoutExtension);
    EXPECT_TRUE(withoutExtension->endsWith(QStringLiteral(".m4a")));
}

TEST_F(AudioHistory, FailedSaveIsLoggedAndGivesNoName)
{
    FileAudioHistoryService service;
    test::LogCapture logs;
    EXPECT_FALSE(service.saveAudio(QUrl::fromLocalFile(scratch.filePath(QStringLiteral("missing.m4a")))));
    EXPECT_FALSE(service.saveAudio(QUrl(QStringLiteral("https://example.com/a.m4a"))));
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[AudioHistoryService] Failed to save audio: ")).size(), 2);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(AudioHistory, PlayAcceptsOnlyBareNamesOfFilesInTheFolder)
{
    FileAudioHistoryService service;
    writeFile(saved(QStringLiteral("A.m4a")));
    const QString outside = scratch.filePath(QStringLiteral("secret.m4a"));
    writeFile(outside);
    ASSERT_TRUE(QFile::link(outside, saved(QStringLiteral("link.m4a"))));

    const QString refused[] = {
        QStringLiteral("missing.m4a"),
        QStringLiteral("../AudioHistory/A.m4a"),
        QStringLiteral(".."),
        QStringLiteral(""),
        QStringLiteral("sub/A.m4a"),
        outside,
        QStringLiteral("link.m4a"),
    };
    for (const QString& name : refused) {
        SCOPED_TRACE(name.toStdString());
        test::LogCapture logs;
        service.play(name);
        EXPECT_TRUE(logs.contains(QStringLiteral("[AudioHistoryService] Audio file not found: ") + name));
        EXPECT_FALSE(service.isPlaying());
    }
    EXPECT_TRUE(player.played.isEmpty());

    service.play(QStringLiteral("A.m4a"));
    EXPECT_EQ(player.played, QStringList { saved(QStringLiteral("A.m4a")) });
}

TEST_F(AudioHistory, PlaybackStateFollowsPlayStopAndTheEnd)
{
    FileAudioHistoryService service;
    writeFile(saved(QStringLiteral("A.m4a")));
    writeFile(saved(QStringLiteral("B.m4a")));
    int changes = 0;
    QObject::connect(&service, &AudioHistoryService::playbackChanged, [&] { ++changes; });

    test::LogCapture logs;
    service.play(QStringLiteral("A.m4a"));
    EXPECT_TRUE(service.isPlaying());
    EXPECT_EQ(service.currentlyPlayingFileName(), QStringLiteral("A.m4a"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioHistoryService] Playing audio: A.m4a")));

    // A missing file leaves the running playback alone.
    service.play(QStringLiteral("missing.m4a"));
    EXPECT_EQ(service.currentlyPlayingFileName(), QStringLiteral("A.m4a"));

    // A second play stops the first; only the second one's end counts.
    service.play(QStringLiteral("B.m4a"));
    ASSERT_EQ(player.playbacks.size(), 2u);
    EXPECT_TRUE(player.playbacks[0]->stopped);
    EXPECT_EQ(service.currentlyPlayingFileName(), QStringLiteral("B.m4a"));
    player.playbacks[1]->finish();
    EXPECT_FALSE(service.isPlaying());
    EXPECT_FALSE(service.currentlyPlayingFileName());

    service.play(QStringLiteral("A.m4a"));
    service.stopPlayback();
    EXPECT_TRUE(player.playbacks[2]->stopped);
    EXPECT_FALSE(service.isPlaying());
    EXPECT_GE(changes, 4);
}

TEST_F(AudioHistory, PlaybackThatCannotStartOrFailsLeavesTheStateStopped)
{
    FileAudioHistoryService service;
    writeFile(saved(QStringLiteral("A.m4a")));
    service.play(QStringLiteral("A.m4a"));
    test::LogCapture logs;
    player.refusal = QStringLiteral("Permission denied");
    service.play(QStringLiteral("A.m4a"));
    EXPECT_FALSE(service.isPlaying());
    EXPECT_TRUE(player.playbacks[0]->stopped);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioHistoryService] Failed to play audio: Permission denied")));

    player.refusal.clear();
    service.play(QStringLiteral("A.m4a"));
    player.playbacks.back()->finish(QStringLiteral("cannot decode"));
    EXPECT_FALSE(service.isPlaying());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AudioHistoryService] Failed to play audio: cannot decode")));
}

TEST_F(AudioHistory, CleanupRemovesFilesOlderThanTheRetention)
{
    struct Case {
        std::optional<qint64> retentionDays;
        qint64 ageSeconds;
        bool removed;
    };
    const Case cases[] = {
        { std::nullopt, 86400, false },
        { std::nullopt, 86401, true },
        { 0, 86401, true },
        { -5, 86400, false },
        { 3, 3 * 86400, false },
        { 3, 3 * 86400 + 1, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageSeconds);
        writeFile(saved(QStringLiteral("old.m4a")));
        const QDateTime born = *files::creationTime(saved(QStringLiteral("old.m4a")));
        if (c.retentionDays)
            defaults.setValue(QStringLiteral("audioHistoryRetentionDays"), *c.retentionDays);
        else
            defaults.remove(QStringLiteral("audioHistoryRetentionDays"));
        clock.setNow(born.addSecs(c.ageSeconds));
        // Making the service cleans up.
        test::LogCapture logs;
        FileAudioHistoryService service;
        EXPECT_EQ(QFile::exists(saved(QStringLiteral("old.m4a"))), !c.removed);
        EXPECT_EQ(logs.contains(QStringLiteral("[AudioHistoryService] Cleaned up 1 old audio files")), c.removed);
    }
}
