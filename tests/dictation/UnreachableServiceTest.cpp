// Realtime dictations on a bad network: the loopback service never answers
// the connections, cuts the running one and refuses new ones for a while or
// for good, or the program quits while the first connection waits for its
// answer. The real streaming clients; the file transcription answers with how
// much speech the recording it got holds. Whatever the connection does, the
// whole speech reaches one transcription (or, at a quit, the history).
#include "KeyWaitTestSupport.h"

#include "base/Files.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "input/TempAudioCleaner.h"

#include "support/ScopedEnvironment.h"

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
