// Every dictation arrives: a second dictation records at once while the
// first is still transcribed, the texts arrive in order, and a recording whose
// text was not delivered (a server error, a lost microphone, a sleep) is kept.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

using namespace std::chrono_literals;

namespace parlen::test {

namespace {
QUrl recordingFile(const char* name)
{
    return QUrl::fromLocalFile(QStringLiteral("/run/parlen/") + QString::fromLatin1(name));
}

bool contains(const std::vector<QUrl>& urls, const QUrl& url)
{
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}
} // namespace

TEST_F(DictationTest, ASecondDictationRecordsAtOnceWhileTheFirstIsTranscribedAndBothArriveInOrder)
{
    clipboard.setText(QStringLiteral("schránka uživatele"));
    const Clipboard::Snapshot users = clipboard.snapshot();
    cloud.answers = { QStringLiteral("První diktát."), QStringLiteral("Druhý diktát.") };
    cloud.delays = { 3000ms, 200ms };
    const QUrl first = recordingFile("first.m4a");
    const QUrl second = recordingFile("second.m4a");

    recorder.file = first;
    startFileRecording();
    advance(2.0);
    engine->stopDictation();
    settle();
    ASSERT_EQ(engine->state(), S::processing);

    // The next hold, while the first is still with the service, and with the
    // dictation key held down.
    advance(0.75);
    keys.heldModifiers = true;
    recorder.file = second;
    const int starts = recorder.startCalls;
    engine->startDictation(false);
    settle();
    EXPECT_EQ(engine->state(), S::recording) << "the microphone does not wait for the first dictation";
    EXPECT_EQ(recorder.startCalls, starts + 1);
    EXPECT_TRUE(recorder.recording);
    EXPECT_FALSE(engine->pendingDictationRequest());

    // The first text is ready while the key is held: it waits; nothing of
    // the first dictation touches the second's recording or state.
    advance(3.0);
    EXPECT_TRUE(pasted.isEmpty()) << "no paste chord while a modifier is held";
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_TRUE(recorder.recording);
    EXPECT_FALSE(contains(recorder.deletedFiles, second));

    // Let go: the first text goes in, then the second, each once.
    keys.heldModifiers = false;
    engine->stopDictation();
    settle();
    advance(3.0);
    ASSERT_EQ(pasted.size(), 2) << pasted.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(pasted[0], QStringLiteral("První diktát."));
    EXPECT_EQ(pasted[1].trimmed(), QStringLiteral("Druhý diktát."));
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(store.history().size(), 2);
    // The user's clipboard is back after the last paste; both recordings are gone.
    EXPECT_EQ(clipboard.snapshot(), users);
    EXPECT_TRUE(contains(recorder.deletedFiles, first));
    EXPECT_TRUE(contains(recorder.deletedFiles, second));
}

TEST_F(DictationTest, AFailedTranscriptionKeepsTheRecordingAndTheRetryTranscribesThatRecording)
{
    WhisperError serverError;
    serverError.kind = WhisperError::Kind::apiError;
    serverError.statusCode = 503;
    cloud.error = serverError;
    startFileRecording();
    advance(2.0);
    const int deletes = recorder.deleteCalls;
    engine->stopDictation();
    settle();
    EXPECT_EQ(engine->state(), S::error);
    EXPECT_EQ(engine->keptRecording(), recorder.file);
    EXPECT_EQ(recorder.deleteCalls, deletes) << "the speech is not thrown away with a server error";
    EXPECT_FALSE(preview.visible) << "the preview goes away with the failed dictation";
    ASSERT_FALSE(panel.shown.empty());
    ASSERT_EQ(panel.shown.back().recoveryActions.size(), 1);

    advance(10.0);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(engine->keptRecording(), recorder.file);

    // The service is back: "Try again" sends the same recording.
    cloud.error.reset();
    const int starts = recorder.startCalls;
    panel.shown.back().recoveryActions[0].action();
    settle();
    advance(2.0);
    EXPECT_EQ(recorder.startCalls, starts) << "nothing is recorded anew";
    ASSERT_EQ(cloud.calls.size(), 2u);
    EXPECT_EQ(cloud.calls[1].filePath, recorder.file.toLocalFile());
    EXPECT_EQ(pasted, QStringList { cloud.text });
    EXPECT_EQ(store.history().size(), 1);
    EXPECT_FALSE(engine->keptRecording());
    EXPECT_EQ(recorder.deletedFiles, std::vector<QUrl> { recorder.file }) << "gone once its text was delivered";
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(DictationTest, TheKeptRecordingGoesWhenTheUserClosesTheCardAndIsArchivedWhenTheCardTimesOut)
{
    for (const bool byUser : { true, false }) {
        SCOPED_TRACE(byUser ? "closed by the user" : "timed out");
        WhisperError refused;
        refused.kind = WhisperError::Kind::network;
        cloud.error = refused;
        recorder.deletedFiles.clear();
        audioHistory.saved.clear();
        store.clearHistory();
        startFileRecording();
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);
        ASSERT_EQ(engine->keptRecording(), recorder.file);
        ASSERT_TRUE(panel.shown.back().closedWithoutAction);
        panel.shown.back().closedWithoutAction(byUser);
        EXPECT_FALSE(engine->keptRecording());
        EXPECT_EQ(recorder.deletedFiles, std::vector<QUrl> { recorder.file });
        if (byUser) {
            EXPECT_TRUE(audioHistory.saved.empty());
            EXPECT_TRUE(store.history().isEmpty());
        } else {
            EXPECT_EQ(audioHistory.saved, std::vector<QUrl> { recorder.file });
            ASSERT_EQ(store.history().size(), 1);
            EXPECT_EQ(store.history().first().audioFileName, audioHistory.name);
        }
    }
}

TEST_F(DictationTest, AWakeDuringALongFileRecordingKeepsTheAudioWhicheverComesFirst)
{
    // On a wake the microphone often goes away too: the recorder stops by
    // itself and says so, before or after the wake reaches the engine.
    for (const bool failureFirst : { true, false }) {
        SCOPED_TRACE(failureFirst ? "microphone failure first" : "wake first");
        audioHistory.saved.clear();
        recorder.deletedFiles.clear();
        store.clearHistory();
        startFileRecording();
        advance(240.0);
        const int deletes = recorder.deleteCalls;
        recorder.recording = false;
        if (failureFirst) {
            emit recorder.recordingFailed(L(LocalizedString::errorMicrophoneDisconnected));
            settle();
            sleepWake.simulateWake();
        } else {
            sleepWake.simulateWake();
            settle();
            emit recorder.recordingFailed(L(LocalizedString::errorMicrophoneDisconnected));
        }
        settle();
        advance(7.0);
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_EQ(audioHistory.saved, std::vector<QUrl> { recorder.file }) << "the speech is kept";
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().audioFileName, audioHistory.name);
        // The temporary file goes only once its copy is in the audio history.
        EXPECT_LE(recorder.deleteCalls - deletes, 1);
    }
}

} // namespace parlen::test

namespace parlen::test {

TEST_F(DictationTest, AMicrophoneLostWhileStreamingEndsWithTheRecordingErrorCard)
{
    for (const char* mode : { "soniox", "openaiRealtime" }) {
        SCOPED_TRACE(mode);
        withKeys(true, true);
        setMode(QString::fromLatin1(mode));
        soniox.currentStream = 4;
        openAI.currentStream = 7;
        start();
        ASSERT_EQ(engine->state(), S::recording);
        ASSERT_TRUE(preview.visible);
        const QString description = L(LocalizedString::errorMicrophoneDisconnected);
        const bool viaSoniox = QLatin1String(mode) == QLatin1String("soniox");
        hub.post(viaSoniox ? QStringLiteral("sonioxStreamingError") : QStringLiteral("openAIRealtimeStreamingError"),
                 { { QStringLiteral("error"), description },
                   { QStringLiteral("message"), description },
                   { QStringLiteral("microphoneLost"), true },
                   { QStringLiteral("stream"), viaSoniox ? soniox.streamId() : openAI.streamId() } });
        settle();
        EXPECT_EQ(engine->state(), S::error);
        EXPECT_FALSE(preview.visible) << "the preview stops listening";
        ASSERT_FALSE(panel.shown.empty());
        EXPECT_EQ(panel.shown.back().type, DictationErrorType::transcriptionFailed) << "the card of a file recording";
        EXPECT_EQ(panel.shown.back().message, description);
        advance(7.0);
        EXPECT_EQ(engine->state(), S::idle);
    }
}

} // namespace parlen::test
