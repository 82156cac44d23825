// The trigger keys' gestures in virtual time: each case plays presses and
// releases of the dictation key (D) and the command key (C) at given times
// and compares every call the monitor made to the engine and the realtime
// clients, with the time it was made.

#include "InputTestSupport.h"

#include <vector>

using namespace parlen;
using namespace parlen::test;

namespace {

struct KeyStep {
    double at;
    // "D+", "D-", "C+", "C-"; "K": another key typed (pressed and let go),
    // "K+", "K-": pressed, let go; "B": a mouse button clicked.
    const char* key;
};

struct GestureCase {
    const char* name;
    double holdDelay;
    const char* mode;
    bool offline;
    std::vector<KeyStep> steps;
    double runUntil;
    QStringList expected;
    // Right Shift dictates (else right Super).
    bool rightShiftDictates = false;
};

void PrintTo(const GestureCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<GestureCase> gestureCases = {
    { "HoldToTalk", 0.5, "soniox", false, { { 0, "D+" }, { 1.0, "D-" } }, 3,
      { "soniox.connect@0", "soniox.prebuffer@400", "start@500", "stop@1500" } },
    { "ReleasedBeforeTheHoldDelay", 0.5, "soniox", false, { { 0, "D+" }, { 0.3, "D-" } }, 3,
      { "soniox.connect@0", "soniox.cancel@300" } },
    { "OpenAIRealtimeConnectsEarly", 0.5, "openaiRealtime", false, { { 0, "D+" }, { 1.0, "D-" } }, 3,
      { "openai.connect@0", "openai.prebuffer@400", "start@500", "stop@1500" } },
    { "UnknownModeCountsAsSoniox", 0.5, "somethingElse", false, { { 0, "D+" }, { 1.0, "D-" } }, 3,
      { "soniox.connect@0", "soniox.prebuffer@400", "start@500", "stop@1500" } },
    { "StandardModeConnectsNothing", 0.5, "standard", false, { { 0, "D+" }, { 0.2, "D-" }, { 1.0, "D+" }, { 2.0, "D-" } }, 3,
      { "start@1500", "stop@2500" } },
    { "OfflineCancelsButNeverConnects", 0.5, "soniox", true, { { 0, "D+" }, { 0.2, "D-" }, { 1.0, "D+" }, { 2.0, "D-" } }, 3,
      { "soniox.cancel@200", "start@1500", "stop@2500" } },
    { "ShortHoldDelayHasNoPreBuffering", 0.1, "soniox", false, { { 0, "D+" }, { 1.0, "D-" } }, 3,
      { "soniox.connect@0", "start@100", "stop@1500" } },
    { "NoHoldDelayStartsAtOnce", 0.0, "standard", false, { { 0, "D+" }, { 1.0, "D-" } }, 3, { "start@0", "stop@1500" } },
    { "HoldDelayAboveThreeSecondsIsThreeSeconds", 7.0, "standard", false, { { 0, "D+" }, { 4.0, "D-" } }, 6,
      { "start@3000", "stop@4500" } },
    { "DoubleTapRecordsHandsFreeUntilTheNextTap", 0.5, "soniox", false,
      { { 0, "D+" }, { 0.1, "D-" }, { 0.34, "D+" }, { 0.4, "D-" }, { 2.0, "D+" }, { 2.1, "D-" } }, 4,
      // The tap that stops the recording leaves its capture to the dictation.
      { "soniox.connect@0", "soniox.cancel@100", "start@490", "stop@2500" } },
    { "TapsFurtherApartAreTwoHolds", 0.5, "soniox", false, { { 0, "D+" }, { 0.1, "D-" }, { 0.36, "D+" }, { 0.5, "D-" } }, 3,
      // The pre-buffer point of the first press finds the second hold waiting.
      { "soniox.connect@0", "soniox.cancel@100", "soniox.connect@360", "soniox.prebuffer@400", "soniox.cancel@500" } },
    { "ThirdTapStartsAHoldInstead", 0.5, "soniox", false,
      { { 0, "D+" }, { 0.05, "D-" }, { 0.15, "D+" }, { 0.2, "D-" }, { 0.28, "D+" }, { 1.5, "D-" } }, 3,
      { "soniox.connect@0", "soniox.cancel@50", "soniox.connect@280", "soniox.prebuffer@400", "soniox.prebuffer@680",
        "start@780", "stop@2000" } },
    // A release 20 ms after the press touched the key: the press goes with
    // it, and nothing starts with the key up. A press that did its part (a
    // stop, a recording started at once) is let go as usual.
    { "ATouchOfTheKeyStartsNothing", 0.5, "standard", false, { { 0, "D+" }, { 0.02, "D-" }, { 1.0, "D+" }, { 1.2, "D-" } }, 3,
      {} },
    { "ABouncingPressIsOnePress", 0.5, "standard", false, { { 0, "D+" }, { 0.01, "D-" }, { 0.02, "D+" }, { 1.0, "D-" } }, 3,
      { "start@520", "stop@1500" } },
    { "ATouchAfterATapIsNoDoubleTap", 0.5, "standard", false, { { 0, "D+" }, { 0.1, "D-" }, { 0.2, "D+" }, { 0.215, "D-" } },
      3, {} },
    { "ATouchStopsAHandsFreeRecording", 0.5, "standard", false,
      { { 0, "D+" }, { 0.05, "D-" }, { 0.15, "D+" }, { 0.2, "D-" }, { 1.0, "D+" }, { 1.02, "D-" } }, 3,
      { "start@300", "stop@1500" } },
    { "ATouchWithNoHoldDelayStopsWhatItStarted", 0.0, "standard", false, { { 0, "D+" }, { 0.02, "D-" } }, 3,
      { "start@0", "stop@520" } },
    // Pressed again during the tail: the recording goes on, no second start.
    { "PressDuringTheTailContinuesTheRecording", 0.3, "standard", false,
      { { 0, "D+" }, { 1.0, "D-" }, { 1.1, "D+" }, { 2.0, "D-" } }, 3, { "start@300", "stop@2500" } },
    { "CommandHoldWithASelection", 0.5, "soniox", false, { { 0, "C+" }, { 1.0, "C-" } }, 3,
      { "soniox.connect@0", "soniox.prebuffer@400", "command:hello@500", "commandStop@1000" } },
    { "CommandReleasedBeforeTheHoldDelay", 0.5, "soniox", false, { { 0, "C+" }, { 0.2, "C-" } }, 3,
      { "soniox.connect@0", "soniox.cancel@200" } },
    { "CommandModeConnectsEarlyOnlyForSoniox", 0.5, "openaiRealtime", false, { { 0, "C+" }, { 1.0, "C-" } }, 3,
      { "command:hello@500", "commandStop@1000" } },
    { "CommandDoubleTapIsHandsFree", 0.5, "soniox", false,
      { { 0, "C+" }, { 0.1, "C-" }, { 0.3, "C+" }, { 0.35, "C-" }, { 2.0, "C+" }, { 2.1, "C-" } }, 3,
      { "soniox.connect@0", "soniox.cancel@100", "soniox.cancel@350", "soniox.prebuffer@450", "soniox.connect@450",
        "command:hello@450", "commandStop@2000", "soniox.cancel@2100" } },
    { "CommandKeyWaitsWhileTheDictationKeyRecords", 0.5, "standard", false,
      { { 0, "D+" }, { 1.0, "C+" }, { 1.1, "C-" }, { 2.0, "D-" } }, 3, { "start@500", "stop@2500" } },
    { "DictationKeyEndsCommandRecording", 0.5, "standard", false,
      { { 0, "C+" }, { 1.0, "D+" }, { 1.1, "D-" }, { 1.2, "C-" } }, 3, { "command:hello@500", "commandStop@1000" } },
    // A press of a trigger key during which another key or a button goes
    // down before anything records is typing: it starts nothing and counts as
    // no tap. A recording it started goes on until the key is let go, and its
    // text is kept out of every window (a click, unless Shift is the key,
    // changes nothing); a stop it asked for is taken back unless the key was
    // rolled into it (still down when the key goes up). A command it started
    // is not carried out.
    { "TypingWithTheDictationKeyHeldStartsNothing", 0.5, "soniox", false,
      { { 0, "D+" }, { 0.09, "K" }, { 0.18, "K" }, { 0.8, "D-" } }, 3, { "soniox.connect@0", "soniox.cancel@90" } },
    { "AClickWithTheDictationKeyHeldStartsNothing", 0.5, "standard", false, { { 0, "D+" }, { 0.1, "B" }, { 0.8, "D-" } },
      3, {} },
    { "TypedPressesAreNoTaps", 0.5, "standard", false,
      { { 0, "D+" }, { 0.06, "K" }, { 0.12, "D-" }, { 0.18, "D+" }, { 0.24, "K" }, { 0.3, "D-" } }, 3, {} },
    { "ATypedPressAfterATapIsNoSecondTap", 0.5, "standard", false,
      { { 0, "D+" }, { 0.05, "D-" }, { 0.15, "D+" }, { 0.2, "K" }, { 0.25, "D-" } }, 3, {} },
    { "TypingAfterTheHoldStartedKeepsTheTextOutOfTheWindow", 0.5, "standard", false,
      { { 0, "D+" }, { 0.7, "K" }, { 1.0, "D-" } }, 3, { "start@500", "stopKept@1500" } },
    { "AClickAfterTheHoldStartedDeliversAsUsual", 0.5, "standard", false, { { 0, "D+" }, { 0.7, "B" }, { 1.0, "D-" } }, 3,
      { "start@500", "stop@1500" } },
    { "AShiftClickAfterTheHoldStartedKeepsTheTextOutOfTheWindow", 0.5, "standard", false,
      { { 0, "D+" }, { 0.7, "B" }, { 1.0, "D-" } }, 3, { "start@500", "stopKept@1500" }, true },
    { "TypingAfterADoubleTapStartedHandsFreeEndsItWithThePress", 0.5, "standard", false,
      { { 0, "D+" }, { 0.05, "D-" }, { 0.15, "D+" }, { 0.4, "K" }, { 0.5, "D-" } }, 3, { "start@300", "stopKept@1000" } },
    { "ATypedPressDoesNotEndAHandsFreeRecording", 0.5, "standard", false,
      { { 0, "D+" }, { 0.05, "D-" }, { 0.15, "D+" }, { 0.2, "D-" }, { 1.0, "D+" }, { 1.09, "K" }, { 1.2, "D-" },
        { 2.0, "D+" }, { 2.1, "D-" } },
      3, { "start@300", "stop@2500" } },
    { "AKeyRolledIntoTheStoppingTapStops", 0.5, "standard", false,
      { { 0, "D+" }, { 0.05, "D-" }, { 0.15, "D+" }, { 0.2, "D-" }, { 1.0, "D+" }, { 1.05, "K+" }, { 1.08, "D-" },
        { 1.15, "K-" } },
      3, { "start@300", "stop@1500" } },
    { "TypingWithTheCommandKeyHeldStartsNoCommand", 0.5, "standard", false,
      { { 0, "C+" }, { 0.1, "K" }, { 0.8, "C-" } }, 3, {} },
    { "TypedCommandPressesAreNoTaps", 0.5, "standard", false,
      { { 0, "C+" }, { 0.05, "C-" }, { 0.15, "C+" }, { 0.2, "K" }, { 0.25, "C-" } }, 3, {} },
    { "TypingAfterTheCommandHoldStartedDiscardsTheCommand", 0.5, "standard", false,
      { { 0, "C+" }, { 0.7, "K" }, { 1.0, "C-" } }, 3, { "command:hello@500", "cancel@700" } },
};

class Gestures : public InputTest, public ::testing::WithParamInterface<GestureCase> { };

TEST_P(Gestures, CallTheEngineAndTheRealtimeClientsAtTheirTimes)
{
    const GestureCase& c = GetParam();
    store.setHoldDelay(c.holdDelay);
    store.setTranscriptionMode(QString::fromLatin1(c.mode));
    store.setOfflineModeEnabled(c.offline);
    if (c.rightShiftDictates)
        store.setTriggerKey(QStringLiteral("rightShift"));
    const quint64 dictationBits = c.rightShiftDictates ? ModifierFlag::shift | ModifierFlag::rightShiftKey : dictationKey;
    monitor();
    for (const KeyStep& step : c.steps) {
        at(step.at);
        const QByteArray key(step.key);
        if (key.startsWith('K') || key == "B") {
            if (key == "K")
                keyboard.pressKey(VirtualKey::o);
            else if (key == "K+")
                keyboard.keyDown(VirtualKey::o);
            else if (key == "K-")
                keyboard.keyUp(VirtualKey::o);
            else
                keyboard.pressButton();
            settle();
            continue;
        }
        const quint64 bits = key.startsWith('D') ? dictationBits : commandKey;
        if (key.endsWith('+'))
            press(bits);
        else
            release(bits);
    }
    at(c.runUntil);
    EXPECT_EQ(calls.calls, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Gestures, ::testing::ValuesIn(gestureCases),
                         [](const ::testing::TestParamInfo<GestureCase>& info) { return std::string(info.param.name); });

// ---- modes and the engine ----

TEST_F(Gestures, HoldDelayProgressRisesWhileTheKeyIsHeld)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    press(dictationKey);
    EXPECT_TRUE(keys.isWaitingForDelay());
    at(0.25);
    EXPECT_NEAR(keys.delayProgress(), 0.5, 0.01);
    at(0.5);
    EXPECT_FALSE(keys.isWaitingForDelay());
    EXPECT_TRUE(keys.isKeyDown());
    EXPECT_EQ(keys.delayProgress(), 0);
}

TEST_F(Gestures, EscapeIsTakenOnlyWhileAModeRuns)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    EXPECT_FALSE(takesEscape());

    // Hold-to-talk is no mode: Escape goes to the focused window.
    press(dictationKey);
    at(0.6);
    ASSERT_TRUE(keys.isKeyDown());
    EXPECT_FALSE(keyboard.pressKey(VirtualKey::escape));
    release(dictationKey);
    at(2.0);

    // Hands-free: Escape is taken and cancels the recording.
    press(dictationKey);
    at(2.1);
    release(dictationKey);
    at(2.2);
    press(dictationKey);
    at(2.3);
    release(dictationKey);
    at(2.5);
    ASSERT_TRUE(keys.isHandsFreeMode());
    EXPECT_TRUE(takesEscape());
    calls.calls.clear();
    EXPECT_TRUE(keyboard.pressKey(VirtualKey::escape));
    settle();
    EXPECT_EQ(calls.calls, QStringList { QStringLiteral("cancel@2500") });
    EXPECT_FALSE(keys.isHandsFreeMode());
    EXPECT_FALSE(keys.isKeyDown());
    EXPECT_FALSE(takesEscape()) << "Escape is given back with the mode";
}

TEST_F(Gestures, ModesEndWhenTheEngineReturnsToIdleByItself)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    press(dictationKey);
    at(0.1);
    release(dictationKey);
    at(0.2);
    press(dictationKey);
    at(0.25);
    release(dictationKey);
    at(0.5);
    ASSERT_TRUE(keys.isHandsFreeMode());
    ASSERT_EQ(engine.state, QStringLiteral("recording"));

    // A spoken stop phrase ends the recording without the key.
    engine.setState(QStringLiteral("processing"));
    engine.setState(QStringLiteral("idle"));
    EXPECT_FALSE(keys.isHandsFreeMode());
    EXPECT_FALSE(keys.isKeyDown());
    EXPECT_FALSE(takesEscape());

    // The next press is a new hold, not the end of hands-free mode.
    calls.calls.clear();
    at(2.0);
    press(dictationKey);
    at(3.0);
    release(dictationKey);
    at(4.0);
    EXPECT_EQ(calls.calls, (QStringList { QStringLiteral("start@2500"), QStringLiteral("stop@3500") }));
}

TEST_F(Gestures, ATapStopsARecordingTheKeyDidNotStart)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    // The error card's "Try again" records anew, without the key.
    engine.setState(QStringLiteral("recording"));
    at(1.0);
    press(dictationKey);
    at(1.1);
    release(dictationKey);
    at(2.0);
    EXPECT_EQ(calls.calls, QStringList { QStringLiteral("stop@1500") }) << "a tap, not a hold of the hold delay";
    EXPECT_FALSE(keys.isKeyDown());

    // The key's own recordings are unchanged: a hold starts, the release stops.
    calls.calls.clear();
    at(3.0);
    press(dictationKey);
    at(4.0);
    release(dictationKey);
    at(5.0);
    EXPECT_EQ(calls.calls, (QStringList { QStringLiteral("start@3500"), QStringLiteral("stop@4500") }));
}

TEST_F(Gestures, AQueuedStartIsDroppedOnceTheKeyIsLetGo)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    monitor();
    engine.state = QStringLiteral("processing"); // the last dictation is still being processed
    press(dictationKey);
    at(0.5);
    ASSERT_TRUE(engine.pending);
    at(1.0);
    release(dictationKey);
    at(2.0);
    engine.setState(QStringLiteral("idle"));
    EXPECT_FALSE(engine.pending);
    EXPECT_EQ(calls.calls, (QStringList { QStringLiteral("start@500"), QStringLiteral("stop@1500"), QStringLiteral("dropQueued@2000") }));
}

TEST_F(Gestures, AQueuedStartStaysWhileTheKeyIsHeld)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    monitor();
    engine.state = QStringLiteral("processing");
    press(dictationKey);
    at(1.0);
    engine.setState(QStringLiteral("idle"));
    EXPECT_TRUE(engine.pending) << "the engine starts it: the user still holds the key";
    EXPECT_FALSE(calls.calls.contains(QStringLiteral("dropQueued@1000")));
}

TEST_F(Gestures, AQueuedStartOfAnotherCallerIsLeftAlone)
{
    monitor();
    engine.state = QStringLiteral("processing");
    engine.pending = true; // the wake phrase asked for it
    engine.setState(QStringLiteral("idle"));
    EXPECT_TRUE(engine.pending);
}

TEST_F(Gestures, AKeyHeldDuringSleepIsForgotten)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    press(dictationKey);
    at(0.2);
    ASSERT_TRUE(keys.isWaitingForDelay());
    emit sleepWake.didWake();
    settle();
    EXPECT_FALSE(keys.isWaitingForDelay());
    EXPECT_FALSE(keys.isKeyDown());
    at(2.0);
    EXPECT_TRUE(calls.calls.isEmpty()) << "the hold delay was withdrawn";
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] 🌅 System woke from sleep — reinitializing monitors")));
}

TEST_F(Gestures, PausedMonitoringGivesTheKeysBackAndIgnoresTheKeyboard)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    keyboard.setFlags(shortcutModifiers);
    ASSERT_TRUE(keyboard.takes(VirtualKey::o, shortcutModifiers));

    keys.pauseMonitoring();
    EXPECT_TRUE(keyboard.isPaused());
    EXPECT_FALSE(keyboard.pressKey(VirtualKey::o)) << "the shortcut recorder gets it";
    keyboard.setFlags(0);
    press(dictationKey);
    at(1.0);
    EXPECT_TRUE(calls.calls.isEmpty());

    release(dictationKey);
    keys.resumeMonitoring();
    EXPECT_FALSE(keyboard.isPaused());
    press(dictationKey);
    at(2.0);
    EXPECT_EQ(calls.calls, QStringList { QStringLiteral("start@1500") });
}

TEST_F(Gestures, CommandReleasedWhileTheSelectionIsCapturedStartsNothing)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    // No accessible selection and no primary one: the capture copies and
    // waits for the clipboard.
    accessibility.selection = SelectedText { SelectedText::Status::noSelection, {} };
    press(commandKey);
    at(0.5);
    ASSERT_TRUE(keys.isCommandMode());
    at(0.52);
    release(commandKey);
    at(1.0);
    EXPECT_EQ(calls.calls, QStringList { QStringLiteral("commandStop@520") });
    EXPECT_TRUE(logs.contains(QStringLiteral("Command gesture ended before the selection was captured")));
    EXPECT_FALSE(keys.isKeyDown());
}

TEST_F(Gestures, CommandModeGetsTheSelectionAndTheWindow)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    press(commandKey);
    at(0.6);
    EXPECT_EQ(keys.capturedSelectedText(), QStringLiteral("hello"));
    EXPECT_TRUE(engine.commandWindow.isSameWindow(editorWindow()));
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Previous app: Gedit")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Text captured via AX API (5 chars)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Captured text for command: 5 chars")));
}

TEST_F(Gestures, UnavailableKeyboardIsReportedOnce)
{
    keyboard.available = GlobalKeyMonitor::Availability::waylandSession;
    HotKeyManager& keys = monitor();
    EXPECT_FALSE(keys.isMonitoringAvailable());
    EXPECT_FALSE(keys.isTriggerKeyAvailable(TriggerKey::rightCommand));
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Global key monitor available: false")));
    keys.stopMonitoring();
}

} // namespace
