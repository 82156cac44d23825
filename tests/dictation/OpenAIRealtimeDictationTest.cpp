// Whole dictations in the "openaiRealtime" mode: the engine drives the real
// OpenAI realtime client, which streams a fake microphone to a loopback
// service speaking the transcription events; time is virtual.

#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "transcription/OpenAIRealtimeClient.h"
#include "transcription/OpenAIRealtimeProtocol.h"

#include "platform/HttpTransfer.h"

#include "support/FakeAudioInput.h"
#include "support/FakeWebSocketServer.h"
#include "support/PromptingKeyring.h"
#include "support/Wait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace parlen::test {
namespace {

class OpenAIRealtimeDictationTest : public DictationTest {
protected:
    void SetUp() override
    {
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey),
                          QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
        mic.sampleRate = 48000;
        // The service confirms the session and answers a commit with the
        // committed turn and its transcript.
        server.setTextHandler([this](int c, const QString& text) -> std::optional<QString> {
            const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
            if (type == QLatin1String("session.update"))
                return QStringLiteral(R"({"type":"session.updated"})");
            if (type == QLatin1String("input_audio_buffer.commit")) {
                QMetaObject::invokeMethod(&server, [this, c] {
                    server.sendJson(c, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_9" } });
                    server.sendJson(c, { { "type", "conversation.item.input_audio_transcription.completed" },
                                         { "item_id", "item_9" },
                                         { "transcript", transcript } });
                }, Qt::QueuedConnection);
            }
            return std::nullopt;
        });
        DictationTest::SetUp();
    }

    // Lets sockets and virtual time run until `done`, in steps of 50 ms.
    bool runUntil(const std::function<bool()>& done, double maxSeconds = 10)
    {
        for (int i = 0; i < int(maxSeconds * 20); ++i) {
            settle();
            if (test::waitUntil(done, 20))
                return true;
            advance(0.05);
        }
        return done();
    }

    void startStreamingDictation()
    {
        withKeys(true, false);
        setMode(QStringLiteral("openaiRealtime"));
        engine->startDictation(false);
        ASSERT_TRUE(runUntil([&] { return client.isStreaming(); }));
        ASSERT_EQ(engine->state(), S::recording);
    }

    // The key is stored, and `keyring` asks to be unlocked when it is read.
    // The key press opens the early connection, then the dictation starts:
    // both wait for the key, and the microphone records.
    QCoro::Task<> pressWhileTheKeyringAsks(const test::PromptingKeyring& keyring)
    {
        EXPECT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-openai")));
        setMode(QStringLiteral("openaiRealtime"));
        QCoro::Task<> early = client.startEarlyConnection();
        engine->startDictation(false);
        EXPECT_TRUE(waitUntil([&] { return keyring.waiting() >= 1 && mic.lastCapture(); }));
        return early;
    }

    // The audio bytes a connection got in its append events.
    qsizetype audioSent(int connection) const
    {
        qsizetype sent = 0;
        for (const QString& text : server.connection(connection)->texts) {
            const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
            if (event.value(QStringLiteral("type")).toString() == QLatin1String("input_audio_buffer.append"))
                sent += QByteArray::fromBase64(event.value(QStringLiteral("audio")).toString().toLatin1()).size();
        }
        return sent;
    }

    test::FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    test::FakeWebSocketServer server;
    OpenAIRealtimeClient client;
    ScopedInstall<OpenAIRealtimeTranscriptionService> installClient { client };
    QString transcript = QStringLiteral("Dobrý den, posílám zprávu.");
};

TEST_F(OpenAIRealtimeDictationTest, ADictationStreamsAndInsertsTheTranscript)
{
    ASSERT_NO_FATAL_FAILURE(startStreamingDictation());
    for (int i = 0; i < 10; ++i)
        mic.lastCapture()->feed(test::tone(300, 0.1, 48000));
    server.sendJson(0, { { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", "item_9" },
                         { "delta", "Dobrý den" } });
    ASSERT_TRUE(runUntil([&] { return client.partialText() == QStringLiteral("Dobrý den"); }));
    advance(1.0);

    engine->stopDictation();
    ASSERT_TRUE(runUntil([&] { return engine->state() == S::idle; }));
    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] OpenAI transcription: ")));
    ASSERT_EQ(pasted.size(), 1);
    EXPECT_EQ(pasted.first(), transcript);
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, transcript);
    EXPECT_TRUE(server.waitForClosed(0));
    EXPECT_EQ(server.connection(0)->closeCode, 1000);
    EXPECT_TRUE(mic.lastCapture() == nullptr || mic.lastCapture()->isStopped());
}

// The service goes away for good: the dictation records on without its
// stream, and its recording goes to the file transcription at the stop.
TEST_F(OpenAIRealtimeDictationTest, AStreamThatCannotBeRestoredGoesOnAsARecordingTranscribedAtTheStop)
{
    ASSERT_NO_FATAL_FAILURE(startStreamingDictation());
    mic.lastCapture()->feed(test::tone(300, 1.0, 48000));
    advance(1.0);
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), QStringLiteral("http://127.0.0.1:1"));
    server.drop(0);
    ASSERT_TRUE(runUntil([&] { return logged(QStringLiteral("❌ All reconnect attempts failed: ")); }, 8));
    settle();
    EXPECT_FALSE(client.isStreaming());
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_TRUE(panel.shown.empty());
    ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped()) << "the microphone records on";
    mic.lastCapture()->feed(test::tone(300, 1.0, 48000));

    engine->stopDictation();
    ASSERT_TRUE(runUntil([&] { return engine->state() == S::idle; }));
    ASSERT_EQ(cloud.calls.size(), 1u) << "the recording went to the file transcription";
    ASSERT_EQ(pasted, QStringList { cloud.text });
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, cloud.text);
    EXPECT_TRUE(mic.lastCapture() == nullptr || mic.lastCapture()->isStopped());
}

TEST_F(OpenAIRealtimeDictationTest, TheCharacterCapStopsTheDictation)
{
    ASSERT_NO_FATAL_FAILURE(startStreamingDictation());
    advance(1.0);
    transcript = QString(10000, QLatin1Char('a'));
    server.sendJson(0, { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", "item_1" },
                         { "transcript", transcript } });
    ASSERT_TRUE(runUntil([&] { return engine->state() != S::recording; }));
    EXPECT_TRUE(logged(QStringLiteral("⚠️ Character limit reached")));
}

TEST_F(OpenAIRealtimeDictationTest, ADictationStartedWhileTheKeyringAsksIsTranscribedWholeOverOneSocket)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    auto early = pressWhileTheKeyringAsks(keyring);
    ASSERT_TRUE(mic.lastCapture());
    mic.lastCapture()->feed(test::tone(300, 4.0, 48000));
    keyring.unlock();
    ASSERT_TRUE(runUntil([&] { return client.isStreaming() && engine->state() == S::recording; }));
    mic.lastCapture()->feed(test::tone(300, 1.0, 48000));
    advance(1.0);
    engine->stopDictation();
    ASSERT_TRUE(runUntil([&] { return engine->state() == S::idle; }));

    ASSERT_EQ(pasted, QStringList { transcript });
    EXPECT_EQ(server.connectionCount(), 1) << "one socket for the dictation";
    const qsizetype sent = audioSent(0);
    EXPECT_EQ(sent, 5 * openai_realtime::bytesPerSecond) << "the speech from before the key came went out whole";
    EXPECT_TRUE(panel.shown.empty());
    EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
}

// The key let go while the keyring still asks, and the keyring answering
// two seconds later.
TEST_F(OpenAIRealtimeDictationTest, ADictationLetGoBeforeTheKeyringAnswersIsTranscribedWhole)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    auto early = pressWhileTheKeyringAsks(keyring);
    ASSERT_TRUE(mic.lastCapture());
    mic.lastCapture()->feed(test::tone(300, 3.0, 48000));
    advance(3.0);
    engine->stopDictation();
    settle();
    EXPECT_TRUE(mic.lastCapture()->isStopped()) << "nothing is recorded with the key up";
    advance(2.0);
    keyring.unlock();
    ASSERT_TRUE(runUntil([&] { return logged(QStringLiteral("Realtime stopped")) && engine->state() == S::idle; }))
        << logs.messages().join(u'\n').toStdString();

    EXPECT_EQ(pasted, QStringList { transcript });
    EXPECT_FALSE(logged(QStringLiteral("Recording too short")));
    const qsizetype sent = audioSent(0);
    EXPECT_EQ(sent, 3 * openai_realtime::bytesPerSecond) << "the speech from before the release went out whole";
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, transcript);
}

// The key let go while the keyring still asks, and the keyring then staying
// locked: the speech is kept in the history with the reason, and the card tells it.
TEST_F(OpenAIRealtimeDictationTest, ADictationLetGoBeforeTheKeyringRefusesIsKeptWithTheReason)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    auto early = pressWhileTheKeyringAsks(keyring);
    ASSERT_TRUE(mic.lastCapture());
    mic.lastCapture()->feed(test::tone(300, 3.0, 48000));
    advance(3.0);
    engine->stopDictation();
    settle();
    keyring.cancel();
    ASSERT_TRUE(runUntil([&] { return early.isReady() && engine->state() == S::idle && !panel.shown.empty(); }))
        << logs.messages().join(u'\n').toStdString();

    EXPECT_EQ(panel.shown.back().message, L(LocalizedString::errorKeyringLockedMessage).arg(QStringLiteral("OpenAI")));
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_TRUE(pasted.isEmpty());
    ASSERT_EQ(audioHistory.saved.size(), 1u);
    ASSERT_EQ(store.history().size(), 1);
    const DictationRecord record = store.history().first();
    EXPECT_EQ(record.audioFileName, audioHistory.name);
    EXPECT_NEAR(record.durationSeconds, 3.0, 0.05) << "the speech whole";
    EXPECT_TRUE(record.originalText.contains(panel.shown.back().message)) << record.originalText.toStdString();
}

// The keyring opens and holds no key, and a model is on the device: the
// dictation goes on there with all that was said from the press, whether the
// key was let go before the keyring answered or held past its answer.
TEST_F(OpenAIRealtimeDictationTest, ADictationWhoseKeyTurnsOutMissingIsTranscribedWholeOnTheDevice)
{
    struct Case {
        const char* name;
        bool letGoBeforeTheAnswer;
        bool modelLoaded;
        double seconds; // spoken in all
    };
    const Case cases[] = {
        { "let go before the answer", true, false, 3.0 },
        { "held past the answer", false, true, 5.0 },
    };
    setMode(QStringLiteral("openaiRealtime"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        store.setOfflineModeEnabled(false);
        modelOnDisk(c.modelLoaded);
        pasted.clear();
        whisper.transcribedSeconds.clear();
        const qsizetype historyBefore = store.history().size();
        auto early = client.startEarlyConnection();
        engine->startDictation(false);
        ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1 && mic.lastCapture(); }));
        mic.lastCapture()->feed(test::tone(300, 3.0, 48000));
        advance(3.0);
        if (c.letGoBeforeTheAnswer) {
            engine->stopDictation();
            settle();
        }
        keyring.unlock();
        if (!c.letGoBeforeTheAnswer) {
            ASSERT_TRUE(runUntil([&] { return early.isReady() && engine->state() == S::recording; }))
                << logs.messages().join(u'\n').toStdString();
            ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped()) << "the microphone records on";
            mic.lastCapture()->feed(test::tone(300, 2.0, 48000));
            advance(2.0);
            engine->stopDictation();
        }
        ASSERT_TRUE(runUntil([&] {
            return early.isReady() && engine->state() == S::idle && store.history().size() > historyBefore;
        })) << logs.messages().join(u'\n').toStdString();

        EXPECT_EQ(server.connectionCount(), 0);
        ASSERT_EQ(whisper.transcribedSeconds.size(), 1u);
        EXPECT_NEAR(whisper.transcribedSeconds[0], c.seconds, 0.05) << "the speech from the press, whole";
        EXPECT_EQ(pasted.size(), 1);
        ASSERT_EQ(store.history().size(), historyBefore + 1) << "one record";
        EXPECT_EQ(store.history().first().originalText, whisper.transcript);
        EXPECT_TRUE(panel.shown.empty());
    }
    for (const QUrl& file : whisper.transcribed)
        QFile::remove(file.toLocalFile());
}

// The program quits while the dictation's key is still coming, and it does
// not come within the quit's wait.
TEST_F(OpenAIRealtimeDictationTest, AQuitWhoseKeyNeverComesKeepsTheSpeechInTheHistory)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    auto early = pressWhileTheKeyringAsks(keyring);
    ASSERT_TRUE(mic.lastCapture());
    mic.lastCapture()->feed(test::tone(300, 2.0, 48000));
    advance(2.0);

    const auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
    [](QPointer<DictationManager> engine, std::shared_ptr<std::optional<DictationManager::QuitOutcome>> answer) -> QCoro::Task<> {
        *answer = co_await engine->finishBeforeQuit();
    }(engine.get(), outcome); // runs on by itself
    ASSERT_TRUE(runUntil([&] { return outcome->has_value(); }, 30)) << logs.messages().join(u'\n').toStdString();

    EXPECT_EQ(server.connectionCount(), 0);
    ASSERT_EQ(audioHistory.saved.size(), 1u);
    ASSERT_EQ(store.history().size(), 1);
    const DictationRecord record = store.history().first();
    EXPECT_EQ(record.audioFileName, audioHistory.name);
    EXPECT_EQ(record.originalText, L(LocalizedString::draftRecordingKeptAfterQuit));
    EXPECT_NEAR(record.durationSeconds, 2.0, 0.05) << "the speech whole";
}

// A tap shorter than the hold delay while the keyring is slow.
TEST_F(OpenAIRealtimeDictationTest, AnEarlyConnectionCancelledWhileItsKeyIsReadOpensNothing)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-openai")));
    auto early = client.startEarlyConnection();
    ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1; }));
    client.cancelEarlyConnection();
    keyring.unlock();
    ASSERT_TRUE(runUntil([&] { return early.isReady(); }));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(server.connectionCount(), 0) << "no socket";
}

} // namespace
} // namespace parlen::test
