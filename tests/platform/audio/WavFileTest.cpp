#include "platform/audio/WavFile.h"

#include "support/FileMode.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

using namespace parlen;

namespace {
quint32 u32(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}
quint16 u16(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}
} // namespace

TEST(WavFile, HeaderDescribes16BitMonoAtTheRate)
{
    const QByteArray pcm(1000, '\x01');
    const QByteArray wav = wav::build(pcm, 24000);
    ASSERT_EQ(wav.size(), 1044);
    EXPECT_EQ(wav.left(4), "RIFF");
    EXPECT_EQ(u32(wav, 4), 1036u);
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1u);
    EXPECT_EQ(u16(wav, 22), 1u);
    EXPECT_EQ(u32(wav, 24), 24000u);
    EXPECT_EQ(u32(wav, 28), 48000u);
    EXPECT_EQ(u16(wav, 32), 2u);
    EXPECT_EQ(u16(wav, 34), 16u);
    EXPECT_EQ(wav.mid(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), 1000u);
    EXPECT_EQ(wav.mid(44), pcm);
    EXPECT_EQ(u32(wav::header(0, 16000), 28), 32000u);
}

TEST(WavFile, WritesAPcmFileAsAPrivateWavFile)
{
    QTemporaryDir dir;
    const QString pcmPath = dir.filePath(QStringLiteral("in.pcm"));
    const QString wavPath = dir.filePath(QStringLiteral("out.wav"));
    QByteArray pcm;
    for (int i = 0; i < 3 * (1 << 20) / 2 + 7; ++i)
        pcm.append(char(i % 251));
    QFile in(pcmPath);
    ASSERT_TRUE(in.open(QIODevice::WriteOnly));
    in.write(pcm);
    in.close();

    const Outcome<qint64> written = wav::writeFromPcmFile(pcmPath, wavPath, 24000);
    ASSERT_TRUE(written) << written.error().toStdString();
    EXPECT_EQ(written.value(), pcm.size() + 44);
    QFile out(wavPath);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), wav::build(pcm, 24000));
    EXPECT_EQ(test::fileMode(wavPath), 0600);
}

TEST(WavFile, AMissingSourceLeavesTheTargetAlone)
{
    QTemporaryDir dir;
    const QString wavPath = dir.filePath(QStringLiteral("out.wav"));
    QFile old(wavPath);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    EXPECT_FALSE(wav::writeFromPcmFile(dir.filePath(QStringLiteral("missing.pcm")), wavPath, 24000));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "old");
}
