// Capturing the selection with a copy on a real X server (run by
// with-xvfb.sh): the user's clipboard, held by another program, is read
// before Ctrl+C goes out, off the interface thread, and put back afterwards.

#include "input/SelectedTextCapture.h"
#include "platform/Clipboard.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "support/Coroutines.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"
#include "support/XclipOwner.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <utility>

using namespace parlen;
using namespace parlen::test;

namespace {

// Real keys through XTest; notes how often the interface thread's timer had
// fired when a chord went out.
class NotingKeys : public X11KeyInjector {
public:
    std::function<void()> beforeChord;

protected:
    bool sendChord(SyntheticKey key, KeyModifiers modifiers) override
    {
        if (beforeChord)
            beforeChord();
        return X11KeyInjector::sendChord(key, modifiers);
    }
};

// The program's own workspace, keys and clipboard on the X server.
class X11CopyCapture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh"; }

    X11Workspace workspace;
    ScopedInstall<Workspace> installWorkspace { workspace };
    NotingKeys keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    QtClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
    LogCapture logs;
};

// The owner of the clipboard is stopped while the capture starts: the read
// cannot end before the test lets the owner go on, so whatever the threads'
// order, the interface thread has to be free while the read waits.
TEST_F(X11CopyCapture, TheClipboardIsReadOffTheInterfaceThreadBeforeTheCopy)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(owner.windowId && editor.windowId);
    constexpr qsizetype length = 1'500'000;
    owner.setLongClipboard(length);
    ASSERT_TRUE(activate(editor));
    editor.setText(QStringLiteral("Ahoj světe"));
    editor.select(5, 5);

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    std::optional<int> ticksAtCopy;
    keys.beforeChord = [&] { ticksAtCopy = ticksAtCopy.value_or(ticks); };
    SelectedTextCapture capture;
    capture.copyWaitLimit = Milliseconds { 60'000 }; // ends when the copy arrives
    // Goes on again however the test ends.
    struct StoppedProcess {
        explicit StoppedProcess(qint64 pid) : pid(pid), stopped(::kill(pid_t(pid), SIGSTOP) == 0) { }
        ~StoppedProcess() { goOn(); }
        void goOn()
        {
            if (std::exchange(stopped, false))
                ::kill(pid_t(pid), SIGCONT);
        }
        qint64 pid;
        bool stopped;
    } stoppedOwner(owner.pid);
    ASSERT_TRUE(stoppedOwner.stopped);

    auto result = launch(capture.viaCopy(X11Workspace::describe(editor.windowId)));
    // Read on the interface thread, the capture would have come back only
    // once the read had given up on the stopped owner.
    EXPECT_FALSE(result->has_value()) << "the interface thread is not held while the clipboard is read";
    timer.start(0);
    ASSERT_TRUE(waitUntil([&] { return ticks >= 3 || result->has_value(); }));
    EXPECT_GE(ticks, 3) << "the interface thread's event loop turns while the read waits for the owner";
    EXPECT_FALSE(ticksAtCopy.has_value()) << "the copy waits for the clipboard";
    EXPECT_FALSE(result->has_value());
    const int ticksWhileReading = ticks;
    stoppedOwner.goOn();
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 60'000));
    timer.stop();
    ASSERT_TRUE(ticksAtCopy.has_value());
    EXPECT_GE(*ticksAtCopy, ticksWhileReading) << "the copy went out after the read";

    EXPECT_EQ(**result, QStringLiteral("světe"));
    EXPECT_TRUE(
        logs.contains(QStringLiteral("[HotKeyManager] Clipboard check: original=1500000 chars, new=5 chars, changed=true")));
    // Put back from the snapshot, now held by this program.
    EXPECT_TRUE(clipboard.holdsOwnContent());
    const std::optional<QString> back = clipboard.text();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), length);
    EXPECT_TRUE(back->endsWith(QStringLiteral("56789")));
}

// A clipboard over the snapshot's limit could not be put back whole after
// the copy: it stays with its owner (xclip, which would end when a copy took
// the clipboard from it), whole, and no copy keys go out.
TEST_F(X11CopyCapture, AClipboardTooLargeToKeepStaysWithItsOwnerAndNoCopyIsMade)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    const QByteArray picture = longPicture(QtClipboard::snapshotSizeLimit + 6 * 1024 * 1024);
    XclipOwner owner(picture, QStringLiteral("image/png"));
    ASSERT_TRUE(owner.isReady()) << owner.errors().toStdString();
    ASSERT_TRUE(waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }));
    ASSERT_TRUE(activate(editor));
    editor.setText(QStringLiteral("Ahoj světe"));
    editor.select(5, 5);

    SelectedTextCapture capture;
    capture.copyWaitLimit = Milliseconds { 60'000 }; // ends when a copy arrives
    auto result = launch(capture.viaCopy(X11Workspace::describe(editor.windowId)));
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_FALSE(result->value().has_value()) << "no selection is taken";
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] The clipboard holds more than can be kept (image/png); it is "
                                             "left as it is and no copy keys are sent")))
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(editor.keys().split(QLatin1Char(',')).contains(QStringLiteral("Ctrl+C")));

    // The transfer is read on to its end beside the capture; xclip serves the
    // next paste once it has ended (it drops a request that comes before).
    EXPECT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("the clipboard stays with its owner")); }))
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(owner.isRunning()) << owner.errors().toStdString();
    EXPECT_TRUE(owner.ownsClipboard());
    const std::optional<QByteArray> pasted = owner.pasted();
    ASSERT_TRUE(pasted.has_value()) << "xclip answers";
    EXPECT_EQ(pasted->size(), picture.size());
    EXPECT_EQ(sha256(*pasted), sha256(picture));
}

} // namespace
