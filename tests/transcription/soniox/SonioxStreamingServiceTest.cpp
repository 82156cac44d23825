// The Soniox client against a loopback service that speaks the real protocol:
// whole streams, the early connection and pre-buffer, keep-alive, the
// finalization wait, reconnection, the service's errors and wake from sleep.
// Waits of the client run on a virtual clock; the sockets are real.
#include "transcription/soniox/SonioxStreamingService.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/DictationControl.h"
#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "platform/SecretStore.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SettingsStore.h"
#include "platform/audio/Resampler.h"

#include "support/Coroutines.h"
#include "support/FakeAudioInput.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSonioxServer.h"
#include "support/FileMode.h"
#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

class CountingDictationControl : public DictationControl {
public:
    void requestStopDictation() override { ++stopRequests; }
    int stopRequests = 0;
};

class SonioxStreaming : public ::testing::Test {
protected:
    void SetUp() override
    {
        soniox.useFor(defaults);
        keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key"));
        mic.sampleRate = 48000;
        QObject::connect(&hub, &NotificationHub::sonioxStreamingError, [this](const QVariantMap& info) { errors << info; });
        service = std::make_unique<SonioxStreamingService>();
    }

    // Starts a stream and waits until the start has returned and the
    // service has the stream's configuration.
    void start(std::optional<QString> target = std::nullopt)
    {
        auto started = launch(service->startStreaming(std::move(target)));
        ASSERT_TRUE(waitUntil([&] { return started->has_value(); }));
        ASSERT_TRUE(started->value().ok()) << started->value().error().toStdString();
        ASSERT_TRUE(soniox.waitForConfig(soniox.connectionCount() - 1));
    }

    // The microphone is no longer captured (a stopped capture is let go of).
    bool microphoneStopped() const { return !mic.lastCapture() || mic.lastCapture()->isStopped(); }

    // `seconds` of a tone from the microphone in chunks of 100 ms; the bytes
    // a resampler of our own makes of them are what the service must hear.
    void speak(double seconds)
    {
        ASSERT_NE(mic.lastCapture(), nullptr);
        const int chunk = mic.sampleRate / 10;
        const QList<float> samples = tone(440, seconds, mic.sampleRate);
        for (qsizetype at = 0; at < samples.size(); at += chunk) {
            const QList<float> part = samples.mid(at, chunk);
            expectedAudio += reference->processToS16LE(std::span<const float>(part.constData(), part.size()));
            mic.lastCapture()->feed(part);
        }
    }

    // Stops the stream: the service answers the finalize after `finAfter`.
    QString stop(Milliseconds finAfter = 100ms)
    {
        const int connection = soniox.connectionCount() - 1;
        soniox.finalizeDelay = finAfter;
        auto stopped = launch(service->stopStreaming());
        expectedAudio += reference->flushToS16LE();
        EXPECT_TRUE(soniox.waitForCommand(connection, QStringLiteral("finalize")));
        clock.advance(finAfter);
        EXPECT_TRUE(waitUntil([&] { return stopped->has_value(); }));
        return stopped->value_or(QString());
    }

    // Lets real events (the sockets) run for `ms` without moving the clock.
    static void settleFor(int ms)
    {
        waitUntil([] { return false; }, ms);
    }

    int logCount(const QString& fragment) const
    {
        int n = 0;
        for (const QString& message : logs.messages())
            n += message.contains(fragment);
        return n;
    }

    QStringList temporaryAudioFiles() const
    {
        return QDir(files::recordingsInProgressDirectory()).entryList({ QStringLiteral("soniox_audio_*") }, QDir::Files);
    }

    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    AppState state;
    ScopedInstall<AppState> installState { state };
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    CountingDictationControl control;
    ScopedInstall<DictationControl> installControl { control };
    LogCapture logs;
    FakeSonioxServer soniox;
    std::unique_ptr<SonioxStreamingService> service;

    // The microphone audio as the service must hear it.
    std::unique_ptr<Resampler> reference = std::make_unique<Resampler>(48000, 16000);
    QByteArray expectedAudio;
    QList<QVariantMap> errors;
};

TEST_F(SonioxStreaming, AWholeStreamFromHandshakeToRecording)
{
    DictionaryEntry entry;
    entry.word = QStringLiteral("Žilina");
    state.setDictionary({ entry });
    start();

    const WebSocketConnection* c = soniox.connection(0);
    ASSERT_TRUE(soniox.waitForConfig(0));
    EXPECT_EQ(c->path, QStringLiteral("/transcribe-websocket"));
    EXPECT_EQ(c->header("authorization"), QByteArray("Bearer soniox-key"));
    const QJsonObject config = soniox.config(0);
    EXPECT_EQ(config.value(QStringLiteral("model")).toString(), QStringLiteral("stt-rt-v6"));
    EXPECT_FALSE(config.contains(QStringLiteral("api_key")));
    EXPECT_EQ(config.value(QStringLiteral("context")).toObject().value(QStringLiteral("terms")).toArray().first().toString(),
              QStringLiteral("Žilina"));
    for (const QString& message : logs.messages())
        EXPECT_FALSE(message.contains(QStringLiteral("soniox-key"))) << message.toStdString();

    speak(1.0);
    soniox.sendTokens(0, { { QStringLiteral(" Jedu"), true }, { QStringLiteral(" teď"), true }, { QStringLiteral(" ka"), true },
                           { QStringLiteral(" do"), false } });
    ASSERT_TRUE(waitUntil([&] { return service->partialText() == QStringLiteral("Jedu teďka do"); }));
    EXPECT_EQ(service->tokensWithConfidence().size(), 4);

    soniox.tokensOnFinalize = { { QStringLiteral(" do"), true }, { QStringLiteral(" zilina."), true } };
    const QString text = stop();
    EXPECT_EQ(text, QStringLiteral("Jedu teďka do Žilina."));
    EXPECT_EQ(service->partialText(), text);
    EXPECT_FALSE(service->isStreaming());
    EXPECT_FALSE(service->isConnected());
    EXPECT_FALSE(service->isFinalizingTranscription());
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] Finalization completed in 100ms (received <fin>: true)")));

    // Every captured sample went out once, in order, then the end of the audio.
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(0).size() == expectedAudio.size() && !c->binaries.last().size(); }));
    EXPECT_EQ(soniox.audio(0), expectedAudio);
    EXPECT_EQ(expectedAudio.size(), 32000) << "1 s at 16 kHz, 16-bit";
    clock.advance(SonioxStreamingService::finishedWait);
    ASSERT_TRUE(soniox.server.waitForClosed(0));
    EXPECT_EQ(c->closeCode, 1000);

    // The recording is complete when the stop returns, and private.
    const std::optional<QUrl> recording = service->currentRecordingURL();
    ASSERT_TRUE(recording.has_value());
    const QString path = recording->toLocalFile();
    EXPECT_TRUE(path.startsWith(files::documentsDirectory() + QStringLiteral("/recordings/soniox_")));
    EXPECT_EQ(QFileInfo(path).size(), 44 + expectedAudio.size());
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 🎤 Audio saved to: ") + path));
    EXPECT_TRUE(temporaryAudioFiles().isEmpty());
    QFile::remove(path);

    // A second stop finds nothing streaming and returns the tokens' text without the repairs.
    auto again = launch(service->stopStreaming());
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ(**again, QStringLiteral("Jedu teď ka do zilina."));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ⚠️ stopStreaming called but not streaming")));
}

TEST_F(SonioxStreaming, EachStreamKeepsItsOwnRecording)
{
    start();
    speak(0.5);
    stop();
    const std::optional<QUrl> first = service->currentRecordingURL();
    start();
    EXPECT_FALSE(service->currentRecordingURL().has_value()) << "not until this stream's is written";
    speak(0.5);
    stop();
    const std::optional<QUrl> second = service->currentRecordingURL();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(QFile::exists(first->toLocalFile()));
    EXPECT_TRUE(QFile::exists(second->toLocalFile()));
    QFile::remove(first->toLocalFile());
    QFile::remove(second->toLocalFile());

    // A stream that heard nothing leaves no recording.
    start();
    stop();
    EXPECT_FALSE(service->currentRecordingURL().has_value());
}

TEST_F(SonioxStreaming, KeepAliveEverySevenSecondsWhileStreaming)
{
    start();
    clock.advance(6999ms);
    EXPECT_EQ(soniox.commandCount(0, QStringLiteral("keepalive")), 0);
    clock.advance(1ms);
    ASSERT_TRUE(soniox.waitForCommand(0, QStringLiteral("keepalive")));
    clock.advance(7s);
    ASSERT_TRUE(soniox.waitForCommand(0, QStringLiteral("keepalive"), 2));
    EXPECT_EQ(soniox.connection(0)->texts.last(), QStringLiteral(R"({"type": "keepalive"})"));
    stop();
    clock.advance(14s);
    settleFor(100);
    EXPECT_EQ(soniox.commandCount(0, QStringLiteral("keepalive")), 2);
}

TEST_F(SonioxStreaming, EarlyConnectionAndPreBufferAreTakenOverWithoutLosingTheFirstAudio)
{
    auto early = launch(service->startEarlyConnection());
    ASSERT_TRUE(waitUntil([&] { return *early; }));
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ✅ Early WebSocket connected and configured (during delay) in ")));
    service->startEarlyPreBuffering();
    speak(0.5);
    ASSERT_TRUE(soniox.connection(0)->binaries.isEmpty()) << "nothing is sent before the start";

    start();
    speak(0.5);
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(0).size() == expectedAudio.size(); }));
    EXPECT_EQ(soniox.connectionCount(), 1);
    EXPECT_EQ(soniox.connection(0)->jsonTexts().size(), 1) << "one configuration only";
    // The pre-buffer is the first frame, and nothing is lost or sent twice.
    const QByteArray firstFrame = soniox.connection(0)->binaries.first();
    EXPECT_GT(firstFrame.size(), 15000);
    EXPECT_TRUE(expectedAudio.startsWith(firstFrame));
    EXPECT_EQ(soniox.audio(0), expectedAudio);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ========== CONTINUING FROM EARLY PRE-BUFFER (%1 bytes) ==========")
                                  .arg(firstFrame.size())));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ✅ Using early WebSocket connection (already connected during delay)")));
    EXPECT_EQ(mic.startedCaptures, 1);
    stop();
}

TEST_F(SonioxStreaming, AnEarlySocketConfiguredForAnotherTargetIsReplaced)
{
    auto early = launch(service->startEarlyConnection());
    ASSERT_TRUE(waitUntil([&] { return *early; }));
    start(QStringLiteral("en"));
    ASSERT_TRUE(soniox.server.waitForClosed(0));
    EXPECT_EQ(soniox.connection(0)->closeCode, 1001);
    ASSERT_EQ(soniox.connectionCount(), 2);
    EXPECT_EQ(soniox.config(1).value(QStringLiteral("translation")).toObject().value(QStringLiteral("target_language")).toString(),
              QStringLiteral("en"));
    EXPECT_FALSE(soniox.config(0).contains(QStringLiteral("translation")));
    stop();

    // The next early socket is configured as the last stream was, and reused.
    auto again = launch(service->startEarlyConnection());
    ASSERT_TRUE(waitUntil([&] { return *again; }));
    start(QStringLiteral("en"));
    EXPECT_EQ(soniox.connectionCount(), 3);
    stop();
}

TEST_F(SonioxStreaming, TranslationShowsWhatTheServiceMarksAsTranslation)
{
    start(QStringLiteral("en"));
    EXPECT_TRUE(service->isTranslationMode());
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 🌍 Translation mode enabled: CS/SK → EN")));
    soniox.sendTokens(0, { { QStringLiteral(" Děkuji"), true, QStringLiteral("original") },
                           { QStringLiteral(" Thank you"), true, QStringLiteral("translation") },
                           { QStringLiteral(" Brno"), true, QStringLiteral("translation") } });
    ASSERT_TRUE(waitUntil([&] { return service->partialText() == QStringLiteral("Thank you Brno"); }));
    EXPECT_EQ(stop(), QStringLiteral("Thank you Brno"));
}

TEST_F(SonioxStreaming, ARefusedModelEndsTheStreamWithAnErrorThatNamesTheSetting)
{
    soniox.models = { QStringLiteral("stt-rt-v7") };
    start();
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_FALSE(service->isStreaming());
    EXPECT_TRUE(microphoneStopped());
    EXPECT_EQ(errors[0].value(QStringLiteral("error")).toString(), QStringLiteral("Invalid model specified."));
    EXPECT_EQ(errors[0].value(QStringLiteral("stream")).toULongLong(), service->streamId());
    const QString message = errors[0].value(QStringLiteral("message")).toString();
    EXPECT_EQ(message, L(LocalizedString::errorSonioxModelRefused).arg(QStringLiteral("stt-rt-v6")));
    EXPECT_TRUE(message.contains(QStringLiteral("sonioxModel")));
    EXPECT_EQ(service->lastError(), QStringLiteral("Server error 400: Invalid model specified."));

    // The service's close is not a reason to reconnect.
    clock.advance(5s);
    settleFor(200);
    EXPECT_EQ(soniox.connectionCount(), 1);
    EXPECT_EQ(errors.size(), 1);

    // With the setting changed, the next stream is accepted.
    defaults.setValue(QStringLiteral("sonioxModel"), QStringLiteral("stt-rt-v7"));
    start();
    EXPECT_EQ(soniox.config(1).value(QStringLiteral("model")).toString(), QStringLiteral("stt-rt-v7"));
    stop();
}

TEST_F(SonioxStreaming, ServerErrorsBelow400AreKeptButTheStreamGoesOn)
{
    start();
    soniox.sendError(0, 300, QStringLiteral("slow down"), false);
    ASSERT_TRUE(waitUntil([&] { return service->lastError().has_value(); }));
    EXPECT_EQ(*service->lastError(), QStringLiteral("Server error 300: slow down"));
    EXPECT_TRUE(service->isStreaming());
    EXPECT_TRUE(errors.isEmpty());
    stop();
}

TEST_F(SonioxStreaming, ADroppedConnectionIsReconnectedAndTheGapReplayedInOrder)
{
    start();
    speak(0.3);
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(0).size() == expectedAudio.size(); }));
    soniox.server.drop(0);
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("[SonioxService] ⚠️ WebSocket error, reconnect attempt 1/3...")); }));
    speak(0.5); // while no socket is up
    clock.advance(499ms);
    settleFor(100);
    EXPECT_EQ(soniox.connectionCount(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(soniox.waitForConfig(1));
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("[SonioxService] ✅ Reconnected successfully")); }));
    speak(0.2);
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(0).size() + soniox.audio(1).size() == expectedAudio.size(); }));
    EXPECT_EQ(soniox.audio(0) + soniox.audio(1), expectedAudio);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 📤 Flushing reconnect buffer: 16000 bytes (0.5s of audio)")));
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(service->isStreaming());
    stop();
}

TEST_F(SonioxStreaming, TheReconnectBufferKeepsTheOldestSixSeconds)
{
    start();
    soniox.server.drop(0);
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("reconnect attempt 1/3")); }));
    const int before = expectedAudio.size();
    speak(8.0);
    clock.advance(500ms);
    ASSERT_TRUE(soniox.server.waitForBinary(1, 1));
    EXPECT_EQ(soniox.connection(1)->binaries.first(), expectedAudio.mid(before, 192000));
    stop();
}

TEST_F(SonioxStreaming, ThreeFailedReconnectsEndTheStreamWithOneNotification)
{
    start();
    const quint64 stream = service->streamId();
    // Nothing listens there.
    defaults.setValue(QStringLiteral("sonioxBaseURL"), QStringLiteral("ws://127.0.0.1:1"));
    soniox.server.drop(0);
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("reconnect attempt 1/3")); }));
    for (const Milliseconds wait : { 500ms, 1000ms, 2000ms }) {
        const int failures = logCount(QStringLiteral("❌ Reconnect failed: "));
        clock.advance(wait - 1ms);
        settleFor(50);
        EXPECT_EQ(logCount(QStringLiteral("❌ Reconnect failed: ")), failures) << "not before " << wait.count() << " ms";
        clock.advance(1ms);
        ASSERT_TRUE(waitUntil([&] { return logCount(QStringLiteral("❌ Reconnect failed: ")) == failures + 1; }));
    }
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].value(QStringLiteral("stream")).toULongLong(), stream);
    EXPECT_FALSE(service->isStreaming());
    EXPECT_TRUE(service->lastError().has_value());
    // The speech goes on for the dictation: its microphone and recording,
    // taken once; let go, the microphone stops.
    std::shared_ptr<EarlyCapture> capture = service->takeCaptureOfFailedStream();
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->isRecording());
    EXPECT_FALSE(service->takeCaptureOfFailedStream());
    capture.reset();
    EXPECT_TRUE(microphoneStopped());
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ❌ All reconnect attempts failed: ")));
    clock.advance(10s);
    settleFor(100);
    EXPECT_EQ(errors.size(), 1);
}

TEST_F(SonioxStreaming, AFinalizeThatIsNeverAnsweredEndsAfterOneAndAHalfSeconds)
{
    start();
    soniox.sendTokens(0, { { QStringLiteral("Ahoj"), true }, { QStringLiteral(" světe"), false } });
    ASSERT_TRUE(waitUntil([&] { return service->partialText() == QStringLiteral("Ahoj světe"); }));
    auto stopped = launch(service->stopStreaming());
    soniox.finalizeDelay.reset();
    ASSERT_TRUE(soniox.waitForCommand(0, QStringLiteral("finalize")));
    EXPECT_TRUE(service->isFinalizingTranscription());
    clock.advance(1499ms);
    settleFor(100);
    EXPECT_FALSE(stopped->has_value());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return stopped->has_value(); }));
    EXPECT_EQ(**stopped, QStringLiteral("Ahoj světe"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ⚠️ Finalization timeout after 1.5s")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] Finalization completed in 1500ms (received <fin>: false)")));
}

TEST_F(SonioxStreaming, AConnectionLostWhileFinalizingDoesNotMakeTheStopWait)
{
    start();
    soniox.sendTokens(0, { { QStringLiteral("Ahoj"), true } });
    ASSERT_TRUE(waitUntil([&] { return service->partialText() == QStringLiteral("Ahoj"); }));
    soniox.finalizeDelay.reset();
    auto stopped = launch(service->stopStreaming());
    ASSERT_TRUE(soniox.waitForCommand(0, QStringLiteral("finalize")));
    soniox.server.drop(0);
    ASSERT_TRUE(waitUntil([&] { return stopped->has_value(); }));
    EXPECT_EQ(**stopped, QStringLiteral("Ahoj"));
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(soniox.connectionCount(), 1) << "no reconnect for a stream that ends";
}

TEST_F(SonioxStreaming, AStopWhileReconnectingEndsAtOnceAndCancelsTheReconnect)
{
    start();
    soniox.sendTokens(0, { { QStringLiteral("Ahoj"), true } });
    ASSERT_TRUE(waitUntil([&] { return service->partialText() == QStringLiteral("Ahoj"); }));
    soniox.server.drop(0);
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("reconnect attempt 1/3")); }));
    auto stopped = launch(service->stopStreaming());
    ASSERT_TRUE(waitUntil([&] { return stopped->has_value(); }));
    EXPECT_EQ(**stopped, QStringLiteral("Ahoj"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ❌ Failed to send finalize command: no open connection")));
    clock.advance(5s);
    settleFor(100);
    EXPECT_EQ(soniox.connectionCount(), 1);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(SonioxStreaming, WakeFromSleepReplacesTheStaleSocket)
{
    start();
    sleepWake.simulateWake();
    ASSERT_TRUE(soniox.server.waitForClosed(0));
    EXPECT_EQ(soniox.connection(0)->closeCode, 1001);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 🌅 Closing stale WebSocket after wake")));
    speak(0.2);
    clock.advance(500ms);
    ASSERT_TRUE(soniox.waitForConfig(1));
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(1).size() == expectedAudio.size(); }));
    EXPECT_EQ(soniox.audio(1), expectedAudio);
    stop();
}

TEST_F(SonioxStreaming, AMicrophoneThatGoesAwayIsReplacedOnTheSameSocket)
{
    start();
    speak(0.3);
    mic.lastCapture()->fail(QStringLiteral("the device was unplugged"));
    EXPECT_EQ(mic.startedCaptures, 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ⚠️ Audio input failed: the device was unplugged")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 🔄 Audio configuration changed (device switch detected)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ✅ Audio engine restarted after device change")));
    // The old capture's filter tail went out before the new capture's audio.
    expectedAudio += reference->flushToS16LE();
    reference = std::make_unique<Resampler>(48000, 16000);
    speak(0.3);
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(0).size() == expectedAudio.size(); }));
    EXPECT_EQ(soniox.audio(0), expectedAudio);
    EXPECT_EQ(soniox.connectionCount(), 1);

    // No microphone at all: the stream goes on without audio until it is stopped.
    mic.refusal = QStringLiteral("No microphone is available.");
    mic.lastCapture()->fail(QStringLiteral("gone"));
    expectedAudio += reference->flushToS16LE();
    reference = std::make_unique<Resampler>(48000, 16000);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ❌ Failed to restart engine after device change: No microphone is available.")));
    EXPECT_TRUE(service->isStreaming());
    // The dictation learns that its microphone is gone.
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_TRUE(errors.last().value(QStringLiteral("microphoneLost")).toBool());
    EXPECT_EQ(errors.last().value(QStringLiteral("stream")).toULongLong(), service->streamId());
    stop();
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(0).size() == expectedAudio.size(); }));
    EXPECT_EQ(soniox.audio(0), expectedAudio);
}

TEST_F(SonioxStreaming, TheCharacterCapAsksTheEngineToStopAndHolds)
{
    start();
    soniox.sendTokens(0, { { QString(6000, u'a'), true }, { QString(5000, u'b'), false } });
    ASSERT_TRUE(waitUntil([&] { return control.stopRequests > 0; }));
    const QString shown = service->partialText();
    EXPECT_EQ(shown.size(), SonioxTranscript::characterCap);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ⚠️ Character limit reached (10000) during streaming, stopping dictation")));
    // What the service sends until the stop has come changes nothing.
    for (int i = 0; i < 200; ++i)
        soniox.sendTokens(0, { { QStringLiteral(" slovo"), true }, { QStringLiteral(" dal"), false } });
    soniox.tokensOnFinalize = { { QString(5000, u'c'), true } };
    EXPECT_EQ(stop(), shown);
    EXPECT_EQ(control.stopRequests, 1);
    EXPECT_EQ(service->partialText(), shown);
}

// A service that sends the same few tokens over and over (or nothing at all)
// gets one "📥 Tokens" line per change of what is held, not one per message:
// a line for each of a million messages held the interface for seconds.
TEST_F(SonioxStreaming, RepeatedMessagesOfFewTokensLogOneLinePerChange)
{
    start();
    const auto tokenLines = [&] { return logCount(QStringLiteral("[SonioxService] 📥 Tokens: ")); };
    using Tokens = QList<FakeSonioxServer::Token>;
    // 30 times the same message, then one with a "." more, which marks the end of them.
    const auto sendRepeatedly = [&](const Tokens& tokens, const QString& shown) {
        for (int i = 0; i < 30; ++i)
            soniox.sendTokens(0, tokens);
        soniox.sendTokens(0, tokens + Tokens { { QStringLiteral("."), false } });
        ASSERT_TRUE(waitUntil([&] { return service->partialText() == shown + QStringLiteral("."); }));
    };
    ASSERT_NO_FATAL_FAILURE(sendRepeatedly({}, QString()));
    EXPECT_EQ(tokenLines(), 1) << "only the last message changed what is held";
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 📥 Tokens: 1 total (0 final, 1 nonfinal), 1 chars")));
    ASSERT_NO_FATAL_FAILURE(sendRepeatedly({ { QStringLiteral("Dobrý"), false } }, QStringLiteral("Dobrý")));
    EXPECT_EQ(tokenLines(), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 📥 Tokens: 2 total (0 final, 2 nonfinal), 6 chars")));

    // A guess that becomes final changes what is held, also at the same count.
    soniox.sendTokens(0, { { QStringLiteral("Dobrý"), true }, { QStringLiteral(" den"), false } });
    soniox.sendTokens(0, { { QStringLiteral(" den"), true } });
    ASSERT_NO_FATAL_FAILURE(sendRepeatedly({}, QStringLiteral("Dobrý den")));
    EXPECT_EQ(tokenLines(), 5);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 📥 Tokens: 2 total (1 final, 1 nonfinal), 9 chars")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 📥 Tokens: 2 total (2 final, 0 nonfinal), 9 chars")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] 📥 Tokens: 3 total (2 final, 1 nonfinal), 10 chars")));
}

TEST_F(SonioxStreaming, ARefusalAfterTheStartSaysWhatWasRefused)
{
    struct Case {
        int code;
        const char* message;
        const char* czech;
        const char* english;
    };
    const Case cases[] = {
        { 401, "Invalid API key.", "Služba Soniox odmítla API klíč (HTTP 401).", "Soniox refused the API key (HTTP 401)." },
        { 429, "Too many requests.", "Služba Soniox teď odmítá další požadavky", "Soniox is refusing more requests" },
    };
    for (const Case& c : cases) {
        for (const auto& [language, startText] : { std::pair { AppLanguage::czech, c.czech }, std::pair { AppLanguage::english, c.english } }) {
            SCOPED_TRACE(startText);
            ScopedInterfaceLanguage interfaceLanguage(language);
            errors.clear();
            start();
            soniox.sendError(soniox.connectionCount() - 1, c.code, QString::fromUtf8(c.message));
            ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
            const QString message = errors[0].value(QStringLiteral("message")).toString();
            EXPECT_TRUE(message.startsWith(QString::fromUtf8(startText))) << message.toStdString();
            EXPECT_FALSE(service->isStreaming());
        }
    }
}

TEST_F(SonioxStreaming, TooManyRequestsAtTheHandshakeSaysSo)
{
    FakeHttpServer http;
    http.enqueue(HttpResponse::json(429, R"({"error_code":429,"error_type":"too_many_requests","error_message":"Too many requests."})"));
    defaults.setValue(QStringLiteral("sonioxBaseURL"), QStringLiteral("ws://127.0.0.1:%1").arg(http.port()));
    auto started = launch(service->startStreaming(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return started->has_value(); }));
    ASSERT_FALSE(started->value());
    EXPECT_EQ(started->value().error(), L(LocalizedString::errorStreamingRateLimited).arg(QStringLiteral("Soniox")));
    EXPECT_FALSE(service->isStreaming());
    EXPECT_TRUE(microphoneStopped());
}

TEST_F(SonioxStreaming, CancellingTheEarlyStepsClosesTheSocketAndDeletesTheAudio)
{
    auto early = launch(service->startEarlyConnection());
    ASSERT_TRUE(waitUntil([&] { return *early; }));
    service->startEarlyPreBuffering();
    speak(0.3);
    EXPECT_EQ(temporaryAudioFiles().size(), 1);
    service->cancelEarlyConnection();
    EXPECT_FALSE(service->isConnected());
    EXPECT_FALSE(service->isPreBuffering());
    EXPECT_TRUE(microphoneStopped());
    EXPECT_TRUE(temporaryAudioFiles().isEmpty());
    ASSERT_TRUE(soniox.server.waitForClosed(0));
    EXPECT_EQ(soniox.connection(0)->closeCode, 1001);
    EXPECT_TRUE(soniox.connection(0)->binaries.isEmpty());

    // Nothing early running: nothing to do, nothing logged.
    logs.clear();
    service->cancelEarlyConnection();
    EXPECT_TRUE(logs.messages().isEmpty());
}

TEST_F(SonioxStreaming, AnEarlyConnectionCancelledWhileItOpensLeavesNothingBehind)
{
    auto early = launch(service->startEarlyConnection());
    EXPECT_TRUE(service->isEarlyWebSocketConnecting());
    service->cancelEarlyConnection();
    ASSERT_TRUE(waitUntil([&] { return *early; }));
    EXPECT_FALSE(service->isConnected());
    EXPECT_FALSE(service->isEarlyWebSocketConnecting());
    EXPECT_FALSE(logs.contains(QStringLiteral("✅ Early WebSocket connected")));

    // The next early connection is not refused by anything left over.
    auto again = launch(service->startEarlyConnection());
    ASSERT_TRUE(waitUntil([&] { return *again; }));
    EXPECT_TRUE(service->isConnected());
    start();
    stop();
}

TEST_F(SonioxStreaming, AStartWaitsForAnEarlyConnectionStillOpening)
{
    auto early = launch(service->startEarlyConnection());
    auto started = launch(service->startStreaming(std::nullopt));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ⏳ Waiting for early WebSocket connection to complete...")));
    // The early connection completes while the start polls; its next poll sees it.
    ASSERT_TRUE(waitUntil([&] { return service->isConnected(); }));
    EXPECT_FALSE(started->has_value());
    clock.advance(SonioxStreamingService::earlyConnectionPoll);
    ASSERT_TRUE(waitUntil([&] { return started->has_value(); }));
    ASSERT_TRUE(started->value().ok());
    EXPECT_EQ(soniox.connectionCount(), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ✅ Using early WebSocket connection (already connected during delay)")));
    stop();
}

TEST_F(SonioxStreaming, StartFailuresSayWhyAndLeaveNothingRunning)
{
    keychain.save(KeychainManager::sonioxAccount, QString());
    service->startEarlyPreBuffering();
    auto noKey = launch(service->startStreaming(std::nullopt));
    ASSERT_TRUE(noKey->has_value());
    EXPECT_EQ(noKey->value().error(), L(LocalizedString::errorSonioxNoAPIKey));
    EXPECT_TRUE(microphoneStopped());
    EXPECT_FALSE(service->isPreBuffering());

    keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key"));
    mic.refusal = QStringLiteral("No microphone is available.");
    auto noMic = launch(service->startStreaming(std::nullopt));
    ASSERT_TRUE(noMic->has_value());
    EXPECT_EQ(noMic->value().error(), L(LocalizedString::errorSonioxAudio));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SonioxService] ❌ Failed to start audio capture: No microphone is available.")));
    EXPECT_EQ(soniox.connectionCount(), 0) << "no socket before the capture runs";

    mic.refusal.clear();
    soniox.apiKey = QStringLiteral("another key");
    start(); // the handshake is accepted; the service refuses the key after the configuration
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors[0].value(QStringLiteral("error")).toString(), QStringLiteral("Invalid API key."));
    EXPECT_EQ(errors[0].value(QStringLiteral("message")).toString(),
              L(LocalizedString::errorStreamingKeyRefused).arg(QStringLiteral("Soniox")).arg(401))
        << "a refused key, not a lost connection";

    defaults.setValue(QStringLiteral("sonioxBaseURL"), QStringLiteral("ws://127.0.0.1:1"));
    auto refused = launch(service->startStreaming(std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return refused->has_value(); }));
    EXPECT_EQ(refused->value().error(), L(LocalizedString::errorSonioxConnectionFailed));
    EXPECT_FALSE(service->isStreaming());
    EXPECT_FALSE(service->isPreBuffering());
    EXPECT_TRUE(temporaryAudioFiles().isEmpty());

    defaults.setValue(QStringLiteral("sonioxBaseURL"), QStringLiteral("ws://soniox.example.org"));
    auto invalid = launch(service->startStreaming(std::nullopt));
    ASSERT_TRUE(invalid->has_value());
    EXPECT_EQ(invalid->value().error(), L(LocalizedString::errorSonioxInvalidURL));
}

TEST_F(SonioxStreaming, AKeyRefusedAtTheHandshakeSaysSo)
{
    for (const int status : { 401, 403 }) {
        SCOPED_TRACE(status);
        FakeHttpServer http;
        http.enqueue(HttpResponse::json(status, R"({"error_code":401,"error_type":"unauthenticated","error_message":"Invalid API key."})"));
        defaults.setValue(QStringLiteral("sonioxBaseURL"), QStringLiteral("ws://127.0.0.1:%1").arg(http.port()));
        auto started = launch(service->startStreaming(std::nullopt));
        ASSERT_TRUE(waitUntil([&] { return started->has_value(); }));
        ASSERT_FALSE(started->value());
        EXPECT_EQ(started->value().error(), L(LocalizedString::errorStreamingKeyRefused).arg(QStringLiteral("Soniox")).arg(status));
        EXPECT_EQ(http.requests().first().header("Upgrade").toLower(), "websocket");
        EXPECT_FALSE(service->isStreaming());
        EXPECT_TRUE(microphoneStopped());
    }
}

TEST_F(SonioxStreaming, BinaryFramesHoldingTextAreReadLikeTextFrames)
{
    start();
    soniox.server.sendBinary(0, FakeSonioxServer::tokensMessage({ { QStringLiteral("Ahoj"), true } }).toUtf8());
    ASSERT_TRUE(waitUntil([&] { return service->partialText() == QStringLiteral("Ahoj"); }));
    soniox.server.sendBinary(0, QByteArray("\xff\xfe", 2));
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("[SonioxService] ⚠️ Received binary data that couldn't be decoded")); }));
    soniox.server.sendText(0, QStringLiteral("not json"));
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("[SonioxService] ⚠️ Failed to parse JSON response")); }));
    EXPECT_TRUE(service->isStreaming());
    stop();
}

TEST_F(SonioxStreaming, AnOversizedMessageEndsTheConnectionUnread)
{
    start();
    // Far beyond any response of the protocol (the default limit would take gigabytes).
    const QString huge(SonioxStreamingService::maxIncomingMessageBytes + 1000, QLatin1Char('x'));
    soniox.server.sendText(0, FakeSonioxServer::tokensMessage({ { huge, true } }));
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("[SonioxService] ⚠️ WebSocket error, reconnect attempt 1/3...")); }));
    EXPECT_FALSE(service->partialText().contains(QLatin1Char('x')));
    auto stopped = launch(service->stopStreaming());
    ASSERT_TRUE(waitUntil([&] { return stopped->has_value(); }));
    EXPECT_TRUE(stopped->value().isEmpty());
}

TEST_F(SonioxStreaming, TheFinishedStreamsSocketClosingLaterIsNoError)
{
    start();
    stop();
    soniox.server.drop(0);
    clock.advance(5s);
    settleFor(200);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_FALSE(logs.contains(QStringLiteral("WebSocket receive error")));
}

} // namespace
