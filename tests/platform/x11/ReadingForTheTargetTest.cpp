// Pastes whose clipboard another reader fetches for the target, on a real X
// server (run by with-xvfb.sh): a process of the same program serving the
// window (as Wine's desktop process does for every Wine window), a window
// whose program reads for a window at the other end of a connection (as a
// remote-desktop viewer or ssh forwarding does), with or without a clipboard
// program there that copies every new owner's text, the real TigerVNC viewer
// and server, and a clipboard program reading for itself. The window gets the
// dictated text once and nothing of the user's clipboard, the result and the
// log say what it got, and the user's clipboard and primary selection come
// back, also at the other end, but only once the window there has the text:
// for a window that pastes at once and for one that is busy at the paste.
//
// The program's time is the virtual clock's: it moves only as a test moves
// it, and what other processes do is awaited with the program's time
// standing, so that none of the program's waits ends while another process
// still works for a moment of the test.

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"
#include "platform/X11Connection.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "processing/TextInserter.h"
#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/LogCapture.h"
#include "support/ProgramTime.h"
#include "support/RecordingXterm.h"
#include "support/ScopedEnvironment.h"
#include "support/Wait.h"
#include "support/X11PasteKeys.h"
#include "support/X11TargetWindow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <cstring>
#include <functional>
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

// New owners of the clipboard on the X display `display`, as its server
// tells them (XFixes).
class ClipboardOwners {
public:
    explicit ClipboardOwners(const QString& display)
    {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        free(xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 5, 0), nullptr));
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
        m_eventBase = extension && extension->present ? extension->first_event : 0;
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, 9, "CLIPBOARD"), nullptr);
        const xcb_atom_t clipboard = reply ? reply->atom : XCB_NONE;
        free(reply);
        xcb_xfixes_select_selection_input(m_connection, window, clipboard, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    ~ClipboardOwners() { xcb_disconnect(m_connection); }
    ClipboardOwners(const ClipboardOwners&) = delete;
    ClipboardOwners& operator=(const ClipboardOwners&) = delete;

    // How many new owners the server told of so far.
    int count()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if (m_eventBase && (event->response_type & 0x7f) == m_eventBase + XCB_XFIXES_SELECTION_NOTIFY)
                ++m_count;
            free(event);
        }
        return m_count;
    }

private:
    xcb_connection_t* m_connection;
    uint8_t m_eventBase = 0;
    int m_count = 0;
};

// A VNC session on an X display of its own (Xvnc) with a window manager and
// a clipboard program inside, as VNC start-up files start them (vncconfig,
// or autocutsel, which takes a copy of every new clipboard at once), shown
// on this display by the TigerVNC viewer. The viewer tells the session of
// every new clipboard of this display, and reads it when the session asks.
class VncSession {
public:
    explicit VncSession(const QStringList& clipboardProgram)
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
        m_clipboardProgram.start(clipboardProgram.first(), clipboardProgram.mid(1));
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

// A clipboard history program of its own kind (ClipboardFollower.cpp).
class ClipboardFollower : public ChildWindow {
public:
    ClipboardFollower() : ChildWindow(QStringLiteral(PARLEN_X11_CLIPBOARD_FOLLOWER), {}) { }
    int noticed() { return request(QStringLiteral("seen"), QStringLiteral("seen")).toInt(); }
    QString read() { return decoded(request(QStringLiteral("read"), QStringLiteral("read"))); }
};

struct ReaderCase {
    const char* name;
    QStringList arguments;
    // The window acts on the paste chord only when told, `busyFor` after
    // the insertion is over.
    bool busy = false;
    // What the paste keys wait for: the reader's copy for the clipboard
    // program at the other end, its notice of the new owner, or nothing.
    enum { copy, notice, nothing } beforeKeys = notice;
    // What this program gets to see at the keys, awaited before its time
    // moves on: the window's paste, the reader's copy for the other end, or
    // nothing (the window pastes a copy, or is busy).
    enum { pastes, copies, none } atTheKeys = none;
    // A clipboard program at the other end keeps a copy, which the window
    // there pastes without any read this program sees.
    bool pastesFromCopy = false;
    // The reader's request goes out ("--ask-when-told") right before the
    // paste keys, when the program has nothing more to handle before them.
    bool asksJustBeforeTheKeys = false;
};

// How long a window busy at the paste takes to get to it.
constexpr Milliseconds busyFor { 2000 };
// Longer than any of the program's waits for a paste and its restore.
constexpr Milliseconds longerThanTheProgramWaits = TextInserter::fetchWaitLimit + TextInserter::lateFetchWatchLimit
    + Milliseconds(120'000);

// Runs the program's time on until `done`, a step after each pass through
// the events that came meanwhile: a session behind a viewer answers in real
// time, which on a busy machine can outlast the program's own time run on
// without pause (the program then still waits for an answer of the session's
// when its time is up).
bool runProgramTimeWithTheSession(VirtualClock& clock, const std::function<bool()>& done)
{
    return test::waitUntil([&] {
        if (done())
            return true;
        clock.advance(TextInserter::restorePollInterval);
        return done();
    });
}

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
        EXPECT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [] { return !TextInserter::shared().isRestorePending(); }));
    }

    // The user has copied a text with a picture and selected another text.
    void userCopies()
    {
        owner.setClipboard(earlierClipboard);
        owner.setText(earlierSelection);
        owner.select(0, int(earlierSelection.size()));
        QClipboard* qtClipboard = QGuiApplication::clipboard();
        ASSERT_TRUE(test::waitUntil([&] { return !qtClipboard->ownsClipboard() && !qtClipboard->ownsSelection(); }));
    }

    bool clipboardIsBack()
    {
        return QGuiApplication::clipboard()->text(QClipboard::Clipboard) == earlierClipboard && !inserter.isRestorePending();
    }

    // A dictation is pasted into a window started with `c.arguments`.
    void pasteThroughReader(const ReaderCase& c)
    {
        SCOPED_TRACE(c.name);
        logs.clear();
        userCopies();
        QClipboard* qtClipboard = QGuiApplication::clipboard();

        TargetProcess window(QString::fromLatin1(c.name), c.arguments);
        ASSERT_TRUE(window.windowId);
        ASSERT_TRUE(activate(window));
        const TargetWindow target = inserter.activeWindow();
        ASSERT_EQ(target.id, window.windowId);
        // Terminals of the xterm kind paste the primary selection.
        const int selection = c.arguments.contains(QStringLiteral("st")) ? 1 : 0;
        const Seen before = seenBy(window);

        const QString text = QStringLiteral("Dobrý den %1").arg(++round);
        const int chords = keys.chords;
        bool asked = false;
        if (c.asksJustBeforeTheKeys) {
            keys.justBeforeTheKeys = [&] {
                asked = window.requestWithoutEvents(QStringLiteral("ask"), QStringLiteral("asked")).isEmpty();
            };
        }
        HeldShift shift;
        ASSERT_TRUE(shift.isHeld());
        const auto result = test::launch(
            inserter.insertWithLeadingSpace(text, QString(), target, ClipboardAfterInsertion::restorePrevious));
        ASSERT_TRUE(test::waitUntil([] { return Clipboard::shared().holdsOwnContent(); }));
        if (c.beforeKeys != ReaderCase::nothing) {
            ASSERT_TRUE(test::waitUntil([&] {
                const Seen seen = seenBy(window);
                return c.beforeKeys == ReaderCase::copy ? seen.copied[selection] > before.copied[selection]
                                                        : seen.noticed[selection] > before.noticed[selection];
            })) << "the reader saw the text before the paste keys";
        }
        shift.letGo();
        ASSERT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return keys.chords > chords; }));
        EXPECT_EQ(asked, c.asksJustBeforeTheKeys) << "the reader's request reached the X server just before the keys";
        if (c.atTheKeys == ReaderCase::pastes) {
            EXPECT_TRUE(test::waitUntil([&] { return window.text() == text; })) << window.text().toStdString();
        }
        if (c.atTheKeys == ReaderCase::copies) {
            EXPECT_TRUE(test::waitUntil([&] { return seenBy(window).copied[selection] > before.copied[selection]; }));
        }
        ASSERT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return result->has_value(); }));
        const InsertionResult inserted = **result;

        if (c.busy) {
            runProgramTime(clock, busyFor);
            if (c.pastesFromCopy) {
                EXPECT_NE(qtClipboard->text(QClipboard::Clipboard), earlierClipboard)
                    << "the user's clipboard came back before the window at the other end pasted";
            }
            window.releasePaste();
        }
        EXPECT_TRUE(test::waitUntil([&] { return !window.text().isEmpty(); })) << "the window got nothing";
        EXPECT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return clipboardIsBack(); }))
            << "the user's clipboard is not back: it holds \"" << qtClipboard->text(QClipboard::Clipboard).toStdString() << "\"\n"
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(window.text(), text) << "the window got the user's clipboard or selection, or the text twice";
        EXPECT_EQ(qtClipboard->text(QClipboard::Selection), earlierSelection) << "the user's selection is not back";
        // Another program pastes the user's clipboard, picture and all.
        const TargetProcess::Clip clip = owner.clipboard();
        EXPECT_EQ(clip.text, earlierClipboard);
        EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34"));
        // So does the other end: its clipboard program took the user's clipboard.
        if (c.pastesFromCopy) {
            EXPECT_TRUE(test::waitUntil([&] { return farCopyOf(window) == earlierClipboard; })) << farCopyOf(window).toStdString();
        }

        // What the user is told agrees with what the window got: the text
        // counts as inserted, at once or when its late fetch was seen (which
        // takes back the card that sent the user to paste it by hand).
        EXPECT_TRUE(inserted.outcome == InsertionOutcome::inserted || inserted.outcome == InsertionOutcome::notFetched)
            << int(inserted.outcome);
        if (inserted.outcome == InsertionOutcome::notFetched) {
            EXPECT_TRUE(logs.contains(QStringLiteral("fetched the pasted text late")))
                << "the text went in, but the user was told to paste it by hand\n"
                << logs.messages().join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_FALSE(logs.contains(QStringLiteral("did not fetch"))) << logs.messages().join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_EQ(inserter.lastInsertedText(), text);
    }

    static QString farCopyOf(TargetProcess& window)
    {
        return decoded(window.request(QStringLiteral("farcopy"), QStringLiteral("farcopy")));
    }

    const QString earlierClipboard = QStringLiteral("stará schránka");
    const QString earlierSelection = QStringLiteral("starý výběr");
    TargetProcess owner { QStringLiteral("Clipboard owner") };
    int round = 0;
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    KeysWithAMomentBefore keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    TextInserter& inserter = TextInserter::shared();
    test::LogCapture logs;
};

const QString followOwner = QStringLiteral("--follow-owner");
const QString farClipboardProgram = QStringLiteral("--far-clipboard-program");
const QString holdPaste = QStringLiteral("--hold-paste");
const QString askWhenTold = QStringLiteral("--ask-when-told");
const QStringList terminal { QStringLiteral("-name"), QStringLiteral("st") };
// A reader standing in for a remote-desktop viewer is named as TigerVNC's is.
const QStringList viewer { QStringLiteral("-name"), QStringLiteral("vncviewer") };

// A process of the same program that serves the window: it asks the new
// owner for its formats before the paste keys, and reads the text only when
// the window pastes, at once or once it is no longer busy.
TEST_F(X11ReadingForTheTarget, ADesktopProcessReadingForTheWindowPastesTheTextOnceAndTheClipboardComesBack)
{
    const ReaderCase cases[] = {
        { "window pasting at once", { QStringLiteral("--desktop-process") }, false, ReaderCase::notice, ReaderCase::pastes },
        { "busy window", { QStringLiteral("--desktop-process"), holdPaste }, true },
    };
    for (const ReaderCase& c : cases)
        pasteThroughReader(c);
}

// One client reading for the window at the other end and for a clipboard
// program there, which copies every new owner's text: the window there is
// busy at the paste and pastes that program's copy later. Whether the copy
// was taken before the paste keys or after them, it is the dictated text,
// never the user's clipboard or selection; those come back, at the other end
// too, once the window there has had a while to paste.
TEST_F(X11ReadingForTheTarget, AWindowBehindAReaderThatCopiesForAClipboardProgramNeverPastesTheOldClipboard)
{
    const ReaderCase cases[] = {
        { "copy before the paste keys", { followOwner, farClipboardProgram, holdPaste }, true, ReaderCase::copy,
          ReaderCase::none, true },
        { "copy after the paste keys, by a viewer",
          viewer + QStringList { followOwner, farClipboardProgram, QStringLiteral("--far-copy-after-keys"), holdPaste },
          true, ReaderCase::nothing, ReaderCase::copies, true },
        { "terminal pasting the primary selection", terminal + QStringList { followOwner, farClipboardProgram, holdPaste }, true,
          ReaderCase::copy, ReaderCase::none, true },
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
        { "window pasting from the copy", { followOwner, farClipboardProgram }, false, ReaderCase::copy, ReaderCase::none, true },
        { "terminal pasting the primary selection from the copy", terminal + QStringList { followOwner, farClipboardProgram },
          false, ReaderCase::copy, ReaderCase::none, true },
        { "no clipboard program at the other end", { followOwner }, false, ReaderCase::notice, ReaderCase::pastes },
        { "no clipboard program at the other end, busy window", { followOwner, holdPaste }, true },
    };
    for (const ReaderCase& c : cases)
        pasteThroughReader(c);
}

// A reader whose request reached the X server just before the paste keys,
// and which this program handles only after it sent them, asked before the
// keys: Wine's desktop process that noticed the text at the last moment
// reads it for the window when the window pastes (the paste is delivered),
// and a copy for the other end taken then is a copy the window there pastes
// from, busy, later: the user's clipboard waits for it.
TEST_F(X11ReadingForTheTarget, ARequestThatReachedTheServerBeforeThePasteKeysCountsAsBeforeThem)
{
    ReaderCase cases[] = {
        { "desktop process noticing the text just before the keys", { QStringLiteral("--desktop-process"), askWhenTold }, false,
          ReaderCase::nothing, ReaderCase::pastes },
        { "copy for the other end just before the keys, busy window there",
          { followOwner, farClipboardProgram, askWhenTold, holdPaste }, true, ReaderCase::nothing, ReaderCase::none, true },
    };
    for (ReaderCase& c : cases) {
        c.asksJustBeforeTheKeys = true;
        pasteThroughReader(c);
    }
}

// A clipboard program that asks every new owner for its formats at once and
// reads the text a moment later, after the paste keys, reads for itself:
// with the window never fetching the text, the user is told it was not
// pasted, and the text stays on the clipboard for a paste by hand.
TEST_F(X11ReadingForTheTarget, AClipboardProgramReadingAfterThePasteKeysDoesNotConfirmThePaste)
{
    userCopies();
    ClipboardFollower follower;
    ASSERT_TRUE(follower.pid);
    TargetProcess window(QStringLiteral("Window that never pastes"), { holdPaste });
    ASSERT_TRUE(window.windowId);
    ASSERT_TRUE(activate(window));
    const TargetWindow target = inserter.activeWindow();
    const QString text = QStringLiteral("Dobrý den");
    const int noticed = follower.noticed();

    HeldShift shift;
    ASSERT_TRUE(shift.isHeld());
    const auto result = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(test::waitUntil([] { return Clipboard::shared().holdsOwnContent(); }));
    ASSERT_TRUE(test::waitUntil([&] { return follower.noticed() > noticed; })) << "the clipboard program noticed the text";
    shift.letGo();
    const int chords = keys.chords;
    ASSERT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return keys.chords > chords; }));
    ASSERT_TRUE(test::waitUntil([&] { return window.keys().contains(QStringLiteral("Ctrl+V")); }));
    EXPECT_EQ(follower.read(), text) << "the clipboard program read the text after the paste keys";
    ASSERT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return result->has_value(); }));

    EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched)
        << "the window never pasted, and the user was told the text went in\n"
        << logs.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE((*result)->onClipboard);
    // The program's watch for a late fetch runs its course: the clipboard
    // program's read never counts.
    runProgramTime(clock, TextInserter::lateFetchWatchLimit + TextInserter::restorePollInterval);
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), text) << "the text is not kept for a paste by hand";
    EXPECT_FALSE(logs.contains(QStringLiteral("fetched the pasted text late")));
    EXPECT_FALSE(logs.contains(QStringLiteral("Restored original clipboard")));
    EXPECT_EQ(window.text(), QString());
}

// The real programs: the TigerVNC viewer on this display, Xvnc with
// vncconfig or autocutsel inside. With vncconfig the session asks the viewer
// for the text when the window there pastes; autocutsel has the viewer read
// it at once, before the paste keys, and the window pastes its copy. Either
// way the window gets the text once, at once or busy for a while, and the
// user's clipboard comes back when the user acts elsewhere, or after a while
// in the viewer: then here, and in the session too, where a second paste in
// the window gets it.
TEST_F(X11ReadingForTheTarget, AWindowInAVncSessionGetsTheTextOnceAndThenTheUsersClipboard)
{
    const QStringList vncconfig { QStringLiteral("vncconfig"), QStringLiteral("-nowin") };
    const QStringList autocutsel { QStringLiteral("autocutsel"), QStringLiteral("-selection"), QStringLiteral("CLIPBOARD") };
    const struct {
        const char* name;
        QStringList clipboardProgram;
        bool busy; // acts on the paste chord `busyFor` after the insertion, and the user stays in the viewer
    } cases[] = {
        { "vncconfig, window pasting at once", vncconfig, false },
        { "vncconfig, busy window", vncconfig, true },
        { "autocutsel, window pasting at once", autocutsel, false },
        { "autocutsel, busy window", autocutsel, true },
    };
    QClipboard* qtClipboard = QGuiApplication::clipboard();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool copiesAtOnce = c.clipboardProgram == autocutsel;
        logs.clear();
        owner.setClipboard(earlierClipboard);
        ASSERT_TRUE(test::waitUntil([&] { return !qtClipboard->ownsClipboard(); }));

        VncSession session(c.clipboardProgram);
        ASSERT_TRUE(session.isReady()) << "Xvnc, openbox, " << c.clipboardProgram.first().toStdString()
                                       << " and vncviewer start (scripts/setup-deps.sh)";
        ClipboardOwners sessionOwners(session.display);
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
        const int chords = keys.chords;
        const int ownersBefore = sessionOwners.count();
        HeldShift shift;
        ASSERT_TRUE(shift.isHeld());
        const auto result = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
        ASSERT_TRUE(test::waitUntil([] { return Clipboard::shared().holdsOwnContent(); }));
        // The session has heard of the new clipboard (and autocutsel has had
        // the viewer read it) before the window there pastes.
        ASSERT_TRUE(test::waitUntil([&] { return sessionOwners.count() > ownersBefore; }));
        if (copiesAtOnce) {
            // The program behind the viewer is not known: the text is on
            // both selections, and the viewer passes on the one changed last.
            ASSERT_TRUE(test::waitUntil([&] {
                return Clipboard::shared().readsBy(target).value_or(0) + Clipboard::shared().primaryReadsBy(target).value_or(0) > 0;
            })) << "the viewer read the text for autocutsel";
        }
        shift.letGo();
        ASSERT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return keys.chords > chords; }));
        if (!c.busy) {
            EXPECT_TRUE(test::waitUntil([&] { return remote->text() == text; })) << remote->text().toStdString();
        }
        ASSERT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return result->has_value(); }));
        if (c.busy) {
            runProgramTime(clock, busyFor);
            EXPECT_NE(qtClipboard->text(QClipboard::Clipboard), earlierClipboard)
                << "the user's clipboard came back before the window in the session pasted";
            remote->releasePaste();
            EXPECT_TRUE(test::waitUntil([&] { return !remote->text().isEmpty(); })) << "the window got nothing";
        }
        EXPECT_EQ(remote->text(), text) << "the window got the user's clipboard, or the text twice";
        if (!c.busy || copiesAtOnce) {
            EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted)
                << "the text went in, but the user was told to paste it by hand\n"
                << logs.messages().join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_TRUE(runProgramTime(clock, longerThanTheProgramWaits,
                                       [&] { return logs.contains(QStringLiteral("fetched the pasted text late")); }))
                << logs.messages().join(QLatin1Char('\n')).toStdString();
        }

        if (!c.busy) {
            // The user goes on in another window: the clipboard is theirs again at once.
            requestActivation(owner.windowId);
            ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == owner.windowId; }));
            EXPECT_TRUE(runProgramTime(clock, TextInserter::restoreGrace + 10 * TextInserter::restorePollInterval,
                                       [&] { return clipboardIsBack(); }))
                << "the user went on elsewhere, and the clipboard is not back";
        }
        EXPECT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] { return clipboardIsBack(); }))
            << "the user's clipboard is not back: it holds \"" << qtClipboard->text(QClipboard::Clipboard).toStdString() << "\"";
        EXPECT_EQ(owner.clipboard().text, earlierClipboard);

        // In the session too: back in the viewer (which tells the session of
        // a new clipboard only while it has the focus), a second paste in the
        // window there gets the user's clipboard, not the dictation again.
        requestActivation(session.viewerWindow);
        ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == session.viewerWindow; }));
        EXPECT_TRUE(test::waitUntil([&] { return remote->clipboard().text == earlierClipboard; }))
            << "the session's clipboard holds \"" << remote->clipboard().text.toStdString() << "\"";
        ASSERT_TRUE(keys.paste(target));
        EXPECT_TRUE(test::waitUntil([&] { return remote->text() == text + earlierClipboard; }))
            << "the second paste in the session gave \"" << remote->text().toStdString() << "\"";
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

    VncSession session({ QStringLiteral("autocutsel"), QStringLiteral("-selection"), QStringLiteral("CLIPBOARD") });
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
    const int chords = keys.chords;
    auto result = test::launch(inserter.insert(text, target, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(runProgramTimeWithTheSession(clock, [&] { return keys.chords > chords || result->has_value(); }));
    if (keys.chords > chords) {
        // What the keys bring reaches the xterm's shell through the viewer
        // and the session, with the program's time standing.
        EXPECT_TRUE(test::waitUntil([&] { return !dictated().isEmpty(); }))
            << "the paste keys brought nothing to the xterm's shell";
    }
    ASSERT_TRUE(runProgramTimeWithTheSession(clock, [&] { return result->has_value(); }));
    const InsertionResult& inserted = **result;
    // A busy machine may keep the xterm from its paste past the program's
    // wait: the late fetch then takes back what the user was told.
    if (inserted.inserted() || inserted.outcome == InsertionOutcome::notFetched) {
        EXPECT_TRUE(test::waitUntil([&] { return dictated() == text.toUtf8(); }))
            << "told " << (inserted.inserted() ? "inserted" : "to paste it by hand")
            << ", and the xterm's shell received: " << xterm->received().toHex(' ').toStdString() << "\n"
            << logs.messages().join(QLatin1Char('\n')).toStdString();
        if (!inserted.inserted())
            EXPECT_TRUE(runProgramTime(clock, longerThanTheProgramWaits,
                                       [&] { return logs.contains(QStringLiteral("fetched the pasted text late")); }))
                << "the text went in, but the user was told to paste it by hand";
        EXPECT_TRUE(runProgramTime(clock, longerThanTheProgramWaits, [&] {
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
