#include "transcription/OpenAIRealtimeClient.h"

#include "transcription/OpenAIRealtimeProtocol.h"
#include "transcription/StreamingMicrophone.h"

#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/store/AppState.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "core/text/TextUnits.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/NetworkErrorText.h"
#include "core/services/DictationControl.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/WebSocketOpen.h"
#include "processing/HallucinationDetector.h"
#include "transcription/TranscriptionHints.h"

#include <QFileInfo>
#include <QNetworkRequest>
#include <QUuid>
#include <QWebSocket>

#include <utility>

namespace parlen {

OpenAIRealtimeTranscriptionService& OpenAIRealtimeTranscriptionService::shared()
{
    return Registry<OpenAIRealtimeTranscriptionService>::get();
}

QString openAIRealtimeErrorDescription(OpenAIRealtimeError error)
{
    switch (error) {
    case OpenAIRealtimeError::noAPIKey:
        return L(LocalizedString::errorOpenAIKeyMissing);
    case OpenAIRealtimeError::invalidURL:
        return L(LocalizedString::errorRealtimeInvalidURL);
    case OpenAIRealtimeError::connectionFailed:
        return L(LocalizedString::errorRealtimeConnectionFailed);
    case OpenAIRealtimeError::audioError:
        return L(LocalizedString::errorSonioxAudio);
    case OpenAIRealtimeError::timeout:
        return L(LocalizedString::errorNetworkTimedOut);
    }
    return {};
}

namespace {
void say(const QString& text)
{
    log(OpenAIRealtimeClient::logTag + QLatin1Char(' ') + text);
}

Outcome<> failure(OpenAIRealtimeError error)
{
    return Outcome<>::failure(openAIRealtimeErrorDescription(error));
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}
} // namespace

// One connection attempt and its socket.
struct OpenAIRealtimeClient::Connection {
    QPointer<QWebSocket> socket;
    // The service accepted the session configuration: from now on a lost socket is a receive error.
    bool ready = false;
    // The session update and its answer.
    QString updateEventId;
    bool accepted = false;
    std::optional<QString> refusal; // the user's text for the refusal
    CancelSource answered; // the wait for the answer ends (answer, lost socket)
};

OpenAIRealtimeClient::OpenAIRealtimeClient() : m_recording(QStringLiteral("openai_audio_"), openai_realtime::sampleRate)
{
    connect(&SleepWakeMonitor::shared(), &SleepWakeMonitor::didWake, this, &OpenAIRealtimeClient::handleWake);
    say(QStringLiteral("Initialized"));
}

OpenAIRealtimeClient::~OpenAIRealtimeClient()
{
    if (QWebSocket* socket = m_connection ? m_connection->socket.data() : nullptr) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

bool OpenAIRealtimeClient::hasWebSocket() const
{
    return m_connection && m_connection->socket;
}

// ---------------------------------------------------------------- connection

QCoro::Task<ApiKeyCache::Answer> OpenAIRealtimeClient::loadKey() const
{
    // Waited for without holding up the interface: the keyring may take its time.
    return ApiKeyCache::shared().read(KeychainManager::openAIAccount);
}

QCoro::Task<OpenAIRealtimeClient::Connected> OpenAIRealtimeClient::connectSocket(QString key, QUrl url, Milliseconds timeout)
{
    QPointer<OpenAIRealtimeClient> self(this);
    auto connection = std::make_shared<Connection>();
    auto* socket = new QWebSocket();
    socket->setMaxAllowedIncomingMessageSize(quint64(maxIncomingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(maxIncomingMessageBytes));
    connection->socket = socket;
    // A socket this attempt replaces is closed, so that nothing it still
    // reports can reach the new one.
    if (m_connection)
        retire(m_connection, QWebSocketProtocol::CloseCodeGoingAway);
    m_connection = connection;
    m_isConnected = false;
    m_sessionConfigured = false;

    std::weak_ptr<Connection> weak = connection;
    connect(socket, &QWebSocket::disconnected, this, [this, weak] {
        if (auto c = weak.lock())
            handleDisconnect(c);
    });
    // A failure that ends the connection without a disconnect.
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, weak] {
        auto c = weak.lock();
        if (c && c->socket && c->socket->state() == QAbstractSocket::UnconnectedState)
            handleDisconnect(c);
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, weak](const QString& text) {
        auto c = weak.lock();
        if (c && c == m_connection) {
            m_lastAnswer = Clock::shared().monotonic();
            handleMessage(text);
        }
    });
    connect(socket, &QWebSocket::pong, this, [this, weak] {
        auto c = weak.lock();
        if (c && c == m_connection)
            m_lastAnswer = Clock::shared().monotonic();
    });

    QNetworkRequest request(url);
    request.setRawHeader("Authorization", QByteArray("Bearer ") + key.toUtf8());
    const Outcome<> opened = co_await openWebSocket(socket, request, timeout);
    if (!self)
        co_return Connected { ConnectResult::superseded, {} };
    // A cancel, a wake or a newer attempt has taken over meanwhile.
    if (m_connection != connection || !connection->socket)
        co_return Connected { ConnectResult::superseded, QStringLiteral("WebSocket connection failed") };
    if (!opened) {
        // Qt's reason is English and technical: the user is told it in the interface language.
        const QAbstractSocket::SocketError socketError = socket->error();
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        if (isKeyRefusal(opened.error())) {
            say(QStringLiteral("❌ The API key was refused: ") + opened.error());
            co_return Connected { ConnectResult::refused,
                                  L(LocalizedString::errorStreamingKeyRefused)
                                      .arg(QStringLiteral("OpenAI"))
                                      .arg(refusedUpgradeStatus(opened.error()).value_or(401)) };
        }
        if (isRateLimitRefusal(opened.error()))
            co_return Connected { ConnectResult::failed, opened.error(),
                                  L(LocalizedString::errorStreamingRateLimited).arg(QStringLiteral("OpenAI")) };
        co_return Connected { ConnectResult::failed, opened.error(),
                              socketError != QAbstractSocket::UnknownSocketError ? socketErrorText(socketError)
                                  : isOpenTimeout(opened.error())                ? L(LocalizedString::errorNetworkTimedOut)
                                                                                 : L(LocalizedString::errorNetworkOther) };
    }

    const Outcome<> configured = sendSessionConfig(*connection);
    if (!configured) {
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        co_return Connected { ConnectResult::failed, configured.error() };
    }
    // Streaming into settings the service refused would end in an empty
    // transcript: the answer to the update comes first.
    co_await Clock::shared().sleep(sessionAnswerTimeout, connection->answered.token());
    if (!self)
        co_return Connected { ConnectResult::superseded, {} };
    if (m_connection != connection || !connection->socket)
        co_return Connected { connection->refusal ? ConnectResult::refused : ConnectResult::superseded,
                              connection->refusal.value_or(QStringLiteral("WebSocket connection failed")) };
    if (connection->refusal) {
        dropSocket(QWebSocketProtocol::CloseCodeNormal);
        co_return Connected { ConnectResult::refused, *connection->refusal };
    }
    if (!connection->accepted) {
        const bool lost = connection->socket->state() != QAbstractSocket::ConnectedState;
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        co_return Connected { ConnectResult::failed,
                              lost ? QStringLiteral("the connection closed before the session was accepted")
                                   : QStringLiteral("the service did not answer the session settings"),
                              L(lost ? LocalizedString::errorRealtimeConnectionFailed
                                     : LocalizedString::errorRealtimeSessionNoAnswer) };
    }
    connection->ready = true;
    co_return Connected { ConnectResult::configured, {} };
}

QString OpenAIRealtimeClient::sessionRefusalText(const QString& param, const QString& message)
{
    // The setting the user can change, where the refused parameter is one.
    QString setting = param.isEmpty() ? QStringLiteral("session.update") : param;
    if (param.endsWith(QLatin1String(".model")) || param == QLatin1String("model"))
        setting = QStringLiteral("%1 (\u201C%2\u201D)")
                      .arg(QString::fromLatin1(openai_realtime::modelSettingKey), openai_realtime::configuredModel());
    else if (param.contains(QLatin1String("language")))
        setting = QStringLiteral("language (\u201C%1\u201D)").arg(AppState::shared().language());
    return L(LocalizedString::errorRealtimeSessionRefused).arg(setting, message);
}

Outcome<> OpenAIRealtimeClient::sendText(const QByteArray& message)
{
    QWebSocket* socket = m_connection ? m_connection->socket.data() : nullptr;
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return Outcome<>::failure(QStringLiteral("the WebSocket is not connected"));
    if (socket->sendTextMessage(QString::fromUtf8(message)) <= 0)
        return Outcome<>::failure(socket->errorString().isEmpty() ? QStringLiteral("the message could not be sent")
                                                                  : socket->errorString());
    return Outcome<>::success();
}

Outcome<> OpenAIRealtimeClient::sendSessionConfig(Connection& connection)
{
    const AppState& store = AppState::shared();
    const QString model = openai_realtime::configuredModel();
    // A model that takes keywords gets the vocabulary as keywords; the prompt
    // keeps the instruction about the languages.
    QString prompt = openai_realtime::baseInstructions();
    openai_realtime::SessionHints hints;
    if (transcription_hints::modelTakesHints(model)) {
        hints.languages = transcription_hints::languages();
        hints.keywords = transcription_hints::keywords(
            openai_realtime::vocabularyTerms(store.dictionary(), store.textExpansions()), openai_realtime::maxKeywords);
    } else {
        prompt += openai_realtime::vocabularyInstructions(store.dictionary(), store.textExpansions());
    }
    connection.updateEventId = QStringLiteral("session_update_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Outcome<> sent = sendText(openai_realtime::sessionUpdate(model, prompt, connection.updateEventId, hints));
    if (sent)
        say(QStringLiteral("Session config sent (transcription-only mode), waiting for the service to accept it"));
    return sent;
}

void OpenAIRealtimeClient::retire(const std::shared_ptr<Connection>& connection, int closeCode)
{
    QWebSocket* socket = connection->socket.data();
    connection->socket.clear();
    if (!socket)
        return;
    socket->disconnect(this);
    // A socket still in its handshake has nothing to close politely.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The closing handshake finishes on its own; a peer that never answers
    // it is cut off after a while.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QPointer<QWebSocket> guard(socket);
    Clock::shared().singleShot(closeTimeout, socket, [guard] {
        if (guard) {
            guard->abort();
            guard->deleteLater();
        }
    });
    socket->close(QWebSocketProtocol::CloseCode(closeCode));
}

void OpenAIRealtimeClient::dropSocket(int closeCode)
{
    if (m_connection)
        retire(m_connection, closeCode);
    m_connection.reset();
    m_isConnected = false;
    m_sessionConfigured = false;
}

void OpenAIRealtimeClient::handleDisconnect(const std::shared_ptr<Connection>& connection)
{
    // Before the session was accepted the connection attempt itself reports the failure.
    if (!connection->ready) {
        connection->answered.cancel();
        return;
    }
    if (connection != m_connection)
        return;
    QWebSocket* socket = connection->socket.data();
    QString description;
    if (socket && socket->closeCode() != QWebSocketProtocol::CloseCodeNormal && !socket->closeReason().isEmpty())
        description = QStringLiteral("The connection was closed by the server: %1 (%2)")
                          .arg(socket->closeReason())
                          .arg(int(socket->closeCode()));
    else if (socket && socket->error() != QAbstractSocket::UnknownSocketError)
        description = socket->errorString();
    else
        description = QStringLiteral("The connection was closed by the server");
    handleReceiveError(description);
}

// ---------------------------------------------------------------- events

void OpenAIRealtimeClient::handleMessage(const QString& text)
{
    const std::optional<openai_realtime::ServerEvent> parsed = openai_realtime::parseServerEvent(text.toUtf8());
    if (!parsed)
        return;
    const openai_realtime::ServerEvent& event = *parsed;
    const QString& type = event.type;

    if (type == QLatin1String("session.created")) {
        say(QStringLiteral("✅ Session created"));
        m_speechDetected = false;
    } else if (type == QLatin1String("session.updated")) {
        say(QStringLiteral("✅ Session updated"));
        if (m_connection && !m_connection->accepted && !m_connection->refusal) {
            m_connection->accepted = true;
            m_connection->answered.cancel();
        }
    } else if (type == QLatin1String("conversation.item.input_audio_transcription.delta")) {
        if (event.delta) {
            m_transcript.appendDelta(*event.delta);
            updatePartialText();
        }
    } else if (type == QLatin1String("conversation.item.input_audio_transcription.completed")) {
        handleCompleted(event.itemId, event.transcript);
    } else if (type == QLatin1String("conversation.item.input_audio_transcription.failed")) {
        const QString message = event.errorMessage.value_or(QStringLiteral("Transcription failed"));
        say(QStringLiteral("❌ Transcription failed: ") + message);
        m_lastError = message;
        finishItem(event.itemId);
    } else if (type == QLatin1String("input_audio_buffer.speech_started")) {
        // Said once per start of speech: a service that repeats the event
        // while the speech goes on tells nothing new (and a line for each
        // of many thousands would hold the interface up). Nor is the text
        // made anew when the segment already shows the placeholder.
        if (!std::exchange(m_speechDetected, true))
            say(QStringLiteral("🗣️ Speech detected"));
        if (m_transcript.speechStarted())
            updatePartialText();
    } else if (type == QLatin1String("input_audio_buffer.speech_stopped")) {
        m_speechDetected = false;
        m_voiceCommitDue = true;
        say(QStringLiteral("🔇 Speech ended"));
    } else if (type == QLatin1String("input_audio_buffer.committed")) {
        say(QStringLiteral("✅ Audio buffer committed"));
        if (m_transcript.turnCount() >= maxCommittedTurns) {
            // Like the character limit: the stream ends here (a dictation's
            // recorded speech has no recording left to stop).
            if (!m_recordedSpeech)
                DictationControl::shared().requestStopDictation();
            say(QStringLiteral("⚠️ Turn limit reached"));
        } else {
            m_transcript.committed(event.itemId, event.previousItemId);
            if (!event.itemId.isEmpty())
                m_pendingItems.insert(event.itemId);
        }
        // The commit that follows the end of speech is the service's own,
        // even when it crosses the stop's commit: that one is answered apart.
        const bool byVoiceActivity = std::exchange(m_voiceCommitDue, false);
        if (m_awaitingFinal && !byVoiceActivity)
            m_commitAnswered = true;
        checkFinalTranscript();
    } else if (type == QLatin1String("error")) {
        // Before the session is accepted the only thing sent is the update:
        // an error then refuses it, whatever event id it names.
        if (m_connection && !m_connection->accepted && !m_connection->refusal
            && (event.errorEventId.isEmpty() || event.errorEventId == m_connection->updateEventId)) {
            const QString message = event.errorMessage.value_or(QStringLiteral("no reason given"));
            say(QStringLiteral("❌ Session settings refused (%1): %2")
                    .arg(event.errorParam.isEmpty() ? QStringLiteral("no parameter named") : event.errorParam, message));
            m_connection->refusal = sessionRefusalText(event.errorParam, message);
            m_lastError = *m_connection->refusal;
            m_connection->answered.cancel();
            return;
        }
        if (!event.errorMessage)
            return;
        say(QStringLiteral("❌ Error: ") + *event.errorMessage);
        m_lastError = *event.errorMessage;
        // The stop's commit was refused (nothing left to commit, say): no
        // transcript will come for it.
        if (m_awaitingFinal && !m_commitEventId.isEmpty() && event.errorEventId == m_commitEventId) {
            m_commitAnswered = true;
            checkFinalTranscript();
        }
    } else {
        static const QSet<QString> ignored {
            QStringLiteral("response.created"),
            QStringLiteral("response.done"),
            QStringLiteral("response.output_item.added"),
            QStringLiteral("response.output_item.done"),
            QStringLiteral("response.content_part.added"),
            QStringLiteral("response.content_part.done"),
            QStringLiteral("response.audio.delta"),
            QStringLiteral("response.audio.done"),
            QStringLiteral("response.audio_transcript.delta"),
            QStringLiteral("response.audio_transcript.done"),
            QStringLiteral("response.text.delta"),
            QStringLiteral("response.text.done"),
            QStringLiteral("conversation.item.created"),
            QStringLiteral("conversation.item.added"),
            QStringLiteral("conversation.item.done"),
            QStringLiteral("rate_limits.updated"),
        };
        if (!ignored.contains(type))
            say(QStringLiteral("📨 Event: ") + type);
    }
}

void OpenAIRealtimeClient::handleCompleted(const QString& itemId, const std::optional<QString>& transcript)
{
    if (transcript && !transcript->isEmpty()) {
        if (HallucinationDetector::isHallucination(*transcript)) {
            say(QStringLiteral("⚠️ Hallucination filtered (%1 chars)").arg(text::characterCount(*transcript)));
            m_transcript.dropCurrentSegment();
            updatePartialText();
        } else {
            m_transcript.accept(itemId, *transcript);
            updatePartialText();
            say(QStringLiteral("✅ Segment: %1 chars | Total: %2 chars")
                    .arg(text::characterCount(*transcript))
                    .arg(text::characterCount(m_transcript.accumulatedText())));
        }
    }
    // The turn is done, with or without text.
    finishItem(itemId);
}

void OpenAIRealtimeClient::finishItem(const QString& itemId)
{
    m_pendingItems.remove(itemId);
    checkFinalTranscript();
}

void OpenAIRealtimeClient::checkFinalTranscript()
{
    if (m_awaitingFinal && m_commitAnswered && m_pendingItems.isEmpty())
        m_finalTranscript.cancel();
}

void OpenAIRealtimeClient::updatePartialText()
{
    // At the limit the stop is under way: what comes meanwhile is not shown.
    if (m_transcript.isHeld())
        return;
    const QString text = m_transcript.displayText();
    // A character is at least one UTF-16 unit: a shorter text is not counted.
    if (text.size() < characterLimit || text::characterCount(text) < characterLimit) {
        setPartialText(text);
        return;
    }
    setPartialText(text::firstCharacters(text, characterLimit));
    m_transcript.hold();
    // The engine stops the dictation from a task of its own; it ignores the
    // request once it no longer records. A dictation's recorded speech has
    // no recording left to stop.
    if (!m_recordedSpeech)
        DictationControl::shared().requestStopDictation();
    say(QStringLiteral("⚠️ Character limit reached"));
}

void OpenAIRealtimeClient::setPartialText(const QString& text)
{
    if (text == m_partialText)
        return;
    m_partialText = text;
    emit partialTextChanged();
}

void OpenAIRealtimeClient::resetText()
{
    m_transcript.clear();
    setPartialText(QString());
    say(QStringLiteral("partialText cleared"));
}

// ---------------------------------------------------------------- audio

Outcome<> OpenAIRealtimeClient::startAudioCapture()
{
    useMicrophone(std::make_unique<StreamingMicrophone>(openai_realtime::sampleRate, logTag));
    const Outcome<> started = m_microphone->start();
    if (!started) {
        m_microphone.reset();
        // The sound system's own words go to the log; the user reads ours.
        say(QStringLiteral("❌ Microphone could not start: ") + started.error());
        return failure(OpenAIRealtimeError::audioError);
    }
    say(QStringLiteral("✅ Audio engine started at %1Hz").arg(oneDecimal(openai_realtime::sampleRate)));
    return started;
}

void OpenAIRealtimeClient::useMicrophone(std::unique_ptr<StreamingMicrophone> microphone)
{
    if (m_microphone)
        m_microphone->stop();
    m_microphone = std::move(microphone);
    connect(m_microphone.get(), &StreamingMicrophone::chunkCaptured, this, &OpenAIRealtimeClient::handleAudioData);
    // A microphone lost mid-dictation ends the dictation with the error card,
    // as it does for a file recording.
    connect(m_microphone.get(), &StreamingMicrophone::lost, this, [this](const QString& description) {
        if (!m_isStreaming)
            return;
        say(QStringLiteral("❌ Microphone lost during streaming"));
        m_lastError = description;
        NotificationHub::shared().post(QString::fromLatin1(Notifications::OpenAIRealtimeStreamingError),
                                       { { QStringLiteral("error"), description },
                                         { QStringLiteral("message"), description },
                                         { QStringLiteral("microphoneLost"), true },
                                         { QStringLiteral("stream"), m_streamId } });
    });
}

void OpenAIRealtimeClient::stopAudioCapture()
{
    if (m_microphone) {
        const QByteArray tail = m_microphone->stop();
        m_microphone.reset();
        // The very end of the speech, which the converter still held.
        if (!tail.isEmpty())
            handleAudioData(tail);
    }
    say(QStringLiteral("Audio engine stopped"));
}

void OpenAIRealtimeClient::handleAudioData(const QByteArray& chunk)
{
    if (!m_isStreaming && !m_isPreBuffering)
        return;
    m_recording.append(chunk);
    if (m_isPreBuffering)
        m_preBuffer.append(chunk);
    else
        sendAudioChunk(chunk);
}

void OpenAIRealtimeClient::sendAudioChunk(const QByteArray& chunk)
{
    // While the socket is being replaced the audio waits for the new one.
    if (m_reconnectAttempts > 0 && !m_isConnected) {
        m_reconnectAudioBuffer.append(chunk);
        return;
    }
    if (!m_isConnected || !hasWebSocket())
        return;
    const Outcome<> sent = sendText(openai_realtime::audioAppend(chunk));
    if (!sent) {
        say(QStringLiteral("❌ Failed to send audio: ") + sent.error());
        return;
    }
    ++m_audioChunkCount;
    m_totalAudioBytes += chunk.size();
}

bool OpenAIRealtimeClient::commitAudioBuffer()
{
    m_commitEventId = QStringLiteral("commit_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const Outcome<> sent = sendText(openai_realtime::audioCommit(m_commitEventId));
    if (!sent) {
        say(QStringLiteral("❌ Failed to commit audio buffer: ") + sent.error());
        return false;
    }
    say(QStringLiteral("Audio buffer committed"));
    return true;
}

void OpenAIRealtimeClient::discardCapture()
{
    stopAudioCapture();
    m_isPreBuffering = false;
    m_preBuffer.clear();
    closeTempAudioFile();
}

// ---------------------------------------------------------------- reconnect

void OpenAIRealtimeClient::handleReceiveError(const QString& description)
{
    say(QStringLiteral("❌ Receive error: ") + description);
    if (m_isStreaming)
        loseHearing(description);
    // The socket is gone: audio captured from now on waits for the next one.
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
    if (m_isFinalizingTranscription) {
        // The stop is waiting for a transcript that can no longer come.
        m_finalTranscript.cancel();
        return;
    }
    if (m_isStreaming && m_reconnectAttempts < maxReconnectAttempts) {
        const int attempt = ++m_reconnectAttempts;
        say(QStringLiteral("⚠️ WebSocket error, reconnect attempt %1/%2...").arg(attempt).arg(maxReconnectAttempts));
        reconnect(m_streamId, m_reconnectCancel.token());
        return;
    }
    handleReconnectFailure(description);
}

QCoro::Task<> OpenAIRealtimeClient::reconnect(quint64 stream, CancelToken cancel)
{
    QPointer<OpenAIRealtimeClient> self(this);
    while (true) {
        const Milliseconds delay = Clock::seconds(0.5 * double(1 << (m_reconnectAttempts - 1)));
        const bool waited = co_await Clock::shared().sleep(delay, cancel);
        // A stop (or a newer stream) ends the cycle.
        if (!self || !waited || cancel.isCancelled() || stream != m_streamId || !m_isStreaming)
            co_return;
        const Outcome<> reconnected = co_await attemptReconnect();
        if (!self || cancel.isCancelled() || stream != m_streamId || !m_isStreaming)
            co_return;
        if (reconnected || m_reconnectAttempts == 0)
            co_return; // back up, or given up for good
        say(QStringLiteral("❌ Reconnect failed: ") + reconnected.error());
        if (m_reconnectAttempts >= maxReconnectAttempts) {
            handleReconnectFailure(reconnected.error());
            co_return;
        }
        ++m_reconnectAttempts;
    }
}

QCoro::Task<Outcome<>> OpenAIRealtimeClient::attemptReconnect()
{
    QPointer<OpenAIRealtimeClient> self(this);
    const ApiKeyCache::Answer storedKey = co_await loadKey();
    if (!self)
        co_return Outcome<>::failure(QString());
    const std::optional<QString> key = storedKey.status == SecretStatus::ok ? std::optional<QString>(storedKey.key)
                                                                            : std::nullopt;
    if (!key) {
        handleReconnectFailure(QStringLiteral("No API key"));
        co_return Outcome<>::failure(QStringLiteral("No API key"));
    }
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
    const std::optional<QUrl> url = openai_realtime::socketUrl();
    if (!url) {
        handleReconnectFailure(QStringLiteral("Invalid URL"));
        co_return Outcome<>::failure(QStringLiteral("Invalid URL"));
    }
    const Connected connected = co_await connectSocket(*key, *url, reconnectTimeout);
    if (!self)
        co_return Outcome<>::failure(QString());
    if (connected.result != ConnectResult::configured)
        co_return Outcome<>::failure(connected.error);

    m_isConnected = true;
    m_sessionConfigured = true;
    m_reconnectAttempts = 0;
    m_lastAnswer = Clock::shared().monotonic();
    m_voiceCommitDue = false;
    say(QStringLiteral("✅ Reconnected successfully"));
    // What was captured meanwhile goes first, before any new chunk.
    if (!m_reconnectAudioBuffer.isEmpty()) {
        const QByteArray buffered = m_reconnectAudioBuffer.take();
        say(QStringLiteral("📤 Flushing reconnect buffer: %1 bytes (%2s of audio)")
                .arg(buffered.size())
                .arg(oneDecimal(double(buffered.size()) / openai_realtime::bytesPerSecond)));
        sendAudioChunk(buffered);
    }
    co_return Outcome<>::success();
}

void OpenAIRealtimeClient::handleReconnectFailure(const QString& reason)
{
    say(QStringLiteral("❌ All reconnect attempts failed: ") + reason);
    loseHearing(reason);
    m_answerWatch.cancel();
    const bool wasStreaming = m_isStreaming;
    m_lastError = reason;
    m_isConnected = false;
    m_isStreaming = false;
    m_sessionConfigured = false;
    m_reconnectAttempts = 0;
    m_reconnectAudioBuffer.clear();
    // An early capture while the key is held goes on: the start sends its
    // buffer over a socket of its own.
    if (wasStreaming && !m_recordedSpeech) {
        // The speech is not lost with the connection: the stream's recording
        // from its start, and the microphone while it runs, go on as the
        // dictation's own capture (`takeCaptureOfFailedStream`).
        auto capture = std::make_shared<EarlyCapture>(openai_realtime::sampleRate, QStringLiteral("openai_audio_"), logTag);
        std::unique_ptr<StreamingMicrophone> microphone;
        if (m_microphone && m_microphone->isRunning())
            microphone = std::move(m_microphone);
        else
            stopAudioCapture();
        capture->continueFrom(std::move(microphone), QByteArray(), m_recording);
        m_failedStreamCapture = std::move(capture);
        say(QStringLiteral("🎙️ The stream's recording goes on as the dictation's own"));
    } else if (wasStreaming) {
        stopAudioCapture();
    }
    // A dictation's recorded speech: its caller sees how the stream ended.
    if (m_recordedSpeech)
        return;
    NotificationHub::shared().post(QString::fromLatin1(Notifications::OpenAIRealtimeStreamingError),
                                   { { QStringLiteral("error"), reason }, { QStringLiteral("stream"), m_streamId } });
}

void OpenAIRealtimeClient::loseHearing(const QString& why)
{
    if (!std::exchange(m_heardAll, false))
        return;
    say(QStringLiteral("⚠️ The stream did not hear or answer all of the speech (%1); its recording holds it").arg(why));
}

void OpenAIRealtimeClient::checkAnswers()
{
    QWebSocket* socket = m_connection && m_connection->ready ? m_connection->socket.data() : nullptr;
    if (!m_isStreaming || m_isFinalizingTranscription || !m_isConnected || !socket)
        return;
    const Milliseconds silent = Clock::shared().monotonic() - m_lastAnswer;
    if (silent >= answerTimeout) {
        say(QStringLiteral("⚠️ No answer from the service for %1 s: the connection counts as dropped")
                .arg(oneDecimal(double(silent.count()) / 1000.0)));
        handleReceiveError(QStringLiteral("the service stopped answering"));
        return;
    }
    socket->ping();
}

// ---------------------------------------------------------------- recordings

void OpenAIRealtimeClient::createTempAudioFile()
{
    if (!m_recording.create())
        say(QStringLiteral("⚠️ Could not create the temporary audio file; this stream is not recorded"));
}

// ---------------------------------------------------------------- flows

QCoro::Task<Outcome<>> OpenAIRealtimeClient::startStreaming()
{
    return startStreamingFrom(nullptr);
}

QCoro::Task<Outcome<>> OpenAIRealtimeClient::startStreamingFrom(std::shared_ptr<EarlyCapture> capture)
{
    QPointer<OpenAIRealtimeClient> self(this);
    // The speech of an earlier failed stream that nobody took goes now.
    m_failedStreamCapture.reset();
    // An early connection still waiting for its key opens nothing: the
    // start opens the dictation's socket, and a key that comes after the
    // dictation ended would leave a socket open for nobody.
    ++m_earlyConnectionCancels;
    // A new stream with empty texts.
    const quint64 stream = ++m_streamId;
    m_transcript.clear();
    m_speechDetected = false;
    setPartialText(QString());
    m_lastError.reset();
    m_reconnectAttempts = 0;
    m_reconnectAudioBuffer.clear();
    m_reconnectCancel = CancelSource();
    m_savedRecording.reset();
    m_corrections.load();
    say(QStringLiteral("========== STARTING NEW SESSION (text reset) =========="));

    if (capture && m_isPreBuffering) {
        // The dictation brings its own recording: a pre-buffer left here belongs to nobody.
        say(QStringLiteral("🛑 Stopping early pre-buffering (the dictation brings its own recording)"));
        discardCapture();
    }
    // The key. While the keyring takes its time the microphone records
    // already: what is said meanwhile goes out first once the key is there.
    if (!capture && !ApiKeyCache::shared().known(KeychainManager::openAIAccount) && !m_isPreBuffering)
        startEarlyPreBuffering();
    const ApiKeyCache::Answer storedKey = co_await loadKey();
    if (!self)
        co_return failure(OpenAIRealtimeError::connectionFailed);
    if (!storedKey.present()) {
        say(storedKey.unread() ? QStringLiteral("❌ API key not given by the keyring (locked or unavailable)")
                               : QStringLiteral("❌ No API key"));
        discardCapture();
        if (storedKey.unread())
            co_return Outcome<>::failure(L(LocalizedString::errorKeyringLockedMessage).arg(QStringLiteral("OpenAI")));
        co_return failure(OpenAIRealtimeError::noAPIKey);
    }
    const std::optional<QString> key = storedKey.key;

    // An early capture goes on.
    const bool resumed = m_isPreBuffering && ((m_microphone && m_microphone->isRunning()) || m_earlyCaptureEnded);
    const qsizetype earlyBytes = m_preBuffer.size();

    // An early connection still opening gets a little time.
    if (m_isEarlyWebSocketConnecting) {
        say(QStringLiteral("⏳ Waiting for early WebSocket connection..."));
        const Milliseconds deadline = Clock::shared().monotonic() + earlyConnectionWait;
        while (m_isEarlyWebSocketConnecting && Clock::shared().monotonic() < deadline) {
            co_await Clock::shared().sleep(earlyConnectionPoll);
            if (!self)
                co_return failure(OpenAIRealtimeError::connectionFailed);
        }
        if (m_isEarlyWebSocketConnecting) {
            say(QStringLiteral("⚠️ Early WebSocket connection timed out after 5s"));
            m_isEarlyWebSocketConnecting = false;
        }
    }
    const bool earlySocketUsable = hasWebSocket() && m_isConnected && m_sessionConfigured;

    // The stream's bookkeeping; every stream keeps its own recording.
    m_audioChunkCount = 0;
    m_totalAudioBytes = 0;
    m_streamingStartTime = Clock::shared().monotonic();
    m_lastError.reset();
    m_currentRecordingPath = StreamRecording::newRecordingPath(recordingsFolder, QStringLiteral("openai_"),
                                                               Clock::shared().now());

    // Audio first, so that speech spoken while connecting is kept. The
    // dictation's own recording goes on where it is until the stream runs.
    if (capture) {
        say(QStringLiteral("========== CONTINUING FROM THE DICTATION'S OWN RECORDING (%1s) ==========")
                .arg(oneDecimal(capture->seconds())));
    } else if (resumed) {
        say(QStringLiteral("========== CONTINUING FROM EARLY PRE-BUFFER (%1 bytes) ==========").arg(earlyBytes));
    } else {
        createTempAudioFile();
        m_preBuffer.clear();
        m_isPreBuffering = true;
        m_earlyCaptureEnded = false;
        const Outcome<> captured = startAudioCapture();
        if (!captured) {
            say(QStringLiteral("❌ Failed to start audio capture: ") + captured.error());
            m_isPreBuffering = false;
            closeTempAudioFile();
            co_return captured;
        }
        say(QStringLiteral("========== STARTING STREAMING =========="));
    }

    // The socket.
    if (earlySocketUsable) {
        say(QStringLiteral("✅ Using early WebSocket connection"));
    } else {
        const std::optional<QUrl> url = openai_realtime::socketUrl();
        if (!url) {
            discardCapture();
            co_return failure(OpenAIRealtimeError::invalidURL);
        }
        say(QStringLiteral("🔌 WebSocket connecting..."));
        const Connected connected = co_await connectSocket(*key, *url, connectTimeout);
        if (!self)
            co_return failure(OpenAIRealtimeError::connectionFailed);
        // A newer stream started meanwhile (this one was given up): the
        // microphone and the socket are its own now.
        if (stream != m_streamId)
            co_return failure(OpenAIRealtimeError::connectionFailed);
        if (connected.result != ConnectResult::configured) {
            say(QStringLiteral("❌ Failed to configure session: ") + connected.error);
            discardCapture();
            // A refusal says what was refused; anything else is a failed connection.
            if (connected.result == ConnectResult::refused)
                co_return Outcome<>::failure(connected.error);
            if (!connected.userMessage.isEmpty())
                co_return Outcome<>::failure(connected.userMessage);
            co_return failure(OpenAIRealtimeError::connectionFailed);
        }
        m_isConnected = true;
        m_sessionConfigured = true;
        say(QStringLiteral("✅ WebSocket connected and configured"));
    }

    // Streaming: the buffered speech goes first, in one piece.
    if (capture) {
        // All the dictation recorded becomes the pre-buffer; its microphone,
        // while it still runs, and its recording go on as the stream's.
        m_preBuffer = capture->takeAudio();
        m_recording.takeOver(capture->recording());
        if (std::unique_ptr<StreamingMicrophone> microphone = capture->takeMicrophone())
            useMicrophone(std::move(microphone));
        else
            say(QStringLiteral("The dictation's recording has ended: the stream sends it and nothing more"));
    }
    m_isStreaming = true;
    m_isPreBuffering = false;
    m_heardAll = true;
    m_pendingItems.clear();
    m_voiceCommitDue = false;
    m_lastAnswer = Clock::shared().monotonic();
    m_answerWatch = Clock::shared().repeating(answerCheckInterval, this, [this] { checkAnswers(); });
    if (!m_preBuffer.isEmpty()) {
        say(QStringLiteral("📤 Flushing pre-buffer: %1 bytes").arg(m_preBuffer.size()));
        sendAudioChunk(std::exchange(m_preBuffer, QByteArray()));
    }
    say(QStringLiteral("✅ Audio capture started, ready for speech"));
    co_return Outcome<>::success();
}

QCoro::Task<QString> OpenAIRealtimeClient::stopStreaming()
{
    QPointer<OpenAIRealtimeClient> self(this);
    if (!m_isStreaming) {
        say(QStringLiteral("⚠️ stopStreaming called but not streaming"));
        co_return QString(m_transcript.accumulatedText());
    }
    const double duration = m_streamingStartTime ? double((Clock::shared().monotonic() - *m_streamingStartTime).count()) / 1000.0
                                                 : 0.0;
    say(QStringLiteral("========== STOPPING STREAMING =========="));
    say(QStringLiteral("Duration: %1s").arg(QString::number(duration, 'f', 2)));
    say(QStringLiteral("Audio chunks sent: %1").arg(m_audioChunkCount));
    say(QStringLiteral("Total audio bytes: %1 (%2 KB)").arg(m_totalAudioBytes).arg(m_totalAudioBytes / 1024));

    // A reconnect under way ends here.
    m_answerWatch.cancel();
    m_reconnectCancel.cancel();
    m_reconnectAttempts = 0;
    m_reconnectAudioBuffer.clear();

    // The capture ends (its last audio still goes out); the recording is
    // written meanwhile, on a worker.
    stopAudioCapture();
    std::optional<QCoro::Task<Outcome<StreamRecording::Saved>>> saving;
    if (m_recording.bytesWritten() == 0 || m_recording.temporaryPath().isEmpty() || m_currentRecordingPath.isEmpty()) {
        say(QStringLiteral("No audio data to save"));
        closeTempAudioFile();
    } else {
        saving = m_recording.saveAsWav(m_currentRecordingPath);
    }

    // Commit, then wait for the transcript of the committed audio and of
    // the turns committed before it; the wait ends as soon as they have
    // come, and at the latest after 1.5 s.
    m_isFinalizingTranscription = true;
    m_commitAnswered = false;
    m_finalTranscript = CancelSource();
    const bool committed = commitAudioBuffer();
    if (!committed)
        loseHearing(QStringLiteral("the last audio could not be committed"));
    if (committed) {
        m_awaitingFinal = true;
        co_await Clock::shared().sleep(finalTranscriptWait, m_finalTranscript.token());
        if (!self)
            co_return QString();
        m_awaitingFinal = false;
        if (!m_commitAnswered || !m_pendingItems.isEmpty())
            loseHearing(QStringLiteral("the transcript of the last audio did not come"));
    }

    // The final text: what was transcribed, never the placeholder.
    // The dictation ends at the limit: what came after it is not handed on.
    QString finalText = m_corrections.apply(m_transcript.finalText());
    if (finalText.size() >= characterLimit && text::characterCount(finalText) > characterLimit)
        finalText = text::firstCharacters(finalText, characterLimit);
    setPartialText(finalText);
    m_isFinalizingTranscription = false;
    dropSocket(QWebSocketProtocol::CloseCodeNormal);
    m_isStreaming = false;
    say(QStringLiteral("========== FINAL RESULT =========="));
    say(QStringLiteral("Final text: %1 chars").arg(text::characterCount(finalText)));
    m_transcript.clear();
    m_isPreBuffering = false;
    m_isEarlyWebSocketConnecting = false;
    m_preBuffer.clear();
    m_commitEventId.clear();

    // The recording is reported once it is on disk.
    if (saving) {
        const Outcome<StreamRecording::Saved> saved = co_await std::move(*saving);
        if (!self)
            co_return finalText;
        if (saved) {
            const StreamRecording::Saved& s = saved.value();
            m_savedRecording = QUrl::fromLocalFile(s.path);
            say(QStringLiteral("✅ Saved %1 KB audio (%2s) to %3")
                    .arg(s.wavBytes / 1024)
                    .arg(oneDecimal(s.seconds))
                    .arg(QFileInfo(s.path).fileName()));
        } else {
            say(QStringLiteral("❌ Failed to save audio: ") + saved.error());
        }
    }
    co_return finalText;
}

void OpenAIRealtimeClient::startEarlyPreBuffering()
{
    if (m_isPreBuffering || m_isStreaming) {
        say(QStringLiteral("⚠️ Already pre-buffering or streaming"));
        return;
    }
    say(QStringLiteral("🎙️ Starting early pre-buffering..."));
    m_preBuffer.clear();
    createTempAudioFile();
    m_isPreBuffering = true;
    m_earlyCaptureEnded = false;
    const Outcome<> captured = startAudioCapture();
    if (!captured) {
        say(QStringLiteral("❌ Failed to start early pre-buffering: ") + captured.error());
        m_isPreBuffering = false;
        closeTempAudioFile();
        return;
    }
    say(QStringLiteral("✅ Early pre-buffering started"));
}

QCoro::Task<> OpenAIRealtimeClient::startEarlyConnection()
{
    QPointer<OpenAIRealtimeClient> self(this);
    if (hasWebSocket() || m_isConnected || m_isEarlyWebSocketConnecting) {
        say(QStringLiteral("⚠️ WebSocket already connected or connecting"));
        co_return;
    }
    const quint64 cancels = m_earlyConnectionCancels;
    const ApiKeyCache::Answer storedKey = co_await loadKey();
    if (!self)
        co_return;
    // The key was let go (or the dictation cancelled) while the keyring was asked.
    if (m_earlyConnectionCancels != cancels) {
        say(QStringLiteral("🛑 Early WebSocket connection cancelled while the key was read"));
        co_return;
    }
    if (!storedKey.present()) {
        say(QStringLiteral("⚠️ No API key for early WebSocket connection"));
        co_return;
    }
    // A start or another early connection went ahead while the keyring was
    // asked: it opens the socket, one for the dictation.
    if (hasWebSocket() || m_isConnected || m_isEarlyWebSocketConnecting || m_isStreaming) {
        say(QStringLiteral("⚠️ WebSocket already connected or connecting"));
        co_return;
    }
    const std::optional<QString> key = storedKey.key;
    const std::optional<QUrl> url = openai_realtime::socketUrl();
    if (!url) {
        say(QStringLiteral("⚠️ Invalid WebSocket URL"));
        co_return;
    }
    m_isEarlyWebSocketConnecting = true;
    const Milliseconds started = Clock::shared().monotonic();
    say(QStringLiteral("🔌 Starting early WebSocket connection..."));

    const Connected connected = co_await connectSocket(*key, *url, connectTimeout);
    // A cancel, a wake or a start that stopped waiting has taken over: the
    // socket of this attempt is closed already and the flags belong to them.
    if (!self || connected.result == ConnectResult::superseded)
        co_return;
    const qint64 elapsed = (Clock::shared().monotonic() - started).count();
    m_isEarlyWebSocketConnecting = false;
    if (connected.result == ConnectResult::configured) {
        m_isConnected = true;
        m_sessionConfigured = true;
        say(QStringLiteral("✅ Early WebSocket connected in %1ms").arg(elapsed));
    } else {
        say(QStringLiteral("⚠️ Early WebSocket connection failed after %1ms: %2").arg(elapsed).arg(connected.error));
        m_isConnected = false;
    }
}

void OpenAIRealtimeClient::cancelEarlyConnection()
{
    // An early connection still waiting for its key opens nothing.
    ++m_earlyConnectionCancels;
    if (m_isStreaming)
        return;
    if (m_isPreBuffering) {
        say(QStringLiteral("🛑 Stopping early pre-buffering (cancelled)"));
        discardCapture();
    }
    if (!m_isEarlyWebSocketConnecting && !hasWebSocket())
        return;
    say(QStringLiteral("🛑 Closing early WebSocket connection (cancelled)"));
    m_isEarlyWebSocketConnecting = false;
    dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
}

void OpenAIRealtimeClient::endEarlyCapture()
{
    if (!m_isPreBuffering || m_isStreaming || !m_microphone || !m_microphone->isRunning())
        return;
    say(QStringLiteral("🛑 Early pre-buffering ended (key released); kept for the stream"));
    // Its last audio still goes into the pre-buffer.
    stopAudioCapture();
    m_earlyCaptureEnded = true;
}

Outcome<std::shared_ptr<EarlyCapture>> OpenAIRealtimeClient::takeEarlyCapture()
{
    auto capture = std::make_shared<EarlyCapture>(openai_realtime::sampleRate, QStringLiteral("openai_audio_"), logTag);
    // The pre-buffer of the hold delay holds the dictation's first words.
    if (m_isPreBuffering && !m_isStreaming && m_microphone && m_microphone->isRunning()) {
        say(QStringLiteral("🎙️ Early pre-buffering goes on as the dictation's own recording (%1 bytes)")
                .arg(m_preBuffer.size()));
        std::unique_ptr<StreamingMicrophone> microphone = std::move(m_microphone);
        capture->continueFrom(std::move(microphone), std::exchange(m_preBuffer, QByteArray()), m_recording);
        m_isPreBuffering = false;
        m_earlyCaptureEnded = false;
        return capture;
    }
    say(QStringLiteral("🎙️ Recording the dictation on its own while its stream cannot start"));
    const Outcome<> started = capture->start();
    if (!started) {
        say(QStringLiteral("❌ Failed to start the dictation's recording: ") + started.error());
        return Outcome<std::shared_ptr<EarlyCapture>>::failure(openAIRealtimeErrorDescription(OpenAIRealtimeError::audioError));
    }
    return capture;
}

std::unique_ptr<OpenAIRealtimeTranscriptionService> OpenAIRealtimeClient::makeRecordedSpeechClient() const
{
    auto client = std::make_unique<OpenAIRealtimeClient>();
    client->m_recordedSpeech = true;
    return client;
}

void OpenAIRealtimeClient::handleWake()
{
    say(QStringLiteral("🌅 System woke from sleep - resetting network state"));
    if (hasWebSocket()) {
        say(QStringLiteral("🌅 Closing stale WebSocket after wake"));
        dropSocket(QWebSocketProtocol::CloseCodeGoingAway);
        m_isEarlyWebSocketConnecting = false;
    }
    m_isPreBuffering = false;
    m_preBuffer.clear();
}

} // namespace parlen
