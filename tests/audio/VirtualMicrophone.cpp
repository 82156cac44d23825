#include "VirtualMicrophone.h"

#include "platform/audio/WavFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

namespace parlen::test {

bool writeWav(const QString& path, std::span<const float> samples, int rate)
{
    QByteArray pcm(qsizetype(samples.size() * 2), Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (float v : samples)
        *out++ = qint16(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(wav::build(pcm, rate)) > 0;
}

bool writeSpeech(const QString& path, const QString& text, const QString& voice)
{
    QTemporaryDir dir;
    const QString raw = dir.filePath(QStringLiteral("speech.wav"));
    if (QProcess::execute(QStringLiteral("espeak-ng"), { QStringLiteral("-v"), voice, QStringLiteral("-w"), raw, text }) != 0)
        return false;
    return QProcess::execute(QStringLiteral("sox"), { raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                                       QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), path })
        == 0;
}

} // namespace parlen::test
