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

#include <QObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace parlen {

class EarlyCapture;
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
    // The same for a dictation that recorded on a capture of its own while
    // the stream could not start (see `EarlyCapture`): what it recorded goes
    // out first, and while its microphone still runs the stream goes on from
    // it. The capture is taken over only once the stream runs: a start that
    // fails leaves it to the caller, whole. Without a capture of its own a
    // client records once its stream starts.
    virtual QCoro::Task<Outcome<>> startStreamingFrom(std::shared_ptr<EarlyCapture> capture)
    {
        Q_UNUSED(capture);
        co_return co_await startStreaming();
    }
    // Stops the capture, commits the audio, waits for the last result and
    // returns the final text. When not streaming it logs so and returns at once.
    virtual QCoro::Task<QString> stopStreaming() = 0;
    // The last stopped stream heard and answered all of its audio: no cut,
    // reconnect or stall, and the transcript of the stop's commit came within
    // the stop's wait. When not, its text lacks part of the speech, which its
    // recording (`currentRecordingURL`) holds whole.
    virtual bool heardAll() const { return true; }
    // The WAV recording of the last stopped stream, once its stop has written it.
    virtual std::optional<QUrl> currentRecordingURL() const { return std::nullopt; }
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
    // A dictation starts whose stream cannot start yet (its key is still
    // read): the early pre-buffer, with its running microphone and its
    // temporary recording, becomes the dictation's own capture; without one
    // a capture of its own is started. None from a client that records only
    // once its stream starts; fails when the microphone cannot start.
    virtual Outcome<std::shared_ptr<EarlyCapture>> takeEarlyCapture() { return std::shared_ptr<EarlyCapture>(); }
    // A stream that lost its connection for good (every reconnect failed)
    // leaves its speech to the dictation: the recording from the stream's
    // start, and its microphone while it still runs, go on as a capture of
    // the dictation's own. Taken once; none when no stream failed since
    // the last start (nor from a client that records only once its stream
    // starts).
    virtual std::shared_ptr<EarlyCapture> takeCaptureOfFailedStream() { return nullptr; }
    // A client of its own, beside this one, for sending one dictation's
    // recorded speech (`startStreamingFrom` with an ended capture, then
    // `stopStreaming`) while a newer dictation may stream here. Its streams
    // ask no dictation to stop and post no streaming errors: how they end is
    // for the caller alone. None: the caller sends through this client.
    virtual std::unique_ptr<OpenAIRealtimeTranscriptionService> makeRecordedSpeechClient() const { return nullptr; }

signals:
    void partialTextChanged();
};

} // namespace parlen
