#include "transcription/soniox/SonioxStreamingService.h"

#include "base/Files.h"
#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/DictationControl.h"
#include "core/store/AppState.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "core/text/TextUnits.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/WebSocketOpen.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <span>
#include <utility>

namespace parlen {

namespace {

void slog(const QString& message)
{
    log(QStringLiteral("[SonioxService] ") + message);
}

// Closes a socket we no longer want and lets it go once it is closed (or
// after a while, when the peer never answers the close).
void closeAndDispose(QWebSocket* socket, quint16 code)
{
    if (socket->property("parlenClosing").toBool())
        return;
    socket->setProperty("parlenClosing", true);
    QObject::disconnect(socket, &QWebSocket::textMessageReceived, nullptr, nullptr);
    QObject::disconnect(socket, &QWebSocket::binaryMessageReceived, nullptr, nullptr);
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // Never inside the socket's own signal: from the event loop.
    QMetaObject::invokeMethod(
        socket,
        [socket, code] {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->close(QWebSocketProtocol::CloseCode(code));
                Clock::shared().singleShot(Milliseconds(5000), socket, [socket] {
                    socket->abort();
                    socket->deleteLater();
                });
            } else {
                socket->abort();
                socket->deleteLater();
            }
        },
        Qt::QueuedConnection);
}

// What ended a connection, as the log tells it: the service's own reason, the
// socket's error, or else the close itself with its code (a clean close by
// the service is no unknown error).
QString endOf(const QWebSocket& socket)
{
    if (!socket.closeReason().isEmpty())
        return socket.closeReason();
    if (socket.error() != QAbstractSocket::UnknownSocketError)
        return socket.errorString();
    return QStringLiteral("the service closed the connection (code %1)").arg(int(socket.closeCode()));
}

// The key as the keyring gave it, waited for without holding up the interface.
QCoro::Task<ApiKeyCache::Answer> storedApiKey()
{
    return ApiKeyCache::shared().read(KeychainManager::sonioxAccount);
}

} // namespace

// ---- construction ----

SonioxStreamingService::SonioxStreamingService()
{
    connect(&SleepWakeMonitor::shared(), &SleepWakeMonitor::didWake, this, &SonioxStreamingService::handleWake);
    useMicrophone(std::make_unique<StreamingMicrophone>(soniox::sampleRate, QStringLiteral("[SonioxService]")));
    slog(QStringLiteral("Initialized"));
}

void SonioxStreamingService::useMicrophone(std::unique_ptr<StreamingMicrophone> microphone)
{
    if (m_microphone)
        m_microphone->stop();
    m_microphone = std::move(microphone);
    connect(m_microphone.get(), &StreamingMicrophone::chunkCaptured, this, &SonioxStreamingService::handleConvertedAudio);
    // A microphone lost mid-dictation ends the dictation with the error card,
    // as it does for a file recording.
    connect(m_microphone.get(), &StreamingMicrophone::lost, this, [this](const QString& description) {
        if (!m_isStreaming)
            return;
        slog(QStringLiteral("❌ Microphone lost during streaming"));
        m_lastError = description;
        postStreamingError(description, description, true);
    });
}

SonioxStreamingService::~SonioxStreamingService()
{
    m_keepalive.cancel();
    m_finalizationTimer.cancel();
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
}

// ---- published text ----

void SonioxStreamingService::setPartialText(const QString& text)
{
    publishPartialText(text);
}

void SonioxStreamingService::publishPartialText(const QString& text)
{
    if (text == m_partialText)
        return;
    m_partialText = text;
    emit partialTextChanged();
}

void SonioxStreamingService::updatePartialText(const QString& text)
{
    // Held at the cap: the stop has been asked for and the text stays as shown.
    if (m_transcript.isHeld())
        return;
    bool reached = false;
    const QString shown = SonioxTranscript::capped(text, &reached);
    publishPartialText(shown);
    if (reached) {
        m_transcript.hold();
        slog(QStringLiteral("⚠️ Character limit reached (%1)").arg(SonioxTranscript::characterCap));
        // A dictation's recorded speech has no recording left to stop.
        if (!m_recordedSpeech)
            DictationControl::shared().requestStopDictation();
    }
}

void SonioxStreamingService::requestStopForCap()
{
    slog(QStringLiteral("⚠️ Character limit reached (%1) during streaming, stopping dictation")
             .arg(SonioxTranscript::characterCap));
    if (!m_recordedSpeech)
        DictationControl::shared().requestStopDictation();
}

soniox::SessionConfig SonioxStreamingService::sessionConfigFor(const std::optional<QString>& translationTarget) const
{
    const AppState& state = AppState::shared();
    return soniox::makeSessionConfig(translationTarget, state.dictionary(), state.textExpansions());
}

// ---- start ----

QCoro::Task<Outcome<>> SonioxStreamingService::startStreaming(std::optional<QString> translationTarget)
{
    return startStreamingFrom(std::move(translationTarget), nullptr);
}

QCoro::Task<Outcome<>> SonioxStreamingService::startStreamingFrom(std::optional<QString> translationTarget,
                                                                  std::shared_ptr<EarlyCapture> capture)
{
    QPointer<SonioxStreamingService> self(this);
    struct Starting {
        QPointer<SonioxStreamingService> service;
        ~Starting()
        {
            if (service)
                service->m_isStarting = false;
        }
    } starting { self };
    m_isStarting = true;
    // An early connection still waiting for its key opens nothing: the
    // start opens the dictation's socket, and a key that comes after the
    // dictation ended would leave a socket open for nobody.
    ++m_earlyConnectionCancels;
    // The speech of an earlier failed stream that nobody took goes now.
    m_failedStreamCapture.reset();

    if (translationTarget && translationTarget->isEmpty())
        translationTarget.reset();
    m_translationTarget = translationTarget;
    publishPartialText(QString());
    m_reconnectAttempts = 0;

    if (capture && m_isPreBuffering) {
        // The dictation brings its own recording: a pre-buffer left here belongs to nobody.
        slog(QStringLiteral("🛑 Stopping early pre-buffering (the dictation brings its own recording)"));
        stopAudioCapture();
        m_isPreBuffering = false;
        m_earlyCaptureEnded = false;
        m_preBuffer.clear();
        m_recording.discard();
    }
    // While the keyring takes its time the microphone records already: what
    // is said meanwhile goes out first once the key is there.
    if (!capture && !ApiKeyCache::shared().known(KeychainManager::sonioxAccount) && !m_isPreBuffering)
        startEarlyPreBuffering();
    const ApiKeyCache::Answer storedKey = co_await storedApiKey();
    if (!self)
        co_return Outcome<>::failure(L(LocalizedString::errorSonioxConnectionFailed));
    const bool resumeCapture = capture || (m_isPreBuffering && (m_microphone->isRunning() || m_earlyCaptureEnded));
    const qsizetype preBuffered = m_preBuffer.size();

    if (!storedKey.present()) {
        slog(storedKey.unread() ? QStringLiteral("❌ API key not given by the keyring (locked or unavailable)")
                                : QStringLiteral("❌ No API key"));
        stopAudioCapture();
        m_isPreBuffering = false;
        m_preBuffer.clear();
        m_recording.discard();
        co_return Outcome<>::failure(storedKey.unread()
                                         ? L(LocalizedString::errorKeyringLockedMessage).arg(QStringLiteral("Soniox"))
                                         : L(LocalizedString::errorSonioxNoAPIKey));
    }
    const std::optional<QString> key = storedKey.key;

    if (m_isEarlyConnecting) {
        slog(QStringLiteral("⏳ Waiting for early WebSocket connection to complete..."));
        const Milliseconds deadline = Clock::shared().monotonic() + earlyConnectionWait;
        while (m_isEarlyConnecting && Clock::shared().monotonic() < deadline) {
            co_await Clock::shared().sleep(earlyConnectionPoll);
            if (!self)
                co_return Outcome<>::failure(L(LocalizedString::errorSonioxConnectionFailed));
        }
        if (m_isEarlyConnecting) {
            slog(QStringLiteral("⚠️ Early WebSocket connection timed out after 5s, will create new connection"));
            m_isEarlyConnecting = false;
        }
    }

    const soniox::SessionConfig config = sessionConfigFor(m_translationTarget);
    bool usable = m_socket && m_isConnected;
    if (usable && m_socketConfig != config) {
        // The early socket was configured for another translation target or
        // other hints: this stream needs its own.
        slog(QStringLiteral("♻️ Early WebSocket configuration differs from this stream's, reconnecting"));
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        m_isConnected = false;
        usable = false;
    }

    if (m_isStreaming || (m_socket && !m_isConnected)) {
        slog(QStringLiteral("Cleaning up previous WebSocket state..."));
        if (m_socket && !m_isConnected) {
            slog(QStringLiteral("Closing existing disconnected WebSocket..."));
            dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        }
        if (!usable)
            m_isConnected = false;
        m_isStreaming = false;
        co_await Clock::shared().sleep(cleanupPause);
        if (!self)
            co_return Outcome<>::failure(L(LocalizedString::errorSonioxConnectionFailed));
        slog(QStringLiteral("✅ Previous WebSocket state cleaned up"));
        usable = usable && m_socket && m_isConnected;
    }

    // A new stream.
    m_transcript.clear();
    m_audioChunkCount = 0;
    m_totalAudioBytes = 0;
    m_streamingStart = Clock::shared().monotonic();
    m_lastError.reset();
    m_reconnectBuffer.clear();
    m_corrections.load();
    ++m_streamId;
    m_streamConfig = config;
    // Every stream has a recording of its own.
    m_recordingPath = StreamRecording::newRecordingPath(QStringLiteral("recordings"), QStringLiteral("soniox_"),
                                                        Clock::shared().now());
    if (m_recordingPath.isEmpty())
        slog(QStringLiteral("❌ Failed to create recordings directory: ") + files::documentsDirectory()
             + QStringLiteral("/recordings"));
    m_recordingURL.reset();

    // Wake from sleep while the start waited ends the pre-buffering: then
    // the capture starts afresh. The dictation's own recording goes on where
    // it is until the stream runs.
    if (capture) {
        slog(QStringLiteral("========== CONTINUING FROM THE DICTATION'S OWN RECORDING (%1s) ==========")
                 .arg(QString::number(capture->seconds(), 'f', 1)));
    } else if (resumeCapture && m_isPreBuffering && (m_microphone->isRunning() || m_earlyCaptureEnded)) {
        slog(QStringLiteral("========== CONTINUING FROM EARLY PRE-BUFFER (%1 bytes) ==========").arg(preBuffered));
    } else {
        createTemporaryAudioFile();
        m_preBuffer.clear();
        m_isPreBuffering = true;
        m_earlyCaptureEnded = false;
        const Outcome<> captured = startAudioCapture();
        if (!captured) {
            slog(QStringLiteral("❌ Failed to start audio capture: ") + captured.error());
            m_isPreBuffering = false;
            m_recording.discard();
            co_return Outcome<>::failure(L(LocalizedString::errorSonioxAudio));
        }
        slog(QStringLiteral("========== STARTING STREAMING =========="));
        slog(QStringLiteral("✅ Pre-buffering started (capturing audio during WebSocket setup)"));
    }

    if (usable) {
        slog(QStringLiteral("✅ Using early WebSocket connection (already connected during delay)"));
    } else {
        const std::optional<QUrl> url = soniox::endpointURL();
        if (!url) {
            stopAudioCapture();
            m_isPreBuffering = false;
            m_recording.discard();
            co_return Outcome<>::failure(L(LocalizedString::errorSonioxInvalidURL));
        }
        slog(QStringLiteral("🔌 WebSocket connecting to %1...").arg(url->toString()));
        const OpenResult opened = co_await openConfiguredSocket(*key, config, openTimeout);
        if (!self)
            co_return Outcome<>::failure(L(LocalizedString::errorSonioxConnectionFailed));
        if (!opened.ok) {
            slog(QStringLiteral("❌ Failed to send init config: ")
                 + (opened.superseded ? QStringLiteral("the connection was closed while it opened") : opened.error));
            stopAudioCapture();
            if (!opened.superseded)
                dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
            m_isPreBuffering = false;
            m_recording.discard();
            // A key the handshake refused is no connection problem: say which it is.
            if (!opened.superseded) {
                if (const QString refusal = refusalText(opened.error); !refusal.isEmpty())
                    co_return Outcome<>::failure(refusal);
            }
            co_return Outcome<>::failure(L(LocalizedString::errorSonioxConnectionFailed));
        }
        m_isConnected = true;
        slog(QStringLiteral("✅ WebSocket connected and configured"));
    }

    // From here on, in one run: the pre-buffer goes out as the first audio.
    if (capture) {
        // All the dictation recorded becomes the pre-buffer; its microphone,
        // while it still runs, and its recording go on as the stream's.
        m_preBuffer = capture->takeAudio();
        m_recording.takeOver(capture->recording());
        if (std::unique_ptr<StreamingMicrophone> microphone = capture->takeMicrophone())
            useMicrophone(std::move(microphone));
        else
            slog(QStringLiteral("The dictation's recording has ended: the stream sends it and nothing more"));
    }
    m_isStreaming = true;
    m_isPreBuffering = false;
    m_heardAll = true;
    m_lastAnswer = Clock::shared().monotonic();
    m_answerWatch = Clock::shared().repeating(answerCheckInterval, this, [this] { checkAnswers(); });
    startKeepalive();
    flushPreBuffer();
    co_return Outcome<>::success();
}

void SonioxStreamingService::flushPreBuffer()
{
    if (!m_preBuffer.isEmpty()) {
        const QByteArray buffered = std::exchange(m_preBuffer, QByteArray());
        slog(QStringLiteral("📤 Flushing pre-buffer: %1 bytes (%2ms of audio)")
                 .arg(buffered.size())
                 .arg(buffered.size() / soniox::bytesPerMillisecond));
        sendAudioChunk(buffered);
    }
    slog(QStringLiteral("✅ Audio capture started, ready for speech"));
}

// ---- stop ----

class SonioxStreamingService::FinalizationWait {
public:
    explicit FinalizationWait(SonioxStreamingService* service) : m_service(service) { }
    bool await_ready() const { return m_service->m_receivedFin; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_service->m_finalizationWaiter = handle;
        SonioxStreamingService* service = m_service;
        m_service->m_finalizationTimer = Clock::shared().singleShot(finalizationTimeout, service,
                                                                    [service] { service->resumeFinalization(true); });
    }
    void await_resume() const { }

private:
    SonioxStreamingService* m_service;
};

void SonioxStreamingService::resumeFinalization(bool timedOut)
{
    if (!m_finalizationWaiter)
        return;
    const std::coroutine_handle<> waiter = std::exchange(m_finalizationWaiter, std::coroutine_handle<>());
    m_finalizationTimer.cancel();
    if (timedOut)
        slog(QStringLiteral("⚠️ Finalization timeout after 1.5s"));
    // The stop goes on from the event loop, never inside a socket's signal.
    QMetaObject::invokeMethod(
        this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<QString> SonioxStreamingService::stopStreaming()
{
    QPointer<SonioxStreamingService> self(this);
    if (!m_isStreaming) {
        slog(QStringLiteral("⚠️ stopStreaming called but not streaming"));
        co_return currentText();
    }

    const double duration = double((Clock::shared().monotonic() - m_streamingStart).count()) / 1000.0;
    slog(QStringLiteral("========== STOPPING STREAMING =========="));
    slog(QStringLiteral("Duration: %1s").arg(QString::number(duration, 'f', 2)));
    slog(QStringLiteral("Audio chunks sent: %1").arg(m_audioChunkCount));
    slog(QStringLiteral("Total audio bytes: %1 (%2 KB)").arg(m_totalAudioBytes).arg(m_totalAudioBytes / 1024));
    slog(QStringLiteral("Current tokens count: %1").arg(m_transcript.tokenCount()));

    m_isStopping = true;
    m_reconnectAttempts = 0;
    m_answerWatch.cancel();
    // What the resampler still holds is the end of the speech.
    handleConvertedAudio(m_microphone->stop());
    slog(QStringLiteral("Audio capture stopped"));
    m_keepalive.cancel();

    updatePartialText(currentText());
    slog(QStringLiteral("Text updated immediately: %1 chars").arg(text::characterCount(m_partialText)));

    // The recording is written while the service finalizes.
    const QString recordingPath = std::exchange(m_recordingPath, QString());
    std::optional<QCoro::Task<Outcome<StreamRecording::Saved>>> saving;
    if (!recordingPath.isEmpty() && m_recording.isOpen() && m_recording.bytesWritten() > 0)
        saving.emplace(m_recording.saveAsWav(recordingPath));
    else
        m_recording.discard();

    m_isFinalizing = true;
    m_receivedFin = false;
    slog(QStringLiteral("Sending finalize command..."));
    const bool finalizeSent = sendText(soniox::finalizeFrame, QStringLiteral("❌ Failed to send finalize command: "));
    if (finalizeSent)
        slog(QStringLiteral("✅ Finalize command sent"));

    const Milliseconds waitStart = Clock::shared().monotonic();
    // Without a connection no "<fin>" can come: the text so far is final.
    if (finalizeSent) {
        co_await FinalizationWait(this);
        if (!self)
            co_return QString();
    }
    slog(QStringLiteral("Finalization completed in %1ms (received <fin>: %2)")
             .arg((Clock::shared().monotonic() - waitStart).count())
             .arg(m_receivedFin ? QStringLiteral("true") : QStringLiteral("false")));
    if (!m_receivedFin)
        loseHearing(QStringLiteral("the final answer did not come"));

    updatePartialText(currentText());
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState && m_isConnected) {
        m_socket->sendBinaryMessage(QByteArray());
        slog(QStringLiteral("✅ Empty frame sent (session closed)"));
    } else {
        slog(QStringLiteral("❌ Failed to send empty frame: no open connection"));
    }
    // The socket ends on its own once the service has finished.
    retireSocket();
    m_isFinalizing = false;
    m_isConnected = false;
    m_isStreaming = false;
    m_isStopping = false;

    const QString finalText = m_corrections.apply(
        SonioxTranscript::capped(m_transcript.repairedText(isTranslationMode()), nullptr));
    slog(QStringLiteral("========== FINAL RESULT =========="));
    slog(QStringLiteral("Final tokens: %1, non-final: %2")
             .arg(m_transcript.finalTokens().size())
             .arg(m_transcript.nonFinalTokens().size()));
    slog(QStringLiteral("Final text: %1 chars").arg(text::characterCount(finalText)));
    publishPartialText(finalText);

    m_isPreBuffering = false;
    m_earlyCaptureEnded = false;
    m_isEarlyConnecting = false;
    m_preBuffer.clear();

    if (saving) {
        const Outcome<StreamRecording::Saved> saved = co_await std::move(*saving);
        if (!self)
            co_return finalText;
        if (saved) {
            slog(QStringLiteral("✅ Saved %1 KB audio (%2s) to %3")
                     .arg(saved.value().wavBytes / 1024)
                     .arg(QString::number(saved.value().seconds, 'f', 1))
                     .arg(QFileInfo(recordingPath).fileName()));
            m_recordingURL = QUrl::fromLocalFile(recordingPath);
            slog(QStringLiteral("🎤 Audio saved to: ") + recordingPath);
        } else {
            slog(QStringLiteral("❌ Failed to save audio (background): ") + saved.error());
        }
    }
    co_return finalText;
}

void SonioxStreamingService::createTemporaryAudioFile()
{
    if (!m_recording.create())
        slog(QStringLiteral("❌ Failed to create the temporary audio file"));
}

// ---- early connection ----

void SonioxStreamingService::startEarlyPreBuffering()
{
    if (m_isPreBuffering || m_isStreaming) {
        slog(QStringLiteral("⚠️ Already pre-buffering or streaming"));
        return;
    }
    slog(QStringLiteral("🎙️ Starting early pre-buffering..."));
    m_earlyCaptureEnded = false;
    m_preBuffer.clear();
    createTemporaryAudioFile();
    m_isPreBuffering = true;
    const Outcome<> captured = startAudioCapture();
    if (!captured) {
        slog(QStringLiteral("❌ Failed to start early pre-buffering: ") + captured.error());
        m_isPreBuffering = false;
        return;
    }
    slog(QStringLiteral("✅ Early pre-buffering started (capturing audio during hold delay)"));
}

QCoro::Task<> SonioxStreamingService::startEarlyConnection()
{
    QPointer<SonioxStreamingService> self(this);
    if (m_socket || m_isConnected || m_isEarlyConnecting || m_isStreaming) {
        slog(QStringLiteral("⚠️ WebSocket already connected or connecting"));
        co_return;
    }
    const quint64 cancels = m_earlyConnectionCancels;
    const ApiKeyCache::Answer key = co_await storedApiKey();
    if (!self)
        co_return;
    // The key was let go (or the dictation cancelled) while the keyring was asked.
    if (m_earlyConnectionCancels != cancels) {
        slog(QStringLiteral("🛑 Early WebSocket connection cancelled while the key was read"));
        co_return;
    }
    if (!key.present()) {
        slog(QStringLiteral("⚠️ No API key for early WebSocket connection"));
        co_return;
    }
    // A start or another early connection went ahead while the keyring was
    // asked: it opens the socket, one for the dictation.
    if (m_socket || m_isConnected || m_isEarlyConnecting || m_isStreaming || m_isStarting) {
        slog(QStringLiteral("⚠️ WebSocket already connected or connecting"));
        co_return;
    }
    if (!soniox::endpointURL()) {
        slog(QStringLiteral("⚠️ Invalid WebSocket URL"));
        co_return;
    }
    m_isEarlyConnecting = true;
    const Milliseconds started = Clock::shared().monotonic();
    slog(QStringLiteral("🔌 Starting early WebSocket connection..."));
    // Configured as the last stream was; a start that needs another
    // configuration replaces the socket.
    const OpenResult opened = co_await openConfiguredSocket(key.key, sessionConfigFor(m_translationTarget), openTimeout);
    if (!self)
        co_return;
    const qint64 elapsed = (Clock::shared().monotonic() - started).count();
    if (opened.superseded) {
        // Cancelled, dropped after a wake, or given up by a start: whoever
        // did it has set the state already.
        slog(QStringLiteral("⚠️ Early WebSocket connection abandoned after %1ms").arg(elapsed));
        co_return;
    }
    if (opened.ok) {
        m_isConnected = true;
        m_isEarlyConnecting = false;
        slog(QStringLiteral("✅ Early WebSocket connected and configured (during delay) in %1ms").arg(elapsed));
        co_return;
    }
    slog(QStringLiteral("⚠️ Early WebSocket connection failed after %1ms: %2").arg(elapsed).arg(opened.error));
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
    m_isConnected = false;
    m_isEarlyConnecting = false;
}

void SonioxStreamingService::cancelEarlyConnection()
{
    // An early connection still waiting for its key opens nothing.
    ++m_earlyConnectionCancels;
    // A stream that runs, or a start under way, owns the capture and the socket.
    if (m_isStreaming || m_isStarting)
        return;
    if (m_isPreBuffering) {
        slog(QStringLiteral("🛑 Stopping early pre-buffering (cancelled)"));
        stopAudioCapture();
        m_isPreBuffering = false;
        m_earlyCaptureEnded = false;
        m_preBuffer.clear();
        m_recording.discard();
    }
    if (!m_isEarlyConnecting && !m_socket)
        return;
    slog(QStringLiteral("🛑 Closing early WebSocket connection (cancelled)"));
    m_isEarlyConnecting = false;
    if (m_socket) {
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        m_isConnected = false;
    }
}

void SonioxStreamingService::endEarlyCapture()
{
    if (!m_isPreBuffering || m_isStreaming || !m_microphone->isRunning())
        return;
    slog(QStringLiteral("🛑 Early pre-buffering ended (key released); kept for the stream"));
    // What the resampler still holds is the end of the speech.
    handleConvertedAudio(m_microphone->stop());
    m_earlyCaptureEnded = true;
}

Outcome<std::shared_ptr<EarlyCapture>> SonioxStreamingService::takeEarlyCapture()
{
    auto capture = std::make_shared<EarlyCapture>(soniox::sampleRate, QStringLiteral("soniox_audio_"),
                                                  QStringLiteral("[SonioxService]"));
    // The pre-buffer of the hold delay holds the dictation's first words.
    if (m_isPreBuffering && !m_isStreaming && !m_isStarting && m_microphone->isRunning()) {
        slog(QStringLiteral("🎙️ Early pre-buffering goes on as the dictation's own recording (%1 bytes)")
                 .arg(m_preBuffer.size()));
        std::unique_ptr<StreamingMicrophone> microphone = std::move(m_microphone);
        useMicrophone(std::make_unique<StreamingMicrophone>(soniox::sampleRate, QStringLiteral("[SonioxService]")));
        capture->continueFrom(std::move(microphone), std::exchange(m_preBuffer, QByteArray()), m_recording);
        m_isPreBuffering = false;
        m_earlyCaptureEnded = false;
        return capture;
    }
    slog(QStringLiteral("🎙️ Recording the dictation on its own while its stream cannot start"));
    const Outcome<> started = capture->start();
    if (!started) {
        slog(QStringLiteral("❌ Failed to start the dictation's recording: ") + started.error());
        return Outcome<std::shared_ptr<EarlyCapture>>::failure(L(LocalizedString::errorSonioxAudio));
    }
    return capture;
}

std::unique_ptr<SonioxService> SonioxStreamingService::makeRecordedSpeechClient() const
{
    auto client = std::make_unique<SonioxStreamingService>();
    client->m_recordedSpeech = true;
    return client;
}

// ---- sockets ----

QCoro::Task<SonioxStreamingService::OpenResult>
SonioxStreamingService::openConfiguredSocket(QString apiKey, soniox::SessionConfig config, Milliseconds timeout)
{
    QPointer<SonioxStreamingService> self(this);
    OpenResult result;
    const std::optional<QUrl> url = soniox::endpointURL();
    if (!url) {
        result.error = QStringLiteral("invalid URL");
        co_return result;
    }
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
    const quint64 generation = ++m_socketGeneration;
    m_socket = std::make_unique<QWebSocket>();
    m_socketConfig = {};
    QWebSocket* socket = m_socket.get();
    socket->setMaxAllowedIncomingMessageSize(quint64(maxIncomingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(maxIncomingMessageBytes));
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, generation](const QString& text) { handleFrame(generation, text.toUtf8()); });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, generation](const QByteArray& data) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(data);
        if (decoder.hasError()) {
            slog(QStringLiteral("⚠️ Received binary data that couldn't be decoded"));
            return;
        }
        handleFrame(generation, text.toUtf8());
    });
    connect(socket, &QWebSocket::disconnected, this,
            [this, generation, socket] { handleDisconnected(generation, endOf(*socket)); });
    connect(socket, &QWebSocket::pong, this, [this, generation] {
        if (generation == m_socketGeneration)
            m_lastAnswer = Clock::shared().monotonic();
    });

    // The key travels in the handshake only, never in a frame.
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    const Outcome<> opened = co_await openWebSocket(socket, request, timeout);
    if (!self || generation != m_socketGeneration) {
        result.superseded = true;
        co_return result;
    }
    if (!opened) {
        result.error = opened.error();
        co_return result;
    }

    const QJsonObject message = soniox::configMessage(config);
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    if (socket->sendTextMessage(text) != text.toUtf8().size()) {
        result.error = QStringLiteral("the configuration could not be sent");
        co_return result;
    }
    if (config.translationTarget)
        slog(QStringLiteral("🌍 Translation mode enabled: CS/SK → ") + config.translationTarget->toUpper());
    slog(QStringLiteral("✅ Init config sent: ") + text);
    m_socketConfig = config;
    socket->setProperty("parlenConfigured", true);
    result.ok = true;
    co_return result;
}

void SonioxStreamingService::dropSocket(quint16 code)
{
    if (!m_socket)
        return;
    ++m_socketGeneration;
    closeAndDispose(m_socket.release(), code);
    m_socketConfig = {};
}

void SonioxStreamingService::retireSocket()
{
    if (!m_socket)
        return;
    ++m_socketGeneration;
    m_socketConfig = {};
    QWebSocket* socket = m_socket.release();
    QObject::disconnect(socket, nullptr, this, nullptr);
    connect(socket, &QWebSocket::textMessageReceived, socket, [socket](const QString& text) {
        const soniox::ServerMessage message = soniox::parseServerMessage(text.toUtf8());
        if (message.kind != soniox::ServerMessage::Kind::finished)
            return;
        slog(QStringLiteral("✅ Received finished response (total_audio_proc_ms: %1)")
                 .arg(message.totalAudioProcMs ? QString::number(*message.totalAudioProcMs) : QStringLiteral("n/a")));
        closeAndDispose(socket, QWebSocketProtocol::CloseCodeNormal);
    });
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    Clock::shared().singleShot(finishedWait, socket, [socket] { closeAndDispose(socket, QWebSocketProtocol::CloseCodeNormal); });
}

void SonioxStreamingService::handleFrame(quint64 generation, const QByteArray& utf8)
{
    if (generation != m_socketGeneration)
        return; // a socket we have let go of
    m_lastAnswer = Clock::shared().monotonic();
    const soniox::ServerMessage message = soniox::parseServerMessage(utf8);
    switch (message.kind) {
    case soniox::ServerMessage::Kind::malformed:
        slog(QStringLiteral("⚠️ Failed to parse JSON response"));
        break;
    case soniox::ServerMessage::Kind::finished:
        slog(QStringLiteral("✅ Received finished response (total_audio_proc_ms: %1)")
                 .arg(message.totalAudioProcMs ? QString::number(*message.totalAudioProcMs) : QStringLiteral("n/a")));
        break;
    case soniox::ServerMessage::Kind::error:
        handleServerError(message);
        break;
    case soniox::ServerMessage::Kind::tokens:
        handleTokens(message);
        break;
    case soniox::ServerMessage::Kind::other:
        break;
    }
}

void SonioxStreamingService::handleDisconnected(quint64 generation, const QString& reason)
{
    if (generation != m_socketGeneration || !m_socket || !m_socket->property("parlenConfigured").toBool())
        return; // a socket we let go of, or one still opening (its opener sees the failure)
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
    m_isConnected = false;
    handleReceiveError(reason.isEmpty() ? QStringLiteral("the connection was closed") : reason);
}

bool SonioxStreamingService::sendText(const QString& text, const QString& failureLog)
{
    if (!m_socket || !m_socket->property("parlenConfigured").toBool() || m_socket->state() != QAbstractSocket::ConnectedState) {
        slog(failureLog + QStringLiteral("no open connection"));
        return false;
    }
    if (m_socket->sendTextMessage(text) != text.toUtf8().size()) {
        slog(failureLog + m_socket->errorString());
        return false;
    }
    return true;
}

// ---- messages ----

void SonioxStreamingService::handleTokens(const soniox::ServerMessage& message)
{
    const int before = m_transcript.tokenCount();
    const qsizetype finalBefore = m_transcript.finalTokens().size();
    // At the cap the stop is under way: what comes meanwhile is not shown.
    const bool held = m_transcript.isHeld();
    m_transcript.apply(message.tokens);

    bool reached = held;
    if (!held) {
        const QString display = SonioxTranscript::capped(m_transcript.repairedText(isTranslationMode()), &reached);
        publishPartialText(display);
        if (reached) {
            m_transcript.hold();
            requestStopForCap();
        }
    }

    // Also at the cap: a stop waiting for "<fin>" must not wait in vain.
    if (message.hasFinMarker) {
        m_receivedFin = true;
        slog(QStringLiteral("✅ Received <fin> token — finalization complete"));
        resumeFinalization(false);
    }
    if (reached)
        return;

    // One line per change: while few tokens are held, also when final and
    // non-final ones change places; a service that sends the same few tokens
    // over and over writes no line for each of them.
    const int count = m_transcript.tokenCount();
    if (count != before || (count < 6 && m_transcript.finalTokens().size() != finalBefore)) {
        // The shown text's length: counting the characters of the whole text
        // on every message would cost what holding the cap saves.
        slog(QStringLiteral("📥 Tokens: %1 total (%2 final, %3 nonfinal), %4 chars")
                 .arg(count)
                 .arg(m_transcript.finalTokens().size())
                 .arg(m_transcript.nonFinalTokens().size())
                 .arg(m_partialText.size()));
    }
}

void SonioxStreamingService::handleServerError(const soniox::ServerMessage& message)
{
    if (message.errorCode) {
        slog(QStringLiteral("❌ Server error %1: %2").arg(*message.errorCode).arg(message.errorMessage));
        m_lastError = QStringLiteral("Server error %1: %2").arg(*message.errorCode).arg(message.errorMessage);
        if (*message.errorCode < 400)
            return;
    } else {
        slog(QStringLiteral("❌ Server error: ") + message.errorMessage);
        m_lastError = message.errorMessage;
    }
    // The service closes the connection after an error: it is not a reason to reconnect.
    loseHearing(m_lastError.value_or(QString()));
    m_answerWatch.cancel();
    m_isConnected = false;
    m_isStreaming = false;
    m_isEarlyConnecting = false;
    m_keepalive.cancel();
    stopAudioCapture();
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
    resumeFinalization(false);
    // Said as what it is: a refused key or model, or too many requests, is no lost connection.
    QString userMessage;
    if (soniox::isModelRefusal(message))
        userMessage = L(LocalizedString::errorSonioxModelRefused)
                          .arg(m_streamConfig.model.isEmpty() ? soniox::configuredModel() : m_streamConfig.model);
    else if (message.errorCode == 401 || message.errorCode == 403)
        userMessage = L(LocalizedString::errorStreamingKeyRefused).arg(QStringLiteral("Soniox")).arg(*message.errorCode);
    else if (message.errorCode == 429)
        userMessage = L(LocalizedString::errorStreamingRateLimited).arg(QStringLiteral("Soniox"));
    postStreamingError(message.errorMessage, userMessage);
}

// ---- session ----

void SonioxStreamingService::sendAudioChunk(const QByteArray& pcm)
{
    if (!m_isStreaming || pcm.isEmpty())
        return;
    if (m_socket && m_isConnected && m_socket->property("parlenConfigured").toBool()) {
        ++m_audioChunkCount;
        m_totalAudioBytes += pcm.size();
        if (m_socket->sendBinaryMessage(pcm) != pcm.size())
            slog(QStringLiteral("❌ Send error: ") + m_socket->errorString());
        if (m_audioChunkCount == 1) {
            slog(QStringLiteral("📤 First chunk sent: %1 bytes").arg(pcm.size()));
        } else if (m_audioChunkCount % 20 == 0) {
            slog(QStringLiteral("📤 Chunk #%1: %2 KB total, tokens: %3, %4 chars")
                     .arg(m_audioChunkCount)
                     .arg(m_totalAudioBytes / 1024)
                     .arg(m_transcript.tokenCount())
                     .arg(text::characterCount(currentText())));
        }
        return;
    }
    if (m_reconnectAttempts >= 1) {
        // The oldest audio is kept: it is what the service has not heard yet.
        m_reconnectBuffer.append(pcm);
    }
}

void SonioxStreamingService::loseHearing(const QString& why)
{
    if (!std::exchange(m_heardAll, false))
        return;
    slog(QStringLiteral("⚠️ The stream did not hear or answer all of the speech (%1); its recording holds it").arg(why));
}

void SonioxStreamingService::checkAnswers()
{
    if (!m_isStreaming || m_isStopping || !m_isConnected || !m_socket || !m_socket->property("parlenConfigured").toBool())
        return;
    const Milliseconds silent = Clock::shared().monotonic() - m_lastAnswer;
    if (silent >= answerTimeout) {
        slog(QStringLiteral("⚠️ No answer from the service for %1 s: the connection counts as lost")
                 .arg(QString::number(double(silent.count()) / 1000.0, 'f', 1)));
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        m_isConnected = false;
        handleReceiveError(QStringLiteral("the service stopped answering"));
        return;
    }
    m_socket->ping();
}

void SonioxStreamingService::startKeepalive()
{
    m_keepalive = Clock::shared().repeating(keepaliveInterval, this, [this] { sendKeepalive(); });
}

void SonioxStreamingService::sendKeepalive()
{
    if (!m_isConnected || !m_socket)
        return;
    sendText(soniox::keepaliveFrame, QStringLiteral("⚠️ Keepalive send error: "));
}

void SonioxStreamingService::handleReceiveError(const QString& reason)
{
    slog(QStringLiteral("❌ WebSocket receive error: ") + reason);
    if (m_isStreaming)
        loseHearing(reason);
    if (m_isStopping) {
        // No "<fin>" can come on a lost connection: the stop need not wait.
        resumeFinalization(false);
        return;
    }
    if (!m_isStreaming)
        return; // an early or left-over socket: the next start opens its own
    if (m_reconnectAttempts < maxReconnectAttempts) {
        ++m_reconnectAttempts;
        slog(QStringLiteral("⚠️ WebSocket error, reconnect attempt %1/%2...")
                 .arg(m_reconnectAttempts)
                 .arg(maxReconnectAttempts));
        reconnect(m_streamId);
        return;
    }
    reportStreamingFailure(reason);
}

QCoro::Task<> SonioxStreamingService::reconnect(quint64 stream)
{
    QPointer<SonioxStreamingService> self(this);
    const auto stillWanted = [&] { return self && m_isStreaming && !m_isStopping && m_streamId == stream; };
    while (true) {
        co_await Clock::shared().sleep(reconnectDelay(m_reconnectAttempts));
        if (!stillWanted())
            co_return;
        const ApiKeyCache::Answer key = co_await storedApiKey();
        if (!stillWanted())
            co_return;
        if (!key.present()) {
            reportStreamingFailure(QStringLiteral("No API key"));
            co_return;
        }
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        m_isConnected = false;
        if (!soniox::endpointURL()) {
            reportStreamingFailure(QStringLiteral("Invalid URL"));
            co_return;
        }
        const OpenResult opened = co_await openConfiguredSocket(key.key, m_streamConfig, reconnectOpenTimeout);
        if (!stillWanted() || opened.superseded)
            co_return;
        if (opened.ok) {
            m_isConnected = true;
            m_reconnectAttempts = 0;
            m_lastAnswer = Clock::shared().monotonic();
            slog(QStringLiteral("✅ Reconnected successfully"));
            if (!m_reconnectBuffer.isEmpty()) {
                const QByteArray buffered = m_reconnectBuffer.take();
                slog(QStringLiteral("📤 Flushing reconnect buffer: %1 bytes (%2s of audio)")
                         .arg(buffered.size())
                         .arg(QString::number(double(buffered.size()) / 32000.0, 'f', 1)));
                sendAudioChunk(buffered);
            }
            co_return;
        }
        slog(QStringLiteral("❌ Reconnect failed: ") + opened.error);
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        // A refused key stays refused: asking again only delays telling the user.
        if (m_reconnectAttempts >= maxReconnectAttempts || isKeyRefusal(opened.error)) {
            reportStreamingFailure(opened.error);
            co_return;
        }
        ++m_reconnectAttempts;
    }
}

QString SonioxStreamingService::refusalText(const QString& openFailure)
{
    if (isKeyRefusal(openFailure))
        return L(LocalizedString::errorStreamingKeyRefused)
            .arg(QStringLiteral("Soniox"))
            .arg(refusedUpgradeStatus(openFailure).value_or(401));
    if (isRateLimitRefusal(openFailure))
        return L(LocalizedString::errorStreamingRateLimited).arg(QStringLiteral("Soniox"));
    return {};
}

void SonioxStreamingService::reportStreamingFailure(const QString& message)
{
    slog(QStringLiteral("❌ All reconnect attempts failed: ") + message);
    loseHearing(message);
    m_answerWatch.cancel();
    const bool wasStreaming = m_isStreaming;
    m_lastError = message;
    m_isConnected = false;
    m_isStreaming = false;
    m_reconnectAttempts = 0;
    m_reconnectBuffer.clear();
    m_keepalive.cancel();
    if (wasStreaming && !m_recordedSpeech) {
        // The speech is not lost with the connection: the stream's recording
        // from its start, and the microphone while it runs, go on as the
        // dictation's own capture (`takeCaptureOfFailedStream`).
        auto capture = std::make_shared<EarlyCapture>(soniox::sampleRate, QStringLiteral("soniox_audio_"),
                                                      QStringLiteral("[SonioxService]"));
        std::unique_ptr<StreamingMicrophone> microphone;
        if (m_microphone->isRunning()) {
            microphone = std::move(m_microphone);
            useMicrophone(std::make_unique<StreamingMicrophone>(soniox::sampleRate, QStringLiteral("[SonioxService]")));
        }
        capture->continueFrom(std::move(microphone), QByteArray(), m_recording);
        m_failedStreamCapture = std::move(capture);
        slog(QStringLiteral("🎙️ The stream's recording goes on as the dictation's own"));
    } else {
        stopAudioCapture();
    }
    postStreamingError(message, refusalText(message));
}

void SonioxStreamingService::postStreamingError(const QString& error, const QString& userMessage, bool microphoneLost)
{
    // A dictation's recorded speech: its caller sees how the stream ended.
    if (m_recordedSpeech)
        return;
    QVariantMap info { { QStringLiteral("error"), error }, { QStringLiteral("stream"), m_streamId } };
    if (!userMessage.isEmpty())
        info.insert(QStringLiteral("message"), userMessage);
    if (microphoneLost)
        info.insert(QStringLiteral("microphoneLost"), true);
    NotificationHub::shared().post(QString::fromLatin1(Notifications::SonioxStreamingError), info);
}

void SonioxStreamingService::handleWake()
{
    slog(QStringLiteral("🌅 System woke from sleep - resetting network state"));
    const bool hadSocket = static_cast<bool>(m_socket);
    if (hadSocket) {
        slog(QStringLiteral("🌅 Closing stale WebSocket after wake"));
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        m_isConnected = false;
    }
    m_isEarlyConnecting = false;
    m_isPreBuffering = false;
    m_preBuffer.clear();
    // A running stream lost its connection: it reconnects.
    if (hadSocket && m_isStreaming)
        handleReceiveError(QStringLiteral("the connection went stale during sleep"));
}

// ---- audio ----

Outcome<> SonioxStreamingService::startAudioCapture()
{
    const Outcome<> started = m_microphone->start();
    if (started)
        slog(QStringLiteral("✅ Audio engine started"));
    return started;
}

void SonioxStreamingService::stopAudioCapture()
{
    // What the converter still held is dropped: this is not a stop of the speech.
    m_microphone->stop();
    slog(QStringLiteral("Audio capture stopped"));
}

void SonioxStreamingService::handleConvertedAudio(const QByteArray& pcm)
{
    if (pcm.isEmpty())
        return;
    if (m_isPreBuffering) {
        // The pre-buffer keeps the newest 3 s; the temporary file keeps everything.
        // While the keyring is still asked for the key a dictation may be
        // under way already, and while a stream starts (its connection slow
        // to come up) one is: from then on all of it is kept (the pre-buffer
        // grows beyond 3 s), to go out once the stream runs.
        const qsizetype total = m_preBuffer.size() + pcm.size();
        if (m_preBuffer.size() > preBufferLimit
            || (total > preBufferLimit && (m_isStarting || !ApiKeyCache::shared().known(KeychainManager::sonioxAccount)))) {
            m_preBuffer.append(pcm);
        } else if (pcm.size() >= preBufferLimit) {
            m_preBuffer = pcm.right(preBufferLimit);
        } else {
            const qsizetype excess = m_preBuffer.size() + pcm.size() - preBufferLimit;
            if (excess > 0)
                m_preBuffer.remove(0, excess);
            m_preBuffer.append(pcm);
        }
        m_recording.append(pcm);
        return;
    }
    if (!m_isStreaming)
        return;
    m_recording.append(pcm);
    sendAudioChunk(pcm);
}

} // namespace parlen
