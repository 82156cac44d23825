// Insertion on a real X server (run by with-xvfb.sh: Xvfb, openbox, a private
// D-Bus session with the accessibility bus). The targets are small Qt text
// windows in their own processes.

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"
#include "platform/X11Connection.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11SelectionReader.h"
#include "platform/X11Workspace.h"
#include "processing/SyntheticKeystrokes.h"
#include "processing/TextInserter.h"
#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/LogCapture.h"
#include "support/PasteFetchWait.h"
#include "support/ProgramTime.h"
#include "support/QtPrinters.h"
#include "support/RecordingEmacs.h"
#include "support/ScopedEnvironment.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"
#include "support/XclipOwner.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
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

    // An insertion into `editor` while the clipboard (held by another
    // program) cannot be kept: the text is typed, not pasted, and nothing is
    // put back.
    void insertionIsTyped(TargetProcess& editor)
    {
        // Qt here has seen that it lost the clipboard (what an earlier test
        // wrote is not taken for the clipboard's content).
        ASSERT_TRUE(test::waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }));
        ASSERT_TRUE(activate(editor));
        const TargetWindow target = inserter.activeWindow();

        const QString text = QString::fromUtf8("Dobrý den – ahoj");
        const InsertionResult result = finish(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
        EXPECT_EQ(result.outcome, InsertionOutcome::inserted);
        EXPECT_TRUE(test::waitUntil([&] { return editor.text() == text; }));
        EXPECT_EQ(editor.text(), text);
        EXPECT_FALSE(editor.keys().split(QLatin1Char(',')).contains(QStringLiteral("Ctrl+V"))) << "typed, not pasted";
        ASSERT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
        EXPECT_FALSE(logs.contains(QStringLiteral("[DictationManager] Restored original clipboard")))
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logs.contains(QStringLiteral("[TextInserter] The text was typed; the clipboard was left as it is")));
    }

    // The windows here fetch what is pasted into them, however long a busy
    // machine makes it take.
    LongPasteFetchWait longWait;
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
    // The bystander reads it too, on a connection of its own: a read by its
    // program, not by the reader's.
    const int readerReads = clipboard.readsBy(readerWindow).value_or(-1);
    EXPECT_EQ(bystander.clipboard().text, QStringLiteral("ke čtení"));
    EXPECT_GE(clipboard.readsBy(bystanderWindow).value_or(-1), 1);
    EXPECT_EQ(clipboard.readsBy(readerWindow), readerReads);

    // Another program's copy takes the clipboard over.
    bystander.setClipboard(QStringLiteral("jiná kopie"));
    EXPECT_TRUE(test::waitUntil([&] { return !clipboard.holdsOwnContent(); }));
    EXPECT_EQ(clipboard.text(), QStringLiteral("jiná kopie"));
}

// A program may ask for the clipboard through another X connection than the
// one its window was made on (alacritty keeps one of its own for that): its
// fetch there is the window's. The text arrives once, counts as pasted, and
// the user's clipboard comes back, with the primary selection through which
// a terminal of the xterm kind pastes; also when the window is busy at the
// paste and fetches the text only after the program stopped waiting for it.
// The program's time moves only as the test moves it, after the window has
// fetched the text: however long the window takes, the program sees its fetch
// before any wait of its own ends.
TEST_F(X11Insertion, AProgramFetchingThePasteOnAnotherConnectionGetsItOnceAndTheClipboardComesBack)
{
    const struct {
        const char* name;
        QStringList arguments;
        bool busy; // acts on the paste chord only when the insertion has given up waiting
    } cases[] = {
        { "editor", {}, false },
        { "terminal with Ctrl+Shift+V", { QStringLiteral("-name"), QStringLiteral("Alacritty") }, false },
        { "busy terminal with Ctrl+Shift+V",
          { QStringLiteral("-name"), QStringLiteral("Alacritty"), QStringLiteral("--hold-paste") },
          true },
        { "terminal pasting the primary selection", { QStringLiteral("-name"), QStringLiteral("st") }, false },
        { "busy terminal pasting the primary selection",
          { QStringLiteral("-name"), QStringLiteral("st"), QStringLiteral("--hold-paste") },
          true },
    };
    // Longer than any of the program's waits for a paste: its wait for the fetch, then its watch for a late one.
    const Milliseconds longerThanTheProgramWaits = Milliseconds(std::stoll(longPasteFetchWaitMs)) + TextInserter::fetchSettleLimit
        + TextInserter::lateFetchWatchLimit + Milliseconds(60'000);
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    const QString earlierClipboard = QStringLiteral("stará schránka");
    const QString earlierSelection = QStringLiteral("starý výběr");
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(owner.windowId);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner.setClipboard(earlierClipboard);
        owner.setText(earlierSelection);
        owner.select(0, int(earlierSelection.size()));
        QClipboard* qtClipboard = QGuiApplication::clipboard();
        ASSERT_TRUE(test::waitUntil([&] { return !qtClipboard->ownsClipboard() && !qtClipboard->ownsSelection(); }));

        TargetProcess window(QString::fromLatin1(c.name),
                             c.arguments + QStringList { QStringLiteral("--paste-on-second-connection") });
        ASSERT_TRUE(window.windowId);
        ASSERT_TRUE(activate(window));
        const TargetWindow target = inserter.activeWindow();
        ASSERT_EQ(target.id, window.windowId);

        const QString text = QStringLiteral("Dobrý den %1").arg(++round);
        std::shared_ptr<std::optional<InsertionResult>> result;
        {
            // A busy window is given up on at once (and fetches the text afterwards).
            std::optional<ScopedEnvironment> shortWait;
            if (c.busy)
                shortWait.emplace(pasteFetchWaitVariable, "1");
            result = test::launch(
                inserter.insertWithLeadingSpace(text, QString(), target, ClipboardAfterInsertion::restorePrevious));
            // The paste chord goes out once the text is on the clipboard and the program's time moves on.
            ASSERT_TRUE(test::waitUntil([] { return Clipboard::shared().holdsOwnContent(); }));
            clock.advance(TextInserter::beforePasteDelay);
            if (c.busy) {
                runProgramTime(clock, longerThanTheProgramWaits, [&] { return result->has_value(); });
                ASSERT_TRUE(result->has_value());
                EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
                window.releasePaste();
            }
        }
        // The window has the text before the program's time moves on.
        EXPECT_TRUE(test::waitUntil([&] { return window.text() == text; })) << window.text().toStdString();
        // Until the user's clipboard is back, or the program's waits are over.
        runProgramTime(clock, longerThanTheProgramWaits, [&] {
            return result->has_value() && !inserter.isRestorePending()
                && qtClipboard->text(QClipboard::Clipboard) == earlierClipboard
                && qtClipboard->text(QClipboard::Selection) == earlierSelection;
        });
        ASSERT_TRUE(result->has_value());
        if (!c.busy) {
            EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted)
                << "the window took the text, and the user was told it was not pasted: the text stays on the user's clipboard";
        }
        EXPECT_EQ(qtClipboard->text(QClipboard::Clipboard), earlierClipboard)
            << "the user's clipboard is not back after the window took the text\n"
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(qtClipboard->text(QClipboard::Selection), earlierSelection) << "the user's selection is back";
        // The text went in: it is the last insertion, which spoken backspaces may take back.
        EXPECT_EQ(inserter.lastInsertedText(), text);
        EXPECT_EQ(inserter.deletableCharacters(target), text.size());
        // Another program pastes the user's clipboard, picture and all.
        const TargetProcess::Clip clip = owner.clipboard();
        EXPECT_EQ(clip.text, earlierClipboard);
        EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34"));
        EXPECT_EQ(window.text(), text) << "pasted once";
    }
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

// Emacs (the real one, emacs -Q) scrolls on Ctrl+V: it gets the Shift+Insert
// that pastes there, with the text on both selections. The text arrives once
// and counts as pasted, and the user's clipboard and selection come back.
TEST_F(X11Insertion, EmacsGetsTheTextWithItsOwnPasteKeys)
{
    if (const auto why = RecordingEmacs::unavailable())
        GTEST_SKIP() << *why;
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(owner.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    owner.setText(QStringLiteral("starý výběr"));
    owner.select(0, 11);
    QClipboard* qtClipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(test::waitUntil([&] { return !qtClipboard->ownsClipboard() && !qtClipboard->ownsSelection(); }));

    RecordingEmacs emacs;
    ASSERT_TRUE(emacs.waitUntilReady()) << "emacs starts (emacs-gtk, scripts/setup-deps.sh): " << emacs.describe();
    quint32 window = 0;
    ASSERT_TRUE(test::waitUntil([&] { return (window = windowOfProcess(emacs.pid())) != 0; }));
    ASSERT_TRUE(test::waitUntil([&] {
        requestActivation(window);
        return test::waitUntil([&] { return X11Workspace().activeWindow().id == window; }, 3000);
    }));
    // Emacs has the keyboard once a key typed now reaches its buffer (the
    // window manager may name it active before it has the input focus).
    ASSERT_TRUE(test::waitUntil([&] {
        if (!emacs.received().isEmpty())
            return true;
        QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("x") });
        return test::waitUntil([&] { return !emacs.received().isEmpty(); }, 1000);
    })) << "Emacs never got the keyboard";
    const QByteArray typed = emacs.received();
    const TargetWindow target = inserter.activeWindow();
    ASSERT_EQ(target.className, QStringLiteral("Emacs"));

    const QString text = QStringLiteral("Dobrý den, Emacsi.");
    auto result = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
    EXPECT_TRUE(test::waitUntil([&] { return emacs.received() == typed + text.toUtf8(); }))
        << "Emacs's buffer holds \"" << emacs.received().toStdString() << "\"\n"
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); })) << "the insertion ends once Emacs took the text";
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted) << logs.messages().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
    EXPECT_EQ(emacs.received(), typed + text.toUtf8()) << "pasted once";
    const TargetProcess::Clip clip = owner.clipboard();
    EXPECT_EQ(clip.text, QStringLiteral("stará schránka"));
    EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34"));
    EXPECT_EQ(qtClipboard->text(QClipboard::Selection), QStringLiteral("starý výběr")) << "the user's selection is back";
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

// The typing that stands in for a paste a terminal does not fetch: more
// characters outside the keyboard layout than there are free keycodes (they
// take their keys batch by batch), an en dash among them, and characters of
// the layout with and without Shift in between.
TEST_F(X11Insertion, TypedTextArrivesWholeWhateverTheLayoutLacks)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));
    QString text = QString::fromUtf8("Ahoj – ");
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
        text += QString::fromUcs4(&c, 1);
        if (c % 40 == 0)
            text += QString::fromUtf8(" – Ab! ");
    }
    text += QString::fromUtf8("–ř konec");

    const TypedText typed = finish(KeyInjector::shared().typeText(text));
    EXPECT_EQ(typed.total, text.toUcs4().size());
    EXPECT_EQ(typed.typed, typed.total);
    EXPECT_TRUE(test::waitUntil([&] { return editor.text() == text; }));
    const QString arrived = editor.text();
    EXPECT_EQ(arrived.size(), text.size());
    EXPECT_EQ(arrived.count(QChar(0x2013)), text.count(QChar(0x2013))) << "every en dash";
    EXPECT_EQ(arrived.toStdString(), text.toStdString());
}

// Whether the clipboard belongs to the program of `target`'s window.
bool clipboardOwnedBy(const TargetProcess& target)
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return false;
    xcb_connection_t* c = connection->raw();
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, connection->atom("CLIPBOARD")), nullptr);
    const quint32 owner = reply ? reply->owner : 0;
    free(reply);
    return owner && connection->clientOf(owner) == connection->clientOf(target.windowId);
}

// A clipboard larger than a snapshot keeps is not pasted over (putting back
// what was kept of it would lose the rest): it stays with its owner, the
// dictated text is typed, and no restore is claimed. Whether the owner
// announces the size within the time budget or answers only after it (a busy
// machine), it goes on serving its whole clipboard.
TEST_F(X11Insertion, AClipboardTooLargeToKeepStaysWithItsOwnerAndTheTextIsTyped)
{
    TargetProcess editor(QStringLiteral("Editor"));
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(editor.windowId && owner.windowId);
    const qsizetype size = QtClipboard::snapshotSizeLimit + 1;
    owner.setLongClipboard(size);
    ASSERT_TRUE(clipboardOwnedBy(owner));
    ASSERT_NO_FATAL_FAILURE(insertionIsTyped(editor));
    EXPECT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("the clipboard stays with its owner")); }))
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(clipboardOwnedBy(owner)) << "the clipboard is still its owner's";
    // It still answers another program (the list of its formats: a paste of
    // the whole text is the late owner's test below).
    const std::optional<QByteArray> formats = pastedClipboard(QStringLiteral("TARGETS"));
    ASSERT_TRUE(formats.has_value()) << "the owner answers";
    EXPECT_TRUE(formats->contains("UTF8_STRING")) << formats->toStdString();
}

// xclip announces no size for what it hands over piece by piece, so a content
// over the limit shows only once the limit is passed (or the time budget
// ends first); the transfer is then read on to its end without keeping it.
// xclip keeps its clipboard, whole, and goes on serving it; the text is typed
// and the log says the clipboard was left with its owner.
TEST_F(X11Insertion, AnXclipClipboardOverTheLimitIsReadToTheEndAndStaysWithXclip)
{
    const qsizetype size = QtClipboard::snapshotSizeLimit + 6 * 1024 * 1024;
    const struct {
        QString type;
        QString format; // as the snapshot names it
        QByteArray data;
    } cases[] = {
        { QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain"), longText(size) },
        { QStringLiteral("image/png"), QStringLiteral("image/png"), longPicture(size) },
    };
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    for (const auto& clip : cases) {
        SCOPED_TRACE(clip.type.toStdString());
        logs.clear();
        editor.setText(QString());
        XclipOwner owner(clip.data, clip.type);
        ASSERT_TRUE(owner.isReady()) << owner.errors().toStdString();
        ASSERT_NO_FATAL_FAILURE(insertionIsTyped(editor));

        // The transfer is read on beside the insertion; xclip serves the
        // next paste once it has ended (it drops a request that comes before).
        EXPECT_TRUE(test::waitUntil([&] {
            return logs.contains(QStringLiteral("[Clipboard] The clipboard's %1 was read to its end without being kept; "
                                                "the clipboard stays with its owner")
                                     .arg(clip.format));
        })) << logs.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(owner.isRunning()) << owner.errors().toStdString();
        EXPECT_TRUE(owner.ownsClipboard());
        const std::optional<QByteArray> pasted = owner.pasted();
        EXPECT_TRUE(pasted.has_value()) << "xclip answers";
        if (pasted) {
            EXPECT_EQ(pasted->size(), clip.data.size());
            EXPECT_EQ(sha256(*pasted), sha256(clip.data));
        }
    }
}

// The user's clipboard is read on a worker: the interface thread goes on
// with its events while a large content arrives piece by piece.
TEST_F(X11Insertion, TheClipboardSnapshotLeavesTheInterfaceThreadFree)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(owner.windowId);
    constexpr qsizetype length = 1'500'000;
    owner.setLongClipboard(length);

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(0);
    auto snapshot = test::launch(Clipboard::shared().snapshotInBackground());
    EXPECT_FALSE(snapshot->has_value()) << "the snapshot is not taken on the interface thread";
    ASSERT_TRUE(test::waitUntil([&] { return snapshot->has_value(); }, 30000));
    timer.stop();
    EXPECT_GT(ticks, 0);

    const Clipboard::Snapshot& taken = **snapshot;
    const auto text = std::find_if(taken.formats.begin(), taken.formats.end(),
                                   [](const auto& format) { return format.first == QLatin1String("text/plain"); });
    ASSERT_NE(text, taken.formats.end());
    ASSERT_EQ(text->second.size(), length);
    EXPECT_TRUE(text->second.startsWith("0123456789012"));
    EXPECT_TRUE(text->second.endsWith("56789"));
}

// A format over the size limit is dropped as soon as its size shows, and
// says so; the time budget holds inside a format.
TEST_F(X11Insertion, ASnapshotDropsFormatsOverItsLimits)
{
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(owner.windowId);
    owner.setLongClipboard(3'000'000);

    const std::optional<x11::SelectionContent> limited = x11::readSelection("CLIPBOARD", 30000, 1024 * 1024, 2 * 1024 * 1024);
    ASSERT_TRUE(limited.has_value());
    for (const auto& [format, data] : limited->formats)
        EXPECT_LE(data.size(), 1024 * 1024) << format.toStdString();
    EXPECT_TRUE(limited->dropped.contains(QStringLiteral("text/plain (larger than 1 MB)")))
        << limited->dropped.join(QLatin1Char('\n')).toStdString();

    // No time at all: nothing is read, and the log says what was left.
    const std::optional<x11::SelectionContent> late = x11::readSelection("CLIPBOARD", 0, 1 << 30, 1 << 30);
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(late->formats.isEmpty());
    EXPECT_FALSE(late->dropped.isEmpty());

    // Owned by nobody: an empty content, nothing dropped.
    const std::optional<x11::SelectionContent> none = x11::readSelection("PARLEN_TEST_UNOWNED", 30000, 1 << 30, 1 << 30);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->formats.isEmpty());
    EXPECT_TRUE(none->dropped.isEmpty());
}

// A clipboard owner that hands its text over piece by piece at a chosen pace
// (a program of its own, see SlowClipboardOwner.cpp).
class SlowOwner : public ChildWindow {
public:
    SlowOwner(int pieces, int paceMs)
        : ChildWindow(QStringLiteral(PARLEN_X11_SLOW_CLIPBOARD_OWNER),
                      { QStringLiteral("--pieces"), QString::number(pieces), QStringLiteral("--piece-size"),
                        QString::number(pieceSize), QStringLiteral("--pace-ms"), QString::number(paceMs) })
    {
    }
    // Its latest transfer: "going", "complete", "abandoned" or "idle".
    QString state() { return request(QStringLiteral("state"), QStringLiteral("state")).section(QLatin1Char(' '), 0, 0); }
    int piecesHanded() { return request(QStringLiteral("state"), QStringLiteral("state")).section(QLatin1Char(' '), 1, 1).toInt(); }
    // Every piece from now on as soon as it is asked for.
    void hurry() { request(QStringLiteral("fast"), QStringLiteral("ok")); }

    static constexpr int pieceSize = 4096;
};

// A Qt program holding a large text that it hands over, the first time, only
// when told (see LateClipboardOwner.cpp).
class LateOwner : public ChildWindow {
public:
    explicit LateOwner(qsizetype size)
        : ChildWindow(QStringLiteral(PARLEN_X11_LATE_CLIPBOARD_OWNER), { QStringLiteral("--size"), QString::number(size) })
    {
        digest = next(QStringLiteral("content ")).section(QLatin1Char(' '), 1).toLatin1();
    }
    // It was asked for its text and is holding the answer back.
    bool wasAsked() { return !next(QStringLiteral("asked")).isEmpty(); }
    void answer() { m_process.write("answer\n"); }
    // How many of its writes went to a window that was gone.
    int lostWrites() { return request(QStringLiteral("lost"), QStringLiteral("lost")).toInt(); }

    QByteArray digest;
};

// The program's clipboard snapshot in a process of its own (see
// SnapshotAtQuit.cpp), to be quit while it reads.
class SnapshotProgram : public ChildWindow {
public:
    SnapshotProgram() : ChildWindow(QStringLiteral(PARLEN_X11_SNAPSHOT_AT_QUIT), {}) { }
    void quit() { m_process.write("quit\n"); }
    // It ended, and not by a crash (the limit only stops a test whose quit hangs).
    bool hasEnded()
    {
        return m_process.waitForFinished(eventWaitLimitMs) && m_process.exitStatus() == QProcess::NormalExit
            && m_process.exitCode() == 0;
    }
};

// A slow owner holds neither the insertion nor the next one: the insertion
// waits no longer than the snapshot's time budget, the text arrives while the
// owner is still handing its clipboard over, and that transfer is read on to
// its end beside it, so the owner keeps serving its clipboard.
TEST_F(X11Insertion, ASlowOwnerHandingOverPiecesHoldsUpNoInsertion)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    constexpr int pieces = 200;
    SlowOwner owner(pieces, 2500);
    ASSERT_TRUE(owner.windowId);
    ASSERT_NO_FATAL_FAILURE(insertionIsTyped(editor));
    EXPECT_EQ(owner.state(), QStringLiteral("going")) << "the text did not wait for the owner's transfer";
    EXPECT_LT(owner.piecesHanded(), pieces);

    owner.hurry();
    EXPECT_TRUE(test::waitUntil([&] { return owner.state() == QLatin1String("complete"); })) << owner.state().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("the clipboard stays with its owner")); }))
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(XclipOwner::clipboardOwner(), owner.windowId);
    const std::optional<QByteArray> pasted = pastedClipboard(QStringLiteral("UTF8_STRING"));
    ASSERT_TRUE(pasted.has_value()) << "the owner goes on serving its clipboard";
    EXPECT_EQ(pasted->size(), qsizetype(pieces) * SlowOwner::pieceSize);
}

// A quit while a snapshot's transfer is still being read on ends the program
// without waiting for the owner: the owner is left before its last piece.
TEST_F(X11Insertion, AQuitDuringASlowTransferDoesNotWaitForTheOwner)
{
    // Read on to its end, the transfer would take about half a minute.
    SlowOwner owner(12, 2500);
    ASSERT_TRUE(owner.windowId);
    SnapshotProgram program;
    ASSERT_TRUE(program.pid);
    // Well into the transfer (past the snapshot's time budget, when nothing
    // waits for the reading any more).
    ASSERT_TRUE(test::waitUntil([&] {
        const QString state = owner.state();
        return owner.piecesHanded() >= 3 || state == QLatin1String("complete") || state == QLatin1String("abandoned");
    }));
    ASSERT_EQ(owner.state(), QStringLiteral("going"));

    program.quit();
    EXPECT_TRUE(program.hasEnded());
    EXPECT_EQ(owner.state(), QStringLiteral("abandoned")) << "the quit did not wait for the transfer's end";
}

// An owner of a large clipboard that answers only after the snapshot's time
// budget (a Qt program busy preparing it) finds the snapshot's window still
// there: its transfer is read to the end, and it keeps serving its clipboard.
// Any content handed over piece by piece shows it; a size that a loaded
// machine pastes well within the test's limits.
TEST_F(X11Insertion, AnOwnerAnsweringAfterTheBudgetKeepsServingItsClipboard)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    LateOwner owner(16 * 1024 * 1024);
    ASSERT_TRUE(owner.windowId);
    ASSERT_EQ(XclipOwner::clipboardOwner(), owner.windowId);

    // The owner holds its answer back until the text has arrived.
    ASSERT_NO_FATAL_FAILURE(insertionIsTyped(editor));
    ASSERT_TRUE(owner.wasAsked());
    owner.answer();

    EXPECT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("the clipboard stays with its owner")); }))
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(XclipOwner::clipboardOwner(), owner.windowId);
    // Another reader, on a connection of its own, gets the whole text.
    const std::optional<x11::SelectionContent> again = x11::readSelection("CLIPBOARD", eventWaitLimitMs, 1 << 30, 1 << 30);
    ASSERT_TRUE(again.has_value());
    const auto text = std::find_if(again->formats.begin(), again->formats.end(),
                                   [](const auto& format) { return format.first == QLatin1String("text/plain"); });
    ASSERT_NE(text, again->formats.end()) << again->dropped.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(sha256(text->second), owner.digest);
    // Served after the late answer, that paste comes after any error the answer met.
    EXPECT_EQ(owner.lostWrites(), 0) << "the late answer went to a window that was gone";
}

} // namespace

// A dialog of the desktop's own shell (a run dialog, a menu's search field)
// holds the keyboard, and the window manager still names the window before it
// active: a dictation for that window is told as it went (into the dialog's
// field, or nowhere), nothing reaches the window behind, and the user's
// clipboard comes back. The windows here get the program's usual wait for a
// fetch: what the dialog reads is no fetch of the window behind it.
class X11ShellDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(X11Workspace().isAvailable());
    }
    void TearDown() override
    {
        EXPECT_TRUE(test::waitUntil([] { return !TextInserter::shared().isRestorePending(); }));
    }

    TextInserter& inserter = TextInserter::shared();
    test::LogCapture logs;
};

TEST_F(X11ShellDialog, WhatTheUserIsToldMatchesTheDialogsFieldAndTheClipboardComesBack)
{
    TargetProcess editor(QStringLiteral("Editor"));
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(editor.windowId && owner.windowId);
    owner.setClipboard(QStringLiteral("stará schránka"));
    ASSERT_TRUE(activate(editor));
    const TargetWindow target = inserter.activeWindow();
    ASSERT_EQ(target.id, editor.windowId);

    // The desktop's shell is a program of its own (a copy of the window's program is another program).
    QTemporaryDir shellFolder;
    const QString shell = shellFolder.filePath(QStringLiteral("desktop-shell"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PARLEN_PASTE_TARGET), shell));
    TargetProcess dialog(QStringLiteral("Run dialog"), { QStringLiteral("--shell-dialog") }, shell);
    ASSERT_TRUE(dialog.windowId) << "the dialog holds the keyboard";
    ASSERT_EQ(inserter.activeWindow().id, editor.windowId) << "the dialog is no window the window manager names active";

    const QString text = QStringLiteral("dobrý den");
    const InsertionResult result = finish(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));

    // A key typed afterwards reaches the dialog after anything the insertion sent it.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("x") }), 0);
    ASSERT_TRUE(test::waitUntil([&] { return dialog.text().endsWith(QLatin1Char('x')); }));
    const QString told = result.inserted() ? text : QString();
    EXPECT_EQ(dialog.text(), told + QLatin1Char('x')) << "told: " << ::testing::PrintToString(result.outcome);
    EXPECT_EQ(editor.text(), QString());
    EXPECT_FALSE(result.onClipboard) << "the user's clipboard, not the dictation, is on the clipboard";

    ASSERT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }));
    EXPECT_TRUE(test::waitUntil([&] { return owner.clipboard().text == QStringLiteral("stará schránka"); }))
        << owner.clipboard().text.toStdString() << "\n"
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(owner.clipboard().picture, QStringLiteral("4x3#12ab34"));
}
