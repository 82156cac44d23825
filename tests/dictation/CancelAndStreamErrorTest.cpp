// Cancelling a dictation, and failed realtime streams reported by their clients.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

using namespace parlen;
using namespace parlen::test;

TEST_F(DictationTest, CancelStopsTheCaptureOfEachPath)
{
    struct Case {
        const char* name;
        const char* mode;
    };
    for (const Case& c : { Case { "soniox", "soniox" }, Case { "openai", "openaiRealtime" }, Case { "file", "standard" } }) {
        SCOPED_TRACE(c.name);
        withKeys(true, true);
        setMode(QString::fromUtf8(c.mode));
        start();
        ASSERT_EQ(engine->state(), S::recording);
        const int sonioxStops = soniox.stopCalls;
        const int openAIStops = openAI.stopCalls;
        const int deletes = recorder.deleteCalls;
        logs.clear();

        engine->cancelRecording();
        settle();
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_EQ(soniox.stopCalls - sonioxStops, QLatin1String(c.mode) == QLatin1String("soniox") ? 1 : 0);
        EXPECT_EQ(openAI.stopCalls - openAIStops, QLatin1String(c.mode) == QLatin1String("openaiRealtime") ? 1 : 0);
        EXPECT_EQ(recorder.deleteCalls - deletes, QLatin1String(c.mode) == QLatin1String("standard") ? 1 : 0);
        EXPECT_FALSE(soniox.streaming || openAI.streaming || recorder.recording);
        EXPECT_FALSE(store.isRecording());
        EXPECT_FALSE(engine->isUsingRealtimeMode());
        EXPECT_FALSE(engine->draftRecordId()) << "no orphan draft";
        EXPECT_FALSE(engine->isStopPhraseMonitoring() || engine->isCancelPhraseMonitoring()
                     || engine->isSpeculativePauseMonitorRunning());
        EXPECT_FALSE(preview.visible);
        EXPECT_TRUE(logged(QStringLiteral("[DictationManager] ========== CANCEL RECORDING ==========")));
        EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Recording cancelled successfully")));
        EXPECT_FALSE(logged(QStringLiteral("=== SESSION ENDED ===")));
    }
}

TEST_F(DictationTest, CancelWhileIdleOnlyLogs)
{
    engine->cancelRecording();
    settle();
    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Current state: idle, realtime: false, offlineStreaming: false")));
    EXPECT_EQ(posted, QStringList({ "idle" }));
    EXPECT_TRUE(sounds.played.empty());
}

TEST_F(DictationTest, CancelDuringModelLoadLeavesNothingToContinue)
{
    withKeys(true, true);
    store.setOfflineModeEnabled(true);
    modelOnDisk(false);
    whisper.preloadScript = Script::hanging();
    start();
    ASSERT_EQ(engine->state(), S::loading);

    engine->cancelRecording();
    settle();
    EXPECT_EQ(engine->state(), S::idle);

    whisper.preloadGate.open();
    settle();
    advance(10);
    EXPECT_EQ(posted, QStringList({ "loading", "idle" }));
    EXPECT_FALSE(logged(QStringLiteral("Model loaded, continuing to dictation...")));
    EXPECT_FALSE(logged(QStringLiteral("recursive: true")));
    EXPECT_EQ(recorder.startCalls, 0);
}

TEST_F(DictationTest, CaptureThatComesUpAfterACancelIsStoppedAgain)
{
    struct Case {
        const char* name;
        const char* mode;
    };
    for (const Case& c : { Case { "soniox", "soniox" }, Case { "file", "standard" } }) {
        SCOPED_TRACE(c.name);
        withKeys(true, true);
        setMode(QString::fromUtf8(c.mode));
        soniox.startScript = Script::hanging();
        recorder.startScript = Script::hanging();
        start();
        ASSERT_EQ(engine->state(), S::recording);

        engine->cancelRecording();
        settle();
        EXPECT_EQ(engine->state(), S::idle);
        soniox.startGate.open();
        recorder.startGate.open();
        settle();

        EXPECT_TRUE(logged(QStringLiteral("Dictation ended while its capture was starting, not continuing")));
        EXPECT_FALSE(soniox.streaming) << "the late stream is ended";
        EXPECT_FALSE(recorder.recording) << "the late recording is ended";
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(engine->isStopPhraseMonitoring());
        soniox.startScript = Script::ok();
        recorder.startScript = Script::ok();
        soniox.startGate = Gate();
        recorder.startGate = Gate();
    }
}

TEST_F(DictationTest, CancelLetsAQueuedStartRun)
{
    startFileRecording();
    engine->startDictation(false);
    advance(0.5);
    ASSERT_TRUE(engine->pendingDictationRequest());
    engine->cancelRecording();
    settle();
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_EQ(recorder.startCalls, 2);
}

// ---- streaming errors ----

namespace {

struct StreamErrorCase {
    const char* name;
    const char* recordingMode;       // the dictation's mode
    const char* notification;        // which client posts
    std::optional<int> streamOffset; // stream id relative to the running one; none: no id
    bool acts;
    const char* ignoredLine;
};

void PrintTo(const StreamErrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class StreamErrorTest : public DictationTest, public ::testing::WithParamInterface<StreamErrorCase> { };

TEST_P(StreamErrorTest, ActsOnlyOnTheRunningStream)
{
    const StreamErrorCase& c = GetParam();
    withKeys(true, true);
    setMode(QString::fromUtf8(c.recordingMode));
    // An earlier stream of each client ran before this one.
    soniox.currentStream = 4;
    openAI.currentStream = 7;
    start();
    ASSERT_EQ(engine->state(), S::recording);
    const bool fromSoniox = QLatin1String(c.notification) == QLatin1String("sonioxStreamingError");
    const quint64 running = fromSoniox ? soniox.currentStream : openAI.currentStream;
    QVariantMap info { { QStringLiteral("error"), QStringLiteral("reconnect failed") } };
    if (c.streamOffset)
        info.insert(QStringLiteral("stream"), running + *c.streamOffset);
    logs.clear();

    hub.post(QString::fromLatin1(c.notification), info);
    settle();

    EXPECT_TRUE(logged(fromSoniox ? QStringLiteral("[DictationManager] ⚠️ Soniox streaming error: reconnect failed")
                                  : QStringLiteral("[DictationManager] ⚠️ OpenAI Realtime streaming error: reconnect failed")));
    if (!c.acts) {
        EXPECT_EQ(engine->state(), S::recording);
        EXPECT_TRUE(panel.shown.empty());
        if (c.ignoredLine) {
            EXPECT_TRUE(logged(QString::fromUtf8(c.ignoredLine)));
        }
        return;
    }
    EXPECT_TRUE(logged(fromSoniox ? QStringLiteral("Resetting from recording due to Soniox error")
                                  : QStringLiteral("Resetting from recording due to OpenAI Realtime error")));
    EXPECT_EQ(engine->state(), S::error);
    EXPECT_EQ(engine->errorMessage(), L(LocalizedString::errorServerConnection));
    ASSERT_EQ(panel.shown.size(), 1u);
    EXPECT_EQ(panel.shown[0].type, DictationErrorType::noConnection);
    EXPECT_EQ(sounds.played.back(), FeedbackSound::error);
    EXPECT_FALSE(store.isRecording());
    EXPECT_FALSE(engine->isUsingRealtimeMode());
    EXPECT_FALSE(engine->draftRecordId());
    EXPECT_FALSE(preview.visible);
    EXPECT_FALSE(soniox.streaming || openAI.streaming) << "the failed client does not keep the microphone";

    advance(5.9);
    EXPECT_EQ(engine->state(), S::error) << "the card is held 6 s, never cut short";
    advance(0.2);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(engine->errorInfo());
    EXPECT_FALSE(panel.visible);
    EXPECT_FALSE(logged(QStringLiteral("Watchdog")));
}

INSTANTIATE_TEST_SUITE_P(
    Dictation, StreamErrorTest,
    ::testing::Values(
        StreamErrorCase { "SonioxRunningStream", "soniox", "sonioxStreamingError", 0, true, nullptr },
        StreamErrorCase { "SonioxWithoutStreamId", "soniox", "sonioxStreamingError", std::nullopt, true, nullptr },
        StreamErrorCase { "OpenAIRunningStream", "openaiRealtime", "openAIRealtimeStreamingError", 0, true, nullptr },
        StreamErrorCase { "OpenAIEarlierStream", "openaiRealtime", "openAIRealtimeStreamingError", -1, false,
                          "Ignoring the error of an earlier stream" },
        StreamErrorCase { "SonioxEarlierStream", "soniox", "sonioxStreamingError", -1, false,
                          "Ignoring the error of an earlier stream" },
        StreamErrorCase { "SonioxErrorDuringOpenAIRecording", "openaiRealtime", "sonioxStreamingError", 0, false,
                          "Ignoring the error: the recording does not stream through this service" },
        StreamErrorCase { "OpenAIErrorDuringSonioxRecording", "soniox", "openAIRealtimeStreamingError", 0, false,
                          "Ignoring the error: the recording does not stream through this service" },
        StreamErrorCase { "ErrorDuringFileRecording", "standard", "sonioxStreamingError", 0, false, nullptr }),
    [](const ::testing::TestParamInfo<StreamErrorCase>& info) { return std::string(info.param.name); });

} // namespace

TEST_F(DictationTest, StreamErrorOutsideARecordingIsOnlyLogged)
{
    engine->setState(S::processing);
    hub.post(QStringLiteral("sonioxStreamingError"), { { QStringLiteral("error"), 42 } });
    settle();
    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] ⚠️ Soniox streaming error: Unknown error")));
    EXPECT_EQ(engine->state(), S::processing);
    EXPECT_TRUE(panel.shown.empty());
}

TEST_F(DictationTest, OpenAIErrorAfterAStopDoesNotEndTheNextDictation)
{
    withKeys(true, true);
    setMode(QStringLiteral("openaiRealtime"));
    start();
    const quint64 first = openAI.currentStream;
    engine->stopDictation();
    settle();
    ASSERT_EQ(engine->state(), S::idle);
    start();
    ASSERT_EQ(engine->state(), S::recording);
    // The receive error of the finished stream arrives late.
    hub.post(QStringLiteral("openAIRealtimeStreamingError"),
             { { QStringLiteral("error"), QStringLiteral("receive failed") }, { QStringLiteral("stream"), first } });
    settle();
    EXPECT_EQ(engine->state(), S::recording);
}

TEST_F(DictationTest, TryAgainOnTheStreamErrorCardQueuesAStartThatRunsAfterTheHold)
{
    startSonioxRecording();
    hub.post(QStringLiteral("sonioxStreamingError"), { { QStringLiteral("error"), QStringLiteral("gone") } });
    settle();
    ASSERT_EQ(panel.shown.size(), 1u);
    const DictationErrorInfo card = panel.shown[0];
    ASSERT_EQ(card.recoveryActions.size(), 2);
    EXPECT_EQ(card.recoveryActions[0].icon, QStringLiteral("bolt.slash"));
    EXPECT_EQ(card.recoveryActions[1].icon, QStringLiteral("arrow.clockwise"));

    const int startsBefore = int(soniox.startCalls.size());
    card.recoveryActions[1].action();
    EXPECT_EQ(int(soniox.startCalls.size()), startsBefore) << "the button returns at once";
    advance(0.6);
    EXPECT_TRUE(engine->pendingDictationRequest());
    EXPECT_EQ(engine->state(), S::error);
    advance(5.5);
    settle();
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_EQ(int(soniox.startCalls.size()), startsBefore + 1);
}

TEST_F(DictationTest, ErrorHoldLeavesANewerStateAlone)
{
    recorder.startScript = Script::failing(QStringLiteral("no microphone"));
    withKeys(true, false);
    setMode(QStringLiteral("standard"));
    start();
    ASSERT_EQ(engine->state(), S::error);
    advance(5.0);
    // A notice over the error card takes the state before the hold ends.
    engine->showPresetChanged(QStringLiteral("E-mail"));
    advance(1.5);
    EXPECT_EQ(engine->state(), S::showingPresetChanged) << "the hold ended at 6 s and found another state";
    EXPECT_EQ(engine->errorMessage(), QStringLiteral("no microphone"));
    advance(0.6);
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(DictationTest, AnErrorWhileTheStreamIsBeingStoppedKeepsItsFinalText)
{
    const QString spoken = QStringLiteral("Posílám vám zprávu o zítřejší schůzce");
    startSonioxRecording();
    soniox.finalText = spoken;
    soniox.stopDelay = Milliseconds(1000);
    advance(2.0);
    engine->stopDictation();
    settle();
    advance(0.5);
    ASSERT_EQ(engine->state(), S::recording) << "the stop waits for the final text";
    hub.post(QStringLiteral("sonioxStreamingError"),
             { { QStringLiteral("error"), QStringLiteral("connection closed") }, { QStringLiteral("stream"), soniox.currentStream } });
    settle();
    EXPECT_TRUE(logged(QStringLiteral("The stream is being stopped; its final text is kept")));
    EXPECT_EQ(engine->state(), S::recording);
    advance(2.0);

    EXPECT_EQ(pasted, QStringList { spoken });
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, spoken);
    EXPECT_TRUE(panel.shown.empty());
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(DictationTest, AServiceStopThatHangsHoldsNothingUp)
{
    struct Case {
        const char* name;
        double hangsFor; // seconds until the hanging stop is given up
        std::function<void()> end;
    };
    const Case cases[] = {
        { "stop", DictationManager::serviceStopBackstop.count() / 1000.0, [this] { engine->stopDictation(); } },
        { "cancel during the stop", DictationManager::serviceStopBackstop.count() / 1000.0,
          [this] {
              engine->stopDictation();
              settle();
              advance(1.0);
              engine->cancelRecording();
          } },
        { "watchdog", 1800.0, [] { } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        soniox.stopDelay = Milliseconds(0);
        startSonioxRecording();
        soniox.setPartialText(QStringLiteral("Tohle jsem stihl říct"));
        // The service never answers its stop.
        soniox.stopDelay = std::chrono::hours(10);
        logs.clear();
        pasted.clear();
        advance(2.0);
        c.end();
        settle();
        advance(c.hangsFor - 0.5);
        EXPECT_NE(engine->state(), S::idle);
        advance(1.0 + DictationManager::serviceStopBackstop.count() / 1000.0);

        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(store.isRecording());
        EXPECT_FALSE(engine->isUsingRealtimeMode());
        EXPECT_TRUE(logged(QStringLiteral("did not stop within 10 s")));
        EXPECT_TRUE(pasted.isEmpty());
        EXPECT_FALSE(engine->draftRecordId());

        // The next dictation starts and ends normally once the service answers again.
        soniox.stopDelay = Milliseconds(0);
        soniox.streaming = false;
        soniox.finalText = QStringLiteral("Druhý pokus o diktát");
        startSonioxRecording();
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);
        EXPECT_EQ(pasted, QStringList { QStringLiteral("Druhý pokus o diktát") });
        advance(20.0);
        store.clearHistory();
    }
}
