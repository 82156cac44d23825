#pragma once
// The Soniox realtime streaming client.
//
// One stream per dictation: the microphone is captured, resampled to 16 kHz
// mono 16-bit PCM and sent over a websocket; the service answers with tokens
// that become the live text (`partialText`) and, at the stop, the final text.
//
// While the trigger key is held the socket can be opened and configured early
// and the microphone captured into a pre-buffer; the start then takes both
// over and sends the pre-buffer as the stream's first audio. A socket whose
// configuration differs from what the start needs is closed and replaced.
//
// Every socket carries a generation: a socket that was replaced, cancelled or
// dropped is closed, and whatever it reports later is ignored. A socket that
// fails while streaming is reconnected three times (after 0.5, 1 and 2 s),
// with the audio of the gap (up to 6 s) replayed in order; then the stream
// fails with a "sonioxStreamingError" notification carrying the stream's id.
// So do the service's own errors. A socket that answers nothing (no frame,
// nor the pong to a ping sent every second) for `answerTimeout` while the
// stream runs counts as lost.
//
// A stream's text holds all of its speech only when the stream heard and
// answered all of it (`heardAll`): a lost socket (reconnected or not), or a
// "<fin>" that did not come within the stop's wait, clears that; the stream's
// recording then holds what the text lacks.
//
// Main thread only. Time goes through the program's clock.

#include "transcription/SonioxService.h"
#include "transcription/EarlyCapture.h"
#include "transcription/ReconnectAudioBuffer.h"
#include "transcription/SpeculativeCorrections.h"
#include "transcription/StreamRecording.h"
#include "transcription/StreamingMicrophone.h"
#include "transcription/soniox/SonioxProtocol.h"
#include "transcription/soniox/SonioxTranscript.h"

#include "base/Clock.h"

#include <QByteArray>
#include <QPointer>
#include <QWebSocket>

#include <coroutine>
#include <memory>
#include <optional>

namespace parlen {


class SonioxStreamingService : public SonioxService {
    Q_OBJECT
public:
    SonioxStreamingService();
    ~SonioxStreamingService() override;

    // ---- what the dictation engine reads ----
    bool isStreaming() const override { return m_isStreaming; }
    bool isConnected() const override { return m_isConnected; }
    QString partialText() const override { return m_partialText; }
    void setPartialText(const QString& text) override;
    quint64 streamId() const override { return m_streamId; }
    QList<SonioxToken> tokensWithConfidence() const override { return m_transcript.allTokens(); }
    bool isFinalizingTranscription() const override { return m_isFinalizing; }
    bool isTranslationMode() const override { return m_translationTarget.has_value(); }
    // The saved WAV recording of the last stream, once its stop has written it.
    std::optional<QUrl> currentRecordingURL() const override { return m_recordingURL; }
    // The last failure of a stream, for the log and the tests.
    const std::optional<QString>& lastError() const { return m_lastError; }
    bool isPreBuffering() const { return m_isPreBuffering; }
    bool isEarlyWebSocketConnecting() const { return m_isEarlyConnecting; }

    // ---- streams ----
    QCoro::Task<Outcome<>> startStreaming(std::optional<QString> translationTarget) override;
    QCoro::Task<Outcome<>> startStreamingFrom(std::optional<QString> translationTarget,
                                              std::shared_ptr<EarlyCapture> capture) override;
    QCoro::Task<QString> stopStreaming() override;
    bool heardAll() const override { return m_heardAll; }

    // ---- early connection while the trigger key is held ----
    QCoro::Task<> startEarlyConnection() override;
    void startEarlyPreBuffering() override;
    void cancelEarlyConnection() override;
    void endEarlyCapture() override;
    Outcome<std::shared_ptr<EarlyCapture>> takeEarlyCapture() override;
    std::shared_ptr<EarlyCapture> takeCaptureOfFailedStream() override { return std::exchange(m_failedStreamCapture, nullptr); }
    std::unique_ptr<SonioxService> makeRecordedSpeechClient() const override;

    // ---- limits and pauses ----
    static constexpr Milliseconds keepaliveInterval { 7000 };
    static constexpr Milliseconds earlyConnectionWait { 5000 };
    static constexpr Milliseconds earlyConnectionPoll { 50 };
    static constexpr Milliseconds cleanupPause { 50 };
    static constexpr Milliseconds openTimeout { 30000 };
    static constexpr Milliseconds reconnectOpenTimeout { 10000 };
    static constexpr Milliseconds finalizationTimeout { 1500 };
    // A streaming socket is pinged this often; one that has answered nothing
    // for `answerTimeout` is treated as lost.
    static constexpr Milliseconds answerCheckInterval { 1000 };
    static constexpr Milliseconds answerTimeout { 4000 };
    // How long a finished stream's socket waits for the service's "finished"
    // before it is closed.
    static constexpr Milliseconds finishedWait { 100 };
    static constexpr int preBufferLimit = 96000;        // 3 s
    // The largest message (and frame) taken from the service: a response
    // carries the tokens of a few seconds of speech. Larger ones end the
    // connection.
    static constexpr qint64 maxIncomingMessageBytes = 512 * 1024;
    static constexpr int reconnectBufferLimit = 192000; // 6 s
    static constexpr int maxReconnectAttempts = 3;
    // Wait before reconnect attempt `attempt` (1-based): 0.5 s, 1 s, 2 s.
    static Milliseconds reconnectDelay(int attempt) { return Milliseconds(500 << (attempt - 1)); }

private:
    // ---- sockets ----
    struct OpenResult {
        bool ok = false;
        bool superseded = false; // the socket was replaced or dropped meanwhile
        QString error;
    };
    // Opens a new current socket (the previous one is closed), configures it
    // with `config` and wires its messages; `superseded` when something else
    // replaced or dropped it while it opened.
    QCoro::Task<OpenResult> openConfiguredSocket(QString apiKey, soniox::SessionConfig config, Milliseconds timeout);
    // Closes the current socket with `code` and forgets it; its late events are ignored.
    void dropSocket(quint16 code);
    // Lets a finished stream's socket end on its own: it is closed with 1000
    // when the service answers "finished" or after `finishedWait`.
    void retireSocket();
    void handleFrame(quint64 generation, const QByteArray& utf8);
    void handleDisconnected(quint64 generation, const QString& reason);
    bool sendText(const QString& text, const QString& failureLog);

    // ---- messages ----
    void handleTokens(const soniox::ServerMessage& message);
    void handleServerError(const soniox::ServerMessage& message);

    // ---- session ----
    void sendAudioChunk(const QByteArray& pcm);
    void startKeepalive();
    void sendKeepalive();
    void handleReceiveError(const QString& reason);
    // The stream no longer holds all of its speech (`heardAll`).
    void loseHearing(const QString& why);
    void checkAnswers();
    QCoro::Task<> reconnect(quint64 stream);
    void reportStreamingFailure(const QString& message);
    // The user's text for an upgrade the service refused for the key or for
    // too many requests; empty for any other failure of `openWebSocket`.
    static QString refusalText(const QString& openFailure);
    // `microphoneLost`: the microphone went away (not the service).
    void postStreamingError(const QString& error, const QString& userMessage = {}, bool microphoneLost = false);
    void handleWake();
    void updatePartialText(const QString& text);
    void publishPartialText(const QString& text);
    void requestStopForCap();
    QString currentText() const { return m_transcript.currentText(isTranslationMode()); }
    soniox::SessionConfig sessionConfigFor(const std::optional<QString>& translationTarget) const;

    // ---- finalization ----
    class FinalizationWait;
    void resumeFinalization(bool timedOut);

    // ---- audio ----
    // Streams go on from `microphone` from now on.
    void useMicrophone(std::unique_ptr<StreamingMicrophone> microphone);
    Outcome<> startAudioCapture();
    void stopAudioCapture();
    void handleConvertedAudio(const QByteArray& pcm);
    void flushPreBuffer();
    void createTemporaryAudioFile();

    // Published state.
    bool m_isConnected = false;
    bool m_isStreaming = false;
    bool m_isFinalizing = false;
    QString m_partialText;
    std::optional<QString> m_lastError;
    quint64 m_streamId = 0;

    // The current socket.
    std::unique_ptr<QWebSocket> m_socket;
    quint64 m_socketGeneration = 0;
    soniox::SessionConfig m_socketConfig;
    bool m_isEarlyConnecting = false;
    // Counts the cancels of the early connection and the starts of a stream:
    // an early connection cancelled or overtaken while its key was read opens
    // nothing.
    quint64 m_earlyConnectionCancels = 0;
    bool m_isStarting = false;
    bool m_isStopping = false;

    // The stream.
    std::optional<QString> m_translationTarget;
    soniox::SessionConfig m_streamConfig;
    SonioxTranscript m_transcript;
    SpeculativeCorrections m_corrections { QStringLiteral("[SonioxService]") };
    Milliseconds m_streamingStart { 0 };
    int m_audioChunkCount = 0;
    qint64 m_totalAudioBytes = 0;
    int m_reconnectAttempts = 0;
    ReconnectAudioBuffer m_reconnectBuffer { reconnectBufferLimit };
    ScopedTimer m_keepalive;
    // The stream heard and answered all of its audio so far.
    bool m_heardAll = true;
    // When the current socket last gave any sign of life (a frame or a pong).
    Milliseconds m_lastAnswer { 0 };
    ScopedTimer m_answerWatch;

    // Finalization.
    bool m_receivedFin = false;
    std::coroutine_handle<> m_finalizationWaiter;
    ScopedTimer m_finalizationTimer;

    // Audio.
    std::unique_ptr<StreamingMicrophone> m_microphone;
    QByteArray m_preBuffer;
    bool m_isPreBuffering = false;
    // The pre-buffer is complete: its microphone was stopped at the release.
    bool m_earlyCaptureEnded = false;
    StreamRecording m_recording { QStringLiteral("soniox_audio_"), soniox::sampleRate };
    QString m_recordingPath;
    std::optional<QUrl> m_recordingURL;
    // The speech of the last stream that lost its connection for good, until the dictation takes it.
    std::shared_ptr<EarlyCapture> m_failedStreamCapture;
    // Made for one dictation's recorded speech (`makeRecordedSpeechClient`).
    bool m_recordedSpeech = false;
};

} // namespace parlen
