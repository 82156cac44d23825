#pragma once
// The OpenAI realtime streaming client: captures the microphone, streams it
// as 16-bit PCM at 24 kHz over a websocket to the service's realtime
// transcription interface (OpenAIRealtimeProtocol.h), assembles the live text
// from its events and hands the final text to the dictation engine.
//
// One stream: the start reuses an early socket and an early capture when the
// trigger key opened them, or opens both itself (the capture first, so that
// speech spoken while connecting is buffered and sent first). A socket counts
// as connected only once the service has accepted the session settings
// ("session.updated"); a refusal ("error" answering the update) or a key the
// handshake refuses (401, 403) ends the start with an error that says so. While streaming,
// a dropped socket is reopened up to three times (after 0.5, 1 and 2 s), with
// the audio captured meanwhile (up to 6 s) sent first on the new socket; when
// that fails the stream ends and "openAIRealtimeStreamingError" is posted with
// the stream's id. A socket that answers nothing (no event, nor the pong to a
// ping sent every second) for `answerTimeout` while the stream runs counts as
// dropped. The stop commits the audio, waits at most 1.5 s for its
// transcript, closes the socket with code 1000 and returns the text.
//
// A stream's text holds all of its speech only when the stream heard and
// answered all of it (`heardAll`): a dropped socket (reconnected or not), or
// a transcript of the stop's own commit that did not come within the wait,
// clears that; the stream's recording then holds what the text lacks. A
// commit of the service's voice-activity detection that crosses the stop's
// commit is not its answer.
//
// Every socket belongs to one connection attempt; a socket that another one
// replaced is closed (code 1001) and whatever it still reports is ignored.
// The stream's audio is kept as a WAV recording in "Parlen/Recordings" of the
// documents folder, one file per stream.
//
// Main thread only. Log lines begin with "[OpenAIRealtimeTranscription] ".

#include "core/system/ApiKeyCache.h"
#include "transcription/OpenAIRealtimeTranscript.h"
#include "transcription/EarlyCapture.h"
#include "transcription/OpenAIRealtimeTranscriptionService.h"
#include "transcription/ReconnectAudioBuffer.h"
#include "transcription/SpeculativeCorrections.h"
#include "transcription/StreamRecording.h"

#include "base/Cancellation.h"
#include "base/Clock.h"

#include <QByteArray>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <memory>
#include <optional>

class QWebSocket;

namespace parlen {

class StreamingMicrophone;

// The client's errors, with the descriptions the user sees.
enum class OpenAIRealtimeError { noAPIKey, invalidURL, connectionFailed, audioError, timeout };
QString openAIRealtimeErrorDescription(OpenAIRealtimeError error);

class OpenAIRealtimeClient final : public OpenAIRealtimeTranscriptionService {
    Q_OBJECT
public:
    OpenAIRealtimeClient();
    ~OpenAIRealtimeClient() override;

    static inline const QString logTag = QStringLiteral("[OpenAIRealtimeTranscription]");
    static constexpr int maxReconnectAttempts = 3;
    static constexpr qsizetype maxReconnectBufferSize = 288000; // 6 s
    static constexpr int characterLimit = 10000;
    // The largest message (and frame) taken from the service: its events are
    // small JSON objects, and a completed transcript of the whole character
    // limit escaped is well under this. Larger ones end the connection.
    static constexpr qint64 maxIncomingMessageBytes = 512 * 1024;
    // The most turns one stream keeps, with or without text: a real stream
    // commits a turn every few seconds at most.
    static constexpr int maxCommittedTurns = 2000;
    static constexpr Milliseconds earlyConnectionWait { 5000 };
    static constexpr Milliseconds earlyConnectionPoll { 50 };
    static constexpr Milliseconds connectTimeout { 30000 };
    static constexpr Milliseconds reconnectTimeout { 10000 };
    static constexpr Milliseconds finalTranscriptWait { 1500 };
    // A streaming socket is pinged this often; one that has answered nothing
    // for `answerTimeout` is treated as dropped.
    static constexpr Milliseconds answerCheckInterval { 1000 };
    static constexpr Milliseconds answerTimeout { 4000 };
    static constexpr Milliseconds closeTimeout { 5000 };
    // How long the service may take to accept or refuse the session settings.
    static constexpr Milliseconds sessionAnswerTimeout { 10000 };
    static inline const QString recordingsFolder = QStringLiteral("Recordings");

    bool isStreaming() const override { return m_isStreaming; }
    bool isConnected() const override { return m_isConnected; }
    QString partialText() const override { return m_partialText; }
    quint64 streamId() const override { return m_streamId; }
    // True while a stop waits for the last transcription.
    bool isFinalizingTranscription() const { return m_isFinalizingTranscription; }
    // The last error: a message of the service, or why reconnecting failed.
    std::optional<QString> lastError() const { return m_lastError; }

    QCoro::Task<Outcome<>> startStreaming() override;
    QCoro::Task<Outcome<>> startStreamingFrom(std::shared_ptr<EarlyCapture> capture) override;
    QCoro::Task<QString> stopStreaming() override;
    bool heardAll() const override { return m_heardAll; }
    std::optional<QUrl> currentRecordingURL() const override { return m_savedRecording; }
    void resetText() override;
    QCoro::Task<> startEarlyConnection() override;
    void startEarlyPreBuffering() override;
    void cancelEarlyConnection() override;
    void endEarlyCapture() override;
    Outcome<std::shared_ptr<EarlyCapture>> takeEarlyCapture() override;
    std::shared_ptr<EarlyCapture> takeCaptureOfFailedStream() override { return std::exchange(m_failedStreamCapture, nullptr); }
    std::unique_ptr<OpenAIRealtimeTranscriptionService> makeRecordedSpeechClient() const override;

    // After the system woke from sleep: any socket is stale and is dropped,
    // with the early pre-buffer.
    void handleWake();

    // State for tests and diagnostics.
    const OpenAIRealtimeTranscript& transcript() const { return m_transcript; }
    bool isPreBuffering() const { return m_isPreBuffering; }
    bool isEarlyWebSocketConnecting() const { return m_isEarlyWebSocketConnecting; }
    bool isSessionConfigured() const { return m_sessionConfigured; }
    bool hasWebSocket() const;
    int reconnectAttempts() const { return m_reconnectAttempts; }
    qsizetype preBufferSize() const { return m_preBuffer.size(); }
    qsizetype reconnectBufferSize() const { return m_reconnectAudioBuffer.size(); }
    int audioChunkCount() const { return m_audioChunkCount; }
    qint64 totalAudioBytes() const { return m_totalAudioBytes; }
    // The recording of the last stream (written once its stop has returned).
    QString currentRecordingPath() const { return m_currentRecordingPath; }
    QString temporaryAudioPath() const { return m_recording.temporaryPath(); }

private:
    struct Connection;
    enum class ConnectResult { configured, failed, superseded, refused };
    struct Connected {
        ConnectResult result = ConnectResult::failed;
        QString error;
        // For the user, in the interface language, when the connection failed.
        QString userMessage = {};
    };

    // ---- connection ----
    QCoro::Task<ApiKeyCache::Answer> loadKey() const;
    QCoro::Task<Connected> connectSocket(QString key, QUrl url, Milliseconds timeout);
    Outcome<> sendSessionConfig(Connection& connection);
    // The user's text for the error refusing the session update.
    static QString sessionRefusalText(const QString& param, const QString& message);
    Outcome<> sendText(const QByteArray& message);
    void retire(const std::shared_ptr<Connection>& connection, int closeCode);
    void dropSocket(int closeCode);
    void handleDisconnect(const std::shared_ptr<Connection>& connection);

    // ---- events ----
    void handleMessage(const QString& text);
    void handleCompleted(const QString& itemId, const std::optional<QString>& transcript);
    void finishItem(const QString& itemId);
    void updatePartialText();
    void setPartialText(const QString& text);
    void checkFinalTranscript();

    // ---- audio ----
    // Streams go on from `microphone` from now on.
    void useMicrophone(std::unique_ptr<StreamingMicrophone> microphone);
    Outcome<> startAudioCapture();
    void stopAudioCapture();
    // Ends a capture that never became a stream, with its buffer and its file.
    void discardCapture();
    void handleAudioData(const QByteArray& chunk);
    void sendAudioChunk(const QByteArray& chunk);
    bool commitAudioBuffer();

    // ---- reconnect ----
    void handleReceiveError(const QString& description);
    // The stream no longer holds all of its speech (`heardAll`).
    void loseHearing(const QString& why);
    void checkAnswers();
    QCoro::Task<> reconnect(quint64 stream, CancelToken cancel);
    QCoro::Task<Outcome<>> attemptReconnect();
    void handleReconnectFailure(const QString& reason);

    // ---- recordings ----
    void createTempAudioFile();
    void closeTempAudioFile() { m_recording.discard(); }

    // Published state.
    bool m_isConnected = false;
    bool m_isStreaming = false;
    QString m_partialText;
    std::optional<QString> m_lastError;
    bool m_isFinalizingTranscription = false;

    // The socket and the connection attempt that opened it.
    std::shared_ptr<Connection> m_connection;
    bool m_sessionConfigured = false;

    quint64 m_streamId = 0;
    std::unique_ptr<StreamingMicrophone> m_microphone;
    int m_audioChunkCount = 0;
    qint64 m_totalAudioBytes = 0;
    OpenAIRealtimeTranscript m_transcript;
    QByteArray m_preBuffer;
    bool m_isPreBuffering = false;
    bool m_isEarlyWebSocketConnecting = false;
    // The pre-buffer is complete: its microphone was stopped at the release.
    bool m_earlyCaptureEnded = false;
    // Counts the cancels of the early connection and the starts of a stream:
    // an early connection cancelled or overtaken while its key was read opens
    // nothing.
    quint64 m_earlyConnectionCancels = 0;
    int m_reconnectAttempts = 0;
    ReconnectAudioBuffer m_reconnectAudioBuffer { maxReconnectBufferSize };
    CancelSource m_reconnectCancel;
    SpeculativeCorrections m_corrections { logTag };
    std::optional<Milliseconds> m_streamingStartTime;
    StreamRecording m_recording;
    QString m_currentRecordingPath;

    // The service said speech started and has not said it ended (in this session).
    bool m_speechDetected = false;
    // The speech of the last stream that lost its connection for good, until the dictation takes it.
    std::shared_ptr<EarlyCapture> m_failedStreamCapture;
    // Made for one dictation's recorded speech (`makeRecordedSpeechClient`).
    bool m_recordedSpeech = false;

    // The stream heard and answered all of its audio so far.
    bool m_heardAll = true;
    // When the current socket last gave any sign of life (an event or a pong).
    Milliseconds m_lastAnswer { 0 };
    ScopedTimer m_answerWatch;
    // The service said speech ended: the commit of its voice-activity
    // detection follows, which answers no commit of ours.
    bool m_voiceCommitDue = false;
    std::optional<QUrl> m_savedRecording;

    // The stop's wait for the transcript of the committed audio.
    bool m_awaitingFinal = false;
    bool m_commitAnswered = false; // committed, or refused
    QString m_commitEventId;
    QSet<QString> m_pendingItems; // committed turns not yet transcribed
    CancelSource m_finalTranscript;
};

} // namespace parlen
