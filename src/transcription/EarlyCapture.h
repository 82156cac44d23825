#pragma once
// What a realtime dictation records while its stream cannot start yet (the
// keyring is still asked for the stream's key): the microphone at the
// stream's rate, all of its audio, and the same written to a temporary raw
// recording as it comes (the next start keeps that one should the program end
// meanwhile).
//
// It belongs to that one dictation: the streaming client hands its early
// pre-buffer over to it (`takeEarlyCapture`), and nothing another press, a tap
// or a cancel does to the client reaches it afterwards. The dictation's stream
// takes it over when it starts (`startStreamingFrom`): live while its
// microphone still runs, or as recorded speech once it has ended.
//
// Main thread only.

#include "base/Outcome.h"
#include "transcription/StreamRecording.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace parlen {

class StreamingMicrophone;

class EarlyCapture : public QObject {
    Q_OBJECT
public:
    // For a stream of 16-bit mono audio at `sampleRate`; the temporary
    // recording's name begins with `temporaryPrefix` ("soniox_audio_"), the
    // log lines with `ownerTag`.
    EarlyCapture(int sampleRate, QString temporaryPrefix, QString ownerTag);
    ~EarlyCapture() override;
    EarlyCapture(const EarlyCapture&) = delete;
    EarlyCapture& operator=(const EarlyCapture&) = delete;

    // Opens the microphone and the temporary recording.
    Outcome<> start();
    // Goes on from what a client captured so far: its running microphone, the
    // audio it holds and its temporary recording (taken over).
    void continueFrom(std::unique_ptr<StreamingMicrophone> microphone, QByteArray audio, StreamRecording& recording);
    // Speech recorded earlier (read from a recording file) for a stream to
    // send: the capture holds that audio, and no microphone or temporary
    // recording.
    void holdRecorded(QByteArray audio);
    // The microphone stops; what it still held is kept.
    void end();
    bool isRecording() const;
    // The length of the audio held.
    double seconds() const;
    int sampleRate() const { return m_sampleRate; }

    // For the stream that takes it over: the microphone (none once it has
    // ended), all the audio, and the temporary recording to go on with.
    // Afterwards the capture holds nothing.
    std::unique_ptr<StreamingMicrophone> takeMicrophone();
    QByteArray takeAudio() { return std::exchange(m_audio, QByteArray()); }
    StreamRecording& recording() { return m_recording; }

    // Ends it and writes all it recorded as a WAV file at `target`; fails when
    // nothing was recorded (or the recording could not be written). It holds
    // nothing afterwards.
    QCoro::Task<Outcome<StreamRecording::Saved>> saveAsWav(QString target);

private:
    void listenTo(StreamingMicrophone& microphone);
    void append(const QByteArray& pcm);

    const int m_sampleRate;
    const QString m_tag;
    std::unique_ptr<StreamingMicrophone> m_microphone;
    QByteArray m_audio;
    StreamRecording m_recording;
};

} // namespace parlen
