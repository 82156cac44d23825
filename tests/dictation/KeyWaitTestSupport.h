#pragma once
// Realtime dictations dictated while the keyring has not given their key yet:
// the dictation key pressed by hand through the key monitor, the real engine
// and streaming clients, loopback Soniox and OpenAI services that keep every
// byte of audio they get and answer with how much they got, virtual time.
// The keyring is the test's own (a `PromptingKeyring`, or the real one).

#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

#include "platform/HttpTransfer.h"
#include "transcription/OpenAIRealtimeClient.h"
#include "transcription/OpenAIRealtimeProtocol.h"
#include "transcription/soniox/SonioxStreamingService.h"

#include "support/FakeAudioInput.h"
#include "support/FakeSonioxServer.h"
#include "support/FakeWebSocketServer.h"
#include "support/Wait.h"

#include "base/Files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace parlen::test {

struct RealtimeService {
    const char* name;
    const char* mode;
    // Of the audio the service gets.
    int bytesPerSecond;
};
inline void PrintTo(const RealtimeService& service, std::ostream* out)
{
    *out << service.name;
}
inline const RealtimeService realtimeServices[] = { { "Soniox", "soniox", 2 * 16000 },
                                                    { "OpenAI", "openaiRealtime", openai_realtime::bytesPerSecond } };

// What the services answer: how much speech they got.
inline QString dictationTextFor(qsizetype bytes, int bytesPerSecond)
{
    return QStringLiteral("Diktát trval %1 ms.").arg(bytes * 1000 / bytesPerSecond);
}
inline QString dictationTextOf(double seconds)
{
    return QStringLiteral("Diktát trval %1 ms.").arg(qRound(seconds * 1000));
}

// The dictation key, both loopback services with both real clients, a
// microphone the test speaks into, and the dictation engine in virtual time.
class KeyWaitTest : public DictationTest {
protected:
    void SetUp() override
    {
        mic.sampleRate = 48000;
        sonioxServer.useFor(defaults);
        sonioxServer.tokensOnFinalizeFor = [this](int connection) {
            return QList<FakeSonioxServer::Token> {
                { dictationTextFor(sonioxServer.audio(connection).size(), realtimeServices[0].bytesPerSecond), true }
            };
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
                const QString transcript = dictationTextFor(openAIAudio(c), realtimeServices[1].bytesPerSecond);
                const auto answer = [this, c, transcript] {
                    openAIServer.sendJson(c, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_1" } });
                    openAIServer.sendJson(c,
                                          { { "type", "conversation.item.input_audio_transcription.completed" },
                                            { "item_id", "item_1" },
                                            { "transcript", transcript } });
                };
                if (openAICommitAnswerDelay)
                    Clock::shared().singleShot(*openAICommitAnswerDelay, &openAIServer, answer);
                else
                    QMetaObject::invokeMethod(&openAIServer, answer, Qt::QueuedConnection);
            }
            return std::nullopt;
        });
        DictationTest::SetUp();
        // Every text that goes into a window, pasted or typed, with the window it went to.
        keys.onSend = [this](const FakeKeyInjector::Chord& chord) {
            if (chord.key == SyntheticKey::v) {
                pasted << clipboard.text().value_or(QString());
                delivered << Delivered { clipboard.text().value_or(QString()), workspace.active.id };
            } else if (chord.key == SyntheticKey::insert) {
                delivered << Delivered { clipboard.primaryText.value_or(clipboard.text().value_or(QString())),
                                         workspace.active.id };
            }
        };
        keys.onType = [this](const QString& text) { delivered << Delivered { text, workspace.active.id }; };
        hotKeys.startMonitoring();
        settle();
    }

    void TearDown() override
    {
        DictationTest::TearDown();
        for (const QUrl& url : audioHistory.saved)
            QFile::remove(url.toLocalFile());
    }

    // The keys are stored in `keyring` (installed).
    void storeKeysIn(SecretStore& keyring)
    {
        ASSERT_EQ(&SecretStore::shared(), &keyring);
        ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key")));
        ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-openai")));
    }

    // Holds the dictation key past the hold delay and speaks `seconds` into
    // the microphone that records while the keyring asks (`keyringAsks`).
    void holdAndSpeak(double seconds, const std::function<bool()>& keyringAsks)
    {
        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(dictationKey, S::recording, seconds, keyringAsks));
    }
    // Lets go of the key; the recording's tail ends with it.
    void letGo() { letGo(dictationKey); }
    // The same with the command key, over the selection of the focused window.
    void holdCommandAndSpeak(double seconds, const std::function<bool()>& keyringAsks)
    {
        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(commandKey, S::commandWaiting, seconds, keyringAsks));
    }
    void letGoOfCommand() { letGo(commandKey); }
    void holdAndSpeak(quint64 key, S listening, double seconds, const std::function<bool()>& keyringAsks)
    {
        const FakeAudioCapture* before = mic.lastCapture();
        keyboard.press(key);
        settle();
        advance(hotKeys.holdDelay() + 0.05);
        // The keyring is asked on a worker.
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return keyringAsks();
        })) << "the keyring is asked for the key";
        settle();
        const bool records = mic.lastCapture() && mic.lastCapture() != before && !mic.lastCapture()->isStopped();
        ASSERT_TRUE(records && engine->state() == listening)
            << (key == commandKey ? "the command" : "the dictation") << " pressed while the keyring asks is lost with all "
            << seconds << " s of its speech: its press started nothing that records (the engine is "
            << engine->stateRawValue().toStdString() << ")\n"
            << logs.messages().join(u'\n').toStdString();
        mic.lastCapture()->feed(tone(440, seconds, 48000));
        advance(seconds);
        settle();
    }
    void letGo(quint64 key)
    {
        keyboard.release(key);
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
    // Runs sockets, workers and virtual time until nothing is left to do (the
    // engine idle, no dictation waiting for its key or being delivered):
    // then `count` dictations are in the history, or the speech of the others
    // is lost.
    void runUntilDone(qsizetype count)
    {
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(std::chrono::milliseconds(10));
            return engine->state() == S::idle && engine->unfinishedDictation().isEmpty();
        })) << "the dictations spoken never ended (the engine stays "
            << engine->stateRawValue().toStdString() << ", " << store.history().size() << " of " << count
            << " in the history): the speech of the others never reaches "
            << "a window or the history\n"
            << logs.messages().join(u'\n').toStdString();
        settle();
        const qsizetype recorded = store.history().size();
        const std::string lost = recorded < count ? std::to_string(count - recorded) + " of the " + std::to_string(count)
                + " dictations spoken reached neither a window nor the history: their speech is lost"
                                                  : std::string("more records than dictations spoken");
        ASSERT_EQ(recorded, count) << lost << "\n" << logs.messages().join(u'\n').toStdString();
    }

    // A dictation into the editor and a command over a selection in another
    // editor while the keyring does not answer (`keyringAsks`) until
    // `answer`: the second pressed a second after the first is let go (the
    // command first when `commandFirst`), and the keyring answering three
    // seconds later. Each keeps all its speech (the audio each service got)
    // and its record; the dictation's text goes into its editor, where the
    // user is when the key comes, and the command's result, whose editor is
    // no longer in front, waits on the clipboard with the user told.
    void dictateAndCommandDuringOneWait(const RealtimeService& service, bool commandFirst,
                                        const std::function<bool()>& keyringAsks, const std::function<void()>& answer)
    {
        const TargetWindow commandEditor { 0x500001, 150, QStringLiteral("kwrite"), QStringLiteral("Kwrite"),
                                           QStringLiteral("Draft") };
        const QString selected = QStringLiteral("hello world");
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        delivered.clear();
        rewriter.calls.clear();
        store.clearHistory();
        toasts.infoMessages.clear();
        workspace.activations.clear();
        accessibility.selection = SelectedText { SelectedText::Status::ok, selected };
        const qsizetype sonioxBefore = audioPerConnection(realtimeServices[0]).size();
        const qsizetype openAIBefore = audioPerConnection(realtimeServices[1]).size();
        const QStringList streamRecordingsBefore = sonioxRecordings();

        const auto dictate = [&] {
            workspace.active = editorWindow();
            ASSERT_NO_FATAL_FAILURE(holdAndSpeak(3.0, keyringAsks));
            letGo();
        };
        const auto command = [&] {
            workspace.active = commandEditor;
            ASSERT_NO_FATAL_FAILURE(holdCommandAndSpeak(2.0, keyringAsks));
            letGoOfCommand();
        };
        // The second press a second after the first release (`letGo` takes 0.6 s).
        if (commandFirst) {
            ASSERT_NO_FATAL_FAILURE(command());
            advance(0.4);
            ASSERT_NO_FATAL_FAILURE(dictate());
        } else {
            ASSERT_NO_FATAL_FAILURE(dictate());
            advance(0.4);
            ASSERT_NO_FATAL_FAILURE(command());
            // Back in the editor the dictation went to.
            workspace.active = editorWindow();
        }
        advance(3.0);
        EXPECT_TRUE(delivered.isEmpty());
        answer();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(2));

        // The audio each service got: the command's through Soniox.
        QList<double> soniox = audioPerConnection(realtimeServices[0]).mid(sonioxBefore);
        QList<double> openAI = audioPerConnection(realtimeServices[1]).mid(openAIBefore);
        soniox.removeAll(0.0);
        openAI.removeAll(0.0);
        std::sort(soniox.begin(), soniox.end());
        if (service.mode == std::string_view("soniox")) {
            EXPECT_EQ(soniox, (QList<double> { 2.0, 3.0 }))
                << "the service got the 3 s of the dictation and the 2 s of the command, each whole and once";
        } else {
            EXPECT_EQ(openAI, QList<double> { 3.0 }) << "the service got the 3 s of the dictation, whole and once";
            EXPECT_EQ(soniox, QList<double> { 2.0 }) << "Soniox got the 2 s of the command, whole and once";
        }
        ASSERT_EQ(rewriter.calls.size(), 1u) << "the command's instruction is lost";
        EXPECT_EQ(rewriter.calls[0].text, selected) << "the command acts on its own selection";
        EXPECT_EQ(rewriter.calls[0].prompt, DictationManager::buildCommandPrompt(dictationTextOf(2.0)))
            << "the command's whole instruction";

        QList<Delivered> into = delivered;
        for (Delivered& text : into)
            text.text = text.text.trimmed();
        EXPECT_EQ(into, (QList<Delivered> { { dictationTextOf(3.0), editorWindow().id } }))
            << "the dictation's text in its editor, and nothing of the command in a window the user is in";
        EXPECT_TRUE(workspace.activations.empty()) << "no window was activated";
        EXPECT_EQ(toasts.infoMessages.count(L(LocalizedString::commandResultWindowLeft).arg(commandEditor.title)), 1)
            << "the user is told that the result waits for the command's window";
        QStringList records;
        for (const DictationRecord& record : store.history())
            records << record.processedText;
        records.sort();
        EXPECT_EQ(records, (QStringList { dictationTextOf(3.0), selected.toUpper() }));
        // Every recording the Soniox streams wrote went once its text was in
        // (a dictation's audio is copied to the history first): the
        // instruction's is not left with nothing pointing at it.
        for (const QString& path : sonioxRecordings()) {
            if (!streamRecordingsBefore.contains(path))
                EXPECT_TRUE(std::count(recorder.deletedFiles.begin(), recorder.deletedFiles.end(), QUrl::fromLocalFile(path))
                            == 1)
                    << path.toStdString() << " is left behind";
        }
    }
    // The recordings the Soniox client wrote among the user's documents.
    static QStringList sonioxRecordings()
    {
        const QDir folder(files::documentsDirectory() + QStringLiteral("/recordings"));
        QStringList paths;
        for (const QString& name : folder.entryList({ QStringLiteral("soniox_*.wav") }, QDir::Files))
            paths << folder.filePath(name);
        return paths;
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
    QList<double> audioPerConnection(const RealtimeService& service) const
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
    static constexpr quint64 commandKey = ModifierFlag::control | ModifierFlag::rightControlKey;
    // A text that went into a window (pasted or typed) and the window it went to.
    struct Delivered {
        QString text;
        quint64 window = 0;
        bool operator==(const Delivered&) const = default;
        friend void PrintTo(const Delivered& delivered, std::ostream* out)
        {
            *out << '"' << delivered.text.toStdString() << "\" into window 0x" << std::hex << delivered.window << std::dec;
        }
    };
    QList<Delivered> delivered;
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    FakeSonioxServer sonioxServer;
    FakeWebSocketServer openAIServer;
    // The OpenAI service answers a commit this long after it (on the program's clock), or at once.
    std::optional<Milliseconds> openAICommitAnswerDelay;
    SonioxStreamingService sonioxClient;
    ScopedInstall<SonioxService> installSonioxClient { sonioxClient };
    OpenAIRealtimeClient openAIClient;
    ScopedInstall<OpenAIRealtimeTranscriptionService> installOpenAIClient { openAIClient };
};

} // namespace parlen::test
