// The window a dictation belongs to, on a real X server (with-xvfb.sh: Xvfb,
// openbox, the accessibility bus): the dictation key (right Super) is held
// and let go through the key monitor, as a keyboard's, while editor A is in
// front, and the user activates editor B, which holds a selection, during
// the recording's tail. The windows, the focus, the clipboard, the
// accessibility bus and the paste keys are real; the Soniox stream is a fake,
// and the engine's pauses (the tail with them) run on the virtual clock, so
// "later" is a moment of that clock between the release and the tail's end.

#include "dictation/DictationTestSupport.h"
#include "core/localization/LocalizationManager.h"
#include "platform/X11Workspace.h"
#include "support/X11TargetWindow.h"

#include "RealX11Input.h"
#include "Xdotool.h"

#include <QGuiApplication>

using namespace parlen;
using namespace parlen::test;

namespace {

const QString spoken = QStringLiteral("nový řádek");

class X11LetGoWindow : public DictationTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        DictationTest::SetUp();
        withKeys(true, true);
        setMode(QStringLiteral("soniox"));
        soniox.finalText = spoken;
        input.trigger.startMonitoring();
        ASSERT_TRUE(input.trigger.isMonitoringAvailable());
    }
    void TearDown() override
    {
        input.trigger.stopMonitoring();
        EXPECT_TRUE(waitUntil([&] {
            advance(0.05);
            settle();
            return !input.inserter.isRestorePending();
        }));
        DictationTest::TearDown();
    }

    // Waits in real time, the virtual clock standing, until the key event
    // has arrived and acted.
    bool arrives(const std::function<bool()>& condition)
    {
        const bool arrived = waitUntil([&] {
            settle();
            return condition();
        });
        settle();
        return arrived;
    }
    // Lets real time and virtual time run together until `condition`.
    bool until(const std::function<bool()>& condition)
    {
        return waitUntil([&] {
            advance(0.05);
            settle();
            return condition();
        });
    }
    bool keysUp() { return input.keyMonitor.currentFlags() == 0; }

    // Holds the dictation key past the hold delay: recording.
    void holdToTalk()
    {
        ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return input.trigger.isWaitingForDelay(); }));
        advance(input.trigger.holdDelay() + 0.05);
        settle();
        ASSERT_EQ(engine->state(), S::recording);
    }
    // Lets go: the stop is asked for, the tail runs on.
    void letGo()
    {
        ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return !input.trigger.isKeyDown() && keysUp(); }));
    }
    // A double tap: a hands-free recording.
    void doubleTap()
    {
        ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return input.trigger.isWaitingForDelay(); }));
        advance(0.05);
        ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return !input.trigger.isWaitingForDelay(); }));
        advance(0.1);
        ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return input.trigger.tapCount() == 2; }));
        advance(0.05);
        ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return keysUp(); }));
        advance(0.2);
        settle();
        ASSERT_TRUE(input.trigger.isHandsFreeMode());
        ASSERT_EQ(engine->state(), S::recording);
    }
    // The tap that stops a hands-free recording: the stop is asked for at
    // its press, and the key is let go `tapLength` later.
    static constexpr double tapLength = 0.05;
    void stopTap()
    {
        ASSERT_TRUE(keyDown(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return !input.trigger.isHandsFreeMode(); }));
        advance(tapLength);
        ASSERT_TRUE(keyUp(QStringLiteral("Super_R")));
        ASSERT_TRUE(arrives([&] { return keysUp(); }));
    }

    RealX11Input input;
};

// A dictated into editor A; the key let go with A in front, and editor B,
// with "hello" of its text selected, activated 0.1, 0.3 or 0.45 s later,
// before the recording's tail ends (or not at all). The text goes into A, or,
// with A no longer in front at the paste, waits on the clipboard and the
// user is told; never into B, whose text and selection stay as they were.
TEST_F(X11LetGoWindow, TheTextGoesToTheWindowInFrontWhenTheKeyWasLetGoNeverToOneActivatedAfter)
{
    struct Case {
        const char* name;
        bool handsFree;
        std::optional<double> bActivatedAfter;
    };
    const Case cases[] = {
        { "held, B activated 0.1 s after the release", false, 0.1 },
        { "held, B activated 0.3 s after the release", false, 0.3 },
        { "held, B activated 0.45 s after the release", false, 0.45 },
        { "hands-free, B activated 0.3 s after the stop", true, 0.3 },
        { "held, the user stays in A", false, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.clearHistory();
        toasts.infos.clear();
        TargetProcess editorA(QStringLiteral("Editor A"));
        TargetProcess editorB(QStringLiteral("Editor B"));
        ASSERT_TRUE(editorA.windowId && editorB.windowId);
        editorB.setText(QStringLiteral("hello world"));
        editorB.select(0, 5);
        ASSERT_TRUE(activate(editorA));
        editorA.setText(QStringLiteral("Ahoj"));
        editorB.setClipboard(QStringLiteral("stará schránka"));

        if (c.handsFree)
            ASSERT_NO_FATAL_FAILURE(doubleTap());
        else
            ASSERT_NO_FATAL_FAILURE(holdToTalk());
        advance(1.5);
        settle();
        if (c.handsFree)
            ASSERT_NO_FATAL_FAILURE(stopTap());
        else
            ASSERT_NO_FATAL_FAILURE(letGo());
        ASSERT_EQ(engine->state(), S::recording) << "the tail still records";
        const double tail = double(HotKeyManager::stopDelayDuration.count()) / 1000;
        // (The stop of a hands-free recording was asked for at the tap's press.)
        double waited = c.handsFree ? tapLength : 0;
        if (c.bActivatedAfter) {
            advance(*c.bActivatedAfter - waited);
            waited = *c.bActivatedAfter;
            ASSERT_TRUE(activate(editorB));
            ASSERT_EQ(engine->state(), S::recording) << "B was activated before the tail ended";
        }
        advance(tail - waited + 0.05);
        ASSERT_TRUE(until([&] {
            return store.history().size() == 1 && engine->state() == S::idle && !input.inserter.isRestorePending();
        })) << logs.messages().join(u'\n').toStdString();

        EXPECT_EQ(editorB.text(), QStringLiteral("hello world")) << "the dictation went into B, activated after the release";
        EXPECT_EQ(editorB.selected(), QStringLiteral("hello")) << "B's selection was touched";
        const QString inA = QStringLiteral("Ahoj ") + spoken;
        // (As it was to be pasted: with a space in front, after "Ahoj".)
        const QString clipboard = editorB.clipboard().text.trimmed();
        if (editorA.text() == inA) {
            EXPECT_EQ(clipboard, QStringLiteral("stará schránka")) << "the user's clipboard is back";
        } else {
            EXPECT_EQ(editorA.text(), QStringLiteral("Ahoj")) << "A got part of the dictation";
            EXPECT_EQ(clipboard, spoken) << "the text waits on the clipboard";
            EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionLeftOnClipboard) }) << "the user is told";
        }
        if (!c.bActivatedAfter) {
            EXPECT_EQ(editorA.text(), inA) << "the user stayed in A: the text is there, once";
        }
    }
}

} // namespace
