// Pastes whose clipboard another reader fetches for the target, on a real X
// server (run by with-xvfb.sh): a desktop process of its own serving the
// window (as Wine's does for every Wine window), and a window whose program
// reads for a window at the other end of a connection (as a remote-desktop
// viewer or ssh forwarding does), with or without a clipboard program there
// that copies every new owner's text. The window gets the dictated text once
// and nothing of the user's clipboard, the result and the log say what it
// got, and the user's clipboard and primary selection are back at the end,
// for a window that pastes at once and for one that is busy at the paste.

#include "platform/Clipboard.h"
#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"
#include "processing/TextInserter.h"
#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/LogCapture.h"
#include "support/PasteFetchWait.h"
#include "support/RecordingXterm.h"
#include "support/ScopedEnvironment.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstring>
#include <memory>
#include <optional>

using namespace parlen;
using namespace parlen::test;

namespace {

// The left Shift key held down (as the user may hold a key when the paste is
// due: the paste keys wait for it), until `letGo()` or the end of the scope.
class HeldShift {
public:
    HeldShift()
    {
        xcb_connection_t* c = x11::Connection::shared()->raw();
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
        xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, 0xffe1 /* Shift_L */) : nullptr;
        m_code = codes ? codes[0] : 0;
        free(codes);
        if (symbols)
            xcb_key_symbols_free(symbols);
        if (m_code) {
            xcb_test_fake_input(c, XCB_KEY_PRESS, m_code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            x11::Connection::shared()->sync();
        }
    }
    ~HeldShift() { letGo(); }
    HeldShift(const HeldShift&) = delete;
    HeldShift& operator=(const HeldShift&) = delete;

    bool isHeld() const { return m_code != 0; }
    void letGo()
    {
        if (!m_code)
            return;
        xcb_test_fake_input(x11::Connection::shared()->raw(), XCB_KEY_RELEASE, m_code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        x11::Connection::shared()->sync();
        m_code = 0;
    }

private:
    xcb_keycode_t m_code = 0;
};

// What the reader between a test window and the selections has seen (see
// PasteTarget.cpp): new owners noticed, and copies taken for a clipboard
// program at the other end, of the clipboard [0] and the primary selection [1].
struct Seen {
    int noticed[2] = { 0, 0 };
    int copied[2] = { 0, 0 };
};

Seen seenBy(TargetProcess& window)
{
    const QStringList numbers = window.request(QStringLiteral("seen"), QStringLiteral("seen")).split(QLatin1Char(' '));
    Seen seen;
    if (numbers.size() == 4) {
        for (int i = 0; i < 2; ++i) {
            seen.noticed[i] = numbers[i].toInt();
            seen.copied[i] = numbers[2 + i].toInt();
        }
    }
    return seen;
}

// A VNC session on an X display of its own (Xvnc) with a window manager and
// autocutsel inside, as VNC start-up files start them, shown on this display
// by the TigerVNC viewer. The viewer passes every new clipboard of this
// display on to the session, where autocutsel takes a copy at once.
class VncSession {
public:
    VncSession()
    {
        m_server.start(QStringLiteral("sh"),
                       { QStringLiteral("-c"),
                         QStringLiteral("exec Xvnc -displayfd 3 -geometry 800x600 -SecurityTypes None "
                                        "-localhost 3>&1 1>/dev/null 2>/dev/null") });
        waitUntil([&] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; });
        bool valid = false;
        const int number = QString::fromLatin1(m_server.readLine()).trimmed().toInt(&valid);
        if (!valid)
            return;
        display = QStringLiteral(":%1").arg(number);
        QProcessEnvironment inside = QProcessEnvironment::systemEnvironment();
        inside.insert(QStringLiteral("DISPLAY"), display);
        m_windowManager.setProcessEnvironment(inside);
        m_windowManager.start(QStringLiteral("openbox"), {});
        m_clipboardProgram.setProcessEnvironment(inside);
        m_clipboardProgram.start(QStringLiteral("autocutsel"), { QStringLiteral("-selection"), QStringLiteral("CLIPBOARD") });
        m_viewer.start(QStringLiteral("vncviewer"), { QStringLiteral("-SecurityTypes"), QStringLiteral("None"), display });
        waitUntil(
            [&] { return (viewerWindow = windowOfProcess(m_viewer.processId())) || m_viewer.state() == QProcess::NotRunning; });
    }
    ~VncSession()
    {
        for (QProcess* process : { &m_viewer, &m_clipboardProgram, &m_windowManager, &m_server }) {
            process->kill();
            process->waitForFinished(10'000);
        }
    }
    VncSession(const VncSession&) = delete;
    VncSession& operator=(const VncSession&) = delete;

    bool isReady() const { return viewerWindow && m_clipboardProgram.state() == QProcess::Running; }
    // Asks the session's window manager to activate `window` (it may not
    // have taken over the session's windows yet).
    void activate(quint32 window)
    {
        QProcess xdotool;
        QProcessEnvironment inside = QProcessEnvironment::systemEnvironment();
        inside.insert(QStringLiteral("DISPLAY"), display);
        xdotool.setProcessEnvironment(inside);
        xdotool.start(QStringLiteral("xdotool"), { QStringLiteral("windowactivate"), QString::number(window) });
        xdotool.waitForFinished(eventWaitLimitMs);
    }

    QString display;
    quint32 viewerWindow = 0;

private:
    QProcess m_server;
    QProcess m_windowManager;
    QProcess m_clipboardProgram;
    QProcess m_viewer;
};

struct ReaderCase {
    const char* name;
    QStringList arguments;
    // The window acts on the paste chord only when told, once the insertion is over.
    bool busy = false;
    // What the paste keys wait for: the reader's copy for the clipboard
    // program at the other end, its notice of the new owner, or nothing.
    enum { copy, notice, nothing } beforeKeys = notice;
    // A clipboard program at the other end keeps a copy, which the window
    // there pastes without any read this program sees. Busy, that window
    // gets to its paste only once the user's clipboard is back here.
    bool pastesFromCopy = false;
};

class X11ReadingForTheTarget : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(X11Workspace().isAvailable());
        ASSERT_TRUE(owner.windowId);
    }
    void TearDown() override
    {
        // The next test starts with no restore of this one still waiting.
        EXPECT_TRUE(test::waitUntil([] { return !TextInserter::shared().isRestorePending(); }));
    }

    // The user has copied a text with a picture and selected another text;
    // a dictation is pasted into a window started with `c.arguments`.
    void pasteThroughReader(const ReaderCase& c)
    {
        SCOPED_TRACE(c.name);
        logs.clear();
        owner.setClipboard(earlierClipboard);
        owner.setText(earlierSelection);
        owner.select(0, int(earlierSelection.size()));
        QClipboard* qtClipboard = QGuiApplication::clipboard();
        ASSERT_TRUE(test::waitUntil([&] { return !qtClipboard->ownsClipboard() && !qtClipboard->ownsSelection(); }));

        TargetProcess window(QString::fromLatin1(c.name), c.arguments);
        ASSERT_TRUE(window.windowId);
        ASSERT_TRUE(activate(window));
        const TargetWindow target = inserter.activeWindow();
        ASSERT_EQ(target.id, window.windowId);
        // Terminals of the xterm kind paste the primary selection.
        const int selection = c.arguments.contains(QStringLiteral("st")) ? 1 : 0;
        const Seen before = seenBy(window);

        const QString text = QStringLiteral("Dobrý den %1").arg(++round);
        std::shared_ptr<std::optional<InsertionResult>> result;
        {
            // A window that pastes from a copy, or is busy, reads nothing
            // more at the paste: the program is not kept waiting for that.
            std::optional<ScopedEnvironment> shortWait;
            if (c.busy || c.pastesFromCopy)
                shortWait.emplace(pasteFetchWaitVariable, "1");
            HeldShift shift;
            ASSERT_TRUE(shift.isHeld());
            result = test::launch(
                inserter.insertWithLeadingSpace(text, QString(), target, ClipboardAfterInsertion::restorePrevious));
            if (c.beforeKeys != ReaderCase::nothing) {
                ASSERT_TRUE(test::waitUntil([&] {
                    const Seen seen = seenBy(window);
                    return c.beforeKeys == ReaderCase::copy ? seen.copied[selection] > before.copied[selection]
                                                            : seen.noticed[selection] > before.noticed[selection];
                })) << "the reader saw the text before the paste keys";
            }
            shift.letGo();
            ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        }
        const InsertionResult& inserted = **result;
        if (c.busy && !c.pastesFromCopy)
            window.releasePaste();

        EXPECT_TRUE(test::waitUntil([&] {
            return qtClipboard->text(QClipboard::Clipboard) == earlierClipboard && !inserter.isRestorePending();
        })) << "the user's clipboard is not back: it holds \""
            << qtClipboard->text(QClipboard::Clipboard).toStdString() << "\"\n"
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        if (c.busy && c.pastesFromCopy)
            window.releasePaste();
        EXPECT_TRUE(test::waitUntil([&] { return !window.text().isEmpty(); })) << "the window got nothing";
        EXPECT_EQ(window.text(), text) << "the window got the user's clipboard or selection, or the text twice";
        EXPECT_EQ(qtClipboard->text(QClipboard::Selection), earlierSelection) << "the user's selection is not back";
        // Another program pastes the user's clipboard, picture and all.
        const TargetProcess::Clip clip = owner.clipboard();
        EXPECT_EQ(clip.text, earlierClipboard);
        EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34"));

        // What the user is told agrees with what the window got: the text
        // counts as inserted, at once or when its late fetch was seen (which
        // takes back the card that sent the user to paste it by hand).
        EXPECT_TRUE(inserted.outcome == InsertionOutcome::inserted || inserted.outcome == InsertionOutcome::notFetched)
            << int(inserted.outcome);
        if (inserted.outcome == InsertionOutcome::notFetched) {
            EXPECT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("fetched the pasted text late")); }))
                << "the text went in, but the user was told to paste it by hand\n"
                << logs.messages().join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_FALSE(logs.contains(QStringLiteral("did not fetch"))) << logs.messages().join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_EQ(inserter.lastInsertedText(), text);
    }

    const QString earlierClipboard = QStringLiteral("stará schránka");
    const QString earlierSelection = QStringLiteral("starý výběr");
    TargetProcess owner { QStringLiteral("Clipboard owner") };
    int round = 0;
    TextInserter& inserter = TextInserter::shared();
    test::LogCapture logs;
};

const QString followOwner = QStringLiteral("--follow-owner");
const QString farClipboardProgram = QStringLiteral("--far-clipboard-program");
const QString holdPaste = QStringLiteral("--hold-paste");
const QStringList terminal { QStringLiteral("-name"), QStringLiteral("st") };

// A process of its own that serves the window: it asks the new owner for its
// formats before the paste keys, and reads the text only when the window
// pastes, at once or once it is no longer busy.
TEST_F(X11ReadingForTheTarget, ADesktopProcessReadingForTheWindowPastesTheTextOnceAndTheClipboardComesBack)
{
    const ReaderCase cases[] = {
        { "window pasting at once", { QStringLiteral("--desktop-process") } },
        { "busy window", { QStringLiteral("--desktop-process"), holdPaste }, true },
    };
    for (const ReaderCase& c : cases)
        pasteThroughReader(c);
}

// One client reading for the window at the other end and for a clipboard
// program there, which copies every new owner's text: the window there is
// busy at the paste and pastes that program's copy later. Whether the copy
// was taken before the paste keys or after them, it is the dictated text,
// never the user's clipboard or selection put back meanwhile.
TEST_F(X11ReadingForTheTarget, AWindowBehindAReaderThatCopiesForAClipboardProgramNeverPastesTheOldClipboard)
{
    const ReaderCase cases[] = {
        { "copy before the paste keys", { followOwner, farClipboardProgram, holdPaste }, true, ReaderCase::copy, true },
        { "copy after the paste keys",
          { followOwner, farClipboardProgram, QStringLiteral("--far-copy-after-keys"), holdPaste },
          true,
          ReaderCase::nothing,
          true },
        { "terminal pasting the primary selection", terminal + QStringList { followOwner, farClipboardProgram, holdPaste }, true,
          ReaderCase::copy, true },
    };
    for (const ReaderCase& c : cases)
        pasteThroughReader(c);
}

// The reader took its copy for the clipboard program at the other end before
// the paste keys, and the window there pastes from it without any read this
// program could see: the text counts as inserted and the user's clipboard
// comes back. Without a clipboard program there, the reader reads at the
// paste, as before.
TEST_F(X11ReadingForTheTarget, ATextCopiedBeforeThePasteKeysForTheOtherEndCountsAsInserted)
{
    const ReaderCase cases[] = {
        { "window pasting from the copy", { followOwner, farClipboardProgram }, false, ReaderCase::copy, true },
        { "terminal pasting the primary selection from the copy", terminal + QStringList { followOwner, farClipboardProgram },
          false, ReaderCase::copy, true },
        { "no clipboard program at the other end", { followOwner } },
        { "no clipboard program at the other end, busy window", { followOwner, holdPaste }, true },
    };
    for (const ReaderCase& c : cases)
        pasteThroughReader(c);
}

// The real programs: the viewer reads the dictated text for autocutsel in
// the session (here before the paste keys), and the window there, focused,
// pastes autocutsel's copy, at once or once it is no longer busy, with no
// read this program can see.
TEST_F(X11ReadingForTheTarget, AWindowInAVncSessionWithAutocutselGetsTheTextOnceAndTheClipboardComesBack)
{
    const struct {
        const char* name;
        bool busy;
    } cases[] = { { "window pasting at once", false }, { "busy window", true } };
    QClipboard* qtClipboard = QGuiApplication::clipboard();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        owner.setClipboard(earlierClipboard);
        ASSERT_TRUE(test::waitUntil([&] { return !qtClipboard->ownsClipboard(); }));

        VncSession session;
        ASSERT_TRUE(session.isReady()) << "Xvnc, openbox, autocutsel and vncviewer start (scripts/setup-deps.sh)";
        std::optional<TargetProcess> remote;
        {
            const ScopedEnvironment inside("DISPLAY", session.display.toLatin1());
            remote.emplace(QString::fromLatin1(c.name), c.busy ? QStringList { holdPaste } : QStringList {});
        }
        ASSERT_TRUE(remote->windowId);
        ASSERT_TRUE(test::waitUntil([&] {
            if (remote->hasFocus())
                return true;
            session.activate(remote->windowId);
            return remote->hasFocus();
        })) << "the window in the session has the focus";
        requestActivation(session.viewerWindow);
        ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == session.viewerWindow; }));
        const TargetWindow target = inserter.activeWindow();

        const QString text = QStringLiteral("Dobrý den %1").arg(++round);
        std::shared_ptr<std::optional<InsertionResult>> result;
        {
            // No read follows the keys: the program is not kept waiting for one.
            const ScopedEnvironment shortWait(pasteFetchWaitVariable, "1");
            HeldShift shift;
            ASSERT_TRUE(shift.isHeld());
            result = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
            // The program behind the viewer is not known: the text is on
            // both selections, and the viewer passes on the one changed last.
            ASSERT_TRUE(test::waitUntil([&] {
                return Clipboard::shared().readsBy(target).value_or(0) + Clipboard::shared().primaryReadsBy(target).value_or(0) > 0;
            })) << "the viewer read the text for autocutsel";
            shift.letGo();
            ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        }
        EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted)
            << "the text went in, but the user was told to paste it by hand\n"
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(test::waitUntil([&] {
            return qtClipboard->text(QClipboard::Clipboard) == earlierClipboard && !inserter.isRestorePending();
        })) << "the user's clipboard is not back: it holds \""
            << qtClipboard->text(QClipboard::Clipboard).toStdString() << "\"";
        if (c.busy)
            remote->releasePaste();
        EXPECT_TRUE(test::waitUntil([&] { return !remote->text().isEmpty(); })) << "the window got nothing";
        EXPECT_EQ(remote->text(), text) << "the window got the user's clipboard, or the text twice";
        EXPECT_EQ(owner.clipboard().text, earlierClipboard);
    }
}

} // namespace

// The viewer shows an xterm of the session, which autocutsel's copy of the
// clipboard does not reach: Ctrl+V would reach the shell there as a control
// character, with the viewer's read for autocutsel taken for the paste. The
// program behind the viewer is not known, so it gets the keys that paste in
// terminals and text fields alike: the xterm gets the text once, or the text
// stays on the clipboard and the user is told; never a 0x16 told as inserted.
TEST_F(X11ReadingForTheTarget, ATerminalInAVncSessionGetsTheTextOnceOrTheUserIsTold)
{
    QClipboard* qtClipboard = QGuiApplication::clipboard();
    owner.setClipboard(earlierClipboard);
    ASSERT_TRUE(test::waitUntil([&] { return !qtClipboard->ownsClipboard(); }));

    VncSession session;
    ASSERT_TRUE(session.isReady()) << "Xvnc, openbox, autocutsel and vncviewer start (scripts/setup-deps.sh)";
    std::optional<RecordingXterm> xterm;
    {
        const ScopedEnvironment inside("DISPLAY", session.display.toLatin1());
        xterm.emplace();
    }
    ASSERT_TRUE(xterm->waitUntilReady()) << "xterm runs in the session: " << xterm->describe();
    requestActivation(session.viewerWindow);
    ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == session.viewerWindow; }));
    // The xterm has the keyboard once a key typed here reaches its shell
    // through the viewer (the session's window manager may not have given
    // it the focus yet: the key goes again until one arrives).
    ASSERT_TRUE(test::waitUntil([&] {
        if (!xterm->received().isEmpty())
            return true;
        QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("x") });
        return test::waitUntil([&] { return !xterm->received().isEmpty(); }, 1000);
    })) << "the xterm in the session never got the keyboard";
    const auto dictated = [&] {
        QByteArray received = xterm->received();
        while (received.startsWith('x'))
            received.remove(0, 1);
        return received;
    };
    const TargetWindow target = inserter.activeWindow();
    ASSERT_EQ(target.id, session.viewerWindow);

    logs.clear();
    const QString text = QStringLiteral("Dobrý den ve VNC");
    auto result = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    const InsertionResult& inserted = **result;
    // A busy machine may keep the xterm from its paste past the program's
    // wait: the late fetch then takes back what the user was told.
    if (inserted.inserted() || inserted.outcome == InsertionOutcome::notFetched) {
        EXPECT_TRUE(test::waitUntil([&] { return dictated() == text.toUtf8(); }))
            << "told " << (inserted.inserted() ? "inserted" : "to paste it by hand")
            << ", and the xterm's shell received: " << xterm->received().toHex(' ').toStdString() << "\n"
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        if (!inserted.inserted())
            EXPECT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("fetched the pasted text late")); }))
                << "the text went in, but the user was told to paste it by hand";
        EXPECT_TRUE(test::waitUntil([&] {
            return qtClipboard->text(QClipboard::Clipboard) == earlierClipboard && !inserter.isRestorePending();
        })) << "the user's clipboard is not back: it holds \""
            << qtClipboard->text(QClipboard::Clipboard).toStdString() << "\"";
    } else {
        EXPECT_TRUE(inserted.onClipboard) << "the user was told to paste the text, but it is not on the clipboard";
        EXPECT_EQ(qtClipboard->text(QClipboard::Clipboard), text);
        EXPECT_EQ(dictated(), QByteArray()) << "the xterm's shell received keys nobody meant for it: "
                                            << xterm->received().toHex(' ').toStdString();
    }
    EXPECT_FALSE(xterm->received().contains('\x16'))
        << "the xterm's shell got a Ctrl+V (0x16) in place of the dictation\n"
        << logs.messages().join(QLatin1Char('\n')).toStdString();
}
