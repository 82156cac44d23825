// Command mode end to end on a real X server (run by with-xvfb.sh: Xvfb,
// openbox, a private D-Bus session with the accessibility bus): text is
// selected in a small Qt window, xdotool holds the right Ctrl key while the
// instruction is "spoken", and the rewrite replaces the selection there. The
// keyboard, the windows, the clipboard, the accessibility bus and the paste
// keys are real; the Soniox stream and the rewriting service are fakes, and
// the engine's pauses run on the virtual clock.

#include "dictation/DictationTestSupport.h"
#include "core/localization/LocalizationManager.h"
#include "input/HotKeyManager.h"
#include "input/ShortcutManager.h"
#include "platform/AtspiAccessibility.h"
#include "platform/X11GlobalKeyMonitor.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "support/X11TargetWindow.h"

#include "RealX11Input.h"
#include "Xdotool.h"

#include <QGuiApplication>
#include <QProcess>

using namespace parlen;
using namespace parlen::test;

namespace {

class X11CommandMode : public DictationTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        DictationTest::SetUp();
        withKeys(true, true);
        soniox.finalText = QStringLiteral("velkými písmeny");
        // The selection is still being read over the accessibility bus while the clock stands.
        input.trigger.startMonitoring();
        ASSERT_TRUE(input.trigger.isMonitoringAvailable());
    }
    void TearDown() override
    {
        input.trigger.stopMonitoring();
        EXPECT_TRUE(waitUntil([&] {
            pump();
            return !input.inserter.isRestorePending();
        }));
        DictationTest::TearDown();
    }

    // Lets real time and virtual time run together for a moment: the other
    // windows answer in real time, the engine's pauses are virtual.
    void pump()
    {
        advance(0.05);
        settle();
    }
    bool until(const std::function<bool()>& condition, int timeoutMs = eventWaitLimitMs)
    {
        return waitUntil([&] {
            pump();
            return condition();
        }, timeoutMs);
    }

    // Holds the command key over the selection for `seconds` of virtual time.
    void commandGesture(double seconds)
    {
        ASSERT_TRUE(keyDown(QStringLiteral("Control_R")));
        ASSERT_TRUE(until([&] { return engine->state() == S::commandWaiting; })) << "command mode started";
        advance(seconds);
        ASSERT_TRUE(keyUp(QStringLiteral("Control_R")));
    }

    RealX11Input input;
};

TEST_F(X11CommandMode, TheSelectionIsRewrittenInPlaceAndTheClipboardComesBack)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(owner.windowId && editor.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(editor));
    editor.setText(QStringLiteral("Ahoj světe"));
    editor.select(5, 5);

    commandGesture(1.0);
    ASSERT_TRUE(until([&] { return editor.text() == QStringLiteral("Ahoj SVĚTE"); }))
        << "the editor holds: " << editor.text().toStdString();
    ASSERT_TRUE(until([&] { return engine->state() == S::idle && !input.inserter.isRestorePending(); }));

    ASSERT_EQ(rewriter.calls.size(), 1u);
    EXPECT_EQ(rewriter.calls[0].text, QStringLiteral("světe"));
    const TargetProcess::Clip clip = editor.clipboard();
    EXPECT_EQ(clip.text, QStringLiteral("stará schránka")) << "the clipboard is back";
    EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34")) << "with its picture";
    ASSERT_FALSE(store.history().isEmpty());
    EXPECT_EQ(store.history().first().processedText, QStringLiteral("SVĚTE"));
}

TEST_F(X11CommandMode, WhenTheWindowIsGoneTheResultStaysOnTheClipboard)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    auto editor = std::make_unique<TargetProcess>(QStringLiteral("Editor"));
    ASSERT_TRUE(owner.windowId && editor->windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(*editor));
    editor->setText(QStringLiteral("Ahoj světe"));
    editor->select(5, 5);

    ASSERT_TRUE(keyDown(QStringLiteral("Control_R")));
    ASSERT_TRUE(until([&] { return engine->state() == S::commandWaiting; }));
    // The window closes while the user speaks; another one gets the focus.
    editor.reset();
    ASSERT_TRUE(activate(owner));
    advance(1.0);
    ASSERT_TRUE(keyUp(QStringLiteral("Control_R")));
    ASSERT_TRUE(until([&] { return engine->state() == S::idle; }));

    EXPECT_EQ(owner.text(), QString()) << "nothing was pasted into the other window";
    EXPECT_EQ(owner.clipboard().text, QStringLiteral("SVĚTE")) << "the result waits on the clipboard";
    EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionLeftOnClipboard) });
}

} // namespace
