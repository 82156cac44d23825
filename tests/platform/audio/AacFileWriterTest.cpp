// The M4A writer: a tone goes in, an AAC-LC 16 kHz mono file comes out that
// decodes to the same length and level; the file is new and private; a
// recording cut off by a kill still plays.
#include "platform/audio/AacFileWriter.h"

#include "platform/whisper/AudioFile.h"
#include "support/AudioFileFacts.h"
#include "support/FakeAudioInput.h"
#include "support/FileMode.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <numbers>

using namespace parlen;

namespace {

} // namespace

TEST(AacFileWriter, ToneComesBackWithItsLengthAndLevel)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("parlen_tone.m4a"));
    auto writer = AacFileWriter::create(path);
    ASSERT_TRUE(writer) << writer.error().toStdString();
    EXPECT_EQ(test::fileMode(path), 0600);

    // Fed in uneven pieces, as capture buffers come.
    const QList<float> tone = test::tone(440, 2.5, 16000, 0.5);
    std::span<const float> rest(tone.constData(), size_t(tone.size()));
    for (size_t piece : { 100u, 1024u, 3000u, 7u, 2048u }) {
        while (rest.size() >= piece) {
            ASSERT_TRUE(writer.value()->write(rest.first(piece)));
            rest = rest.subspan(piece);
            if (piece != 7u)
                break;
        }
    }
    ASSERT_TRUE(writer.value()->write(rest));
    EXPECT_EQ(writer.value()->samplesWritten(), tone.size());
    ASSERT_TRUE(writer.value()->finish());
    EXPECT_FALSE(writer.value()->write(rest));

    const test::AudioFileFacts facts = test::audioFileFacts(path);
    EXPECT_EQ(facts.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(facts.sampleRate, 16000);
    EXPECT_EQ(facts.channels, 1);
    EXPECT_TRUE(facts.format.contains(QStringLiteral("m4a"))) << facts.format.toStdString();
    EXPECT_NEAR(facts.seconds, 2.5, 0.001);

    auto decoded = whisper::loadAudioFile(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The encoder's start-up delay is trimmed again on decoding; the last
    // frame comes back whole (the file's index has the exact length).
    EXPECT_GE(decoded->size(), size_t(tone.size()));
    EXPECT_LT(decoded->size(), size_t(tone.size()) + 1024);
    const std::span<const float> middle(decoded->data() + 8000, 16000);
    EXPECT_NEAR(test::rms(middle), 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("parlen_tone.m4a") });
}

TEST(AacFileWriter, ARecordingCutOffPlaysUpToItsLastWholeSecond)
{
    // The program is killed while it records: the file stays as the writer
    // had it. Less than a second of it holds no sound yet.
    QTemporaryDir dir;
    for (double seconds : { 0.5, 3.5 }) {
        SCOPED_TRACE(seconds);
        const QString path = dir.filePath(QStringLiteral("parlen_cut_%1.m4a").arg(seconds));
        ASSERT_TRUE(test::writeCutRecording(path, seconds));
        const std::string file = QFile::encodeName(path).toStdString();
        auto decoded = whisper::loadAudioFile(file);
        const std::optional<double> length = whisper::audioDurationSeconds(file);
        if (seconds < 1) {
            EXPECT_FALSE(decoded);
            EXPECT_FALSE(length);
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error().message;
        const double played = double(decoded->size()) / 16000;
        EXPECT_GE(played, seconds - 1.1);
        EXPECT_LE(played, seconds);
        ASSERT_TRUE(length);
        EXPECT_NEAR(*length, played, 0.03) << "the file tells the length that plays";
        const std::span<const float> middle(decoded->data() + 8000, 16000);
        EXPECT_NEAR(test::rms(middle), 0.5 / std::sqrt(2.0), 0.03);
    }
}

TEST(AacFileWriter, ShortAndEmptyRecordingsMakeValidFiles)
{
    QTemporaryDir dir;
    for (double seconds : { 0.0, 0.01, 0.3 }) {
        const QString path = dir.filePath(QStringLiteral("short_%1.m4a").arg(seconds));
        auto writer = AacFileWriter::create(path);
        ASSERT_TRUE(writer);
        const QList<float> samples = test::tone(1000, seconds, 16000, 0.3);
        ASSERT_TRUE(writer.value()->write(std::span<const float>(samples.constData(), size_t(samples.size()))));
        ASSERT_TRUE(writer.value()->finish());
        auto decoded = whisper::loadAudioFile(QFile::encodeName(path).toStdString());
        ASSERT_TRUE(decoded) << seconds << ": " << decoded.error().message;
        EXPECT_GE(double(decoded->size()), seconds * 16000) << seconds;
        EXPECT_LE(double(decoded->size()), seconds * 16000 + 1024) << seconds;
    }
}

TEST(AacFileWriter, NeverWritesOverOrThroughAnExistingName)
{
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("taken.m4a"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    EXPECT_FALSE(AacFileWriter::create(existing));
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep"));

    const QString link = dir.filePath(QStringLiteral("link.m4a"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("target.m4a")), link));
    EXPECT_FALSE(AacFileWriter::create(link));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("target.m4a"))));

    auto missingFolder = AacFileWriter::create(dir.filePath(QStringLiteral("missing/x.m4a")));
    ASSERT_FALSE(missingFolder);
    EXPECT_FALSE(missingFolder.error().isEmpty());
}
