#pragma once
// The OpenAI realtime streaming client as the rest of the program drives it:
// the dictation engine starts and stops streams, the trigger-key monitor
// opens the connection and the microphone early while the key is held. The
// client itself is `OpenAIRealtimeClient` (OpenAIRealtimeClient.h). Main
// thread only.
//
// Every stream gets a new id. The client's "openAIRealtimeStreamingError"
// notifications carry the id of the failed stream under "stream"; one that
// comes while no stream runs carries the id of the last stream.
//
// Implementations emit `partialTextChanged` whenever the live text changes;
// the spoken stop and cancel phrases are watched through it.

#include "base/Outcome.h"
#include "base/Registry.h"
#include "transcription/StreamRecording.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace parlen {

class OpenAIRealtimeClient;

class OpenAIRealtimeTranscriptionService : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = OpenAIRealtimeClient;
    ~OpenAIRealtimeTranscriptionService() override = default;
    static OpenAIRealtimeTranscriptionService& shared();

    virtual bool isStreaming() const = 0;
    virtual bool isConnected() const = 0;
    // The live transcript of the running stream.
    virtual QString partialText() const = 0;
    // Id of the stream started last; 0 before the first.
    virtual quint64 streamId() const = 0;

    // Connects (or takes over the early connection), configures the session
    // and streams microphone audio. Returns once streaming runs, or the reason
    // it could not start.
    virtual QCoro::Task<Outcome<>> startStreaming() = 0;
    // Stops the capture, commits the audio, waits for the last result and
    // returns the final text. When not streaming it logs so and returns at once.
    virtual QCoro::Task<QString> stopStreaming() = 0;
    // Empties the partial, accumulated and current-segment texts and logs
    // "[OpenAIRealtimeTranscription] partialText cleared".
    virtual void resetText() = 0;

    // Early connection while the trigger key is held, before the dictation
    // starts: the socket is opened and the session configured, and shortly
    // before the hold delay ends the microphone is captured into a
    // pre-buffer. The next `startStreaming` takes both over; a release before
    // the hold delay cancels them. None of the three fails towards the caller.
    virtual QCoro::Task<> startEarlyConnection() = 0;
    virtual void startEarlyPreBuffering() = 0;
    virtual void cancelEarlyConnection() = 0;
    // The key was let go while the stream's start still waits (for its API
    // key): the microphone stops, and what the pre-buffer holds stays for
    // the stream, which sends it and nothing more.
    virtual void endEarlyCapture() { }
    // No key came for the stream that recorded while it was read (or the
    // program quits first): the microphone stops and what was recorded is
    // written as a WAV recording, for the audio history. Fails when there is
    // no such recording.
    virtual QCoro::Task<Outcome<StreamRecording::Saved>> keepEarlyCapture()
    {
        co_return Outcome<StreamRecording::Saved>::failure(QStringLiteral("no early recording"));
    }

signals:
    void partialTextChanged();
};

} // namespace parlen
