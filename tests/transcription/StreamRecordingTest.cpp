#include "transcription/ReconnectAudioBuffer.h"
#include "transcription/StreamRecording.h"

#include "base/Files.h"
#include "platform/audio/WavFile.h"

#include "support/Coroutines.h"
#include "support/FileMode.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace parlen;

TEST(StreamRecording, KeepsTheChunksInAPrivateTemporaryFileAndSavesThemAsWav)
{
    StreamRecording recording(QStringLiteral("openai_audio_"), 24000);
    ASSERT_TRUE(recording.create());
    const QString temporary = recording.temporaryPath();
    EXPECT_TRUE(temporary.startsWith(files::recordingsInProgressDirectory() + QStringLiteral("/openai_audio_")));
    EXPECT_TRUE(temporary.endsWith(QStringLiteral(".pcm")));
    EXPECT_EQ(test::fileMode(temporary), 0600);

    recording.append(QByteArray(48000, '\x02'));
    recording.append(QByteArray(72000, '\x03'));
    EXPECT_EQ(recording.bytesWritten(), 120000);

    const QString target = StreamRecording::newRecordingPath(QStringLiteral("Recordings"), QStringLiteral("openai_"),
                                                             QDateTime::currentDateTime());
    auto saved = test::launch(recording.saveAsWav(target));
    ASSERT_TRUE(test::waitUntil([&] { return saved->has_value(); }));
    ASSERT_TRUE(saved->value()) << saved->value().error().toStdString();
    EXPECT_EQ(saved->value().value().wavBytes, 120044);
    EXPECT_DOUBLE_EQ(saved->value().value().seconds, 2.5);
    EXPECT_FALSE(QFile::exists(temporary));
    EXPECT_EQ(test::fileMode(target), 0600);
    QFile wav(target);
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    EXPECT_EQ(wav.readAll(), wav::build(QByteArray(48000, '\x02') + QByteArray(72000, '\x03'), 24000));
}

TEST(StreamRecording, EveryStreamGetsItsOwnRecordingPath)
{
    const QDateTime now(QDate(2025, 3, 1), QTime(14, 5, 9));
    const QString first = StreamRecording::newRecordingPath(QStringLiteral("Recordings"), QStringLiteral("openai_"), now);
    const QString second = StreamRecording::newRecordingPath(QStringLiteral("Recordings"), QStringLiteral("openai_"), now);
    EXPECT_NE(first, second);
    EXPECT_EQ(QFileInfo(first).absolutePath(), files::documentsDirectory() + QStringLiteral("/Recordings"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^openai_2025-03-01_14-05-09_[0-9A-F-]{36}\\.wav$"))
                    .match(QFileInfo(first).fileName())
                    .hasMatch());
    EXPECT_EQ(test::fileMode(QFileInfo(first).absolutePath()), 0700);
}

TEST(StreamRecording, DiscardDeletesTheTemporaryFile)
{
    StreamRecording recording(QStringLiteral("openai_audio_"), 24000);
    ASSERT_TRUE(recording.create());
    const QString first = recording.temporaryPath();
    recording.append("abcd");
    ASSERT_TRUE(recording.create());
    EXPECT_FALSE(QFile::exists(first)) << "a new file replaces the earlier one";
    EXPECT_EQ(recording.bytesWritten(), 0);
    const QString second = recording.temporaryPath();
    recording.discard();
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_TRUE(recording.temporaryPath().isEmpty());
}

TEST(ReconnectAudioBuffer, KeepsTheOldestAudioUpToItsCapacity)
{
    ReconnectAudioBuffer buffer(288000);
    EXPECT_EQ(buffer.append(QByteArray(286000, 'a')), 286000);
    EXPECT_EQ(buffer.append(QByteArray(4000, 'b')), 2000);
    EXPECT_EQ(buffer.append(QByteArray(10, 'c')), 0);
    const QByteArray taken = buffer.take();
    EXPECT_EQ(taken.size(), 288000);
    EXPECT_EQ(taken.right(2000), QByteArray(2000, 'b'));
    EXPECT_TRUE(buffer.isEmpty());
}
