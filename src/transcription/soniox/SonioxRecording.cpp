#include "transcription/soniox/SonioxRecording.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include <qcoro/qcorofuture.h>

#include <fcntl.h>
#include <unistd.h>

namespace parlen {

SonioxPcmFile::~SonioxPcmFile()
{
    discard();
}

void SonioxPcmFile::create()
{
    discard();
    const QString folder = files::temporaryDirectory();
    if (folder.isEmpty()) {
        log(QStringLiteral("[SonioxService] ❌ No private temporary folder for the audio file"));
        return;
    }
    const QString path = folder + QStringLiteral("/soniox_audio_%1.pcm").arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // Created readable by the user only, and never over an existing file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        log(QStringLiteral("[SonioxService] ❌ Failed to create the temporary audio file"));
        return;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        QFile::remove(path);
        log(QStringLiteral("[SonioxService] ❌ Failed to open the temporary audio file"));
        return;
    }
    m_file = std::move(file);
    m_path = path;
    m_bytes = 0;
    m_writeFailed = false;
}

void SonioxPcmFile::append(const QByteArray& block)
{
    if (!m_file || block.isEmpty())
        return;
    if (m_file->write(block) != block.size()) {
        if (!m_writeFailed)
            log(QStringLiteral("[SonioxService] ❌ Failed to write the temporary audio file: ") + m_file->errorString());
        m_writeFailed = true;
        return;
    }
    m_bytes += block.size();
}

SonioxPcmFile::Closed SonioxPcmFile::close()
{
    Closed closed { m_path, m_bytes };
    if (m_file)
        m_file->close();
    m_file.reset();
    m_path.clear();
    m_bytes = 0;
    return closed;
}

void SonioxPcmFile::discard()
{
    const Closed closed = close();
    if (!closed.path.isEmpty())
        QFile::remove(closed.path);
}

namespace soniox_recording {

QString makeRecordingPath()
{
    const QString folder = files::documentsDirectory() + QStringLiteral("/recordings");
    if (!files::ensurePrivateDirectory(folder)) {
        log(QStringLiteral("[SonioxService] ❌ Failed to create recordings directory: ") + folder);
        return {};
    }
    const QString stamp = Clock::shared().now().toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    return folder
        + QStringLiteral("/soniox_%1_%2.wav").arg(stamp, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

QByteArray wavHeader(quint32 dataSize)
{
    QByteArray header(44, '\0');
    char* p = header.data();
    const auto put32 = [&](int offset, quint32 value) { qToLittleEndian<quint32>(value, p + offset); };
    const auto put16 = [&](int offset, quint16 value) { qToLittleEndian<quint16>(value, p + offset); };
    memcpy(p, "RIFF", 4);
    put32(4, 36 + dataSize);
    memcpy(p + 8, "WAVE", 4);
    memcpy(p + 12, "fmt ", 4);
    put32(16, 16);
    put16(20, 1);     // integer PCM
    put16(22, 1);     // one channel
    put32(24, 16000); // samples per second
    put32(28, 32000); // bytes per second
    put16(32, 2);     // bytes per frame
    put16(34, 16);    // bits per sample
    memcpy(p + 36, "data", 4);
    put32(40, dataSize);
    return header;
}

Outcome<qint64> writeWav(const QString& pcmPath, const QString& recordingPath)
{
    struct RemoveOnExit {
        QString path;
        ~RemoveOnExit() { QFile::remove(path); }
    } removeSource { pcmPath };

    QFile source(pcmPath);
    if (!source.open(QIODevice::ReadOnly))
        return Outcome<qint64>::failure(source.errorString());
    const qint64 size = source.size();
    // The header's 32-bit sizes end here; a dictation never comes close.
    if (size > qint64(0xFFFFFFFFu) - 36)
        return Outcome<qint64>::failure(QStringLiteral("the recording is too long for a WAV file"));

    QSaveFile target(recordingPath);
    if (!target.open(QIODevice::WriteOnly))
        return Outcome<qint64>::failure(target.errorString());
    target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray header = wavHeader(quint32(size));
    bool ok = target.write(header) == header.size();
    qint64 copied = 0;
    while (ok && copied < size) {
        const QByteArray chunk = source.read(1 << 20);
        if (chunk.isEmpty())
            break;
        ok = target.write(chunk) == chunk.size();
        copied += chunk.size();
    }
    if (!ok || copied != size) {
        const QString error = ok ? QStringLiteral("the audio file could not be read whole") : target.errorString();
        target.cancelWriting();
        return Outcome<qint64>::failure(error);
    }
    if (!target.commit())
        return Outcome<qint64>::failure(target.errorString());
    return Outcome<qint64>(header.size() + size);
}

QCoro::Task<Outcome<qint64>> writeWavInBackground(QString pcmPath, QString recordingPath)
{
    QFuture<Outcome<qint64>> writing = QtConcurrent::run([pcmPath, recordingPath] { return writeWav(pcmPath, recordingPath); });
    Outcome<qint64> written = co_await writing;
    co_return written;
}

} // namespace soniox_recording

} // namespace parlen
