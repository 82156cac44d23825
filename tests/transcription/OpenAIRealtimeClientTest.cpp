// The OpenAI realtime client against a loopback WebSocket server that speaks
// the service's transcription events, with a fake microphone and the virtual
// clock.

#include "transcription/OpenAIRealtimeClient.h"
#include "transcription/OpenAIRealtimeProtocol.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "core/NotificationHub.h"
#include "core/services/DictationControl.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "platform/HttpTransfer.h"
#include "platform/SecretStore.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SettingsStore.h"
#include "platform/audio/WavFile.h"

#include "support/Coroutines.h"
#include "support/FakeAudioInput.h"
#include "support/FakeHttpServer.h"
#include "support/FakeWebSocketServer.h"
#include "support/InterfaceLanguage.h"
#include "support/FileMode.h"
#include "support/LogCapture.h"
#include "support/QuietShell.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>

using namespace parlen;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

const QString apiKey = QStringLiteral("sk-test-secret-key");

QString typeOf(const QJsonObject& message)
{
    return message.value(QStringLiteral("type")).toString();
}

auto isType(const char* type)
{
    return [type](const QJsonObject& o) { return typeOf(o) == QLatin1String(type); };
}

QString event(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString delta(const QString& text, const QString& item = QStringLiteral("item_1"))
{
    return event({ { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", item }, { "delta", text } });
}

QString completed(const QString& text, const QString& item = QStringLiteral("item_1"))
{
    return event(
        { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", item }, { "transcript", text } });
}

QString committed(const QString& item, const QString& previous = {})
{
    QJsonObject o { { "type", "input_audio_buffer.committed" }, { "item_id", item } };
    o.insert("previous_item_id", previous.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(previous));
    return event(o);
}

class OpenAIRealtimeClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey),
                          QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
        keychain.save(KeychainManager::openAIAccount, apiKey);
        mic.sampleRate = 48000;
        QObject::connect(&hub, &NotificationHub::openAIRealtimeStreamingError,
                         [this](const QVariantMap& info) { streamingErrors << info; });
        // The service: confirms the session; answers a commit with the committed
        // turn and, when told to, its transcript `completionDelay` later.
        server.setTextHandler([this](int c, const QString& text) -> std::optional<QString> {
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            if (typeOf(o) == QLatin1String("session.update"))
                return event({ { "type", "session.updated" } });
            if (typeOf(o) == QLatin1String("input_audio_buffer.commit")) {
                ++commits;
                const QString item = QStringLiteral("item_commit_%1").arg(commits);
                QMetaObject::invokeMethod(&server, [this, c, item] { server.sendText(c, committed(item)); }, Qt::QueuedConnection);
                if (completion) {
                    const QString transcript = *completion;
                    Clock::shared().singleShot(completionDelay, &server,
                                               [this, c, item, transcript] { server.sendText(c, completed(transcript, item)); });
                }
            }
            return std::nullopt;
        });
        client = std::make_unique<OpenAIRealtimeClient>();
        logs.clear();
    }

    void TearDown() override { client.reset(); }

    // Starts a stream with no early steps and waits until it runs.
    void startStream()
    {
        const int before = server.connectionCount();
        auto started = test::launch(client->startStreaming());
        ASSERT_TRUE(server.waitForConnection(before + 1));
        ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
        ASSERT_TRUE(started->value()) << started->value().error().toStdString();
        ASSERT_TRUE(client->isStreaming());
    }

    // The trigger key's early steps: the socket and the microphone, run to their end.
    void runEarlySteps()
    {
        auto early = test::launch(client->startEarlyConnection());
        client->startEarlyPreBuffering();
        ASSERT_TRUE(test::waitUntil([&] { return *early; }));
    }

    // Runs a stop to its end, moving the virtual clock in small steps meanwhile.
    QString stopStream(Milliseconds* took = nullptr)
    {
        const Milliseconds begin = clock.monotonic();
        auto stopped = test::launch(client->stopStreaming());
        for (int i = 0; i < 400 && !stopped->has_value(); ++i) {
            test::waitUntil([&] { return stopped->has_value(); }, 20);
            if (!stopped->has_value())
                clock.advance(10ms);
        }
        EXPECT_TRUE(stopped->has_value());
        if (took)
            *took = clock.monotonic() - begin;
        return stopped->value_or(QString());
    }

    void feed(double seconds) { mic.lastCapture()->feed(test::tone(440, seconds, mic.sampleRate)); }

    // Lets the event loop deliver what the sockets carry.
    static void pump(int ms = 50) { test::waitUntil([] { return false; }, ms); }

    QList<QJsonObject> sent(int connection, const char* type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& o : server.connection(connection)->jsonTexts()) {
            if (typeOf(o) == QLatin1String(type))
                out << o;
        }
        return out;
    }

    QByteArray sentAudio(int connection) const
    {
        QByteArray audio;
        for (const QJsonObject& o : sent(connection, "input_audio_buffer.append"))
            audio += QByteArray::fromBase64(o.value(QStringLiteral("audio")).toString().toLatin1());
        return audio;
    }

    int countLines(const char* fragment) const
    {
        int n = 0;
        for (const QString& m : logs.messages())
            n += m.contains(QString::fromUtf8(fragment)) ? 1 : 0;
        return n;
    }

    bool sendAndWait(int connection, const QString& message, const std::function<bool()>& until)
    {
        server.sendText(connection, message);
        return test::waitUntil(until);
    }

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    test::QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    AppState state;
    ScopedInstall<AppState> installState { state };
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    test::FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    test::FakeWebSocketServer server;
    test::LogCapture logs;

    std::unique_ptr<OpenAIRealtimeClient> client;
    QList<QVariantMap> streamingErrors;
    int commits = 0;
    std::optional<QString> completion;
    Milliseconds completionDelay { 100 };
};

} // namespace

TEST_F(OpenAIRealtimeClientTest, OpensAGATranscriptionSessionWithTheBearerKeyOnly)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    ASSERT_TRUE(server.waitForText(0, isType("session.update")));
    const test::WebSocketConnection* c = server.connection(0);
    EXPECT_EQ(c->path, QStringLiteral("/v1/realtime"));
    EXPECT_EQ(c->query, QStringLiteral("intent=transcription"));
    EXPECT_EQ(c->header("authorization"), "Bearer " + apiKey.toUtf8());
    EXPECT_TRUE(c->header("openai-beta").isEmpty());

    const QList<QJsonObject> messages = c->jsonTexts();
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(typeOf(messages.first()), QStringLiteral("session.update"));
    const QJsonObject session = messages.first().value(QStringLiteral("session")).toObject();
    EXPECT_EQ(session.value(QStringLiteral("type")).toString(), QStringLiteral("transcription"));
    const QJsonObject transcription =
        session.value("audio").toObject().value("input").toObject().value("transcription").toObject();
    EXPECT_EQ(transcription.value("model").toString(), QStringLiteral("gpt-live-transcribe"));
    EXPECT_TRUE(transcription.value("prompt").toString().startsWith(QStringLiteral("Transcribe audio in Czech, Slovak, or English only.")));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->streamId(), 1u);
    EXPECT_TRUE(test::waitUntil([&] { return client->isSessionConfigured() && logs.contains("✅ Session updated"); }));

    for (const QString& line : logs.messages())
        EXPECT_FALSE(line.contains(apiKey)) << line.toStdString();
}

TEST_F(OpenAIRealtimeClientTest, AudioGoesOutOnceAs24kHzPcmAndTheSpeechBeforeTheSocketFirst)
{
    auto started = test::launch(client->startStreaming());
    // The microphone runs before the socket is up: this speech is buffered.
    ASSERT_NE(mic.lastCapture(), nullptr);
    feed(0.2);
    ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
    ASSERT_TRUE(started->value());
    EXPECT_TRUE(logs.contains("📤 Flushing pre-buffer: "));
    for (int i = 0; i < 5; ++i)
        feed(0.1);
    ASSERT_TRUE(test::waitUntil([&] { return sent(0, "input_audio_buffer.append").size() == 6; }));

    // One message per captured buffer, the early speech first, nothing twice.
    const QList<QJsonObject> appends = sent(0, "input_audio_buffer.append");
    const QByteArray first = QByteArray::fromBase64(appends.first().value("audio").toString().toLatin1());
    EXPECT_NEAR(first.size(), 0.2 * 48000, 200);
    const QByteArray audio = sentAudio(0);
    // 0.7 s at 24 kHz, 16-bit: the converter holds back a few samples at most.
    EXPECT_NEAR(audio.size(), 0.7 * 48000, 400);
    EXPECT_EQ(client->totalAudioBytes(), audio.size());
    EXPECT_EQ(client->audioChunkCount(), 6);

    completion = QStringLiteral("Posílám vám zprávu o zítřejší schůzce.");
    const QString text = stopStream();
    EXPECT_EQ(text, *completion);
    // The recording holds exactly what was streamed (and the converter's tail).
    const QString recording = client->currentRecordingPath();
    ASSERT_TRUE(QFileInfo::exists(recording));
    QFile wav(recording);
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    const QByteArray stored = wav.readAll().mid(wav::headerSize);
    EXPECT_TRUE(stored.startsWith(audio));
    EXPECT_EQ(sentAudio(0), stored) << "the converter's tail goes out before the commit";
}

TEST_F(OpenAIRealtimeClientTest, LiveTextFollowsTheEventsAndDropsInventedSegments)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    QStringList seen;
    QObject::connect(client.get(), &OpenAIRealtimeTranscriptionService::partialTextChanged,
                     [&] { seen << client->partialText(); });

    ASSERT_TRUE(sendAndWait(0, event({ { "type", "input_audio_buffer.speech_started" } }),
                            [&] { return client->partialText() == QStringLiteral("..."); }));
    server.sendText(0, delta("Dob"));
    ASSERT_TRUE(sendAndWait(0, delta("rý den"), [&] { return client->partialText() == QStringLiteral("...Dobrý den"); }));
    ASSERT_TRUE(sendAndWait(0, completed("Dobrý den, posílám zprávu."),
                            [&] { return client->partialText() == QStringLiteral("Dobrý den, posílám zprávu."); }));
    EXPECT_TRUE(logs.contains("✅ Segment: 26 chars | Total: 26 chars"));

    // An empty transcript changes nothing.
    server.sendText(0, event({ { "type", "input_audio_buffer.speech_started" } }));
    ASSERT_TRUE(sendAndWait(0, completed("", "item_2"), [&] { return logs.contains("📨") || client->partialText().endsWith("..."); }));
    EXPECT_EQ(client->partialText(), QStringLiteral("Dobrý den, posílám zprávu. ..."));

    // A segment the hallucination filter condemns disappears, placeholder and all.
    ASSERT_TRUE(sendAndWait(0, completed("Titulky vytvořil JohnyX", "item_3"),
                            [&] { return client->partialText() == QStringLiteral("Dobrý den, posílám zprávu."); }));
    EXPECT_TRUE(logs.contains("⚠️ Hallucination filtered ("));
    EXPECT_EQ(client->transcript().accumulatedText(), QStringLiteral("Dobrý den, posílám zprávu."));
    EXPECT_EQ(seen.first(), QStringLiteral("..."));
}

// A service that repeats "speech started" while the speech goes on gets one
// line for it, not one per event (a line for each of a million events held the
// interface for seconds), and the shown text is not made anew for events that
// change nothing. The next start after the speech ended is said again.
TEST_F(OpenAIRealtimeClientTest, RepeatedSpeechStartsAreSaidOncePerStartOfSpeech)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    int changes = 0;
    QObject::connect(client.get(), &OpenAIRealtimeTranscriptionService::partialTextChanged, [&] { ++changes; });
    const QString started = event({ { "type", "input_audio_buffer.speech_started" } });
    for (int i = 0; i < 30; ++i)
        server.sendText(0, started);
    ASSERT_TRUE(sendAndWait(0, delta("Dob"), [&] { return client->partialText() == QStringLiteral("...Dob"); }));
    EXPECT_EQ(countLines("🗣️ Speech detected"), 1);
    EXPECT_EQ(changes, 2);
    ASSERT_TRUE(sendAndWait(0, started, [&] { return client->partialText() == QStringLiteral("..."); }));
    EXPECT_EQ(countLines("🗣️ Speech detected"), 1) << "the same speech";

    ASSERT_TRUE(sendAndWait(0, event({ { "type", "input_audio_buffer.speech_stopped" } }),
                            [&] { return logs.contains("🔇 Speech ended"); }));
    ASSERT_TRUE(sendAndWait(0, started, [&] { return countLines("🗣️ Speech detected") == 2; }));
}

TEST_F(OpenAIRealtimeClientTest, ServerErrorsAreRecordedAndTheStreamGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    ASSERT_TRUE(sendAndWait(0, event({ { "type", "error" }, { "error", QJsonObject { { "message", "Rate limit" } } } }),
                            [&] { return client->lastError().has_value(); }));
    EXPECT_EQ(client->lastError(), QStringLiteral("Rate limit"));
    EXPECT_TRUE(logs.contains("❌ Error: Rate limit"));
    server.sendText(0, event({ { "type", "error" }, { "error", QJsonObject { { "code", "x" } } } }));
    ASSERT_TRUE(sendAndWait(0, event({ { "type", "some.new.event" } }), [&] { return logs.contains("📨 Event: some.new.event"); }));
    EXPECT_EQ(client->lastError(), QStringLiteral("Rate limit")) << "an error without a message changes nothing";
    EXPECT_TRUE(client->isStreaming());
    EXPECT_TRUE(server.connection(0)->open);
    EXPECT_TRUE(streamingErrors.isEmpty());
}

TEST_F(OpenAIRealtimeClientTest, StopEndsAsSoonAsTheCommittedAudioIsTranscribed)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    feed(0.3);
    server.sendText(0, delta("Ahoj svě"));
    ASSERT_TRUE(test::waitUntil([&] { return client->partialText() == QStringLiteral("Ahoj svě"); }));

    completion = QStringLiteral("Ahoj světe, zítra ráno pojedu do Brna.");
    completionDelay = 100ms;
    Milliseconds took {};
    EXPECT_EQ(stopStream(&took), *completion);
    EXPECT_LT(took, 400ms) << "the wait ends when the transcript arrives";
    ASSERT_EQ(sent(0, "input_audio_buffer.commit").size(), 1);
    EXPECT_TRUE(server.waitForClosed(0));
    EXPECT_EQ(server.connection(0)->closeCode, 1000);
    EXPECT_FALSE(client->isStreaming());
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->isFinalizingTranscription());
    EXPECT_EQ(client->partialText(), *completion);
    EXPECT_TRUE(client->transcript().displayText().isEmpty());

    // The recording exists, private, before it is reported as saved.
    const QString recording = client->currentRecordingPath();
    EXPECT_EQ(test::fileMode(recording), 0600);
    EXPECT_TRUE(logs.contains("✅ Saved ") && logs.contains(QFileInfo(recording).fileName()));
    EXPECT_EQ(QFileInfo(recording).absolutePath(), files::documentsDirectory() + QStringLiteral("/Recordings"));
    // Our own close is no failure: nothing is posted afterwards.
    pump(200);
    EXPECT_TRUE(streamingErrors.isEmpty());
    EXPECT_FALSE(client->lastError());

    // A second stop right after returns an empty text.
    EXPECT_EQ(stopStream(), QString());
    EXPECT_TRUE(logs.contains("⚠️ stopStreaming called but not streaming"));
}

TEST_F(OpenAIRealtimeClientTest, StopWithoutAnAnswerWaitsOneAndAHalfSecondsAndKeepsOnlyRealText)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    feed(0.2);
    server.sendText(0, completed("První věta je hotová.", "item_0"));
    server.sendText(0, event({ { "type", "input_audio_buffer.speech_started" } }));
    ASSERT_TRUE(sendAndWait(0, delta("druhá", "item_x"), [&] { return client->partialText().endsWith("...druhá"); }));

    Milliseconds took {};
    EXPECT_EQ(stopStream(&took), QStringLiteral("První věta je hotová. druhá")) << "the placeholder never reaches the text";
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 1700ms);
}

TEST_F(OpenAIRealtimeClientTest, AStopOfASilentStreamNeedNotWaitForATranscript)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    // The service refuses the commit of an empty buffer.
    server.setTextHandler([this](int c, const QString& text) -> std::optional<QString> {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        if (typeOf(o) != QLatin1String("input_audio_buffer.commit"))
            return std::nullopt;
        return event({ { "type", "error" },
                       { "error", QJsonObject { { "code", "input_audio_buffer_commit_empty" },
                                                { "message", "Buffer too small" },
                                                { "event_id", o.value("event_id") } } } });
    });
    Milliseconds took {};
    EXPECT_EQ(stopStream(&took), QString());
    EXPECT_LT(took, 400ms);
    EXPECT_TRUE(logs.contains("No audio data to save"));
}

TEST_F(OpenAIRealtimeClientTest, TheLiveTextIsCappedAndTheCapAsksForAStop)
{
    struct CountingControl : DictationControl {
        int requests = 0;
        void requestStopDictation() override { ++requests; }
    } control;
    ScopedInstall<DictationControl> installControl(control);
    const int& stopRequests = control.requests;
    ASSERT_NO_FATAL_FAILURE(startStream());

    ASSERT_TRUE(sendAndWait(0, completed(QString(9999, QLatin1Char('a')), "a"), [&] { return client->partialText().size() == 9999; }));
    pump();
    EXPECT_EQ(stopRequests, 0);
    // "é" written as e + combining accent: one character, two code units.
    ASSERT_TRUE(sendAndWait(0, delta(QStringLiteral("e\u0301xyz")), [&] { return stopRequests > 0; }));
    const QString shown = QString(9999, QLatin1Char('a')) + QStringLiteral(" ");
    EXPECT_EQ(client->partialText(), shown);
    EXPECT_TRUE(logs.contains("⚠️ Character limit reached"));
    // Held at the cap: what comes until the stop changes nothing and asks nothing more.
    for (int i = 0; i < 500; ++i)
        server.sendText(0, delta(QStringLiteral("w")));
    server.sendText(0, completed(QString(3000, QLatin1Char('b')), "b"));
    ASSERT_TRUE(sendAndWait(0, event({ { "type", "input_audio_buffer.speech_stopped" } }),
                            [&] { return logs.contains("🔇 Speech ended"); }));
    EXPECT_EQ(client->partialText(), shown);
    EXPECT_EQ(stopRequests, 1);
    EXPECT_EQ(countLines("⚠️ Character limit reached"), 1);

    EXPECT_EQ(stopStream(), shown) << "the text handed on ends at the cap";
    EXPECT_EQ(client->partialText(), shown);
    EXPECT_TRUE(logs.contains("Final text: 10000 chars"));
}

TEST_F(OpenAIRealtimeClientTest, AnOversizedMessageEndsTheConnectionUnread)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    // Far beyond any event of the protocol (the default limit would take gigabytes).
    server.sendText(0, delta(QString(OpenAIRealtimeClient::maxIncomingMessageBytes + 1000, QLatin1Char('x'))));
    ASSERT_TRUE(test::waitUntil([&] { return client->reconnectAttempts() == 1; }));
    EXPECT_FALSE(client->partialText().contains(QLatin1Char('x')));
}

TEST_F(OpenAIRealtimeClientTest, CommittedTurnsWithoutTextAreBoundedLikeText)
{
    struct CountingControl : DictationControl {
        int requests = 0;
        void requestStopDictation() override { ++requests; }
    } control;
    ScopedInstall<DictationControl> installControl(control);
    ASSERT_NO_FATAL_FAILURE(startStream());
    const int sent = OpenAIRealtimeClient::maxCommittedTurns + 50;
    for (int i = 0; i < sent; ++i)
        server.sendText(0, committed(QStringLiteral("turn_%1").arg(i), i > 0 ? QStringLiteral("turn_%1").arg(i - 1) : QString()));
    ASSERT_TRUE(test::waitUntil([&] { return control.requests == 50; }, 60000));
    EXPECT_TRUE(logs.contains("⚠️ Turn limit reached"));
    EXPECT_EQ(client->transcript().turnCount(), OpenAIRealtimeClient::maxCommittedTurns);
}

TEST_F(OpenAIRealtimeClientTest, ADroppedSocketIsReopenedAndTheAudioMeanwhileGoesFirst)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    ASSERT_TRUE(sendAndWait(0, completed("Tohle jsem řekl před výpadkem.", "a"), [&] { return !client->partialText().isEmpty(); }));
    feed(0.1);
    ASSERT_TRUE(test::waitUntil([&] { return sent(0, "input_audio_buffer.append").size() == 1; }));

    server.drop(0);
    ASSERT_TRUE(test::waitUntil([&] { return client->reconnectAttempts() == 1; }));
    EXPECT_TRUE(logs.contains("⚠️ WebSocket error, reconnect attempt 1/3..."));
    EXPECT_FALSE(client->isConnected());
    // Speech during the gap is kept for the new socket.
    feed(0.3);
    EXPECT_NEAR(client->reconnectBufferSize(), 0.3 * 48000, 200);

    clock.advance(499ms);
    pump();
    EXPECT_EQ(server.connectionCount(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(server.waitForConnection(2));
    ASSERT_TRUE(test::waitUntil([&] { return client->isConnected(); }));
    EXPECT_TRUE(logs.contains("✅ Reconnected successfully"));
    EXPECT_TRUE(logs.contains("📤 Flushing reconnect buffer: "));
    EXPECT_EQ(client->reconnectAttempts(), 0);
    feed(0.1);
    ASSERT_TRUE(test::waitUntil([&] { return sent(1, "input_audio_buffer.append").size() == 2; }));
    const QList<QJsonObject> messages = server.connection(1)->jsonTexts();
    EXPECT_EQ(typeOf(messages.at(0)), QStringLiteral("session.update"));
    EXPECT_EQ(typeOf(messages.at(1)), QStringLiteral("input_audio_buffer.append"));
    EXPECT_NEAR(QByteArray::fromBase64(messages.at(1).value("audio").toString().toLatin1()).size(), 0.3 * 48000, 200);

    // The text of the stream survives the reconnect.
    completion = QStringLiteral("A tohle po obnovení spojení.");
    EXPECT_EQ(stopStream(), QStringLiteral("Tohle jsem řekl před výpadkem. A tohle po obnovení spojení."));
    EXPECT_TRUE(streamingErrors.isEmpty());
}

TEST_F(OpenAIRealtimeClientTest, AfterThreeFailedReconnectsTheStreamEndsWithItsId)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    const quint64 stream = client->streamId();
    // From now on every handshake is refused.
    server.drop(0);
    ASSERT_TRUE(test::waitUntil([&] { return client->reconnectAttempts() == 1; }));
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), QStringLiteral("http://127.0.0.1:1"));

    // Each attempt is refused at once; they come after 0.5 s, then 1 s and 2 s more.
    const auto failures = [&] { return countLines("❌ Reconnect failed: ") + (client->isStreaming() ? 0 : 1); };
    for (const Milliseconds wait : { 500ms, 1000ms, 2000ms }) {
        const int before = failures();
        clock.advance(wait - 10ms);
        pump(30);
        EXPECT_EQ(failures(), before) << "too early after " << wait.count() << " ms";
        clock.advance(10ms);
        ASSERT_TRUE(test::waitUntil([&] { return failures() > before; })) << wait.count();
    }
    ASSERT_FALSE(client->isStreaming());
    EXPECT_EQ(countLines("❌ Reconnect failed: "), 3);
    EXPECT_EQ(countLines("❌ All reconnect attempts failed: "), 1);
    ASSERT_TRUE(test::waitUntil([&] { return streamingErrors.size() == 1; }));
    EXPECT_EQ(streamingErrors[0].value("stream").toULongLong(), stream);
    EXPECT_FALSE(streamingErrors[0].value("error").toString().isEmpty());
    EXPECT_EQ(client->reconnectAttempts(), 0);
    EXPECT_EQ(client->lastError(), streamingErrors[0].value("error").toString());
    // The speech goes on for the dictation: its microphone and recording,
    // taken once; let go, the microphone stops.
    std::shared_ptr<EarlyCapture> capture = client->takeCaptureOfFailedStream();
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->isRecording());
    EXPECT_FALSE(client->takeCaptureOfFailedStream());
    capture.reset();
    EXPECT_TRUE(mic.lastCapture() == nullptr || mic.lastCapture()->isStopped());
}

TEST_F(OpenAIRealtimeClientTest, AStopCancelsAPendingReconnect)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    server.drop(0);
    ASSERT_TRUE(test::waitUntil([&] { return client->reconnectAttempts() == 1; }));
    EXPECT_EQ(stopStream(), QString());
    clock.advance(5s);
    pump(200);
    EXPECT_EQ(server.connectionCount(), 1) << "no socket is opened after the stop";
    EXPECT_TRUE(streamingErrors.isEmpty());
}

TEST_F(OpenAIRealtimeClientTest, WithoutAKeyNothingIsOpened)
{
    keychain.remove(KeychainManager::openAIAccount);
    auto started = test::launch(client->startStreaming());
    ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
    ASSERT_FALSE(started->value());
    EXPECT_EQ(started->value().error(), L(LocalizedString::errorOpenAIKeyMissing));
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_TRUE(logs.contains("❌ No API key"));
    EXPECT_FALSE(client->isPreBuffering());
}

TEST_F(OpenAIRealtimeClientTest, ARefusedSessionEndsTheStartWithAnErrorNamingTheSetting)
{
    defaults.setValue(QString::fromLatin1(openai_realtime::modelSettingKey), QStringLiteral("gpt-old-transcribe"));
    // The service refuses the model, answering the update by its event id.
    server.setTextHandler([](int, const QString& text) -> std::optional<QString> {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        if (typeOf(o) != QLatin1String("session.update"))
            return std::nullopt;
        return event({ { "type", "error" },
                       { "event_id", "event_B1" },
                       { "error", QJsonObject { { "type", "invalid_request_error" },
                                                { "code", "invalid_value" },
                                                { "message", "Invalid value: 'gpt-old-transcribe'. Supported values are: 'gpt-live-transcribe'." },
                                                { "param", "session.audio.input.transcription.model" },
                                                { "event_id", o.value("event_id") } } } });
    });
    auto started = test::launch(client->startStreaming());
    feed(0.2);
    ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
    ASSERT_FALSE(started->value()) << "never a stream that ends in an empty transcript";
    EXPECT_EQ(started->value().error(),
              L(LocalizedString::errorRealtimeSessionRefused)
                  .arg(QStringLiteral("openAIRealtimeTranscriptionModel (\u201Cgpt-old-transcribe\u201D)"),
                       QStringLiteral("Invalid value: 'gpt-old-transcribe'. Supported values are: 'gpt-live-transcribe'.")));
    EXPECT_FALSE(client->isStreaming());
    EXPECT_FALSE(client->isPreBuffering());
    EXPECT_FALSE(client->hasWebSocket());
    pump();
    EXPECT_TRUE(sent(0, "input_audio_buffer.append").isEmpty()) << "no audio into a refused session";
    EXPECT_FALSE(sent(0, "session.update").first().value("event_id").toString().isEmpty());
}

TEST_F(OpenAIRealtimeClientTest, AServiceThatNeverAnswersTheSettingsFailsTheStart)
{
    server.setTextHandler({});
    auto started = test::launch(client->startStreaming());
    ASSERT_TRUE(server.waitForText(0, isType("session.update")));
    clock.advance(OpenAIRealtimeClient::sessionAnswerTimeout - 1ms);
    pump();
    EXPECT_FALSE(started->has_value());
    clock.advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
    EXPECT_FALSE(started->value());
    EXPECT_FALSE(client->isStreaming());
    EXPECT_TRUE(logs.contains("❌ Failed to configure session: the service did not answer the session settings"));

    // Told in the interface language.
    for (const auto& [language, text] : { std::pair { AppLanguage::czech, "OpenAI neodpovědělo na nastavení streamování." },
                                          std::pair { AppLanguage::english, "OpenAI didn't answer the streaming settings." } }) {
        SCOPED_TRACE(text);
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        const int connection = server.connectionCount();
        auto again = test::launch(client->startStreaming());
        ASSERT_TRUE(server.waitForText(connection, isType("session.update")));
        clock.advance(OpenAIRealtimeClient::sessionAnswerTimeout);
        ASSERT_TRUE(test::waitUntil([&] { return again->has_value(); }));
        ASSERT_FALSE(again->value());
        EXPECT_TRUE(again->value().error().startsWith(QString::fromUtf8(text))) << again->value().error().toStdString();
    }
}

TEST_F(OpenAIRealtimeClientTest, AKeyRefusedAtTheHandshakeSaysSo)
{
    for (const int status : { 401, 403 }) {
        SCOPED_TRACE(status);
        test::FakeHttpServer http;
        http.enqueue(HttpResponse::json(status, R"({"error":{"message":"Incorrect API key provided: sk-test-****-key.","type":"invalid_request_error","code":"invalid_api_key"}})"));
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), http.baseUrl().toString());
        auto started = test::launch(client->startStreaming());
        ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
        ASSERT_FALSE(started->value());
        EXPECT_EQ(started->value().error(), L(LocalizedString::errorStreamingKeyRefused).arg(QStringLiteral("OpenAI")).arg(status));
        EXPECT_EQ(http.requests().first().header("Upgrade").toLower(), "websocket");
        EXPECT_FALSE(client->isStreaming());
    }
}

TEST_F(OpenAIRealtimeClientTest, AFailedConnectionIsToldInTheInterfaceLanguage)
{
    // Nobody listens on the port: Qt's "Connection refused" is not what the user reads.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
    auto refused = test::launch(client->startStreaming());
    ASSERT_TRUE(test::waitUntil([&] { return refused->has_value(); }));
    ASSERT_FALSE(refused->value());
    EXPECT_EQ(refused->value().error(), L(LocalizedString::errorNetworkRefused));

    // A server that never answers the handshake.
    test::FakeHttpServer silent;
    silent.setHandler([](const test::RecordedRequest&) { return HttpResponse::hold(); });
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), silent.baseUrl().toString());
    auto unanswered = test::launch(client->startStreaming());
    ASSERT_TRUE(test::waitUntil([&] { return !silent.requests().isEmpty(); }));
    clock.advance(OpenAIRealtimeClient::connectTimeout);
    ASSERT_TRUE(test::waitUntil([&] { return unanswered->has_value(); }));
    ASSERT_FALSE(unanswered->value());
    EXPECT_EQ(unanswered->value().error(), L(LocalizedString::errorNetworkTimedOut));
    EXPECT_FALSE(client->isStreaming());
}

TEST_F(OpenAIRealtimeClientTest, TheCurrentModelGetsTheUsersLanguagesAndCleanedKeywords)
{
    state.setLanguage(QStringLiteral("sk"));
    state.setDualLanguageMode(true);
    state.setSecondaryLanguage(QStringLiteral("en-GB"));
    state.setDictionary({ DictionaryEntry({}, QStringLiteral("Parlen")), DictionaryEntry({}, QStringLiteral("<b>tučně</b>")),
                          DictionaryEntry({}, QStringLiteral("dva\nřádky")), DictionaryEntry({}, QStringLiteral("<>")) });
    ASSERT_NO_FATAL_FAILURE(startStream());
    const QJsonObject transcription = sent(0, "session.update").first()["session"].toObject()["audio"].toObject()["input"].toObject()
                                          ["transcription"].toObject();
    EXPECT_EQ(transcription["languages"].toVariant().toStringList(), (QStringList { "sk", "en" }));
    // The dictionary's words (and the text-expansion triggers) in vocabulary order, cleaned; "<>" is dropped.
    const QStringList keywords = transcription["keywords"].toVariant().toStringList();
    const QStringList dictionaryWords = keywords.filter(QRegularExpression(QStringLiteral("^(btučně/b|Parlen|dva řádky)$")));
    EXPECT_EQ(dictionaryWords, (QStringList { "btučně/b", "Parlen", "dva řádky" }));
    for (const QString& keyword : keywords) {
        EXPECT_FALSE(keyword.isEmpty());
        EXPECT_FALSE(keyword.contains(u'<') || keyword.contains(u'>') || keyword.contains(u'\n')) << keyword.toStdString();
    }
    EXPECT_FALSE(transcription.contains("language"));
    EXPECT_EQ(transcription["prompt"].toString(), openai_realtime::baseInstructions()) << "the vocabulary goes as keywords";
}

// Told as the other streaming service tells it, in the interface language;
// the sound system's own words are for the log.
TEST_F(OpenAIRealtimeClientTest, AMicrophoneThatCannotStartFailsTheStart)
{
    mic.refusal = QStringLiteral("no microphone");
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        auto started = test::launch(client->startStreaming());
        ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
        ASSERT_FALSE(started->value());
        EXPECT_EQ(started->value().error(), L(LocalizedString::errorSonioxAudio));
        EXPECT_TRUE(logs.contains("❌ Microphone could not start: no microphone"));
        EXPECT_EQ(server.connectionCount(), 0);
        EXPECT_TRUE(client->temporaryAudioPath().isEmpty());
    }
}

TEST_F(OpenAIRealtimeClientTest, AnEarlySocketAndAnEarlyCaptureAreTakenOverByTheStart)
{
    ASSERT_NO_FATAL_FAILURE(runEarlySteps());
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(logs.contains("✅ Early WebSocket connected in "));
    const QString temporary = client->temporaryAudioPath();
    EXPECT_EQ(test::fileMode(temporary), 0600);
    // 0.4 s spoken while the key is held.
    feed(0.4);
    EXPECT_NEAR(client->preBufferSize(), 19200, 200);

    auto started = test::launch(client->startStreaming());
    ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
    ASSERT_TRUE(started->value());
    EXPECT_TRUE(logs.contains("========== CONTINUING FROM EARLY PRE-BUFFER ("));
    EXPECT_TRUE(logs.contains("✅ Using early WebSocket connection"));
    EXPECT_EQ(mic.startedCaptures, 1);
    feed(0.1);
    ASSERT_TRUE(test::waitUntil([&] { return sent(0, "input_audio_buffer.append").size() == 2; }));
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(sent(0, "session.update").size(), 1);
    EXPECT_NEAR(QByteArray::fromBase64(sent(0, "input_audio_buffer.append").first().value("audio").toString().toLatin1()).size(),
                19200, 200);
    EXPECT_EQ(client->temporaryAudioPath(), temporary);
}

TEST_F(OpenAIRealtimeClientTest, AStartWaitsForAnEarlySocketStillOpening)
{
    // The service accepts the session settings only after 300 ms.
    server.setTextHandler([this](int c, const QString& text) -> std::optional<QString> {
        if (typeOf(QJsonDocument::fromJson(text.toUtf8()).object()) == QLatin1String("session.update"))
            Clock::shared().singleShot(300ms, &server, [this, c] { server.sendText(c, event({ { "type", "session.updated" } })); });
        return std::nullopt;
    });
    mic.sampleRate = 24000;
    auto early = test::launch(client->startEarlyConnection());
    EXPECT_TRUE(client->isEarlyWebSocketConnecting());
    auto started = test::launch(client->startStreaming());
    EXPECT_TRUE(logs.contains("⏳ Waiting for early WebSocket connection..."));
    ASSERT_TRUE(server.waitForText(0, isType("session.update")));
    for (int i = 0; i < 10 && !started->has_value(); ++i) {
        clock.advance(50ms);
        test::waitUntil([&] { return started->has_value(); }, 20);
    }
    EXPECT_TRUE(*early);
    ASSERT_TRUE(started->has_value());
    ASSERT_TRUE(started->value());
    EXPECT_TRUE(logs.contains("✅ Using early WebSocket connection"));
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(sent(0, "session.update").size(), 1);
}

TEST_F(OpenAIRealtimeClientTest, AnEarlySocketThatTakesTooLongIsReplacedAndIgnored)
{
    // A peer that accepts TCP but never completes the upgrade: a plain server that stays silent.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey),
                      QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    auto early = test::launch(client->startEarlyConnection());
    ASSERT_TRUE(test::waitUntil([&] { return silent.hasPendingConnections(); }));
    auto started = test::launch(client->startStreaming());

    // The start gives up waiting after 5 s and opens its own socket.
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey),
                      QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    clock.advance(5s);
    EXPECT_TRUE(logs.contains("⚠️ Early WebSocket connection timed out after 5s"));
    ASSERT_TRUE(server.waitForConnection(1));
    ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
    ASSERT_TRUE(started->value());
    EXPECT_TRUE(*early) << "the superseded early attempt ended";
    EXPECT_FALSE(logs.contains("Early WebSocket connection failed"));
    // Its late end touches nothing of the stream.
    clock.advance(30s);
    pump();
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(client->isStreaming());
}

TEST_F(OpenAIRealtimeClientTest, CancellingTheEarlyStepsClosesTheSocketAndDeletesTheAudio)
{
    ASSERT_NO_FATAL_FAILURE(runEarlySteps());
    feed(0.2);
    const QString temporary = client->temporaryAudioPath();
    ASSERT_TRUE(QFileInfo::exists(temporary));

    client->cancelEarlyConnection();
    EXPECT_TRUE(logs.contains("🛑 Stopping early pre-buffering (cancelled)"));
    EXPECT_TRUE(logs.contains("🛑 Closing early WebSocket connection (cancelled)"));
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_TRUE(mic.lastCapture() == nullptr || mic.lastCapture()->isStopped());
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->hasWebSocket());
    ASSERT_TRUE(server.waitForClosed(0));
    EXPECT_EQ(server.connection(0)->closeCode, 1001);
    pump(100);
    EXPECT_TRUE(streamingErrors.isEmpty());

    logs.clear();
    client->cancelEarlyConnection();
    EXPECT_TRUE(logs.messages().isEmpty()) << "nothing early runs any more";
}

TEST_F(OpenAIRealtimeClientTest, CancelDuringTheHandshakeLeavesNothingBehind)
{
    auto early = test::launch(client->startEarlyConnection());
    client->cancelEarlyConnection();
    ASSERT_TRUE(test::waitUntil([&] { return *early; }));
    pump(100);
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->hasWebSocket());
    EXPECT_FALSE(client->isEarlyWebSocketConnecting());
    EXPECT_TRUE(server.connectionCount() == 0 || sent(0, "session.update").isEmpty());
}

TEST_F(OpenAIRealtimeClientTest, TheEarlyStepsRunOnceAndNotDuringAStream)
{
    auto early = test::launch(client->startEarlyConnection());
    ASSERT_TRUE(test::waitUntil([&] { return *early; }));
    test::launch(client->startEarlyConnection());
    EXPECT_TRUE(logs.contains("⚠️ WebSocket already connected or connecting"));
    client->startEarlyPreBuffering();
    client->startEarlyPreBuffering();
    EXPECT_TRUE(logs.contains("⚠️ Already pre-buffering or streaming"));
    EXPECT_EQ(mic.startedCaptures, 1);

    auto started = test::launch(client->startStreaming());
    ASSERT_TRUE(test::waitUntil([&] { return started->has_value(); }));
    ASSERT_TRUE(started->value());
    client->cancelEarlyConnection();
    EXPECT_TRUE(client->isStreaming());
    EXPECT_TRUE(client->isConnected());
}

TEST_F(OpenAIRealtimeClientTest, AfterWakeTheSocketIsDroppedAndANewOneOpened)
{
    ASSERT_NO_FATAL_FAILURE(runEarlySteps());
    feed(0.1);
    sleepWake.simulateWake();
    EXPECT_TRUE(logs.contains("🌅 Closing stale WebSocket after wake"));
    EXPECT_FALSE(client->hasWebSocket());
    EXPECT_EQ(client->preBufferSize(), 0);
    EXPECT_FALSE(client->isPreBuffering());
    ASSERT_TRUE(server.waitForClosed(0));
    EXPECT_EQ(server.connection(0)->closeCode, 1001);

    ASSERT_NO_FATAL_FAILURE(startStream());
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(OpenAIRealtimeClientTest, ADeviceSwitchMovesTheCaptureToTheNewDefault)
{
    ASSERT_NO_FATAL_FAILURE(startStream());
    test::FakeAudioCapture* first = mic.lastCapture();
    mic.sampleRate = 16000;
    mic.setDevices({ { "fake-mic", "Fake Microphone", false }, { "usb", "USB Headset", true } });
    EXPECT_TRUE(logs.contains("🔄 Audio configuration changed (device switch detected)"));
    EXPECT_TRUE(logs.contains("🔄 New format: 16000Hz, 1 channels"));
    EXPECT_TRUE(logs.contains("🔄 New audio converter: 16000.0Hz -> 24000.0Hz"));
    EXPECT_TRUE(logs.contains("✅ Audio engine restarted after device change"));
    EXPECT_TRUE(first == nullptr || first->isStopped());
    ASSERT_NE(mic.lastCapture(), nullptr);
    EXPECT_EQ(mic.lastCapture()->deviceId(), QStringLiteral("usb"));
    const int before = sent(0, "input_audio_buffer.append").size();
    feed(0.1);
    ASSERT_TRUE(test::waitUntil([&] { return sent(0, "input_audio_buffer.append").size() > before; }));

    // The device breaks and nothing else can be opened: capture stays off, the stream goes on.
    mic.refusal = QStringLiteral("gone");
    mic.lastCapture()->fail(QStringLiteral("unplugged"));
    EXPECT_TRUE(logs.contains("❌ Failed to restart engine after device change: gone"));
    EXPECT_TRUE(client->isStreaming());
}
