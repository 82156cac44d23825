#include "transcription/StreamRecording.h"

#include "base/Files.h"
#include "base/Log.h"
#include "base/OwnThread.h"
#include "core/services/DiskFullNotice.h"
#include "platform/audio/WavFile.h"

#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cstring>

namespace parlen {

StreamRecording::StreamRecording(QString prefix, int sampleRate) : m_prefix(std::move(prefix)), m_sampleRate(sampleRate) { }

StreamRecording::~StreamRecording()
{
    discard();
}

bool StreamRecording::create()
{
    discard();
    const QString folder = files::recordingsInProgressDirectory();
    if (folder.isEmpty())
        return false;
    m_path = folder + QLatin1Char('/') + m_prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral(".pcm");
    m_file = std::make_unique<QFile>(m_path);
    // Unbuffered: every chunk reaches the file as it is appended, or the append knows it did not.
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        m_file.reset();
        return false;
    }
    m_file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

void StreamRecording::append(const QByteArray& chunk)
{
    if (m_file && m_file->isOpen() && !files::writeAll(m_file->handle(), chunk.constData(), chunk.size())) {
        const int systemError = errno;
        // A recording with a piece missing, or without its end, would pass
        // for the whole dictation: none is kept. The dictation goes on.
        log(QStringLiteral("[StreamRecording] ❌ The recording could not be written after %1 s (%2); it is not saved")
                .arg(QString::number(double(m_bytesWritten) / (2.0 * m_sampleRate), 'f', 1),
                     QString::fromLocal8Bit(std::strerror(systemError))));
        const qint64 counted = m_bytesWritten;
        discard();
        m_bytesWritten = counted;
        DiskFullNotice::report(UnsavedData::recording, false, systemError);
    }
    m_bytesWritten += chunk.size();
}

void StreamRecording::discard()
{
    if (m_file)
        m_file->close();
    m_file.reset();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
    m_path.clear();
    m_bytesWritten = 0;
}

void StreamRecording::takeOver(StreamRecording& other)
{
    if (&other == this)
        return;
    discard();
    m_file = std::move(other.m_file);
    m_path = std::exchange(other.m_path, QString());
    m_bytesWritten = std::exchange(other.m_bytesWritten, 0);
}

QCoro::Task<Outcome<StreamRecording::Saved>> StreamRecording::saveAsWav(QString target)
{
    if (!m_file || m_path.isEmpty())
        co_return Outcome<Saved>::failure(QStringLiteral("no audio file"));
    m_file->close();
    m_file.reset();
    const QString source = std::exchange(m_path, QString());
    const int rate = m_sampleRate;
    QFuture<Outcome<qint64>> writing = QtConcurrent::run(&workerPool(), [source, target, rate] {
        Outcome<qint64> result = wav::writeFromPcmFile(source, target, rate);
        QFile::remove(source);
        return result;
    });
    const Outcome<qint64> written = co_await writing;
    if (!written)
        co_return Outcome<Saved>::failure(written.error());
    DiskFullNotice::report(UnsavedData::recording, true);
    const qint64 pcmBytes = written.value() - wav::headerSize;
    co_return Saved { target, written.value(), pcmBytes, double(pcmBytes) / (2.0 * rate) };
}

QString StreamRecording::newRecordingPath(const QString& folder, const QString& prefix, const QDateTime& now)
{
    const QString dir = files::documentsDirectory() + QLatin1Char('/') + folder;
    if (!files::ensurePrivateDirectory(dir))
        return {};
    return dir + QLatin1Char('/') + prefix + now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"))
        + QLatin1Char('_') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav");
}

} // namespace parlen
