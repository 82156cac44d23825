// The trigger keys and global shortcuts on a real X server (run by
// with-xvfb.sh: Xvfb, openbox, a private D-Bus session with the
// accessibility bus). xdotool presses the keys through XTest, as a keyboard
// would; the dictation engine behind the monitor runs on fakes and in
// virtual time, so only the keys travel in real time.

#include "dictation/DictationTestSupport.h"
#include "input/HotKeyManager.h"
#include "input/SelectedTextCapture.h"
#include "input/ShortcutManager.h"
#include "platform/X11Connection.h"
#include "platform/X11GlobalKeyMonitor.h"
#include "support/Coroutines.h"
#include "support/X11TargetWindow.h"

#include "Xdotool.h"

#include <QGuiApplication>
#include <QProcess>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

using namespace parlen;
using namespace parlen::test;

namespace {

// The real keyboard, a monitor on it and the engine on its fakes.
class X11TriggerKeys : public DictationTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        DictationTest::SetUp();
        withKeys(true, false);
        setMode(QStringLiteral("standard"));
        trigger.startMonitoring();
        ASSERT_TRUE(trigger.isMonitoringAvailable());
    }
    void TearDown() override
    {
        trigger.stopMonitoring();
        DictationTest::TearDown();
    }

    // Waits in real time for the key event to arrive, then lets it act.
    bool arrives(const std::function<bool()>& condition)
    {
        const bool arrived = waitUntil([&] {
            settle();
            return condition();
        }, 15000);
        settle();
        return arrived;
    }

    X11GlobalKeyMonitor keyboardOfTheSession;
    ScopedInstall<GlobalKeyMonitor> installKeyboardOfTheSession { keyboardOfTheSession };
    ShortcutManager shortcuts;
    ScopedInstall<ShortcutManager> installShortcuts { shortcuts };
    HotKeyManager trigger;
    ScopedInstall<HotKeyManager> installTrigger { trigger };
};

TEST_F(X11TriggerKeys, HoldingRightSuperStartsAndReleasingItStopsTheDictation)
{
    ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
    ASSERT_TRUE(arrives([&] { return trigger.isWaitingForDelay(); }));
    EXPECT_EQ(engine->state(), S::idle) << "nothing before the hold delay";
    advance(0.6);
    EXPECT_EQ(engine->state(), S::recording);

    ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
    ASSERT_TRUE(arrives([&] { return !trigger.isKeyDown(); }));
    EXPECT_EQ(engine->state(), S::recording) << "the tail still records";
    advance(0.6);
    EXPECT_NE(engine->state(), S::recording);
    EXPECT_TRUE(logged(QStringLiteral("[HotKeyManager] Stop delay elapsed - actually stopping recording now")));
    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] stopDictation() called, current state: recording")));
}

TEST_F(X11TriggerKeys, AKeyLetGoWhileAnotherProgramHoldsTheKeyboardEndsTheRecording)
{
    ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
    ASSERT_TRUE(arrives([&] { return trigger.isWaitingForDelay(); }));
    advance(0.6);
    ASSERT_EQ(engine->state(), S::recording);

    // A keyring's unlock prompt takes the whole keyboard, and the key is let go under it.
    const std::unique_ptr<x11::Connection> prompt = x11::Connection::openOwn();
    ASSERT_TRUE(prompt);
    const std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> grab(
        xcb_grab_keyboard_reply(prompt->raw(),
                                xcb_grab_keyboard(prompt->raw(), 0, prompt->root(), XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr),
        &std::free);
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
    EXPECT_TRUE(arrives([&] { return !trigger.isKeyDown(); })) << "the release under the prompt is seen";
    xcb_ungrab_keyboard(prompt->raw(), XCB_CURRENT_TIME);
    prompt->sync();
    advance(0.6);
    EXPECT_NE(engine->state(), S::recording) << "nothing is recorded with the key up";
}

TEST_F(X11TriggerKeys, LeftSuperIsNoTrigger)
{
    ASSERT_TRUE(keyDown(QStringLiteral("Super_L")));
    ASSERT_TRUE(arrives([&] { return keyboardOfTheSession.currentFlags() & ModifierFlag::leftCommandKey; }));
    EXPECT_FALSE(trigger.isWaitingForDelay());
    ASSERT_TRUE(keyUp(QStringLiteral("Super_L")));
    ASSERT_TRUE(arrives([&] { return keyboardOfTheSession.currentFlags() == 0; }));
    advance(1.0);
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(X11TriggerKeys, CapsLockReadsAsHeldWhileTheLockIsOn)
{
    ASSERT_TRUE(tapKey(QStringLiteral("Caps_Lock")));
    EXPECT_TRUE(arrives([&] { return keyboardOfTheSession.currentFlags() & ModifierFlag::capsLock; }));
    ASSERT_TRUE(tapKey(QStringLiteral("Caps_Lock")));
    EXPECT_TRUE(arrives([&] { return !(keyboardOfTheSession.currentFlags() & ModifierFlag::capsLock); }));
}

TEST_F(X11TriggerKeys, ATakenShortcutNeverReachesTheWindowOtherKeysDo)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));

    ASSERT_TRUE(tapKey(QStringLiteral("shift+alt+super+o")));
    EXPECT_TRUE(arrives([&] { return store.offlineModeEnabled(); })) << "the offline shortcut ran";
    ASSERT_TRUE(tapKey(QStringLiteral("x")));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("x"); }, 15000));
    for (const QString& chord : editor.keys().split(QLatin1Char(','), Qt::SkipEmptyParts))
        EXPECT_FALSE(chord.endsWith(QLatin1String("O"))) << chord.toStdString();

    // Escape is free outside a mode.
    ASSERT_TRUE(tapKey(QStringLiteral("Escape")));
    EXPECT_TRUE(waitUntil([&] { return editor.keys().contains(QStringLiteral("Esc")); }, 15000));

    // After a change of the bindings the new key is taken, the old one given back.
    shortcuts.setShortcut(ShortcutAction::toggleOffline, 11 /* B */, ModifierFlag::control | ModifierFlag::shift);
    settle();
    ASSERT_TRUE(tapKey(QStringLiteral("shift+alt+super+o")));
    ASSERT_TRUE(tapKey(QStringLiteral("ctrl+shift+b")));
    EXPECT_TRUE(arrives([&] { return !store.offlineModeEnabled(); }));
    EXPECT_TRUE(waitUntil([&] { return editor.keys().contains(QStringLiteral("O")); }, 15000));
    EXPECT_FALSE(editor.keys().contains(QStringLiteral("B")));
}

TEST_F(X11TriggerKeys, EscapeIsTakenOnlyWhileHandsFreeRecordingRuns)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(activate(editor));
    // Double tap: the virtual clock moves between the key events as time would.
    ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
    ASSERT_TRUE(arrives([&] { return trigger.isWaitingForDelay(); }));
    advance(0.05);
    ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
    ASSERT_TRUE(arrives([&] { return !trigger.isWaitingForDelay(); }));
    advance(0.1);
    ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
    ASSERT_TRUE(arrives([&] { return trigger.tapCount() == 2; }));
    advance(0.05);
    ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
    ASSERT_TRUE(arrives([&] { return keyboardOfTheSession.currentFlags() == 0; }));
    advance(0.2);
    ASSERT_TRUE(trigger.isHandsFreeMode());
    ASSERT_EQ(engine->state(), S::recording);

    ASSERT_TRUE(tapKey(QStringLiteral("Escape")));
    EXPECT_TRUE(arrives([&] { return !trigger.isHandsFreeMode(); }));
    EXPECT_NE(engine->state(), S::recording) << "the recording was cancelled";
    EXPECT_FALSE(editor.keys().contains(QStringLiteral("Esc")));

    ASSERT_TRUE(tapKey(QStringLiteral("Escape")));
    EXPECT_TRUE(waitUntil([&] { return editor.keys().contains(QStringLiteral("Esc")); }, 15000)) << "given back with the mode";
}

TEST_F(X11TriggerKeys, PausedForTheShortcutRecorderEveryKeyReachesTheWindow)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(activate(editor));
    trigger.pauseMonitoring();
    ASSERT_TRUE(tapKey(QStringLiteral("shift+alt+super+o")));
    EXPECT_TRUE(waitUntil([&] { return editor.keys().contains(QStringLiteral("O")); }, 15000));
    EXPECT_FALSE(store.offlineModeEnabled());
    trigger.resumeMonitoring();
    ASSERT_TRUE(tapKey(QStringLiteral("shift+alt+super+o")));
    EXPECT_TRUE(arrives([&] { return store.offlineModeEnabled(); }));
}

// The selection of another program, read the three ways.
class X11SelectedText : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        // The other program answers the copy in real time, on a machine that may be busy.
        capture.copyWaitLimit = Milliseconds(10000);
    }

    template <typename T>
    static T finish(QCoro::Task<T> task)
    {
        auto result = launch(std::move(task));
        EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, 15000));
        return result->value_or(T {});
    }

    SelectedTextCapture capture;
    LogCapture logs;
};

TEST_F(X11SelectedText, ThroughAccessibilityThePrimarySelectionAndACopy)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(owner.windowId && editor.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(editor));
    editor.setText(QStringLiteral("Ahoj světe"));
    editor.select(5, 5);
    const TargetWindow window = Workspace::shared().activeWindow();
    ASSERT_EQ(window.id, editor.windowId);

    // The window registers on the accessibility bus shortly after it starts.
    std::optional<QString> viaAccessibility;
    EXPECT_TRUE(waitUntil([&] { return (viaAccessibility = finish(capture.viaAccessibility(window))).has_value(); }, 15000));
    EXPECT_EQ(viaAccessibility, QStringLiteral("světe"));

    EXPECT_EQ(capture.viaPrimarySelection(window), QStringLiteral("světe"));
    TargetWindow other = window;
    other.id = owner.windowId;
    EXPECT_EQ(capture.viaPrimarySelection(other), std::nullopt) << "another program's selection does not count";

    EXPECT_EQ(finish(capture.viaCopy(window)), QStringLiteral("světe"));
    EXPECT_TRUE(logs.contains(QStringLiteral("changed=true")));
    const TargetProcess::Clip clip = editor.clipboard();
    EXPECT_EQ(clip.text, QStringLiteral("stará schránka")) << "the clipboard is back";
    EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34")) << "with its picture";
    EXPECT_TRUE(editor.keys().contains(QStringLiteral("Ctrl+C")));
}

} // namespace
