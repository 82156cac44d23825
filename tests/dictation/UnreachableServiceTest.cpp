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

#include "support/Coroutines.h"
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

// The seconds of speech a service's answer says it got; none when the text is no such answer.
std::optional<double> secondsAnswered(const QString& text)
{
    const QRegularExpressionMatch said = QRegularExpression(QStringLiteral("^Diktát trval (\\d+) ms\\.$")).match(text.trimmed());
    return said.hasMatch() ? std::optional<double>(said.captured(1).toDouble() / 1000.0) : std::nullopt;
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
        const std::optional<double> said = secondsAnswered(text);
        ASSERT_TRUE(said) << "one transcription of all of the speech: " << text.toStdString();
        EXPECT_NEAR(*said, spoken, 0.05) << "the whole speech, from the press to the release";
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText.trimmed(), text);
    }
    // The user was told that the text comes from the recording, not from the stream.
    void expectToldTextFromRecording(const char* service) const
    {
        const QString name = QLatin1String(service);
        EXPECT_TRUE(toasts.infoMessages.contains(L(LocalizedString::streamingTranscribedFromRecordingReason).arg(name))
                    || toasts.infoMessages.contains(L(LocalizedString::streamingRecordsOnReason).arg(name)))
            << "the user is told that the connection failed and the text comes from the recording";
    }

    // The keys the user stored: both, or only Soniox's (what the onboarding
    // stores), without an on-device model either way.
    enum class Keys { both, sonioxOnly };
    void storeKeys(Keys keys)
    {
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
        if (keys == Keys::sonioxOnly) {
            ASSERT_TRUE(keychain.remove(KeychainManager::openAIAccount));
        }
    }
    static bool isSoniox(const RealtimeService& service) { return service.mode == std::string_view("soniox"); }
    // The audio the stream's last connection got, as its service answers it.
    QString lastConnectionsAnswer(const RealtimeService& service) const
    {
        const int last = (isSoniox(service) ? sonioxServer.connectionCount() : openAIServer.connectionCount()) - 1;
        const qsizetype bytes = isSoniox(service) ? sonioxServer.audio(last).size() : openAIAudio(last);
        return dictationTextFor(bytes, service.bytesPerSecond);
    }
    void clearToasts()
    {
        toasts.infos.clear();
        toasts.infoMessages.clear();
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
        clearToasts();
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
            EXPECT_TRUE(
                toasts.infoMessages.contains(L(LocalizedString::streamingRecordsOnReason).arg(QLatin1String(service.name))))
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
// lacks part of the speech: the whole recording goes to a service the user
// has (the file transcription with the OpenAI key; for a user with only the
// Soniox key, as the onboarding leaves it, Soniox once more), its text is
// delivered once (a late answer of the stream adds nothing) and the user
// told. The stream's own recording stays where its client keeps it.
TEST_P(UnreachableService, ASpeechTheStreamDidNotAnswerWholeIsTranscribedFromItsRecording)
{
    const RealtimeService& service = GetParam();
    enum class Fault {
        letGoDuringReconnects,
        stalledWhileHeld,
        stalledFromTheUpgrade,
        cutAndReconnected,
        closedCleanly,
        lateFinalAnswer
    };
    struct Case {
        const char* name;
        Fault fault;
        Keys keys;
    };
    const Case cases[] = {
        { "cut, let go while the reconnects are tried", Fault::letGoDuringReconnects, Keys::both },
        { "closed cleanly by the service (code 1000), and reconnected", Fault::closedCleanly, Keys::both },
        { "the connection stalls while the key is held", Fault::stalledWhileHeld, Keys::both },
        { "the connection stalls from its upgrade on", Fault::stalledFromTheUpgrade, Keys::both },
        { "cut, and reconnected at once", Fault::cutAndReconnected, Keys::both },
        { "the final answer comes after the stop's wait", Fault::lateFinalAnswer, Keys::both },
        { "only the Soniox key: cut, and reconnected at once", Fault::cutAndReconnected, Keys::sonioxOnly },
        { "only the Soniox key: the final answer comes after the stop's wait", Fault::lateFinalAnswer, Keys::sonioxOnly },
    };
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    const auto stallAll = [&] {
        for (int index = 0; index < server.connectionCount(); ++index)
            server.stall(index);
    };
    for (const Case& c : cases) {
        // Streaming through OpenAI takes its key.
        if (c.keys == Keys::sonioxOnly && !isSoniox(service))
            continue;
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(storeKeys(c.keys));
        logs.clear();
        delivered.clear();
        transcribedSeconds.clear();
        store.clearHistory();
        panel.shown.clear();
        recorder.deletedFiles.clear();
        clearToasts();
        const int before = server.connectionCount();
        // The connections made once the speech is in (the recording sent once more).
        const auto connectionsAtTheStop = std::make_shared<std::optional<int>>();
        if (c.fault == Fault::stalledFromTheUpgrade)
            server.stallNewConnections(true);
        if (c.fault == Fault::lateFinalAnswer) {
            // Late on the dictation's connections; a connection made afterwards answers at once.
            sonioxServer.finalizeDelayFor = [connectionsAtTheStop](int connection) -> std::optional<Milliseconds> {
                return *connectionsAtTheStop && connection >= **connectionsAtTheStop ? 100ms : 3000ms;
            };
            openAICommitAnswerDelay = 3000ms;
        }
        std::optional<int> reconnectedConnections;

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
            reconnectedConnections = server.connectionCount();
            ASSERT_NO_FATAL_FAILURE(speak(1.0));
            pass(3.0);
            spoken += 3.0;
            break;
        }
        case Fault::cutAndReconnected:
        case Fault::closedCleanly: {
            const int connections = server.connectionCount();
            if (c.fault == Fault::closedCleanly)
                server.close(connections - 1, 1000);
            else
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
        *connectionsAtTheStop = server.connectionCount();
        letGo();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));
        const std::optional<QUrl> streamsRecording = isSoniox(service) ? sonioxClient.currentRecordingURL()
                                                                       : openAIClient.currentRecordingURL();
        // The network comes back; a late answer of the stream arrives.
        server.refuseConnections(false);
        pass(4.0);
        server.stallNewConnections(false);
        sonioxServer.finalizeDelayFor = nullptr;
        openAICommitAnswerDelay.reset();

        ASSERT_NO_FATAL_FAILURE(expectWholeSpeechDeliveredOnce(spoken));
        EXPECT_TRUE(panel.shown.empty()) << "no error card: the speech was delivered";
        expectToldTextFromRecording(service.name);
        if (c.keys == Keys::sonioxOnly) {
            EXPECT_TRUE(transcribedSeconds.isEmpty()) << "nothing goes to a service whose key the user has not given";
            EXPECT_TRUE(whisper.transcribedSeconds.empty());
        }
        if (reconnectedConnections) {
            EXPECT_EQ(server.connectionCount(), *reconnectedConnections)
                << "the connection that took the stalled one's place answered and stayed";
        }
        if (c.fault == Fault::closedCleanly) {
            EXPECT_EQ(countLogged(QStringLiteral("Unknown error")), 0)
                << "the log says how the connection ended, not that an unknown error ended it";
        }
        // (A stream that never came up wrote none.)
        if (streamsRecording) {
            EXPECT_TRUE(QFile::exists(streamsRecording->toLocalFile()));
            EXPECT_EQ(std::count(recorder.deletedFiles.begin(), recorder.deletedFiles.end(), *streamsRecording), 0)
                << "the user's own recording, where the client keeps it, stays after the delivery";
        }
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

// A stream cut and reconnected (its text holds what the reconnected
// connection answered at the stop) when nothing can transcribe its recording
// after the stop: the network is down, or Soniox (the only key the user has)
// refuses the recording's connection, and no model is on the disk. The
// stream's text is delivered once, the user told that part of the speech may
// be missing, never of a model the user did not choose; the recording stays
// for the card's "Try again", which delivers the whole speech.
TEST_P(UnreachableService, WhenNothingCanTranscribeTheRecordingTheStreamsTextIsDeliveredAndTheRecordingKept)
{
    const RealtimeService& service = GetParam();
    enum class Fault { networkDown, recordingRefused };
    struct Case {
        const char* name;
        Fault fault;
        Keys keys;
    };
    const Case cases[] = {
        { "the network is down at the stop", Fault::networkDown, Keys::both },
        { "only the Soniox key: the network is down at the stop", Fault::networkDown, Keys::sonioxOnly },
        { "only the Soniox key: Soniox refuses the recording's connection", Fault::recordingRefused, Keys::sonioxOnly },
    };
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    for (const Case& c : cases) {
        if (c.keys == Keys::sonioxOnly && !isSoniox(service))
            continue;
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(storeKeys(c.keys));
        delivered.clear();
        transcribedSeconds.clear();
        store.clearHistory();
        panel.shown.clear();
        toasts.errors.clear();
        const int before = server.connectionCount();

        ASSERT_NO_FATAL_FAILURE(press());
        ASSERT_TRUE(server.waitUntil([&] {
            settle();
            return server.connectionCount() > before;
        })) << "the stream connects";
        ASSERT_NO_FATAL_FAILURE(speak(2.0));
        pass(2.0);
        server.dropAll();
        pass(1.0);
        ASSERT_GT(server.connectionCount(), before + 1) << "the stream reconnects";
        ASSERT_NO_FATAL_FAILURE(speak(2.0));
        pass(2.0);
        if (c.fault == Fault::networkDown)
            network.setSatisfied(false);
        else
            server.refuseConnections(true);
        letGo();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        // What the reconnected connection answered at the stop.
        const QString streamsText = lastConnectionsAnswer(service);
        QList<Delivered> into = delivered;
        for (Delivered& piece : into)
            piece.text = piece.text.trimmed();
        EXPECT_EQ(into, (QList<Delivered> { { streamsText, editorWindow().id } }))
            << "the stream's text went into the editor, once\n"
            << logs.messages().join(u'\n').toStdString();
        EXPECT_TRUE(transcribedSeconds.isEmpty());
        EXPECT_TRUE(whisper.transcribedSeconds.empty());
        EXPECT_TRUE(toasts.errors.isEmpty()) << "no word of a model the user never chose";
        ASSERT_FALSE(panel.shown.empty());
        EXPECT_EQ(panel.shown.back().title, L(LocalizedString::streamingPartMayBeMissing));
        EXPECT_EQ(panel.shown.back().message,
                  L(LocalizedString::streamingPartMayBeMissingMessage).arg(QLatin1String(service.name)));
        ASSERT_TRUE(engine->keptRecording().has_value()) << "the recording is kept for the card's retry";
        EXPECT_TRUE(QFile::exists(engine->keptRecording()->toLocalFile()));

        // The network is back: the card's "Try again" delivers the whole speech.
        network.setSatisfied(true);
        server.refuseConnections(false);
        settle();
        panel.shown.clear();
        engine->retryKeptRecording();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(2));
        ASSERT_EQ(delivered.size(), 2) << logs.messages().join(u'\n').toStdString();
        const std::optional<double> retried = secondsAnswered(delivered[1].text);
        ASSERT_TRUE(retried) << delivered[1].text.toStdString();
        EXPECT_NEAR(*retried, 4.0, 0.05) << "the whole speech";
        EXPECT_TRUE(panel.shown.empty());
        EXPECT_FALSE(engine->keptRecording().has_value());
    }
}

// The network refuses the connections from the press on: the dictation
// records on, and its recording is transcribed whole by a service the user
// has: the file transcription, or, with only the Soniox key, Soniox once the
// network is back at the release.
TEST_P(UnreachableService, ADictationWhoseConnectionIsRefusedAtThePressIsTranscribedFromItsRecording)
{
    const RealtimeService& service = GetParam();
    struct Case {
        const char* name;
        Keys keys;
    };
    const Case cases[] = { { "the file transcription takes it", Keys::both },
                           { "only the Soniox key: Soniox takes it, the network back at the release", Keys::sonioxOnly } };
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    for (const Case& c : cases) {
        if (c.keys == Keys::sonioxOnly && !isSoniox(service))
            continue;
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(storeKeys(c.keys));
        delivered.clear();
        transcribedSeconds.clear();
        store.clearHistory();
        panel.shown.clear();
        clearToasts();
        toasts.errors.clear();
        const int before = server.connectionCount();
        server.refuseConnections(true);

        ASSERT_NO_FATAL_FAILURE(press());
        ASSERT_NO_FATAL_FAILURE(speak(2.0));
        pass(2.0);
        if (c.keys == Keys::sonioxOnly) {
            ASSERT_TRUE(toasts.infos.contains(L(LocalizedString::streamingRecordsOn))) << "the stream was given up";
            server.refuseConnections(false);
        }
        letGo();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));
        server.refuseConnections(false);

        ASSERT_NO_FATAL_FAILURE(expectWholeSpeechDeliveredOnce(2.0));
        EXPECT_EQ(server.connectionCount() - before, c.keys == Keys::sonioxOnly ? 1 : 0)
            << "no connection was made but the recording's";
        EXPECT_TRUE(panel.shown.empty()) << "no error card: the speech was delivered";
        expectToldTextFromRecording(service.name);
        if (c.keys == Keys::sonioxOnly) {
            EXPECT_TRUE(transcribedSeconds.isEmpty());
            EXPECT_TRUE(toasts.errors.isEmpty()) << "no word of a model the user never chose";
        }
    }
}

// A healthy stream that hears no speech for longer than the wait for an
// answer (the key held, nothing said): the service answers the stream's
// pings, so the connection stays, its text holds all of the speech, is
// delivered once, and nothing is uploaded.
TEST_P(UnreachableService, AHealthyStreamSilentForAWhileKeepsItsTextAndUploadsNothing)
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
    ASSERT_NO_FATAL_FAILURE(speak(1.0));
    pass(1.0);
    // Silence: the service sends nothing but the answers to the pings.
    pass(6.0);
    ASSERT_NO_FATAL_FAILURE(speak(1.0));
    pass(1.0);
    letGo();
    ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

    EXPECT_EQ(server.connectionCount(), 1) << "the healthy connection stayed";
    EXPECT_TRUE(transcribedSeconds.isEmpty()) << "the stream answered all of the speech: nothing is uploaded";
    ASSERT_NO_FATAL_FAILURE(expectWholeSpeechDeliveredOnce(2.0));
}

// The OpenAI service's voice-activity detection commits a turn of its own
// besides the stop's commit: the first words just as the stop commits the
// rest (that commit is not the stop's answer), or earlier, with its
// transcript coming after the transcript of the stop's commit. The stop
// waits for the transcripts of every turn committed before its own, and the
// stream's text, which holds all of the speech, is delivered once; nothing
// is uploaded.
TEST_F(UnreachableService, AnOpenAIStopWaitsForEveryTurnCommittedUpToItsOwn)
{
    struct Case {
        const char* name;
        // The service committed the first turn while the key was held.
        bool committedEarlier;
    };
    const Case cases[] = { { "the service's own commit crosses the stop's", false },
                           { "a turn committed earlier is answered after the stop's", true } };
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QStringLiteral("openaiRealtime"));
    const QString first = QStringLiteral("První věta.");
    const QString rest = QStringLiteral("Druhá věta.");
    const auto committedEarlier = std::make_shared<bool>(false);
    openAIServer.setTextHandler([this, first, rest, committedEarlier](int c, const QString& text) -> std::optional<QString> {
        const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
        if (type == QLatin1String("session.update"))
            return QStringLiteral(R"({"type":"session.updated"})");
        if (type != QLatin1String("input_audio_buffer.commit"))
            return std::nullopt;
        const auto commitOfTheStop = [this, c, rest] {
            openAIServer.sendJson(
                c,
                { { "type", "input_audio_buffer.committed" }, { "item_id", "item_stop" }, { "previous_item_id", "item_voice" } });
            openAIServer.sendJson(c,
                                  { { "type", "conversation.item.input_audio_transcription.completed" },
                                    { "item_id", "item_stop" },
                                    { "transcript", rest } });
        };
        const auto transcriptOfTheFirst = [this, c, first] {
            openAIServer.sendJson(c,
                                  { { "type", "conversation.item.input_audio_transcription.completed" },
                                    { "item_id", "item_voice" },
                                    { "transcript", first } });
        };
        if (*committedEarlier) {
            QMetaObject::invokeMethod(&openAIServer, commitOfTheStop, Qt::QueuedConnection);
            Clock::shared().singleShot(300ms, &openAIServer, transcriptOfTheFirst);
            return std::nullopt;
        }
        QMetaObject::invokeMethod(
            &openAIServer,
            [this, c, transcriptOfTheFirst] {
                openAIServer.sendJson(c, { { "type", "input_audio_buffer.speech_stopped" } });
                openAIServer.sendJson(c, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_voice" } });
                transcriptOfTheFirst();
            },
            Qt::QueuedConnection);
        Clock::shared().singleShot(300ms, &openAIServer, commitOfTheStop);
        return std::nullopt;
    });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *committedEarlier = c.committedEarlier;
        delivered.clear();
        transcribedSeconds.clear();
        store.clearHistory();
        const int before = openAIServer.connectionCount();

        ASSERT_NO_FATAL_FAILURE(press());
        ASSERT_TRUE(openAIServer.waitUntil([&] {
            settle();
            return openAIServer.connectionCount() > before;
        })) << "the stream connects";
        ASSERT_NO_FATAL_FAILURE(speak(1.0));
        pass(1.0);
        if (c.committedEarlier) {
            openAIServer.sendJson(before, { { "type", "input_audio_buffer.speech_stopped" } });
            openAIServer.sendJson(before, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_voice" } });
        }
        ASSERT_NO_FATAL_FAILURE(speak(1.0));
        pass(1.0);
        letGo();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        EXPECT_TRUE(transcribedSeconds.isEmpty()) << "the stream answered all of the speech: nothing is uploaded";
        QList<Delivered> into = delivered;
        for (Delivered& piece : into)
            piece.text = piece.text.trimmed();
        EXPECT_EQ(into, (QList<Delivered> { { first + u' ' + rest, editorWindow().id } }))
            << "the whole speech went into the editor, once\n"
            << logs.messages().join(u'\n').toStdString();
    }
}

// A quit (as at a logout) while a released dictation is transcribed from its
// recording: its first connection waited unanswered, or its stream's final
// answer came after the stop's wait. The program ends when the quit's wait is
// over (its streaming clients with it). The speech is in the history once,
// whole: transcribed from its recording during the quit's wait, or, when the
// transcription (by the file transcription, or by Soniox once more for a user
// with only its key) is slower than that, kept with its audio at the next
// start.
TEST_P(UnreachableService, AQuitDuringTheTranscriptionOfTheRecordingKeepsTheSpeech)
{
    const RealtimeService& service = GetParam();
    enum class Fault { firstConnectionWaits, lateFinalAnswer };
    struct Case {
        const char* name;
        Fault fault;
        Keys keys;
        // The transcription of the recording is slower than the quit's wait.
        bool slow;
    };
    const Case cases[] = {
        { "the first connection waits; the file transcription answers", Fault::firstConnectionWaits, Keys::both, false },
        { "the first connection waits; the file transcription is slower than the quit's wait", Fault::firstConnectionWaits,
          Keys::both, true },
        { "a late final answer; the file transcription is slower than the quit's wait", Fault::lateFinalAnswer, Keys::both,
          true },
        { "only the Soniox key, a late final answer; Soniox is slower than the quit's wait", Fault::lateFinalAnswer,
          Keys::sonioxOnly, true },
    };
    for (const Case& c : cases) {
        if (c.keys == Keys::sonioxOnly && !isSoniox(service))
            continue;
        SCOPED_TRACE(c.name);
        QTemporaryDir runtime;
        ASSERT_TRUE(runtime.isValid());
        ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        ASSERT_NO_FATAL_FAILURE(storeKeys(c.keys));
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
        cloud.delay = c.slow ? Clock::seconds(60) : Milliseconds(0);
        recorder.deletedFiles.clear();
        FakeWebSocketServer& server = serverOf(service);
        const int before = server.connectionCount();
        if (c.fault == Fault::firstConnectionWaits) {
            server.holdUpgrades(1000);
        } else {
            sonioxServer.finalizeDelay = 3000ms;
            openAICommitAnswerDelay = 3000ms;
        }

        ASSERT_NO_FATAL_FAILURE(press());
        if (c.fault == Fault::lateFinalAnswer) {
            ASSERT_TRUE(server.waitUntil([&] {
                settle();
                return server.connectionCount() > before;
            })) << "the stream connects";
        }
        ASSERT_NO_FATAL_FAILURE(speak(2.0));
        pass(2.0);
        // Soniox takes the recording's connection and never answers it.
        if (c.keys == Keys::sonioxOnly)
            server.holdUpgrades(1);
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
        sonioxServer.finalizeDelay = 100ms;
        openAICommitAnswerDelay.reset();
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
        if (!c.slow) {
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

// A keyring whose first read waits until the test lets it through; the
// reads after it are answered at once.
class FirstReadHeldKeyring : public MemorySecretStore {
public:
    QCoro::Task<SecretResult> readAwaited(QString service, QString account) override
    {
        if (!std::exchange(m_readBefore, true)) {
            held = true;
            co_await m_gate.wait();
        }
        co_return read(service, account);
    }
    void release() { m_gate.open(); }
    bool held = false;

private:
    bool m_readBefore = false;
    Gate m_gate;
};

// The key press opens the early connection, whose key the keyring is slow to
// give; the stream starts meanwhile with the key read at once, runs and ends.
// When the early connection's key comes at last it opens no socket: the
// stream opened its own, and one opened now would stay open for nobody.
TEST_P(UnreachableService, AnEarlyConnectionWhoseKeyComesAfterTheStreamOpensNoSocket)
{
    const RealtimeService& service = GetParam();
    FirstReadHeldKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
    FakeWebSocketServer& server = serverOf(service);
    const bool soniox = isSoniox(service);

    const std::shared_ptr<bool> early = launch(soniox ? sonioxClient.startEarlyConnection()
                                                      : openAIClient.startEarlyConnection());
    ASSERT_TRUE(waitUntil([&] {
        settle();
        return keyring.held;
    })) << "the early connection asks the keyring for its key";
    const auto started = launch(soniox ? sonioxClient.startStreaming(std::nullopt) : openAIClient.startStreaming());
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return started->has_value();
    })) << logs.messages().join(u'\n').toStdString();
    ASSERT_TRUE(started->value()) << started->value().error().toStdString();
    ASSERT_NO_FATAL_FAILURE(speak(1.0));
    const auto stopped = launch(soniox ? sonioxClient.stopStreaming() : openAIClient.stopStreaming());
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return stopped->has_value();
    }));
    ASSERT_EQ(server.connectionCount(), 1) << "the stream's own connection";

    keyring.release();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return *early;
    }));
    pass(1.0);
    EXPECT_EQ(server.connectionCount(), 1) << "no connection was opened for nobody";
    EXPECT_FALSE(soniox ? sonioxClient.isConnected() : openAIClient.isConnected());
}

INSTANTIATE_TEST_SUITE_P(Services, UnreachableService, ::testing::ValuesIn(realtimeServices),
                         [](const ::testing::TestParamInfo<RealtimeService>& info) { return std::string(info.param.name); });

} // namespace
