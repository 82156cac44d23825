// The state setter and its notification, the watchdog, the wake reset, the
// idle hook and the engine's own network watch.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

using namespace parlen;
using namespace parlen::test;

TEST(DictationStateTest, RawValuesRoundTripAndUnknownTextsGiveNone)
{
    const QStringList names = { "idle", "recording", "processing", "success", "error", "loading", "commandWaiting",
                                "commandRecording", "commandProcessing", "showingOffline", "showingOnline",
                                "showingPresetChanged", "showingModelChanged", "showingOfflineModelChanged" };
    for (int i = 0; i < names.size(); ++i) {
        const auto state = static_cast<DictationState>(i);
        EXPECT_EQ(dictationStateRawValue(state), names[i]);
        EXPECT_EQ(dictationStateFromRawValue(names[i]), state);
    }
    EXPECT_FALSE(dictationStateFromRawValue(QStringLiteral("Idle")));
    EXPECT_FALSE(dictationStateFromRawValue(QString()));
}

TEST_F(DictationTest, EveryAssignmentIsAnnouncedAlsoWhenUnchanged)
{
    QStringList hubStates;
    QObject::connect(&hub, &NotificationHub::posted, [&](const QString& name, const QVariantMap& info) {
        if (name == QLatin1String("DictationStateChanged"))
            hubStates << info.value(QStringLiteral("state")).toString();
    });
    engine->setState(S::processing);
    engine->setState(S::processing);
    engine->setState(S::idle);
    EXPECT_EQ(hubStates, QStringList({ "processing", "processing", "idle" }));
    EXPECT_EQ(countLogged(QStringLiteral("[DictationManager] Posted state notification: processing")), 2);
}

namespace {
struct WatchdogCase {
    DictationState state;
    double limit;
    const char* limitText;
};
void PrintTo(const WatchdogCase& c, std::ostream* os)
{
    *os << dictationStateRawValue(c.state).toStdString();
}
class WatchdogTest : public DictationTest, public ::testing::WithParamInterface<WatchdogCase> { };
} // namespace

TEST_P(WatchdogTest, ForcesIdleAfterTheStatesLimit)
{
    const WatchdogCase& c = GetParam();
    engine->setState(c.state);
    advance(c.limit - 0.001);
    EXPECT_EQ(engine->state(), c.state);
    advance(0.002);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] ⚠️ Watchdog: state '%1' stuck for %2s, forcing idle")
                           .arg(dictationStateRawValue(c.state), QString::fromLatin1(c.limitText))));
    EXPECT_EQ(panel.dismissals, 1);
    EXPECT_FALSE(store.isRecording());
}

INSTANTIATE_TEST_SUITE_P(
    Dictation, WatchdogTest,
    ::testing::Values(WatchdogCase { DictationState::recording, 1800.0, "1800.0" },
                      WatchdogCase { DictationState::processing, 150.0, "150.0" },
                      WatchdogCase { DictationState::success, 5.0, "5.0" },
                      // Longer than the 6 s error hold, which ends the error state itself.
                      WatchdogCase { DictationState::error, 10.0, "10.0" },
                      WatchdogCase { DictationState::loading, 60.0, "60.0" },
                      WatchdogCase { DictationState::commandWaiting, 30.0, "30.0" },
                      WatchdogCase { DictationState::commandRecording, 60.0, "60.0" },
                      WatchdogCase { DictationState::commandProcessing, 150.0, "150.0" },
                      WatchdogCase { DictationState::showingOffline, 5.0, "5.0" },
                      WatchdogCase { DictationState::showingOnline, 5.0, "5.0" },
                      WatchdogCase { DictationState::showingPresetChanged, 5.0, "5.0" },
                      WatchdogCase { DictationState::showingModelChanged, 5.0, "5.0" },
                      WatchdogCase { DictationState::showingOfflineModelChanged, 5.0, "5.0" }),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) {
        return dictationStateRawValue(info.param.state).toStdString();
    });

TEST_F(DictationTest, WatchdogCountsFromTheLastAssignment)
{
    engine->setState(S::processing);
    advance(100);
    engine->setState(S::idle);
    engine->setState(S::processing);
    advance(149);
    EXPECT_EQ(engine->state(), S::processing);
    advance(1.5);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(countLogged(QStringLiteral("Watchdog")), 1);
}

TEST_F(DictationTest, IdleHasNoWatchdog)
{
    engine->setState(S::idle);
    advance(4000);
    EXPECT_FALSE(logged(QStringLiteral("Watchdog")));
}

TEST_F(DictationTest, WatchdogEndsAStuckRecordingAndItsCapture)
{
    struct Case {
        const char* name;
        bool realtime;
    };
    for (const Case& c : { Case { "soniox", true }, Case { "file", false } }) {
        SCOPED_TRACE(c.name);
        if (c.realtime)
            startSonioxRecording();
        else
            startFileRecording();
        const int hidesBefore = preview.hides;
        advance(1800.0);
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(store.isRecording());
        EXPECT_FALSE(engine->isUsingRealtimeMode());
        EXPECT_FALSE(engine->draftRecordId()) << "the draft was kept or dropped, and let go";
        EXPECT_FALSE(engine->isStopPhraseMonitoring());
        EXPECT_FALSE(engine->isSpeculativePauseMonitorRunning());
        EXPECT_EQ(preview.hides, hidesBefore + 1);
        // No capture outlives the forced reset, so the next start records afresh.
        EXPECT_FALSE(soniox.streaming);
        EXPECT_FALSE(recorder.recording);
        if (!c.realtime) {
            EXPECT_GE(recorder.deleteCalls, 1);
        }
    }
}

TEST_F(DictationTest, WakeResetsOnlyStuckStates)
{
    struct Case {
        DictationState state;
        bool reset;
    };
    for (const Case& c : { Case { S::processing, true }, Case { S::commandProcessing, true },
                           Case { S::commandRecording, true }, Case { S::loading, true }, Case { S::idle, false },
                           Case { S::success, false }, Case { S::error, false }, Case { S::commandWaiting, false },
                           Case { S::showingOnline, false } }) {
        const QString raw = dictationStateRawValue(c.state);
        SCOPED_TRACE(raw.toStdString());
        engine->setState(c.state);
        logs.clear();
        sleepWake.simulateWake();
        settle();
        if (c.reset) {
            EXPECT_TRUE(logged(QStringLiteral("[DictationManager] ⚠️ Wake from sleep: state '%1' stuck, forcing idle").arg(raw)));
            EXPECT_EQ(engine->state(), S::idle);
        } else {
            EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Wake from sleep — state '%1' is fine, no action needed").arg(raw)));
            EXPECT_EQ(engine->state(), c.state);
        }
        engine->setState(S::idle);
    }
}

TEST_F(DictationTest, WakeDuringRecordingStopsTheCaptureAndReturnsToIdle)
{
    startSonioxRecording();
    sleepWake.simulateWake();
    settle();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(soniox.stopCalls, 1);
    EXPECT_FALSE(preview.visible);
    EXPECT_FALSE(engine->isUsingRealtimeMode());
    EXPECT_FALSE(store.isRecording());
    // The recording watchdog was cancelled with the reset.
    advance(2000);
    EXPECT_FALSE(logged(QStringLiteral("Watchdog")));
}

TEST_F(DictationTest, WakeDuringAFileRecordingKeepsTheRecording)
{
    struct Case {
        const char* name;
        bool audioHistoryKeepsIt;
    };
    for (const Case& c : { Case { "kept in the audio history", true }, Case { "audio history refuses", false } }) {
        SCOPED_TRACE(c.name);
        audioHistory.saved.clear();
        audioHistory.name = c.audioHistoryKeepsIt ? std::optional<QString>(QStringLiteral("5B1E0C52-0000-4000-8000-00000000A0D1.m4a"))
                                                  : std::nullopt;
        store.clearHistory();
        startFileRecording();
        const int deletes = recorder.deleteCalls;
        advance(42.0);
        sleepWake.simulateWake();
        settle();

        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(recorder.recording) << "the microphone is off";
        EXPECT_EQ(audioHistory.saved, std::vector<QUrl> { recorder.file });
        if (c.audioHistoryKeepsIt) {
            ASSERT_EQ(store.history().size(), 1);
            const DictationRecord& record = store.history().first();
            EXPECT_EQ(record.audioFileName, audioHistory.name);
            EXPECT_EQ(record.originalText, L(LocalizedString::draftRecordingInterrupted));
            EXPECT_DOUBLE_EQ(record.durationSeconds, 42.0);
            EXPECT_EQ(recorder.deleteCalls - deletes, 1) << "the temporary file goes once its copy is kept";
        } else {
            EXPECT_TRUE(store.history().isEmpty());
            EXPECT_EQ(recorder.deleteCalls - deletes, 0) << "the only copy stays";
        }
    }
}

TEST_F(DictationTest, WakeDuringModelLoadDropsTheLoadingStart)
{
    withKeys(true, true);
    store.setOfflineModeEnabled(true);
    modelOnDisk(false);
    whisper.preloadScript = Script::hanging();
    start();
    ASSERT_EQ(engine->state(), S::loading);
    sleepWake.simulateWake();
    settle();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(preview.hides, 0) << "loading has no preview to hide";

    whisper.preloadGate.open();
    settle();
    advance(1.0);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(logged(QStringLiteral("Model loaded, continuing to dictation...")));
    EXPECT_EQ(recorder.startCalls, 0);
}

TEST_F(DictationTest, IdleResumesTheWakePhraseListenerWhenEnabled)
{
    engine->setState(S::idle);
    EXPECT_EQ(voice.resumes, 0);
    store.setVoiceActivationEnabled(true);
    engine->setState(S::processing);
    EXPECT_EQ(voice.resumes, 0);
    engine->setState(S::idle);
    engine->setState(S::idle);
    EXPECT_EQ(voice.resumes, 2);
}

TEST_F(DictationTest, NetworkChangesAreLoggedOnlyWhenTheyChangeSomething)
{
    network.setSatisfied(true);
    settle();
    EXPECT_FALSE(logged(QStringLiteral("Network status changed")));
    EXPECT_TRUE(engine->isOnline());
    network.setSatisfied(false);
    network.setSatisfied(false);
    settle();
    EXPECT_FALSE(engine->isOnline());
    EXPECT_EQ(countLogged(QStringLiteral("[DictationManager] Network status changed: OFFLINE")), 1);
    network.setSatisfied(true);
    settle();
    EXPECT_EQ(countLogged(QStringLiteral("[DictationManager] Network status changed: ONLINE")), 1);
}

TEST_F(DictationTest, TheEngineProvidesTheStoresPresetNotice)
{
    Preset preset;
    preset.name = QStringLiteral("E-mail");
    store.selectPreset(preset, true);
    EXPECT_EQ(engine->state(), S::showingPresetChanged);
    EXPECT_EQ(engine->presetChangedName(), QStringLiteral("E-mail"));
}

TEST_F(DictationTest, TeardownEndsWhatTheEngineStillRuns)
{
    Preset preset;
    preset.name = QStringLiteral("Rewrite");
    preset.systemPrompt = QStringLiteral("Rewrite it.");
    store.selectPreset(preset, false);
    rewriter.delay = Milliseconds(5000);
    startSonioxRecording();
    advance(0.2);
    soniox.setLive(QString(QStringLiteral("Long enough text to rewrite ahead. ")).repeated(8), 5);
    advance(1.8);
    ASSERT_EQ(rewriter.calls.size(), 1u) << "a speculative rewrite is under way";

    installEngine.reset();
    engine.reset();
    settle();
    EXPECT_EQ(rewriter.cancelled, 1);
    advance(2000);
    EXPECT_EQ(rewriter.calls.size(), 1u);
    EXPECT_FALSE(logged(QStringLiteral("Watchdog")));
}

TEST_F(DictationTest, ForcedResetOfACommandRecordingStopsTheStreamOfTheStoredMode)
{
    struct Case {
        const char* mode;
        int sonioxStops;
        int openAIStops;
    };
    for (const bool byWake : { false, true }) {
        for (const Case& c : { Case { "soniox", 1, 0 }, Case { "openaiRealtime", 0, 1 }, Case { "standard", 0, 0 },
                               Case { "whisperCloud", 1, 0 } }) {
            SCOPED_TRACE(std::string(c.mode) + (byWake ? " / wake" : " / watchdog"));
            setMode(QString::fromUtf8(c.mode));
            soniox.streaming = true;
            openAI.streaming = true;
            const int sonioxBefore = soniox.stopCalls;
            const int openAIBefore = openAI.stopCalls;
            engine->setState(S::commandRecording);
            if (byWake) {
                sleepWake.simulateWake();
                settle();
            } else {
                advance(60.0);
            }
            EXPECT_EQ(engine->state(), S::idle);
            EXPECT_EQ(soniox.stopCalls - sonioxBefore, c.sonioxStops);
            EXPECT_EQ(openAI.stopCalls - openAIBefore, c.openAIStops);
        }
    }
}
