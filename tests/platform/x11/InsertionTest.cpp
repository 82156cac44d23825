// Insertion on a real X server (run by with-xvfb.sh: Xvfb, openbox, a private
// D-Bus session with the accessibility bus). The targets are small Qt text
// windows in their own processes.

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"
#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"
#include "processing/SyntheticKeystrokes.h"
#include "processing/TextInserter.h"
#include "support/Coroutines.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"

#include <QGuiApplication>
#include <QProcess>
#include <QUrl>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <memory>

using namespace parlen;
using namespace parlen::test;

namespace {

template <typename T>
T finish(QCoro::Task<T> task)
{
    auto result = test::launch(std::move(task));
    EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    return result->value_or(T {});
}

class X11Insertion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(X11Workspace().isAvailable());
    }
    void TearDown() override
    {
        // The next test starts with no restore of this one still waiting.
        EXPECT_TRUE(test::waitUntil([] { return !TextInserter::shared().isRestorePending(); }));
    }

    TextInserter& inserter = TextInserter::shared();
    test::LogCapture logs;
};

TEST_F(X11Insertion, DictatedTextArrivesAndTheOldClipboardComesBack)
{
    TargetProcess editor(QStringLiteral("Editor"));
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(editor.windowId && owner.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(editor));
    editor.setText(QStringLiteral("Ahoj."));

    const TargetWindow target = inserter.activeWindow();
    EXPECT_EQ(target.id, editor.windowId);
    EXPECT_EQ(target.pid, editor.pid);
    EXPECT_EQ(target.title, QStringLiteral("Editor"));
    EXPECT_FALSE(target.isTerminal());

    // The character before the caret, through the accessibility bus (the
    // window registers there shortly after it starts).
    std::optional<QString> caret;
    EXPECT_TRUE(test::waitUntil([&] { return (caret = finish(inserter.characterBeforeCursor(target))).has_value(); }));
    EXPECT_EQ(caret, QStringLiteral("."));

    const InsertionResult result = finish(inserter.insertWithLeadingSpace(QStringLiteral("dobrý den"), caret, target,
                                                                         ClipboardAfterInsertion::restorePrevious));
    EXPECT_EQ(result.outcome, InsertionOutcome::inserted);
    EXPECT_TRUE(test::waitUntil([&] { return editor.text() == QStringLiteral("Ahoj. dobrý den"); }));
    EXPECT_EQ(editor.text(), QStringLiteral("Ahoj. dobrý den"));

    // The restore waits for the editor's fetch, then puts back text and picture.
    ASSERT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[DictationManager] Restored original clipboard")));
    EXPECT_FALSE(logs.contains(QStringLiteral("did not fetch"))) << "the editor's fetch was observed";
    const TargetProcess::Clip clip = owner.clipboard();
    EXPECT_EQ(clip.text, QStringLiteral("stará schránka"));
    EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34"));
    EXPECT_TRUE(clip.formats.contains(QStringLiteral("image/png"))) << clip.formats.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(editor.keys(), QStringLiteral("Ctrl+V"));
}

TEST_F(X11Insertion, ClipboardSeesWhichProgramFetchedItsContent)
{
    TargetProcess reader(QStringLiteral("Reader"));
    TargetProcess bystander(QStringLiteral("Bystander"));
    ASSERT_TRUE(reader.windowId && bystander.windowId);
    ASSERT_TRUE(activate(reader));
    const TargetWindow readerWindow = X11Workspace::describe(reader.windowId);
    const TargetWindow bystanderWindow = X11Workspace::describe(bystander.windowId);
    Clipboard& clipboard = Clipboard::shared();

    clipboard.setText(QStringLiteral("ke čtení"));
    EXPECT_TRUE(clipboard.holdsOwnContent());
    EXPECT_EQ(clipboard.readsBy(readerWindow), 0);
    ASSERT_TRUE(KeyInjector::shared().paste(readerWindow));
    EXPECT_TRUE(test::waitUntil([&] { return reader.text() == QStringLiteral("ke čtení"); }));
    EXPECT_GE(clipboard.readsBy(readerWindow).value_or(-1), 1);
    EXPECT_EQ(clipboard.readsBy(bystanderWindow), 0);

    // Another program's copy takes the clipboard over.
    bystander.setClipboard(QStringLiteral("jiná kopie"));
    EXPECT_TRUE(test::waitUntil([&] { return !clipboard.holdsOwnContent(); }));
    EXPECT_EQ(clipboard.text(), QStringLiteral("jiná kopie"));
}

TEST_F(X11Insertion, AFocusChangeSendsNothingToTheWrongWindow)
{
    TargetProcess editor(QStringLiteral("Editor"));
    TargetProcess other(QStringLiteral("Other"));
    ASSERT_TRUE(editor.windowId && other.windowId);
    ASSERT_TRUE(activate(editor));
    const TargetWindow target = inserter.activeWindow();
    ASSERT_EQ(target.id, editor.windowId);
    ASSERT_TRUE(activate(other));

    const InsertionResult result
        = finish(inserter.insert(QStringLiteral("tajný diktát"), target, ClipboardAfterInsertion::restorePrevious));
    EXPECT_EQ(result.outcome, InsertionOutcome::focusMoved);
    EXPECT_TRUE(result.onClipboard);
    EXPECT_FALSE(inserter.isRestorePending());
    EXPECT_EQ(other.text(), QString());
    EXPECT_EQ(other.keys(), QString());
    EXPECT_EQ(editor.text(), QString());
    // The text waits on the clipboard for the user.
    EXPECT_EQ(other.clipboard().text, QStringLiteral("tajný diktát"));
}

TEST_F(X11Insertion, TerminalsGetControlShiftV)
{
    TargetProcess terminal(QStringLiteral("Shell"), { QStringLiteral("-name"), QStringLiteral("xfce4-terminal") });
    ASSERT_TRUE(terminal.windowId);
    ASSERT_TRUE(activate(terminal));
    const TargetWindow target = inserter.activeWindow();
    EXPECT_EQ(target.instanceName, QStringLiteral("xfce4-terminal"));
    ASSERT_TRUE(target.isTerminal());

    const InsertionResult result = finish(inserter.insert(QStringLiteral("ls"), target, ClipboardAfterInsertion::keepText));
    EXPECT_EQ(result.outcome, InsertionOutcome::inserted);
    EXPECT_TRUE(test::waitUntil([&] { return !terminal.keys().isEmpty(); }));
    EXPECT_EQ(terminal.keys(), QStringLiteral("Ctrl+Shift+V"));
}

TEST_F(X11Insertion, SpokenBackspacesRemoveOnlyTheLastInsertion)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));
    editor.setText(QStringLiteral("Ahoj."));
    const TargetWindow target = inserter.activeWindow();
    ASSERT_TRUE(finish(inserter.insertWithLeadingSpace(QStringLiteral("dobrý den"), QStringLiteral("."), target,
                                                       ClipboardAfterInsertion::keepText))
                    .inserted());
    ASSERT_TRUE(test::waitUntil([&] { return editor.text() == QStringLiteral("Ahoj. dobrý den"); }));

    EXPECT_EQ(finish(SyntheticKeystrokes::shared().deleteCharactersViaBackspaceDelayed(4, target)), 4);
    EXPECT_TRUE(test::waitUntil([&] { return editor.text() == QStringLiteral("Ahoj. dobrý"); }));
    // Asked for far more: only the rest of the insertion (" dobrý") goes.
    EXPECT_EQ(finish(SyntheticKeystrokes::shared().deleteCharactersViaBackspaceDelayed(100, target)), 6);
    EXPECT_TRUE(test::waitUntil([&] { return editor.text() == QStringLiteral("Ahoj."); }));
    EXPECT_EQ(editor.text(), QStringLiteral("Ahoj."));
}

} // namespace
