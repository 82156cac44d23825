// Triggers from a desktop's own shortcuts (`parlen --start` and the like, or
// the portal's global shortcuts) in virtual time: each case plays requests at
// given times and compares every call the monitor made to the engine.

#include "InputTestSupport.h"

#include <vector>

using namespace parlen;
using namespace parlen::test;

namespace {

struct TriggerStep {
    double at;
    const char* name;    // "start", "stop", "toggle", "command-start", ...
    double sentAt = -1;  // seconds on the sender's clock; -1: the same as `at`
};

struct TriggerCase {
    const char* name;
    std::vector<TriggerStep> steps;
    double runUntil;
    QStringList expected;
};

void PrintTo(const TriggerCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<TriggerCase> triggerCases = {
    { "StartAndStopAreAHold", { { 0, "start" }, { 1.0, "stop" } }, 3, { "start@500", "stop@1500" } },
    // A desktop may repeat the press while the key is held.
    { "RepeatedStartsAndStopsChangeNothing", { { 0, "start" }, { 0.3, "start" }, { 1.0, "stop" }, { 1.2, "stop" } }, 3,
      { "start@500", "stop@1500" } },
    { "StopWithoutStartDoesNothing", { { 0, "stop" } }, 3, {} },
    // A quick tap: its release must not be taken for bounce, or nothing would end the recording.
    { "ReleaseRightAfterThePressIsNoHold", { { 0, "start" }, { 0.01, "stop" } }, 3, {} },
    { "DoubleTapRecordsHandsFree",
      { { 0, "start" }, { 0.1, "stop" }, { 0.3, "start" }, { 0.35, "stop" }, { 2.0, "start" }, { 2.1, "stop" } }, 4,
      { "start@450", "stop@2500" } },
    // The calls took their time to arrive: the taps are as far apart as they were made.
    { "DoubleTapArrivingSpreadOutRecordsHandsFree",
      { { 0, "start", 0 }, { 0.05, "stop", 0.05 }, { 0.5, "start", 0.2 }, { 0.55, "stop", 0.25 }, { 2.0, "start" }, { 2.1, "stop" } },
      4, { "start@650", "stop@2500" } },
    // The second call of the command line overtook the first: the late start is dropped.
    { "ALateStartAfterItsStopIsDropped", { { 0, "start" }, { 1.0, "stop", 1.0 }, { 1.1, "start", 0.9 } }, 5,
      { "start@500", "stop@1500" } },
    // A stop that overtook its start, or carries the same moment: the key was tapped, and nothing stays held.
    { "AStopBeforeItsStartIsATap", { { 0.1, "stop", 0.1 }, { 0.12, "start", 0.0 } }, 3, {} },
    { "AStopAndAStartOfTheSameMomentAreATap", { { 0.1, "stop", 0.1 }, { 0.12, "start", 0.1 } }, 3, {} },
    { "AStartStampedJustAfterTheStopThatCameFirstIsATap", { { 0.1, "stop", 0.1 }, { 0.12, "start", 0.11 } }, 3, {} },
    // A release stamped a little before the press it ends, arriving after it.
    { "AStopStampedJustBeforeItsStartStillEndsIt", { { 0, "start", 0.05 }, { 1.0, "stop", 0.04 } }, 3,
      { "start@500", "stop@1500" } },
    // A press well after a stray release is a press of its own.
    { "AStartWellAfterAStrayStopIsAPress", { { 0.1, "stop" }, { 0.5, "start" }, { 1.5, "stop" } }, 3,
      { "start@1000", "stop@2000" } },
    // ... and that tap counts towards a double tap.
    { "DoubleTapWhoseFirstStopOvertookItsStart",
      { { 0.1, "stop", 0.1 }, { 0.12, "start", 0.0 }, { 0.3, "start" }, { 0.35, "stop" }, { 2.0, "start" }, { 2.1, "stop" } },
      4, { "start@450", "stop@2500" } },
    // The second press overtook the first release (a quick double tap on a
    // busy machine): they are played in the order they were made.
    { "DoubleTapWhoseSecondStartOvertookTheFirstStop",
      { { 0, "start", 0 }, { 0.2, "start", 0.1 }, { 0.25, "stop", 0.05 }, { 0.3, "stop", 0.15 }, { 2.0, "start" },
        { 2.1, "stop" } },
      4, { "start@400", "stop@2500" } },
    // The first release came first, then the second press, then the first
    // press: the second press waits for it, and all play in the order made.
    { "DoubleTapWhoseFirstStartCameAfterTheSecond",
      { { 0.1, "stop", 0.05 }, { 0.15, "start", 0.11 }, { 0.2, "start", 0.0 }, { 0.25, "stop", 0.15 }, { 2.0, "start" },
        { 2.1, "stop" } },
      4, { "start@350", "stop@2500" } },
    // Both releases came before both presses: each press is the tap of the
    // first release made after it.
    { "DoubleTapWhoseStopsBothCameFirst",
      { { 0.2, "stop", 0.05 }, { 0.25, "stop", 0.15 }, { 0.3, "start", 0.0 }, { 0.35, "start", 0.1 }, { 2.0, "start" },
        { 2.1, "stop" } },
      4, { "start@500", "stop@2500" } },
    { "DoubleTapWhoseStopsCameFirstAndStartsInReverse",
      { { 0.2, "stop", 0.05 }, { 0.25, "stop", 0.15 }, { 0.3, "start", 0.1 }, { 0.35, "start", 0.0 }, { 2.0, "start" },
        { 2.1, "stop" } },
      4, { "start@500", "stop@2500" } },
    // A stray release just before a press: the press waits a moment for a
    // press that never comes, then is a press of its own.
    { "AStartSoonAfterAStrayStopWaitsThenIsAPress", { { 0.1, "stop" }, { 0.3, "start" }, { 1.5, "stop" } }, 3,
      { "start@1300", "stop@2000" } },
    // The command trigger's requests do not make the dictation trigger's look old.
    { "EachTriggerKeepsItsOwnOrder", { { 0, "start" }, { 0.5, "command-stop", 1.1 }, { 1.0, "stop", 1.0 } }, 3,
      { "start@500", "stop@1500" } },
    { "APressWithoutReleaseEndsAtTheLongestDictation", { { 0, "start" } }, 1800,
      { "start@500", "stop@1795500" } },
    { "ToggleStartsHandsFreeAndTheNextStops", { { 0, "toggle" }, { 2.0, "toggle" } }, 4, { "start@0", "stop@2500" } },
    { "ToggleReleasesAHeldStart", { { 0, "start" }, { 1.0, "toggle" } }, 3, { "start@500", "stop@1500" } },
    // Two quick presses of a key bound to the toggle, the second call
    // overtaking the first: each counts, and nothing is left recording.
    { "TwoTogglesArrivingInReverseBothCount", { { 0.05, "toggle", 0.09 }, { 0.1, "toggle", 0.0 } }, 3,
      { "start@50", "stop@600" } },
    { "CommandTogglesArrivingInReverseBothCount", { { 0.05, "command-toggle", 0.09 }, { 0.1, "command-toggle", 0.0 } },
      3, { "command:hello@50", "commandStop@100" } },
    { "CommandStartAndStop", { { 0, "command-start" }, { 1.0, "command-stop" } }, 3,
      { "command:hello@500", "commandStop@1000" } },
    { "CommandToggle", { { 0, "command-toggle" }, { 2.0, "command-toggle" } }, 3,
      { "command:hello@0", "commandStop@2000" } },
    { "ACommandPressWithoutReleaseEndsBeforeTheEngineGivesUp", { { 0, "command-start" } }, 60,
      { "command:hello@500", "commandStop@28000" } },
};

class ExternalTriggers : public InputTest, public ::testing::WithParamInterface<TriggerCase> { };

TEST_P(ExternalTriggers, MakeTheGesturesOfTheKeys)
{
    const TriggerCase& c = GetParam();
    store.setHoldDelay(0.5);
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    for (const TriggerStep& step : c.steps) {
        at(step.at);
        std::optional<TriggerRequest> request = TriggerRequest::fromName(QString::fromLatin1(step.name));
        ASSERT_TRUE(request) << step.name;
        request->sentAt = qint64((step.sentAt >= 0 ? step.sentAt : step.at) * 1000) + 5'000'000;
        keys.handleTriggerRequest(*request);
        settle();
    }
    at(c.runUntil);
    EXPECT_EQ(calls.calls, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ExternalTriggers, ::testing::ValuesIn(triggerCases),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

} // namespace

// Hands-free started by a toggle takes Escape like a double tap does, and
// gives it back when it ends.
TEST_F(ExternalTriggers, ToggledHandsFreeCanBeCancelledWithEscape)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    keys.handleTriggerRequest({ TriggerRole::dictation, TriggerAction::toggle, std::nullopt });
    settle();
    EXPECT_TRUE(keys.isHandsFreeMode());
    EXPECT_TRUE(takesEscape());
    keyboard.pressKey(VirtualKey::escape);
    settle();
    EXPECT_FALSE(keys.isHandsFreeMode());
    EXPECT_FALSE(takesEscape());
    EXPECT_EQ(calls.calls, (QStringList { "start@0", "cancel@0" }));
}

// While the shortcut recorder has the keys, the desktop's shortcuts start
// nothing either, and a press held across the pause is forgotten with it.
TEST_F(ExternalTriggers, PausedMonitorIgnoresThemAndForgetsWhatWasHeld)
{
    store.setTranscriptionMode(QStringLiteral("standard"));
    HotKeyManager& keys = monitor();
    keys.handleTriggerRequest({ TriggerRole::dictation, TriggerAction::press, std::nullopt });
    EXPECT_TRUE(keys.isTriggerHeldExternally(TriggerRole::dictation));
    keys.pauseMonitoring();
    EXPECT_FALSE(keys.isTriggerHeldExternally(TriggerRole::dictation));
    keys.handleTriggerRequest({ TriggerRole::dictation, TriggerAction::press, std::nullopt });
    EXPECT_FALSE(keys.isTriggerHeldExternally(TriggerRole::dictation));
    keys.resumeMonitoring();
    at(3);
    EXPECT_TRUE(calls.calls.isEmpty()) << calls.calls.join(' ').toStdString();
}

// In a Wayland session the two triggers become the desktop's global
// shortcuts (key combinations), and their presses and releases, timed on
// arrival, hold, double-tap and command like the keys.
TEST_F(ExternalTriggers, TheDesktopsGlobalShortcutsMakeTheSameGestures)
{
    store.setHoldDelay(0.5);
    store.setTranscriptionMode(QStringLiteral("standard"));
    keyboard.available = GlobalKeyMonitor::Availability::waylandSession;
    HotKeyManager& keys = monitor();
    EXPECT_FALSE(keys.isMonitoringAvailable());
    ASSERT_EQ(desktopShortcuts.starts, 1);
    ASSERT_EQ(desktopShortcuts.registered.size(), 2 + allShortcutActions().size());
    EXPECT_EQ(desktopShortcuts.registered[0].id, QStringLiteral("dictation"));
    EXPECT_EQ(desktopShortcuts.registered[1].id, QStringLiteral("command"));
    for (const GlobalShortcut& shortcut : desktopShortcuts.registered)
        EXPECT_TRUE(shortcut.preferredTrigger.contains(QLatin1Char('+'))) << shortcut.preferredTrigger.toStdString();

    const QString dictation = QStringLiteral("dictation");
    const QString command = QStringLiteral("command");
    struct Step {
        double at;
        QString id;
        bool down;
    };
    const std::vector<Step> steps {
        { 0, dictation, true }, { 1.0, dictation, false },                                                  // hold
        { 3.0, dictation, true }, { 3.1, dictation, false }, { 3.3, dictation, true }, { 3.35, dictation, false }, // double tap
        { 5.0, dictation, true }, { 5.1, dictation, false },                                                // ends hands-free
        { 7.0, command, true }, { 8.0, command, false },
        { 9.0, QStringLiteral("somethingElse"), true },
    };
    for (const Step& step : steps) {
        at(step.at);
        if (step.down)
            desktopShortcuts.press(step.id);
        else
            desktopShortcuts.release(step.id);
        settle();
    }
    at(10);
    EXPECT_EQ(calls.calls, (QStringList { "start@500", "stop@1500", "start@3450", "stop@5500", "command:hello@7500",
                                          "commandStop@8000" }));
}

// The custom shortcuts (offline toggle, model cycling, voice activation,
// history picker, presets) become the desktop's global shortcuts too, with
// their own keys proposed; a press runs the action as the key would, a
// shortcut switched off since does nothing.
TEST_F(ExternalTriggers, TheCustomShortcutsAreTheDesktopsGlobalShortcutsToo)
{
    shortcuts.toggleShortcut(ShortcutAction::selectPreset9);
    keyboard.available = GlobalKeyMonitor::Availability::waylandSession;
    monitor();
    QStringList ids;
    QStringList triggers;
    for (const GlobalShortcut& shortcut : desktopShortcuts.registered) {
        ids << shortcut.id;
        triggers << shortcut.preferredTrigger;
    }
    EXPECT_FALSE(ids.contains(shortcutActionRawValue(ShortcutAction::selectPreset9))) << "a shortcut switched off is not bound";
    const qsizetype offline = ids.indexOf(shortcutActionRawValue(ShortcutAction::toggleOffline));
    ASSERT_GE(offline, 0);
    EXPECT_EQ(triggers.at(offline), QStringLiteral("ALT+SHIFT+LOGO+o"));
    EXPECT_EQ(triggers.at(ids.indexOf(shortcutActionRawValue(ShortcutAction::selectPreset1))), QStringLiteral("ALT+SHIFT+LOGO+1"));

    desktopShortcuts.press(shortcutActionRawValue(ShortcutAction::toggleOffline));
    desktopShortcuts.release(shortcutActionRawValue(ShortcutAction::toggleOffline));
    settle();
    EXPECT_TRUE(store.offlineModeEnabled());
    desktopShortcuts.press(shortcutActionRawValue(ShortcutAction::showHistory));
    settle();
    shortcuts.toggleShortcut(ShortcutAction::showHistory);
    desktopShortcuts.press(shortcutActionRawValue(ShortcutAction::showHistory));
    settle();
    EXPECT_EQ(calls.calls.filter(QStringLiteral("picker")), QStringList { QStringLiteral("picker@0") });
}
