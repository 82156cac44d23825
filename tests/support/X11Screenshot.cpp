#include "support/X11Screenshot.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

namespace parlen::test {

QImage screenshot()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("screen.xwd"));
    if (QProcess::execute(QStringLiteral("xwd"),
                          { QStringLiteral("-root"), QStringLiteral("-silent"), QStringLiteral("-out"), path })
        != 0)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray dump = file.readAll();
    if (dump.size() < 100)
        return {};
    // The header's fields are 32-bit big-endian numbers; the colour map
    // (12 bytes an entry) and then the pixels follow it.
    const auto field = [&](int i) { return qFromBigEndian<quint32>(dump.constData() + 4 * i); };
    const quint32 headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7), bitsPerPixel = field(11),
                  bytesPerLine = field(12), colours = field(19);
    const int bytesPerPixel = int(bitsPerPixel / 8);
    const qint64 start = qint64(headerSize) + qint64(colours) * 12;
    // Only the direct-colour pixel layouts of 24-bit screens.
    if (field(2) != 2 || (bytesPerPixel != 3 && bytesPerPixel != 4) || start + qint64(bytesPerLine) * height > dump.size())
        return {};
    const quint32 masks[3] = { field(14), field(15), field(16) };
    if (!masks[0] || !masks[1] || !masks[2])
        return {};
    QImage picture(int(width), int(height), QImage::Format_RGB32);
    for (int y = 0; y < int(height); ++y) {
        const uchar* line = reinterpret_cast<const uchar*>(dump.constData() + start + qint64(y) * bytesPerLine);
        for (int x = 0; x < int(width); ++x) {
            quint32 value = 0;
            for (int b = 0; b < bytesPerPixel; ++b) {
                const int shift = byteOrder == 0 ? 8 * b : 8 * (bytesPerPixel - 1 - b);
                value |= quint32(line[x * bytesPerPixel + b]) << shift;
            }
            int rgb[3];
            for (int i = 0; i < 3; ++i)
                rgb[i] = int((value & masks[i]) >> qCountTrailingZeroBits(masks[i]));
            picture.setPixel(x, y, qRgb(rgb[0], rgb[1], rgb[2]));
        }
    }
    return picture;
}

} // namespace parlen::test
