#include "transcription/soniox/SonioxRecording.h"

#include "base/Files.h"

#include "support/Coroutines.h"
#include "support/FileMode.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

using namespace parlen;

namespace {

quint32 u32(const QByteArray& data, int offset)
{
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

quint16 u16(const QByteArray& data, int offset)
{
    return qFromLittleEndian<quint16>(data.constData() + offset);
}

TEST(SonioxRecording, TemporaryFileIsPrivateAndGoesAwayWhenDiscarded)
{
    SonioxPcmFile file;
    file.create();
    const QString path = file.path();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("soniox_audio_")));
    EXPECT_TRUE(path.endsWith(QStringLiteral(".pcm")));
    EXPECT_EQ(test::fileMode(path), 0600);
    EXPECT_EQ(test::fileMode(QFileInfo(path).absolutePath()), 0700);
    file.append(QByteArray(100, 'x'));
    EXPECT_EQ(file.bytesWritten(), 100);

    // A new capture replaces the old file.
    file.create();
    EXPECT_FALSE(QFile::exists(path));
    const QString second = file.path();
    file.discard();
    EXPECT_FALSE(QFile::exists(second));
    EXPECT_TRUE(file.path().isEmpty());
}

TEST(SonioxRecording, WavOfTheSamplesWithTheHeaderTheServiceFormatNeeds)
{
    SonioxPcmFile file;
    file.create();
    QByteArray samples(64000, '\0');
    for (int i = 0; i < samples.size(); ++i)
        samples[i] = char(i % 251);
    file.append(samples.left(1000));
    file.append(samples.mid(1000));
    const SonioxPcmFile::Closed closed = file.close();
    EXPECT_EQ(closed.bytes, 64000);

    const QString recording = soniox_recording::makeRecordingPath();
    ASSERT_FALSE(recording.isEmpty());
    EXPECT_TRUE(recording.startsWith(files::documentsDirectory() + QStringLiteral("/recordings/")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/soniox_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d_[0-9A-F-]{36}\\.wav$"))
                    .match(recording)
                    .hasMatch())
        << recording.toStdString();
    // Two streams in the same second still get files of their own.
    EXPECT_NE(recording, soniox_recording::makeRecordingPath());

    auto saved = test::launch(soniox_recording::writeWavInBackground(closed.path, recording));
    ASSERT_TRUE(test::waitUntil([&] { return saved->has_value(); }));
    ASSERT_TRUE(saved->value().ok()) << saved->value().error().toStdString();
    EXPECT_EQ(saved->value().value(), 64044);

    QFile wav(recording);
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    const QByteArray bytes = wav.readAll();
    ASSERT_EQ(bytes.size(), 64044);
    EXPECT_EQ(bytes.left(4), QByteArray("RIFF"));
    EXPECT_EQ(u32(bytes, 4), 64036u);
    EXPECT_EQ(bytes.mid(8, 8), QByteArray("WAVEfmt "));
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(u16(bytes, 20), 1);
    EXPECT_EQ(u16(bytes, 22), 1);
    EXPECT_EQ(u32(bytes, 24), 16000u);
    EXPECT_EQ(u32(bytes, 28), 32000u);
    EXPECT_EQ(u16(bytes, 32), 2);
    EXPECT_EQ(u16(bytes, 34), 16);
    EXPECT_EQ(bytes.mid(36, 4), QByteArray("data"));
    EXPECT_EQ(u32(bytes, 40), 64000u);
    EXPECT_EQ(bytes.mid(44), samples);
    EXPECT_EQ(test::fileMode(recording), 0600);
    EXPECT_EQ(test::fileMode(QFileInfo(recording).absolutePath()), 0700);
    // The temporary file has served its purpose.
    EXPECT_FALSE(QFile::exists(closed.path));
    QFile::remove(recording);
}

TEST(SonioxRecording, AMissingTemporaryFileIsAnErrorAndWritesNothing)
{
    const QString recording = soniox_recording::makeRecordingPath();
    const Outcome<qint64> result = soniox_recording::writeWav(QStringLiteral("/nonexistent/soniox_audio.pcm"), recording);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(QFile::exists(recording));
}

} // namespace
