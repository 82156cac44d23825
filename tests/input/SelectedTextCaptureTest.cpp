// Capturing the selected text: the accessibility interface first, then the
// focused program's primary selection, then a copy that is never sent to a
// terminal, with the clipboard put back whole.

#include "InputTestSupport.h"

#include "support/Coroutines.h"

using namespace parlen;
using namespace parlen::test;

namespace {

// A clipboard in memory that runs `whileRead` while its snapshot is read.
class SlowlyReadClipboard : public MemoryClipboard {
public:
    QCoro::Task<Snapshot> snapshotInBackground() override
    {
        if (whileRead)
            whileRead();
        co_return snapshot();
    }
    std::function<void()> whileRead;
};

class Capture : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        accessibility.selection = SelectedText { SelectedText::Status::noSelection, {} };
        // The clipboard holds text and a picture before the capture.
        clipboard.contents.formats = { { MemoryClipboard::plainTextFormat, QByteArray("abc") },
                                       { QStringLiteral("image/png"), QByteArray("\x89PNG picture", 12) } };
        before = clipboard.contents;
    }

    // What the program in the focused window copies on Ctrl+C.
    void copiesOnCtrlC(const std::optional<QString>& selection)
    {
        keys.onSend = [this, selection](const FakeKeyInjector::Chord& chord) {
            if (chord.key == SyntheticKey::c && selection) {
                clipboard.contents.formats = { { MemoryClipboard::plainTextFormat, selection->toUtf8() } };
                ++clipboard.changes;
            }
        };
    }

    std::optional<QString> run(const TargetWindow& window)
    {
        auto result = launch(capture.capture(window));
        for (int i = 0; i < 100 && !result->has_value(); ++i)
            at(double(clock.monotonic().count() + 10) / 1000.0);
        EXPECT_TRUE(result->has_value()) << "the capture ended";
        return result->value_or(std::nullopt);
    }

    Clipboard::Snapshot before;
};

TEST_F(Capture, AccessibleSelectionLeavesTheClipboardAlone)
{
    accessibility.selection = SelectedText { SelectedText::Status::ok, QStringLiteral("žluťoučký") };
    EXPECT_EQ(run(editorWindow()), QStringLiteral("žluťoučký"));
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_EQ(clipboard.contents, before);
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Text captured via AX API (9 chars)")));
}

TEST_F(Capture, PrimarySelectionOfTheFocusedProgram)
{
    clipboard.primaryText = QStringLiteral("selected line");
    clipboard.primaryOwner = editorWindow();
    EXPECT_EQ(run(editorWindow()), QStringLiteral("selected line"));
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] AX: No selected text (error: nothing selected)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Text captured via the primary selection (13 chars)")));
}

TEST_F(Capture, CopyGivesTheSelectionAndPutsEveryFormatBack)
{
    clipboard.primaryText = QStringLiteral("selected elsewhere long ago");
    clipboard.primaryOwner = terminalWindow();
    copiesOnCtrlC(QStringLiteral("hello"));
    EXPECT_EQ(run(editorWindow()), QStringLiteral("hello"));
    ASSERT_EQ(keys.sent.size(), 1u);
    EXPECT_EQ(keys.sent.front(), (FakeKeyInjector::Chord { SyntheticKey::c, KeyModifier::control }));
    EXPECT_EQ(clipboard.contents, before) << "text and picture are back";
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Clipboard check: original=3 chars, new=5 chars, changed=true")));
}

TEST_F(Capture, CopyOfTheSameTextAsOnTheClipboardStillCounts)
{
    copiesOnCtrlC(QStringLiteral("abc"));
    EXPECT_EQ(run(editorWindow()), QStringLiteral("abc"));
    EXPECT_EQ(clipboard.contents, before);
}

TEST_F(Capture, NothingSelectedChangesNothing)
{
    copiesOnCtrlC(std::nullopt);
    EXPECT_EQ(run(editorWindow()), std::nullopt);
    EXPECT_EQ(clipboard.contents, before);
    EXPECT_EQ(clipboard.changes, 0u) << "nothing was written back either";
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] Clipboard check: original=3 chars, new=3 chars, changed=false")));
    EXPECT_EQ(clock.monotonic(), SelectedTextCapture::defaultCopyWaitLimit) << "it waits no longer than the limit";
}

// The clipboard is read before the copy, which can take a while: when the
// focus moved to a terminal meanwhile, no Ctrl+C goes there.
TEST_F(Capture, NoCopyKeysWhenTheFocusMovesWhileTheClipboardIsRead)
{
    SlowlyReadClipboard slow;
    slow.contents = before;
    slow.whileRead = [this] { workspace.active = terminalWindow(); };
    ScopedInstall<Clipboard> installSlow { slow };
    EXPECT_EQ(run(editorWindow()), std::nullopt);
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_EQ(slow.contents, before);
    EXPECT_EQ(slow.changes, 0u);
    EXPECT_TRUE(logs.contains(
        QStringLiteral("[HotKeyManager] Copy keys not sent: the window is gone or synthetic keys are not available")));
}

// Putting back a snapshot that could not keep every format would lose the
// rest: the clipboard stays with its owner, and no copy is made.
TEST_F(Capture, NoCopyKeysWhenTheClipboardCannotBeKeptWhole)
{
    clipboard.unkeptFormats = { QStringLiteral("image/png") };
    copiesOnCtrlC(QStringLiteral("hello"));
    EXPECT_EQ(run(editorWindow()), std::nullopt);
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_EQ(clipboard.contents, before);
    EXPECT_EQ(clipboard.changes, 0u);
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] The clipboard holds more than can be kept (image/png); it is "
                                             "left as it is and no copy keys are sent")));
}

TEST_F(Capture, NoCopyKeysForATerminal)
{
    workspace.active = terminalWindow();
    copiesOnCtrlC(QStringLiteral("rm -rf"));
    EXPECT_EQ(run(terminalWindow()), std::nullopt);
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_EQ(clipboard.contents, before);
}

TEST_F(Capture, TerminalSelectionComesFromThePrimarySelection)
{
    workspace.active = terminalWindow();
    clipboard.primaryText = QStringLiteral("ls -la");
    clipboard.primaryOwner = terminalWindow();
    EXPECT_EQ(run(terminalWindow()), QStringLiteral("ls -la"));
    EXPECT_TRUE(keys.sent.empty());
}

TEST_F(Capture, NoCopyWhenTheFocusMovedOrThereIsNoWindow)
{
    copiesOnCtrlC(QStringLiteral("hello"));
    workspace.active = terminalWindow();
    EXPECT_EQ(run(editorWindow()), std::nullopt);
    EXPECT_EQ(run(TargetWindow {}), std::nullopt);
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[HotKeyManager] AX: No active app")));
}

} // namespace
