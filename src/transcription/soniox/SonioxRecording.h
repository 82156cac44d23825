#pragma once
// The recording of a Soniox stream: every converted block is appended to a
// temporary raw PCM file in the program's private temporary folder while the
// stream runs; at the stop the file becomes a WAV recording in the documents
// folder ("Parlen/recordings"), written in the background. Both files are
// readable by the user only.

#include "base/Outcome.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace parlen {

// The temporary "soniox_audio_<UUID>.pcm" file of one capture.
class SonioxPcmFile {
public:
    SonioxPcmFile() = default;
    ~SonioxPcmFile();
    SonioxPcmFile(const SonioxPcmFile&) = delete;
    SonioxPcmFile& operator=(const SonioxPcmFile&) = delete;

    // Discards the current file, then makes a new empty one (mode 0600). When
    // it cannot be made, blocks are not written and `path()` is empty.
    void create();
    // Appends a block. A failed write is logged once; the stream goes on.
    void append(const QByteArray& block);
    // Closes the file and hands it over: the caller now owns the file on disk.
    struct Closed {
        QString path;
        qint64 bytes = 0;
    };
    Closed close();
    // Closes and deletes the file.
    void discard();

    const QString& path() const { return m_path; }
    qint64 bytesWritten() const { return m_bytes; }

private:
    std::unique_ptr<QFile> m_file;
    QString m_path;
    qint64 m_bytes = 0;
    bool m_writeFailed = false;
};

namespace soniox_recording {

// A new path in the documents folder's "Parlen/recordings" for one stream:
// "soniox_" + local time "yyyy-MM-dd_HH-mm-ss" + "_" + UUID + ".wav"; the
// folder is made (0700). Empty when it cannot be made (logged).
QString makeRecordingPath();

// The 44-byte header of a 16-bit mono 16 kHz WAV file with `dataSize` bytes of samples.
QByteArray wavHeader(quint32 dataSize);

// Writes the raw samples of `pcmPath` as a WAV file to `recordingPath`
// (atomically, mode 0600) and deletes `pcmPath` whatever happens. Gives the
// size of the WAV file. Blocking: runs on a worker thread.
Outcome<qint64> writeWav(const QString& pcmPath, const QString& recordingPath);

// `writeWav` on a worker thread.
QCoro::Task<Outcome<qint64>> writeWavInBackground(QString pcmPath, QString recordingPath);

} // namespace soniox_recording

} // namespace parlen
