#include "platform/audio/WavFile.h"

#include <QFile>
#include <QSaveFile>
#include <QtEndian>

namespace parlen::wav {

namespace {
void put32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void put16(QByteArray& out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}
} // namespace

QByteArray header(quint32 dataBytes, int sampleRate)
{
    constexpr quint16 channels = 1;
    constexpr quint16 bitsPerSample = 16;
    constexpr quint16 blockAlign = channels * bitsPerSample / 8;
    QByteArray out;
    out.reserve(headerSize);
    out.append("RIFF", 4);
    put32(out, 36 + dataBytes);
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    put32(out, 16);
    put16(out, 1); // PCM
    put16(out, channels);
    put32(out, quint32(sampleRate));
    put32(out, quint32(sampleRate) * blockAlign);
    put16(out, blockAlign);
    put16(out, bitsPerSample);
    out.append("data", 4);
    put32(out, dataBytes);
    return out;
}

QByteArray build(const QByteArray& pcm, int sampleRate)
{
    return header(quint32(pcm.size()), sampleRate) + pcm;
}

Outcome<qint64> writeFromPcmFile(const QString& pcmPath, const QString& wavPath, int sampleRate)
{
    QFile source(pcmPath);
    if (!source.open(QIODevice::ReadOnly))
        return Outcome<qint64>::failure(QStringLiteral("cannot read %1: %2").arg(pcmPath, source.errorString()));
    const qint64 dataBytes = source.size();
    if (dataBytes >= dataLimit)
        return Outcome<qint64>::failure(
            QStringLiteral("%1 bytes of audio do not fit in a WAV file").arg(dataBytes));

    QSaveFile target(wavPath);
    if (!target.open(QIODevice::WriteOnly))
        return Outcome<qint64>::failure(QStringLiteral("cannot write %1: %2").arg(wavPath, target.errorString()));
    // Recorded speech is private: restrict the file before any byte is written.
    target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const auto fail = [&target](const QString& why) {
        target.cancelWriting();
        return Outcome<qint64>::failure(why);
    };
    if (target.write(header(quint32(dataBytes), sampleRate)) != headerSize)
        return fail(target.errorString());
    qint64 copied = 0;
    constexpr qint64 block = 1 << 20;
    while (copied < dataBytes) {
        const QByteArray chunk = source.read(std::min(block, dataBytes - copied));
        if (chunk.isEmpty())
            return fail(QStringLiteral("%1 ended early").arg(pcmPath));
        if (target.write(chunk) != chunk.size())
            return fail(target.errorString());
        copied += chunk.size();
    }
    // What is still in the buffer is checked here: a write that fails in
    // `commit` would still put the cut file in place.
    if (!target.flush())
        return fail(target.errorString());
    if (!target.commit())
        return Outcome<qint64>::failure(target.errorString());
    return headerSize + dataBytes;
}

} // namespace parlen::wav
