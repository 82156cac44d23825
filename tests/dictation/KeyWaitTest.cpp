// Realtime dictations dictated while the keyring has not given their key yet
// (its daemon slow or stopped, or its unlock prompt open): the dictation key
// pressed by hand through the key monitor, the real engine and streaming
// clients, loopback Soniox and OpenAI services that keep every byte of audio
// they get and answer with how much they got, virtual time. Whatever happens
// during the wait (a tap, another dictation, another window, a quit), every
// dictation keeps all its speech and its text goes nowhere else.
#include "DictationTestSupport.h"

#include "base/Files.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "input/TempAudioCleaner.h"
#include "platform/HttpTransfer.h"
#include "transcription/OpenAIRealtimeClient.h"
#include "transcription/OpenAIRealtimeProtocol.h"
#include "transcription/soniox/SonioxStreamingService.h"

#include "support/FakeAudioInput.h"
#include "support/FakeSonioxServer.h"
#include "support/FakeWebSocketServer.h"
#include "support/PromptingKeyring.h"
#include "support/ScopedEnvironment.h"
#include "support/Wait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

struct Service {
    const char* name;
    const char* mode;
    // Of the audio the service gets.
    int bytesPerSecond;
};
const Service services[] = { { "Soniox", "soniox", 2 * 16000 }, { "OpenAI", "openaiRealtime", openai_realtime::bytesPerSecond } };

// What the services answer: how much speech they got.
QString textFor(qsizetype bytes, int bytesPerSecond)
{
    return QStringLiteral("Diktát trval %1 ms.").arg(bytes * 1000 / bytesPerSecond);
}
QString textOf(double seconds)
{
    return QStringLiteral("Diktát trval %1 ms.").arg(qRound(seconds * 1000));
}

// Holds every thread of the program's worker pool until `open`: work handed
// to the pool meanwhile (a recording written to disk) waits for it.
class WorkerGate {
public:
    void hold()
    {
        const int threads = workerPool().maxThreadCount();
        for (int i = 0; i < threads; ++i) {
            m_waiting.push_back(QtConcurrent::run(&workerPool(), [this] {
                ++m_running;
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_open; });
                --m_running;
            }));
        }
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    int running() const { return m_running; }
    ~WorkerGate()
    {
        open();
        for (QFuture<void>& future : m_waiting)
            future.waitForFinished();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::atomic<int> m_running { 0 };
    std::vector<QFuture<void>> m_waiting;
};

class KeyWaitTest : public DictationTest {
protected:
    void SetUp() override
    {
        mic.sampleRate = 48000;
        sonioxServer.useFor(defaults);
        sonioxServer.tokensOnFinalizeFor = [this](int connection) {
            return QList<FakeSonioxServer::Token> { { textFor(sonioxServer.audio(connection).size(), services[0].bytesPerSecond),
                                                      true } };
        };
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey),
                          QStringLiteral("http://127.0.0.1:%1").arg(openAIServer.port()));
        // The service confirms the session and answers a commit with the
        // committed turn and its transcript.
        openAIServer.setTextHandler([this](int c, const QString& text) -> std::optional<QString> {
            const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
            if (type == QLatin1String("session.update"))
                return QStringLiteral(R"({"type":"session.updated"})");
            if (type == QLatin1String("input_audio_buffer.commit")) {
                const QString transcript = textFor(openAIAudio(c), services[1].bytesPerSecond);
                QMetaObject::invokeMethod(
                    &openAIServer,
                    [this, c, transcript] {
                        openAIServer.sendJson(c, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_1" } });
                        openAIServer.sendJson(c,
                                              { { "type", "conversation.item.input_audio_transcription.completed" },
                                                { "item_id", "item_1" },
                                                { "transcript", transcript } });
                    },
                    Qt::QueuedConnection);
            }
            return std::nullopt;
        });
        DictationTest::SetUp();
        hotKeys.startMonitoring();
        settle();
    }

    void TearDown() override
    {
        DictationTest::TearDown();
        for (const QUrl& url : audioHistory.saved)
            QFile::remove(url.toLocalFile());
    }

    // The keys are stored in `keyring`, which asks to be unlocked when one is read.
    void storeKeysBehind(PromptingKeyring& keyring)
    {
        ASSERT_EQ(&SecretStore::shared(), &keyring);
        ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key")));
        ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-openai")));
    }

    // Holds the dictation key past the hold delay and speaks `seconds` into
    // the microphone that records while the keyring asks.
    void holdAndSpeak(const PromptingKeyring& keyring, double seconds)
    {
        const FakeAudioCapture* before = mic.lastCapture();
        keyboard.press(dictationKey);
        settle();
        advance(hotKeys.holdDelay() + 0.05);
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return keyring.waiting() >= 1 && mic.lastCapture() && mic.lastCapture() != before && !mic.lastCapture()->isStopped();
        })) << "the microphone records while the keyring asks";
        mic.lastCapture()->feed(tone(440, seconds, 48000));
        advance(seconds);
        settle();
    }
    // Lets go of the key; the recording's tail ends with it.
    void letGo()
    {
        keyboard.release(dictationKey);
        settle();
        advance(0.6);
        settle();
    }
    // A press shorter than the hold delay: a user who sees nothing happen.
    void tap()
    {
        keyboard.press(dictationKey);
        settle();
        advance(0.15);
        keyboard.release(dictationKey);
        settle();
        advance(0.1);
        settle();
    }
    // Runs sockets, workers and virtual time until `count` dictations are in
    // the history and nothing is left to do.
    void runUntilDone(qsizetype count)
    {
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(10ms);
            return store.history().size() >= count && engine->state() == S::idle && engine->unfinishedDictation().isEmpty();
        })) << logs.messages().join(u'\n').toStdString();
    }

    // Audio bytes an OpenAI connection got in its append events.
    qsizetype openAIAudio(int connection) const
    {
        qsizetype sent = 0;
        for (const QString& text : openAIServer.connection(connection)->texts) {
            const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
            if (event.value(QStringLiteral("type")).toString() == QLatin1String("input_audio_buffer.append"))
                sent += QByteArray::fromBase64(event.value(QStringLiteral("audio")).toString().toLatin1()).size();
        }
        return sent;
    }
    // The seconds of audio each connection to the service got, in the order they opened.
    QList<double> audioPerConnection(const Service& service) const
    {
        QList<double> seconds;
        const bool soniox = service.mode == std::string_view("soniox");
        const int count = soniox ? sonioxServer.connectionCount() : openAIServer.connectionCount();
        for (int c = 0; c < count; ++c) {
            const qsizetype bytes = soniox ? sonioxServer.audio(c).size() : openAIAudio(c);
            seconds << double(bytes) / service.bytesPerSecond;
        }
        return seconds;
    }
    // The quit as the program runs it: the program ends (the engine with it)
    // the moment the quit's wait is over, whatever is still on its way.
    QCoro::Task<> quitAndEnd(std::shared_ptr<std::optional<DictationManager::QuitOutcome>> answer)
    {
        *answer = co_await engine->finishBeforeQuit();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this] {
                installEngine.reset();
                engine.reset();
            },
            Qt::QueuedConnection);
    }
    static QStringList trimmed(QStringList texts)
    {
        for (QString& text : texts)
            text = text.trimmed();
        return texts;
    }

    static constexpr quint64 dictationKey = ModifierFlag::command | ModifierFlag::rightCommandKey;
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    FakeSonioxServer sonioxServer;
    FakeWebSocketServer openAIServer;
    SonioxStreamingService sonioxClient;
    ScopedInstall<SonioxService> installSonioxClient { sonioxClient };
    OpenAIRealtimeClient openAIClient;
    ScopedInstall<OpenAIRealtimeTranscriptionService> installOpenAIClient { openAIClient };
};

// Let go, and a second later a tap of the key (shorter than the hold delay,
// as a user does who sees nothing happen): the service gets all the speech
// once the keyring answers.
TEST_F(KeyWaitTest, ATapAfterTheReleaseLeavesTheWaitingDictationAllItsSpeech)
{
    for (const Service& service : services) {
        SCOPED_TRACE(service.name);
        PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_NO_FATAL_FAILURE(storeKeysBehind(keyring));
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        store.clearHistory();
        const QList<double> before = audioPerConnection(service);

        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(keyring, 3.0));
        letGo();
        advance(1.0);
        tap();
        advance(2.0);
        keyring.unlock();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        const QList<double> received = audioPerConnection(service).mid(before.size());
        double total = 0;
        for (double seconds : received)
            total += seconds;
        EXPECT_DOUBLE_EQ(total, 3.0) << "the service got all the speech, once";
        EXPECT_EQ(trimmed(pasted), QStringList { textOf(3.0) });
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText, textOf(3.0));
    }
}

// A dictation let go, a second one 0.8 s later, and the keyring answering
// after both (or while the second is still held): each is transcribed whole,
// and their texts go in in the order they were dictated.
TEST_F(KeyWaitTest, TwoDictationsDuringOneWaitAreEachWholeAndInOrder)
{
    struct Case {
        const char* name;
        bool secondHeldWhenTheKeyComes;
    };
    const Case cases[] = { { "both let go", false }, { "the second still held", true } };
    for (const Service& service : services) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(service.name) + ", " + c.name);
            PromptingKeyring keyring;
            ScopedInstall<SecretStore> installKeyring { keyring };
            ASSERT_NO_FATAL_FAILURE(storeKeysBehind(keyring));
            setMode(QString::fromLatin1(service.mode));
            pasted.clear();
            store.clearHistory();
            const QList<double> before = audioPerConnection(service);

            ASSERT_NO_FATAL_FAILURE(holdAndSpeak(keyring, 3.0));
            letGo();
            advance(0.2);
            // Two seconds: one of them after the key came, while still held.
            ASSERT_NO_FATAL_FAILURE(holdAndSpeak(keyring, c.secondHeldWhenTheKeyComes ? 1.0 : 2.0));
            if (!c.secondHeldWhenTheKeyComes)
                letGo();
            advance(3.0);
            keyring.unlock();
            if (c.secondHeldWhenTheKeyComes) {
                // The key is still down: the second dictation goes on live.
                ASSERT_TRUE(waitUntil([&] {
                    clock.advance(10ms);
                    return engine->state() == S::recording && engine->isUsingRealtimeMode()
                        && (sonioxClient.isStreaming() || openAIClient.isStreaming());
                })) << logs.messages().join(u'\n').toStdString();
                ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped());
                mic.lastCapture()->feed(tone(440, 1.0, 48000));
                advance(1.0);
                settle();
                letGo();
            }
            ASSERT_NO_FATAL_FAILURE(runUntilDone(2));

            QList<double> received = audioPerConnection(service).mid(before.size());
            received.removeAll(0.0);
            std::sort(received.begin(), received.end());
            EXPECT_EQ(received, (QList<double> { 2.0, 3.0 })) << "each dictation went out whole, once";
            EXPECT_EQ(trimmed(pasted), (QStringList { textOf(3.0), textOf(2.0) })) << "in the order they were dictated";
            ASSERT_EQ(store.history().size(), 2);
            QStringList recorded { store.history().at(0).originalText, store.history().at(1).originalText };
            recorded.sort();
            EXPECT_EQ(recorded, (QStringList { textOf(2.0), textOf(3.0) }));
        }
    }
}

// Dictated into an editor, let go, and the user moves on to a terminal while
// the keyring still asks: nothing reaches the terminal once the key comes.
TEST_F(KeyWaitTest, TheTextOfADictationWaitingForItsKeyGoesToNoOtherWindow)
{
    const TargetWindow terminal { 0x800001, 300, QStringLiteral("xterm"), QStringLiteral("XTerm"), QStringLiteral("bash") };
    QList<quint64> pastedInto;
    keys.onSend = [&](const FakeKeyInjector::Chord& chord) {
        if (chord.key == SyntheticKey::v) {
            pasted << clipboard.text().value_or(QString());
            pastedInto << workspace.active.id;
        }
    };
    for (const Service& service : services) {
        SCOPED_TRACE(service.name);
        PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_NO_FATAL_FAILURE(storeKeysBehind(keyring));
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        pastedInto.clear();
        toasts.infos.clear();
        store.clearHistory();
        workspace.active = editorWindow();

        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(keyring, 3.0));
        letGo();
        advance(1.2);
        workspace.active = terminal;
        advance(8.0);
        keyring.unlock();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        EXPECT_FALSE(pastedInto.contains(terminal.id)) << "nothing went into the terminal";
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText, textOf(3.0));
        if (pastedInto.contains(editorWindow().id)) {
            EXPECT_EQ(trimmed(pasted), QStringList { textOf(3.0) });
        } else {
            // Left on the clipboard, and the user is told.
            EXPECT_TRUE(pasted.isEmpty());
            EXPECT_EQ(clipboard.text().value_or(QString()).trimmed(), textOf(3.0));
            EXPECT_TRUE(toasts.infos.contains(L(LocalizedString::insertionLeftOnClipboard)))
                << toasts.infos.join(u'|').toStdString();
        }
    }
}

// Let go while the keyring asks, then the program quits: the keyring never
// answers within the quit's wait, or gives up during it (as it does once the
// program quits). The program ends as soon as the quit's wait is over; the
// speech is in the history at the next start.
TEST_F(KeyWaitTest, AQuitDuringAnUnansweredWaitKeepsTheSpeechForTheNextStart)
{
    struct Case {
        const char* name;
        bool keyringGivesUp;
    };
    const Case cases[] = { { "the keyring never answers", false }, { "the keyring gives up during the quit", true } };
    for (const Service& service : services) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(service.name) + ", " + c.name);
            QTemporaryDir runtime;
            ASSERT_TRUE(runtime.isValid());
            ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
            PromptingKeyring keyring;
            ScopedInstall<SecretStore> installKeyring { keyring };
            ASSERT_NO_FATAL_FAILURE(storeKeysBehind(keyring));
            setMode(QString::fromLatin1(service.mode));
            store.clearHistory();
            audioHistory.saved.clear();
            freshEngine();

            ASSERT_NO_FATAL_FAILURE(holdAndSpeak(keyring, 2.0));
            letGo();
            advance(1.0);

            // The quit; the program ends the moment its wait is over.
            const auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
            quitAndEnd(outcome); // runs on by itself
            const Milliseconds quitStart = clock.monotonic();
            // The recording written when the keyring gives up waits until the
            // quit's wait has run out, however fast the disk.
            WorkerGate gate;
            bool gaveUp = false;
            ASSERT_TRUE(waitUntil([&] {
                settle();
                const Milliseconds sinceQuit = clock.monotonic() - quitStart;
                if (c.keyringGivesUp && !gaveUp && sinceQuit >= 5s) {
                    gate.hold();
                    keyring.cancel();
                    gaveUp = true;
                }
                if (gaveUp && sinceQuit >= DictationManager::quitGracePeriod + 1s)
                    gate.open();
                // Time moves while the workers do nothing but wait (for the
                // keyring's answer, or at the gate).
                if (workerPool().activeThreadCount() <= keyring.waiting() + gate.running())
                    clock.advance(10ms);
                return outcome->has_value() && !engine;
            })) << logs.messages().join(u'\n').toStdString();
            // What the workers were writing still reaches the disk as the program ends.
            gate.open();
            ASSERT_TRUE(waitUntil([&] {
                settle();
                return workerPool().activeThreadCount() <= keyring.waiting();
            }));
            settle();

            // The next start keeps what an earlier run left behind.
            freshEngine();
            TempAudioCleaner::cleanup(files::privateTemporaryDirectory(), &DictationManager::recoverInterruptedRecording);
            settle();
            ASSERT_EQ(store.history().size(), 1) << "one record of the dictation";
            const DictationRecord record = store.history().first();
            EXPECT_TRUE(record.audioFileName.has_value()) << "with its speech";
            EXPECT_NEAR(record.durationSeconds, 2.0, 0.05) << "the speech whole";
            EXPECT_TRUE(pasted.isEmpty());
            keyring.cancel();
        }
    }
}

} // namespace
