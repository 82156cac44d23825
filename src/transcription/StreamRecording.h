#pragma once
// The audio of one realtime stream: every captured chunk is written, as it
// comes, to a temporary raw PCM file (16-bit mono) among the program's
// recordings in progress, and at the end of the stream the file becomes a WAV
// recording in the user's documents folder.
//
// The streaming clients each keep one. Main thread; the WAV is written on a
// worker thread and awaited.

#include "base/Outcome.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace parlen {

class StreamRecording {
public:
    // `prefix` begins the temporary file names ("openai_audio_"), `sampleRate`
    // is the rate of the samples written.
    StreamRecording(QString prefix, int sampleRate);
    ~StreamRecording();
    StreamRecording(const StreamRecording&) = delete;
    StreamRecording& operator=(const StreamRecording&) = delete;

    // Drops any earlier file, then creates prefix + UUID + ".pcm" with mode
    // 0600. False when the file could not be made; chunks are then only counted.
    bool create();
    // Writes the chunk when a file is open; counts it either way. A write that
    // fails (a full disk) cuts the recording: the file is deleted, nothing
    // more is written, and the user is told that the recording is not saved.
    void append(const QByteArray& chunk);
    // Closes and deletes the temporary file and resets the count.
    void discard();
    // Goes on with `other`'s temporary file and count (a recording of the
    // same kind); `other` holds nothing afterwards.
    void takeOver(StreamRecording& other);

    // Bytes handed to `append` since the last `create` or `discard`.
    qint64 bytesWritten() const { return m_bytesWritten; }
    // The temporary file, or empty when there is none.
    QString temporaryPath() const { return m_path; }
    bool isOpen() const { return m_file && m_file->isOpen(); }

    struct Saved {
        QString path;
        qint64 wavBytes = 0;
        qint64 pcmBytes = 0;
        double seconds = 0; // duration of the audio
    };
    // Closes the temporary file and writes it as a WAV file at `target` on a
    // worker thread; the temporary file is deleted afterwards, whether the
    // write worked or not. Fails at once when there is no file.
    QCoro::Task<Outcome<Saved>> saveAsWav(QString target);

    // A new recording path in the documents folder "Parlen/<folder>" (created
    // with mode 0700 when missing): prefix + local time "yyyy-MM-dd_HH-mm-ss" + "_" + UUID +
    // ".wav", so that no stream's recording replaces another's. Empty when
    // the folder cannot be created.
    static QString newRecordingPath(const QString& folder, const QString& prefix, const QDateTime& now);

private:
    QString m_prefix;
    int m_sampleRate;
    std::unique_ptr<QFile> m_file;
    QString m_path;
    qint64 m_bytesWritten = 0;
};

} // namespace parlen
