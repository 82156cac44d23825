// Realtime dictations on a bad network: the loopback service never answers
// the connections, refuses them, cuts or stalls the running one and refuses
// new ones for a while or for good, answers the stop late, or the program
// quits while the first connection waits for its answer. The real streaming clients; the file transcription answers with how
// much speech the recording it got holds. Whatever the connection does, the
// whole speech reaches one transcription (or, at a quit, the history).
#include "KeyWaitTestSupport.h"

#include "base/Files.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "input/TempAudioCleaner.h"

#include "support/ScopedEnvironment.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

// The seconds of audio a WAV file holds (0 when it is none).
double wavSeconds(const QString& path)
{
    QFile wav(path);
    if (!wav.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = wav.read(44);
    if (header.size() < 44 || !header.startsWith("RIFF"))
        return 0;
    const quint32 bytesPerSecond = qFromLittleEndian<quint32>(header.constData() + 28);
    return bytesPerSecond ? double(wav.size() - 44) / bytesPerSecond : 0;
}

class UnreachableService : public KeyWaitTest, public ::testing::WithParamInterface<RealtimeService> {
protected:
    void SetUp() override
    {
        KeyWaitTest::SetUp();
        // The file transcription answers with the length of the speech it got.
        cloud.answerFor = [this](const QString& path) {
            const double seconds = wavSeconds(path);
            transcribedSeconds << seconds;
            return dictationTextOf(seconds);
        };
    }
    void TearDown() override
    {
        sonioxServer.server.closeHeldUpgrades();
        openAIServer.closeHeldUpgrades();
        KeyWaitTest::TearDown();
    }

    FakeWebSocketServer& serverOf(const RealtimeService& service)
    {
        return service.mode == std::string_view("soniox") ? sonioxServer.server : openAIServer;
    }
    // Presses the dictation key into the editor; the microphone records.
    void press()
    {
        workspace.active = editorWindow();
        keyboard.press(dictationKey);
        settle();
        advance(hotKeys.holdDelay() + 0.05);
        settle();
        ASSERT_EQ(engine->state(), S::recording) << logs.messages().join(u'\n').toStdString();
        ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped()) << "the microphone records";
    }
    void speak(double seconds)
    {
        ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped())
            << "the microphone no longer records while the key is held: the speech is lost";
        mic.lastCapture()->feed(tone(440, seconds, 48000));
        settle();
    }
    // Lets virtual time pass in small steps, the sockets running between them.
    void pass(double seconds)
    {
        for (double passed = 0; passed < seconds - 1e-9; passed += 0.1) {
            advance(0.1);
            settle();
            QCoreApplication::processEvents();
        }
    }
    // The whole speech went to the file transcription once, and its text into
    // the editor once, with one history record of it.
    void expectTranscribedWholeOnce(double spoken)
    {
        ASSERT_EQ(transcribedSeconds.size(), 1)
            << "the recording went to the file transcription once\n" << logs.messages().join(u'\n').toStdString();
        EXPECT_NEAR(transcribedSeconds[0], spoken, 0.05) << "the whole speech, from the press to the release";
        const QString text = dictationTextOf(transcribedSeconds[0]);
        QList<Delivered> into = delivered;
        for (Delivered& piece : into)
            piece.text = piece.text.trimmed();
        EXPECT_EQ(into, (QList<Delivered> { { text, editorWindow().id } })) << "its text went into the editor, once";
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText, text);
    }

    // The whole speech reached the editor once, however it was transcribed
    // (each transcription says how much speech it got), with one record.
    void expectWholeSpeechDeliveredOnce(double spoken)
    {
        ASSERT_EQ(delivered.size(), 1) << "the text went into a window once\n" << logs.messages().join(u'\n').toStdString();
        EXPECT_EQ(delivered[0].window, editorWindow().id);
        const QString text = delivered[0].text.trimmed();
        const QRegularExpressionMatch said = QRegularExpression(QStringLiteral("^Diktát trval (\\d+) ms\\.$")).match(text);
        ASSERT_TRUE(said.hasMatch()) << "one transcription of all of the speech: " << text.toStdString();
        EXPECT_NEAR(said.captured(1).toDouble() / 1000.0, spoken, 0.05) << "the whole speech, from the press to the release";
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText.trimmed(), text);
    }
    // The user was told that the text comes from the recording, not from the stream.
    void expectToldTextFromRecording(const char* service) const
    {
        const QString name = QLatin1String(service);
        EXPECT_TRUE(toasts.infos.contains(L(LocalizedString::streamingTranscribedFromRecording).arg(name))
                    || toasts.infos.contains(L(LocalizedString::streamingRecordsOn).arg(name)))
            << "the user is told that the connection failed and the text comes from the recording";
    }

    QList<double> transcribedSeconds;
};

// The service takes the connections in and never answers them (they are
// closed long after). Let go while the connection waits, or held past the
// dictation's wait for its stream and spoken into on: the dictation records
// on, its recording is transcribed by the file transcription and its text
// delivered; the user is told within the wait, and no error ends the
// dictation.
TEST_P(UnreachableService, ADictationWhoseServiceNeverAnswersIsTranscribedFromItsRecording)
{
    const RealtimeService& service = GetParam();
    struct Case {
        const char* name;
        double spokenBefore;
        // Held this long after the first words; then spoken into again.
        double heldFor;
        double spokenAfter;
    };
    const Case cases[] = {
        { "let go while the connection waits", 2.0, 0, 0 },
        { "held past the wait for the stream and spoken into on", 2.0, 6.5, 1.5 },
    };
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        transcribedSeconds.clear();
        store.clearHistory();
        toasts.infos.clear();
        const qsizetype before = audioPerConnection(service).size();
        server.holdUpgrades(1000);

        ASSERT_NO_FATAL_FAILURE(press());
        ASSERT_NO_FATAL_FAILURE(speak(c.spokenBefore));
        pass(c.spokenBefore);
        if (c.heldFor > 0) {
            // The press was 2 s ago: past the wait now.
            ASSERT_GT(Clock::seconds(c.spokenBefore + c.heldFor), DictationManager::streamStartLimit);
            pass(c.heldFor);
            EXPECT_EQ(engine->state(), S::recording) << "the dictation goes on while the key is held";
            EXPECT_TRUE(toasts.infos.contains(L(LocalizedString::streamingRecordsOn).arg(QLatin1String(service.name))))
                << "the user is told that the speech is recorded without the stream";
            ASSERT_NO_FATAL_FAILURE(speak(c.spokenAfter));
            pass(c.spokenAfter);
        }
        letGo();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));
        server.closeHeldUpgrades();
        server.holdUpgrades(0);

        EXPECT_TRUE(audioPerConnection(service).mid(before).isEmpty()) << "no connection to the service was made";
        EXPECT_TRUE(panel.shown.empty()) << "no error card: the speech was delivered";
        ASSERT_NO_FATAL_FAILURE(expectTranscribedWholeOnce(c.spokenBefore + c.spokenAfter));
    }
}

// A Soniox user without an OpenAI key, with a model on disk: the recording
// of a dictation whose service never answers is transcribed on the device.
TEST_F(UnreachableService, WithoutTheFileTranscriptionsKeyTheRecordingIsTranscribedOnTheDevice)
{
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key")));
    modelOnDisk(true);
    setMode(QStringLiteral("soniox"));
    sonioxServer.server.holdUpgrades(1000);

    ASSERT_NO_FATAL_FAILURE(press());
    ASSERT_NO_FATAL_FAILURE(speak(2.0));
    pass(2.0);
    letGo();
    ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

    EXPECT_TRUE(transcribedSeconds.isEmpty()) << "no file transcription without its key";
    ASSERT_EQ(whisper.transcribedSeconds.size(), 1u) << "the recording went to the on-device model once";
    EXPECT_NEAR(whisper.transcribedSeconds[0], 2.0, 0.05) << "the whole speech";
    QList<Delivered> into = delivered;
    for (Delivered& piece : into)
        piece.text = piece.text.trimmed();
    EXPECT_EQ(into, (QList<Delivered> { { whisper.transcript.trimmed(), editorWindow().id } }));
    ASSERT_EQ(store.history().size(), 1);
}

// The network goes away in the middle of a held dictation: the running
// connection is cut and new ones are refused, for 4 s or for good. The
// client's reconnects fail; the dictation records on, and once let go its
// whole recording is transcribed by the file transcription and delivered.
TEST_P(UnreachableService, ADictationCutOffMidStreamIsTranscribedWholeFromItsRecording)
{
    const RealtimeService& service = GetParam();
    struct Case {
        const char* name;
        bool networkComesBack;
        // The file transcription cannot be reached either, until the error
        // card's "Try again".
        bool fileServiceCutToo;
    };
    const Case cases[] = { { "a 4 s cut", true, false },
                           { "a lasting cut", false, false },
                           { "a lasting cut, the file transcription reached only by the card's retry", false, true } };
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        transcribedSeconds.clear();
        store.clearHistory();
        panel.shown.clear();
        const int before = server.connectionCount();

        ASSERT_NO_FATAL_FAILURE(press());
        ASSERT_TRUE(server.waitUntil([&] {
            settle();
            return server.connectionCount() > before;
        })) << "the stream connects";
        ASSERT_NO_FATAL_FAILURE(speak(2.0));
        pass(2.0);
        ASSERT_TRUE(engine->isUsingRealtimeMode()) << "the stream runs";

        // The cut.
        server.refuseConnections(true);
        server.dropAll();
        pass(1.0);
        ASSERT_NO_FATAL_FAILURE(speak(1.0));
        pass(3.0);
        if (c.networkComesBack)
            server.refuseConnections(false);
        EXPECT_EQ(engine->state(), S::recording) << "the dictation goes on while the key is held\n"
                                                 << logs.messages().join(u'\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(speak(1.5));
        pass(1.5);
        if (c.fileServiceCutToo)
            cloud.error = WhisperError { WhisperError::Kind::network, 0, QStringLiteral("the network is down") };
        letGo();
        if (c.fileServiceCutToo) {
            ASSERT_TRUE(waitUntil([&] {
                clock.advance(10ms);
                return !panel.shown.empty() && engine->state() == S::idle;
            })) << logs.messages().join(u'\n').toStdString();
            ASSERT_EQ(panel.shown.back().type, DictationErrorType::transcriptionFailed)
                << "the card offers to transcribe the recording again";
            EXPECT_TRUE(delivered.isEmpty());
            cloud.error.reset();
            panel.shown.clear();
            engine->retryKeptRecording(); // the card's "Try again"
        }
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));
        server.refuseConnections(false);

        EXPECT_TRUE(panel.shown.empty()) << "no error card: the speech was delivered";
        ASSERT_NO_FATAL_FAILURE(expectTranscribedWholeOnce(4.5));
    }
}

// A dictation whose stream connected, and then did not hear or answer all of
// the speech: the connection cut and the key let go while the reconnects are
// tried; the connection stalled (nothing carried, nothing closed) while the
// key is held, or from its upgrade on; cut and reconnected at once; or the
// service's final answer later than the stop waits for it. The stream's text
// lacks part of the speech: the whole recording goes to the file
// transcription, its text is delivered once (a late answer of the stream
// adds nothing) and the user told.
TEST_P(UnreachableService, ASpeechTheStreamDidNotAnswerWholeIsTranscribedFromItsRecording)
{
    const RealtimeService& service = GetParam();
    enum class Fault { letGoDuringReconnects, stalledWhileHeld, stalledFromTheUpgrade, cutAndReconnected, lateFinalAnswer };
    struct Case {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {
        { "cut, let go while the reconnects are tried", Fault::letGoDuringReconnects },
        { "the connection stalls while the key is held", Fault::stalledWhileHeld },
        { "the connection stalls from its upgrade on", Fault::stalledFromTheUpgrade },
        { "cut, and reconnected at once", Fault::cutAndReconnected },
        { "the final answer comes after the stop's wait", Fault::lateFinalAnswer },
    };
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    const auto stallAll = [&] {
        for (int index = 0; index < server.connectionCount(); ++index)
            server.stall(index);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        transcribedSeconds.clear();
        store.clearHistory();
        panel.shown.clear();
        toasts.infos.clear();
        const int before = server.connectionCount();
        if (c.fault == Fault::stalledFromTheUpgrade)
            server.stallNewConnections(true);
        if (c.fault == Fault::lateFinalAnswer) {
            sonioxServer.finalizeDelay = 3000ms;
            openAICommitAnswerDelay = 3000ms;
        }

        ASSERT_NO_FATAL_FAILURE(press());
        ASSERT_TRUE(server.waitUntil([&] {
            settle();
            return server.connectionCount() > before;
        })) << "the stream connects";
        ASSERT_NO_FATAL_FAILURE(speak(2.0));
        pass(2.0);
        double spoken = 2.0;
        switch (c.fault) {
        case Fault::letGoDuringReconnects:
            server.refuseConnections(true);
            server.dropAll();
            pass(0.2);
            ASSERT_NO_FATAL_FAILURE(speak(1.0));
            pass(1.0);
            spoken += 1.0;
            break;
        case Fault::stalledWhileHeld: {
            const int connections = server.connectionCount();
            stallAll();
            ASSERT_NO_FATAL_FAILURE(speak(2.0));
            pass(5.0);
            EXPECT_GT(server.connectionCount(), connections) << "the stalled connection is given up while the key is held";
            ASSERT_NO_FATAL_FAILURE(speak(1.0));
            pass(1.0);
            spoken += 3.0;
            break;
        }
        case Fault::cutAndReconnected: {
            const int connections = server.connectionCount();
            server.dropAll();
            pass(1.0);
            EXPECT_GT(server.connectionCount(), connections) << "the stream reconnects";
            ASSERT_NO_FATAL_FAILURE(speak(2.0));
            pass(2.0);
            spoken += 2.0;
            break;
        }
        case Fault::stalledFromTheUpgrade:
        case Fault::lateFinalAnswer:
            break;
        }
        letGo();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));
        // The network comes back; a late answer of the stream arrives.
        server.refuseConnections(false);
        pass(4.0);
        server.stallNewConnections(false);
        sonioxServer.finalizeDelay = 100ms;
        openAICommitAnswerDelay.reset();

        ASSERT_NO_FATAL_FAILURE(expectWholeSpeechDeliveredOnce(spoken));
        EXPECT_TRUE(panel.shown.empty()) << "no error card: the speech was delivered";
        expectToldTextFromRecording(service.name);
    }
}

// A stream cut and reconnected while the file transcription cannot be
// reached either: the recording is kept, and the error card's "Try again"
// transcribes it whole.
TEST_P(UnreachableService, ARecordingTheFileTranscriptionCouldNotTakeIsKeptForTheRetry)
{
    const RealtimeService& service = GetParam();
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);

    ASSERT_NO_FATAL_FAILURE(press());
    ASSERT_TRUE(server.waitUntil([&] {
        settle();
        return server.connectionCount() > 0;
    })) << "the stream connects";
    ASSERT_NO_FATAL_FAILURE(speak(2.0));
    pass(2.0);
    server.dropAll();
    pass(1.0);
    ASSERT_NO_FATAL_FAILURE(speak(2.0));
    pass(2.0);
    cloud.error = WhisperError { WhisperError::Kind::network, 0, QStringLiteral("the network is down") };
    letGo();
    // The dictation ends: with the card, or with a text.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return (!panel.shown.empty() || !delivered.isEmpty()) && engine->state() == S::idle;
    })) << logs.messages().join(u'\n').toStdString();
    EXPECT_TRUE(delivered.isEmpty()) << "no text lacking part of the speech was delivered";
    ASSERT_FALSE(panel.shown.empty());
    ASSERT_EQ(panel.shown.back().type, DictationErrorType::transcriptionFailed)
        << "the card offers to transcribe the recording again";
    cloud.error.reset();
    panel.shown.clear();
    transcribedSeconds.clear();
    engine->retryKeptRecording(); // the card's "Try again"
    ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

    ASSERT_NO_FATAL_FAILURE(expectWholeSpeechDeliveredOnce(4.0));
    EXPECT_TRUE(panel.shown.empty());
}

// The network refuses the connections from the press on: the dictation
// records on, and its recording is transcribed whole by the file
// transcription.
TEST_P(UnreachableService, ADictationWhoseConnectionIsRefusedAtThePressIsTranscribedFromItsRecording)
{
    const RealtimeService& service = GetParam();
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    server.refuseConnections(true);

    ASSERT_NO_FATAL_FAILURE(press());
    ASSERT_NO_FATAL_FAILURE(speak(2.0));
    pass(2.0);
    letGo();
    ASSERT_NO_FATAL_FAILURE(runUntilDone(1));
    server.refuseConnections(false);

    ASSERT_NO_FATAL_FAILURE(expectWholeSpeechDeliveredOnce(2.0));
    EXPECT_EQ(server.connectionCount(), 0) << "no connection was made";
    EXPECT_TRUE(panel.shown.empty()) << "no error card: the speech was delivered";
    expectToldTextFromRecording(service.name);
}

// The OpenAI service's voice-activity detection commits the first words just
// as the stop commits the rest: that commit is not the stop's answer. The
// stop waits for the transcript of its own commit, and the stream's text,
// which holds all of the speech, is delivered once.
TEST_F(UnreachableService, AVoiceActivityCommitCrossingTheStopsCommitIsNotItsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QStringLiteral("openaiRealtime"));
    const QString first = QStringLiteral("První věta.");
    const QString rest = QStringLiteral("Druhá věta.");
    openAIServer.setTextHandler([this, first, rest](int c, const QString& text) -> std::optional<QString> {
        const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
        if (type == QLatin1String("session.update"))
            return QStringLiteral(R"({"type":"session.updated"})");
        if (type != QLatin1String("input_audio_buffer.commit"))
            return std::nullopt;
        QMetaObject::invokeMethod(
            &openAIServer,
            [this, c, first] {
                openAIServer.sendJson(c, { { "type", "input_audio_buffer.speech_stopped" } });
                openAIServer.sendJson(c, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_voice" } });
                openAIServer.sendJson(c,
                                      { { "type", "conversation.item.input_audio_transcription.completed" },
                                        { "item_id", "item_voice" },
                                        { "transcript", first } });
            },
            Qt::QueuedConnection);
        Clock::shared().singleShot(300ms, &openAIServer, [this, c, rest] {
            openAIServer.sendJson(
                c,
                { { "type", "input_audio_buffer.committed" }, { "item_id", "item_stop" }, { "previous_item_id", "item_voice" } });
            openAIServer.sendJson(c,
                                  { { "type", "conversation.item.input_audio_transcription.completed" },
                                    { "item_id", "item_stop" },
                                    { "transcript", rest } });
        });
        return std::nullopt;
    });

    ASSERT_NO_FATAL_FAILURE(press());
    ASSERT_TRUE(openAIServer.waitUntil([&] {
        settle();
        return openAIServer.connectionCount() > 0;
    })) << "the stream connects";
    ASSERT_NO_FATAL_FAILURE(speak(2.0));
    pass(2.0);
    letGo();
    ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

    EXPECT_TRUE(transcribedSeconds.isEmpty()) << "the stream answered all of the speech";
    QList<Delivered> into = delivered;
    for (Delivered& piece : into)
        piece.text = piece.text.trimmed();
    EXPECT_EQ(into, (QList<Delivered> { { first + u' ' + rest, editorWindow().id } }))
        << "the whole speech went into the editor, once\n"
        << logs.messages().join(u'\n').toStdString();
}

// A quit (as at a logout) while a released dictation waits for its first
// connection, which the service holds unanswered: the program ends when the
// quit's wait is over (its streaming clients with it). The speech is in the
// history once, whole: transcribed from its recording during the quit's wait,
// or, when the file transcription is slower than that, kept with its audio
// at the next start.
TEST_P(UnreachableService, AQuitWhileTheFirstConnectionWaitsKeepsTheSpeech)
{
    const RealtimeService& service = GetParam();
    struct Case {
        const char* name;
        double fileTranscriptionTakes;
    };
    const Case cases[] = { { "the file transcription answers", 0 },
                           { "the file transcription is slower than the quit's wait", 60 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir runtime;
        ASSERT_TRUE(runtime.isValid());
        ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
        setMode(QString::fromLatin1(service.mode));
        // The program's own clients, which end with it.
        auto soniox = std::make_unique<SonioxStreamingService>();
        auto installSoniox = std::make_unique<ScopedInstall<SonioxService>>(*soniox);
        auto openAI = std::make_unique<OpenAIRealtimeClient>();
        auto installOpenAI = std::make_unique<ScopedInstall<OpenAIRealtimeTranscriptionService>>(*openAI);
        freshEngine();
        store.clearHistory();
        delivered.clear();
        transcribedSeconds.clear();
        cloud.delay = Clock::seconds(c.fileTranscriptionTakes);
        recorder.deletedFiles.clear();
        FakeWebSocketServer& server = serverOf(service);
        server.holdUpgrades(1000);

        ASSERT_NO_FATAL_FAILURE(press());
        ASSERT_NO_FATAL_FAILURE(speak(2.0));
        pass(2.0);
        letGo();
        pass(2.0);

        // The quit; the program ends the moment its wait is over.
        const auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
        quitAndEnd(outcome); // runs on by itself
        ASSERT_TRUE(waitUntil([&] {
            settle();
            if (workerPool().activeThreadCount() == 0)
                clock.advance(10ms);
            return outcome->has_value() && !engine;
        })) << logs.messages().join(u'\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return workerPool().activeThreadCount() == 0; }));
        installSoniox.reset();
        installOpenAI.reset();
        soniox.reset();
        openAI.reset();
        settle();
        server.closeHeldUpgrades();
        server.holdUpgrades(0);
        // What the program deleted is gone (the recorder here only counts it).
        for (const QUrl& deleted : recorder.deletedFiles)
            QFile::remove(deleted.toLocalFile());

        // The next start keeps what an earlier run left behind.
        freshEngine();
        TempAudioCleaner::cleanup(files::recordingsInProgressDirectory(), &DictationManager::recoverInterruptedRecording);
        settle();
        cloud.delay = Milliseconds(0);
        ASSERT_EQ(store.history().size(), 1) << "one record of the dictation\n"
                                             << logs.messages().join(u'\n').toStdString();
        const DictationRecord record = store.history().first();
        if (c.fileTranscriptionTakes == 0) {
            ASSERT_EQ(transcribedSeconds.size(), 1);
            EXPECT_NEAR(transcribedSeconds[0], 2.0, 0.05) << "the speech whole";
            EXPECT_EQ(record.originalText, dictationTextOf(transcribedSeconds[0]));
        } else {
            EXPECT_TRUE(record.audioFileName.has_value()) << "with its speech";
            EXPECT_NEAR(record.durationSeconds, 2.0, 0.05) << "the speech whole";
            EXPECT_TRUE(delivered.isEmpty()) << "nothing pasted after the program ended";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Services, UnreachableService, ::testing::ValuesIn(realtimeServices),
                         [](const ::testing::TestParamInfo<RealtimeService>& info) { return std::string(info.param.name); });

} // namespace
