#pragma once
// The Soniox realtime streaming client: the part of it the dictation engine
// drives. The client itself (websocket, capture, tokens) implements this
// interface; until it is registered, the null client below refuses to start.
// Main thread only.
//
// Every stream gets a new id. The client's "sonioxStreamingError"
// notifications carry the id of the failed stream under "stream", so that a
// late notification of an earlier stream can be told apart.
//
// Implementations emit `partialTextChanged` whenever the live text changes;
// the spoken stop and cancel phrases are watched through it.

#include "base/Log.h"
#include "base/Outcome.h"
#include "base/Registry.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace parlen {

class EarlyCapture;
class NullSonioxService;

// What a token is in a translating stream: the spoken words ("original"),
// their translation, or words that are not translated.
enum class SonioxTranslationStatus { none, original, translation };

// One recognised token of the running stream; a final token no longer changes.
struct SonioxToken {
    QString text;
    bool isFinal = false;
    double confidence = 0;
    SonioxTranslationStatus translationStatus = SonioxTranslationStatus::none;
};

class SonioxService : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = NullSonioxService;
    ~SonioxService() override = default;
    static SonioxService& shared() { return Registry<SonioxService>::get(); }

    virtual bool isStreaming() const = 0;
    virtual bool isConnected() const = 0;
    // The live transcript of the running stream (final and non-final tokens).
    virtual QString partialText() const = 0;
    virtual void setPartialText(const QString& text) = 0;
    // Id of the stream started last; 0 before the first.
    virtual quint64 streamId() const = 0;
    // The tokens of the running stream, in order.
    virtual QList<SonioxToken> tokensWithConfidence() const = 0;
    // True while a stop waits for the service's last result.
    virtual bool isFinalizingTranscription() const = 0;
    // The running (or last) stream translates into another language.
    virtual bool isTranslationMode() const = 0;
    // The recording of the last stream, kept as a WAV file; none when there is none.
    virtual std::optional<QUrl> currentRecordingURL() const = 0;

    // Connects (or takes over the early connection) and streams microphone
    // audio, translating into `translationTarget` (a language code) when given.
    // Returns once streaming runs, or the reason it could not start.
    virtual QCoro::Task<Outcome<>> startStreaming(std::optional<QString> translationTarget) = 0;
    // The same for a dictation that recorded on a capture of its own while
    // the stream could not start (see `EarlyCapture`): what it recorded goes
    // out first, and while its microphone still runs the stream goes on from
    // it. The capture is taken over only once the stream runs: a start that
    // fails leaves it to the caller, whole. Without a capture of its own a
    // client records once its stream starts.
    virtual QCoro::Task<Outcome<>> startStreamingFrom(std::optional<QString> translationTarget,
                                                      std::shared_ptr<EarlyCapture> capture)
    {
        Q_UNUSED(capture);
        co_return co_await startStreaming(std::move(translationTarget));
    }
    // Stops the capture, finalizes the stream and returns its final text. When
    // not streaming it logs so and returns at once the text of the tokens it
    // still holds (none in the null client).
    virtual QCoro::Task<QString> stopStreaming() = 0;
    // The last stopped stream heard and answered all of its audio: no cut,
    // reconnect or stall, and the service's final answer came within the
    // stop's wait. When not, its text lacks part of the speech, which its
    // recording (`currentRecordingURL`) holds whole.
    virtual bool heardAll() const { return true; }

    // Early connection while the trigger key is held, before the dictation
    // starts: the socket is opened and configured, and shortly before the
    // hold delay ends the microphone is captured into a pre-buffer. The next
    // `startStreaming` takes both over; a release before the hold delay
    // cancels them. None of the three fails towards the caller.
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
    virtual std::unique_ptr<SonioxService> makeRecordedSpeechClient() const { return nullptr; }

signals:
    void partialTextChanged();
};

class NullSonioxService : public SonioxService {
    Q_OBJECT
public:
    bool isStreaming() const override { return false; }
    bool isConnected() const override { return false; }
    QString partialText() const override { return m_partialText; }
    void setPartialText(const QString& text) override
    {
        if (text == m_partialText)
            return;
        m_partialText = text;
        emit partialTextChanged();
    }
    quint64 streamId() const override { return 0; }
    QList<SonioxToken> tokensWithConfidence() const override { return {}; }
    bool isFinalizingTranscription() const override { return false; }
    bool isTranslationMode() const override { return false; }
    std::optional<QUrl> currentRecordingURL() const override { return std::nullopt; }
    QCoro::Task<Outcome<>> startStreaming(std::optional<QString>) override
    {
        co_return Outcome<>::failure(QStringLiteral("Nepodařilo se připojit k Soniox serveru."));
    }
    QCoro::Task<QString> stopStreaming() override
    {
        log(QStringLiteral("[SonioxService] ⚠️ stopStreaming called but not streaming"));
        co_return QString();
    }
    QCoro::Task<> startEarlyConnection() override { co_return; }
    void startEarlyPreBuffering() override { }
    void cancelEarlyConnection() override { }

private:
    QString m_partialText;
};

} // namespace parlen
