// The wlroots protocol client (data-control clipboard, virtual keyboard) and
// sway's IPC in a headless sway session (with-sway.sh), with real Qt windows
// as the targets: native Wayland ones and XWayland ones, and a "terminal".

#include "platform/Clipboard.h"
#include "platform/DesktopSession.h"
#include "platform/FocusWorkspace.h"
#include "platform/KeyInjector.h"
#include "platform/wayland/CompositorIpc.h"
#include "platform/wayland/WaylandClient.h"
#include "processing/TextInserter.h"

#include "base/Clock.h"

#include "support/ChildWindow.h"
#include "support/Coroutines.h"
#include "support/GtkPasteWindow.h"
#include "support/PasteFetchWait.h"
#include "support/QtPrinters.h"
#include "support/RecordingXterm.h"
#include "support/X11TargetWindow.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>

#include <csignal>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

namespace parlen::test {

namespace {

// A tool of the session run to its end while this program's event loop
// keeps serving the clipboard (a blocking wait could not answer its fetch).
QByteArray runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(60000))
        return "<not started>";
    process.write(input);
    process.closeWriteChannel();
    waitUntil([&] { return process.state() == QProcess::NotRunning; });
    return process.readAllStandardOutput();
}

QByteArray pictureBytes()
{
    // Not text: zero bytes and bytes that are no UTF-8.
    static const char bytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe-picture-";
    return QByteArray(bytes, sizeof bytes - 1);
}

wayland::Connection& connection()
{
    wayland::Connection* shared = wayland::Connection::shared();
    if (!shared)
        throw std::runtime_error("no Wayland connection: run through with-sway.sh");
    return *shared;
}

// One virtual keyboard for the whole run, as the program keeps it.
VirtualKeyboardInjector& keyboard()
{
    static std::unique_ptr<VirtualKeyboardInjector> injector = VirtualKeyboardInjector::create(connection());
    if (!injector)
        throw std::runtime_error("no virtual keyboard");
    return *injector;
}

// A paste target on the given Qt platform.
std::unique_ptr<TargetProcess> startTarget(const char* platform, const QString& title, const QStringList& arguments = {})
{
    qputenv("QT_QPA_PLATFORM", platform);
    auto target = std::make_unique<TargetProcess>(title, arguments);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return target;
}

// The session's clipboard, keys and focus, installed for the program's insertions.
struct InstalledSession {
    InstalledSession(Clipboard& clipboard, FocusSource& focus) : installClipboard(clipboard), installFocus(focus) { }
    FocusWorkspace workspace;
    ScopedInstall<Clipboard> installClipboard;
    ScopedInstall<KeyInjector> installKeys { keyboard() };
    ScopedInstall<FocusSource> installFocus;
    ScopedInstall<Workspace> installWorkspace { workspace };
};

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(DesktopSession::current().family, CompositorFamily::wlroots) << "run through with-sway.sh";
        ASSERT_TRUE(wayland::Connection::shared());
        clipboard = DataControlClipboard::create(connection());
        ASSERT_TRUE(clipboard) << "sway offers data-control";
        focus = std::make_unique<SwayFocusSource>(DesktopSession::current().swaySocket);
        ASSERT_TRUE(focus->start());
    }

    // Waits until sway says the window of `target` has the focus.
    TargetWindow focusedTarget(const TargetProcess& target)
    {
        waitUntil([&] { return focus->focusedWindow().pid == target.pid; });
        return focus->focusedWindow();
    }

    // Waits until sway says the window of process `pid` has the focus.
    TargetWindow focusedProcess(qint64 pid)
    {
        waitUntil([&] { return focus->focusedWindow().pid == pid; });
        return focus->focusedWindow();
    }

    void copyPicture()
    {
        const quint64 before = clipboard->changeCount();
        runTool(QStringLiteral("wl-copy"), { QStringLiteral("--type"), QStringLiteral("image/png") }, pictureBytes());
        ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() > before && !clipboard->holdsOwnContent(); }));
    }

    std::unique_ptr<DataControlClipboard> clipboard;
    std::unique_ptr<SwayFocusSource> focus;
};

TEST_F(WaylandSession, ClipboardKeepsEveryFormatAndCountsFetches)
{
    copyPicture();
    const Clipboard::Snapshot saved = clipboard->snapshot();
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_TRUE(saved.formats.contains(qMakePair(QStringLiteral("image/png"), pictureBytes())));
    EXPECT_FALSE(clipboard->text()) << "a picture is no text";

    const QString text = QStringLiteral("Příliš žluťoučký kůň");
    clipboard->setText(text);
    EXPECT_TRUE(clipboard->holdsOwnContent());
    EXPECT_EQ(clipboard->readsBy({}), 0);
    EXPECT_EQ(QString::fromUtf8(runTool(QStringLiteral("wl-paste"), { QStringLiteral("-n") })), text);
    EXPECT_EQ(clipboard->readsBy({}), 1) << "the fetch is what confirms a paste";
    EXPECT_EQ(clipboard->text(), text);

    // Every format comes back, byte for byte.
    clipboard->restore(saved);
    EXPECT_TRUE(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--list-types") }).contains("image/png"));
    EXPECT_EQ(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--type"), QStringLiteral("image/png") }), pictureBytes());

    // A copy in another program ends this one's ownership.
    runTool(QStringLiteral("wl-copy"), { QStringLiteral("jiný text") });
    EXPECT_TRUE(waitUntil([&] { return !clipboard->holdsOwnContent(); }));
    EXPECT_EQ(clipboard->text(), QStringLiteral("jiný text"));
}

// A snapshot keeps to one size total for all its formats, as on X11, and
// says what it could not keep; a text offered under several names is read
// once and counts once.
TEST_F(WaylandSession, ASnapshotKeepsToOneTotalForAllItsFormats)
{
    // Another program owns the clipboard: two formats, each within the
    // total but over it together, and a text under three names.
    const std::unique_ptr<wayland::Connection> ownerConnection = wayland::Connection::open(
        DesktopSession::current().waylandDisplay);
    ASSERT_TRUE(ownerConnection);
    const std::unique_ptr<DataControlClipboard> owner = DataControlClipboard::create(*ownerConnection);
    ASSERT_TRUE(owner);
    // A small total: the owner here serves from this test's own event loop.
    clipboard->snapshotLimit = 1024 * 1024;
    const qsizetype large = clipboard->snapshotLimit / 8 * 5;
    const QByteArray first(large, 'a');
    const QByteArray second(large, 'b');
    const QByteArray text = QStringLiteral("Příliš žluťoučký kůň").toUtf8();
    const QStringList textNames { QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("UTF8_STRING"),
                                  QStringLiteral("text/plain") };
    Clipboard::Snapshot offered;
    offered.formats = { { QStringLiteral("application/x-parlen-first"), first },
                        { QStringLiteral("application/x-parlen-second"), second } };
    for (const QString& name : textNames)
        offered.formats << qMakePair(name, text);
    const quint64 before = clipboard->changeCount();
    owner->restore(offered);
    ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() > before && !clipboard->holdsOwnContent(); }));

    auto taken = launch(clipboard->snapshotInBackground());
    ASSERT_TRUE(waitUntil([&] { return taken->has_value(); }));
    const Clipboard::Snapshot& snapshot = **taken;
    qsizetype total = 0;
    for (const auto& [type, bytes] : snapshot.formats)
        total += bytes.size();
    EXPECT_LE(total, clipboard->snapshotLimit);
    EXPECT_TRUE(snapshot.formats.contains(qMakePair(QStringLiteral("application/x-parlen-first"), first)));
    EXPECT_EQ(snapshot.notKept, QStringList { QStringLiteral("application/x-parlen-second") });
    EXPECT_FALSE(snapshot.isWhole());
    for (const QString& name : textNames)
        EXPECT_TRUE(snapshot.formats.contains(qMakePair(name, text))) << name.toStdString();
}

TEST_F(WaylandSession, PrimarySelectionChangesAreNoClipboardChangesAndEachOfferIsLetGoOnce)
{
    // Selecting text with the mouse changes the primary selection; each
    // change introduces an offer, and only the latest one is held.
    const quint64 changes = clipboard->changeCount();
    for (int change = 1; change <= 3; ++change) {
        const QString text = QStringLiteral("vybraný text %1").arg(change);
        runTool(QStringLiteral("wl-copy"), { QStringLiteral("--primary"), text });
        ASSERT_TRUE(waitUntil([&] {
            return runTool(QStringLiteral("wl-paste"), { QStringLiteral("--primary"), QStringLiteral("-n") }) == text.toUtf8();
        }));
        // The change reached this client by the end of a round trip.
        ASSERT_TRUE(connection().roundtrip());
    }
    EXPECT_EQ(clipboard->offersHeld(), 0u);
    EXPECT_EQ(clipboard->changeCount(), changes) << "the clipboard itself did not change";
    const QByteArray latest = QStringLiteral("vybraný text 3").toUtf8();
    EXPECT_TRUE(clipboard->primarySnapshot().formats.contains(qMakePair(QStringLiteral("text/plain;charset=utf-8"), latest)));
    EXPECT_FALSE(clipboard->holdsOwnPrimary());

    // Ending the clipboard destroys nothing twice: the compositor still
    // answers afterwards.
    clipboard.reset();
    EXPECT_TRUE(connection().roundtrip());
    EXPECT_FALSE(connection().isBroken());
}

TEST_F(WaylandSession, ThePasteChordReachesNativeAndXWaylandWindowsAndTerminalsGetTheirs)
{
    struct Case {
        const char* platform;
        QString appId; // a terminal's, for one
        bool terminal;
    };
    const Case cases[] = {
        { "wayland", QString(), false },
        { "xcb", QString(), false },
        { "wayland", QStringLiteral("foot"), true },
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + (c.terminal ? " terminal" : ""));
        qputenv("QT_QPA_PLATFORM", c.platform);
        TargetProcess target(QStringLiteral("Target"),
                             c.appId.isEmpty() ? QStringList() : QStringList { QStringLiteral("--app-id"), c.appId });
        qputenv("QT_QPA_PLATFORM", "offscreen");
        ASSERT_GT(target.pid, 0);
        const TargetWindow window = focusedTarget(target);
        ASSERT_EQ(window.pid, target.pid);
        EXPECT_EQ(window.isTerminal(), c.terminal) << window.className.toStdString();
        // sway reports an X program's window focused before XWayland hands it
        // the keys: the chord goes out once they go to the window.
        ASSERT_TRUE(waitUntil([&] { return focus->keysReach(window) == true; }));

        const QString text = QStringLiteral("Dobrý den č. %1").arg(++round);
        clipboard->setText(text);
        ASSERT_TRUE(keyboard().paste(window));
        EXPECT_TRUE(waitUntil([&] { return target.text() == text; })) << target.text().toStdString();
        EXPECT_EQ(target.keys(), c.terminal ? QStringLiteral("Ctrl+Shift+V") : QStringLiteral("Ctrl+V"));
        EXPECT_GE(clipboard->readsBy(window), 1);
    }
}

// Whether process `pid` is stopped (by SIGSTOP).
bool isStopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // "pid (name) state ...": the name may hold spaces and parentheses.
    return line.mid(line.lastIndexOf(')') + 2, 1) == "T";
}

// The XWayland server of this session (0: not found).
qint64 xwaylandProcess()
{
    const QByteArray display = DesktopSession::current().x11Display.toLocal8Bit();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!number || !file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = file.readAll().split('\0');
        if (arguments.size() > 1 && arguments[0].endsWith("Xwayland") && arguments[1] == display)
            return pid;
    }
    return 0;
}

// sway moves the focus to an X program's window and tells its IPC clients
// at once; XWayland hands the window the keys only once it gets to sway's
// request. On a busy machine a paste sent in between reached the window that
// had the focus before. Here XWayland stands still while the focus moves and
// the paste is due: the text goes to the focused window once XWayland goes
// on, never to the one before.
TEST_F(WaylandSession, APasteWaitsUntilXWaylandHandsTheFocusedWindowTheKeys)
{
    LongPasteFetchWait longWait;
    InstalledSession session(*clipboard, *focus);
    copyPicture();
    auto target = startTarget("xcb", QStringLiteral("Target"));
    ASSERT_EQ(focusedTarget(*target).pid, target->pid);
    auto before = startTarget("xcb", QStringLiteral("Before"));
    ASSERT_EQ(focusedTarget(*before).pid, before->pid);
    ASSERT_TRUE(waitUntil([&] { return before->hasFocus(); })) << "XWayland hands the keys to the window before";

    const qint64 xwayland = xwaylandProcess();
    ASSERT_GT(xwayland, 0) << "XWayland of " << DesktopSession::current().x11Display.toStdString();
    const auto goOn = qScopeGuard([&] { ::kill(pid_t(xwayland), SIGCONT); });
    ASSERT_EQ(::kill(pid_t(xwayland), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return isStopped(xwayland); }));
    runTool(QStringLiteral("swaymsg"), { QStringLiteral("[pid=%1] focus").arg(target->pid) });
    const TargetWindow window = focusedTarget(*target);
    ASSERT_EQ(window.pid, target->pid);

    // The program's time moves only as the test moves it.
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    TextInserter inserter;
    const QString text = QStringLiteral("Text pro správné okno");
    auto result = launch(inserter.insert(text, window, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return clipboard->holdsOwnContent(); }));
    // The moment the paste is due.
    clock.advance(TextInserter::beforePasteDelay);

    ASSERT_EQ(::kill(pid_t(xwayland), SIGCONT), 0);
    // XWayland catches up: the target gets the keys, and the program is told so.
    ASSERT_TRUE(waitUntil([&] { return target->hasFocus(); }));
    ASSERT_TRUE(waitUntil([&] { return focus->keysReach(window) == true; }));
    clock.advance(TextInserter::restorePollInterval);
    EXPECT_TRUE(waitUntil([&] { return target->text() == text; })) << target->text().toStdString();
    EXPECT_EQ(before->text(), QString()) << "not the window focused before";
    runProgramTime(clock, Milliseconds(60'000), [&] { return result->has_value() && !inserter.isRestorePending(); });
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_EQ(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--type"), QStringLiteral("image/png") }), pictureBytes())
        << "the user's clipboard is back";
}

// Where XWayland's focus is, asked on `connection` (waits for the answer).
quint32 xwaylandFocus(xcb_connection_t* connection)
{
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const quint32 focus = reply ? reply->focus : 0;
    std::free(reply);
    return focus;
}

// Some X programs (Java ones, for one) keep XWayland's focus on a window
// inside their top-level window: the keys reach the top-level window all the
// same.
TEST_F(WaylandSession, KeysReachAnXWaylandWindowWhoseProgramKeepsItsFocusInAnInnerWindow)
{
    xcb_connection_t* x = xcb_connect(DesktopSession::current().x11Display.toLocal8Bit().constData(), nullptr);
    const auto disconnect = qScopeGuard([&] { xcb_disconnect(x); });
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t top = xcb_generate_id(x);
    const xcb_window_t inner = xcb_generate_id(x);
    // Painted, so that XWayland shows it and sway maps it.
    const quint32 background = screen->white_pixel;
    xcb_create_window(x, XCB_COPY_FROM_PARENT, top, screen->root, 0, 0, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, &background);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, inner, top, 10, 10, 100, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, &background);
    // The process it belongs to, as X programs say.
    xcb_intern_atom_reply_t* pidAtom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, 11, "_NET_WM_PID"), nullptr);
    ASSERT_NE(pidAtom, nullptr);
    const quint32 pid = quint32(QCoreApplication::applicationPid());
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, top, pidAtom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(pidAtom);
    xcb_map_window(x, inner);
    xcb_map_window(x, top);
    xcb_flush(x);
    const TargetWindow window = focusedProcess(QCoreApplication::applicationPid());
    ASSERT_EQ(window.pid, QCoreApplication::applicationPid());
    ASSERT_TRUE(waitUntil([&] { return xwaylandFocus(x) == top; }));
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_PARENT, inner, XCB_CURRENT_TIME);
    ASSERT_EQ(xwaylandFocus(x), inner);

    // A source that first hears of the window now.
    SwayFocusSource source(DesktopSession::current().swaySocket);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(source.focusedWindow().isSameWindow(window));
    EXPECT_TRUE(waitUntil([&] { return source.keysReach(window) == true; }));
}

TEST_F(WaylandSession, InsertionIsConfirmedByTheFetchAndTheClipboardComesBack)
{
    // The window fetches the paste, however long a busy machine makes it take.
    LongPasteFetchWait longWait;
    InstalledSession session(*clipboard, *focus);

    copyPicture();
    auto target = startTarget("xcb", QStringLiteral("Editor"));
    const TargetWindow window = focusedTarget(*target);
    ASSERT_EQ(window.pid, target->pid);

    TextInserter inserter;
    auto result = launch(inserter.insert(QStringLiteral("Vložený text"), session.workspace.activeWindow(),
                                         ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_EQ(target->text(), QStringLiteral("Vložený text"));
    EXPECT_TRUE(waitUntil([&] { return !inserter.isRestorePending(); }));
    EXPECT_EQ(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--type"), QStringLiteral("image/png") }), pictureBytes())
        << "the user's clipboard is back";

    // Focus moved away before the insertion: nothing is pasted into the
    // other window, and the text stays on the clipboard.
    auto other = startTarget("wayland", QStringLiteral("Other"));
    focusedTarget(*other);
    auto moved = launch(inserter.insert(QStringLiteral("Nevloženo"), window, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return moved->has_value(); }));
    EXPECT_EQ((*moved)->outcome, InsertionOutcome::focusMoved);
    EXPECT_EQ(other->text(), QString());
    EXPECT_EQ(clipboard->text(), QStringLiteral("Nevloženo"));
}

TEST_F(WaylandSession, APasteFetchedAfterTheLimitStillBringsTheClipboardBack)
{
    InstalledSession session(*clipboard, *focus);

    // A busy XWayland window: it acts on the paste chord only after the
    // insertion stopped waiting for its fetch.
    copyPicture();
    auto target = startTarget("xcb", QStringLiteral("Busy editor"), { QStringLiteral("--hold-paste") });
    const TargetWindow window = focusedTarget(*target);
    ASSERT_EQ(window.pid, target->pid);

    TextInserter inserter;
    std::shared_ptr<std::optional<InsertionResult>> result;
    {
        ScopedEnvironment shortLimit(pasteFetchWaitVariable, "1");
        result = launch(inserter.insert(QStringLiteral("Pozdě vložený text"), session.workspace.activeWindow(),
                                        ClipboardAfterInsertion::restorePrevious));
        ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    }
    EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched);
    EXPECT_TRUE(clipboard->holdsOwnContent()) << "the text waits on the clipboard";

    target->releasePaste();
    EXPECT_TRUE(waitUntil([&] { return target->text() == QStringLiteral("Pozdě vložený text"); }))
        << target->text().toStdString();
    const auto picture = qMakePair(QStringLiteral("image/png"), pictureBytes());
    EXPECT_TRUE(waitUntil([&] { return !inserter.isRestorePending() && clipboard->snapshot().formats.contains(picture); }))
        << "the user's clipboard is back";
    EXPECT_EQ(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--type"), QStringLiteral("image/png") }), pictureBytes());
}

// A native GTK 3 window that stops for a while between its requests for the
// pasted text, as a busy one does, gets the dictation, never the user's
// earlier clipboard told as inserted, however long past the program's quiet
// period it was stopped; that clipboard comes back once the window has had
// the text.
TEST_F(WaylandSession, AWindowThatStopsBetweenItsRequestsForThePasteGetsTheDictationThenTheClipboardComesBack)
{
    LongPasteFetchWait longWait;
    InstalledSession session(*clipboard, *focus);
    const QString earlier = QStringLiteral("Dřívější obsah schránky");
    for (const Milliseconds stop : { Milliseconds(500), Milliseconds(1500), Milliseconds(3000) }) {
        SCOPED_TRACE(stop.count());
        const quint64 before = clipboard->changeCount();
        runTool(QStringLiteral("wl-copy"), { earlier });
        ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() > before && !clipboard->holdsOwnContent(); }));

        qputenv("GDK_BACKEND", "wayland");
        GtkPasteWindow window;
        qunsetenv("GDK_BACKEND");
        ASSERT_GT(window.pid, 0) << "python3-gi and GTK 3 (gir1.2-gtk-3.0) run a native Wayland window";
        const TargetWindow target = focusedProcess(window.pid);
        ASSERT_EQ(target.pid, window.pid);

        // The program's time moves only as the test moves it: the window's
        // stop lasts `stop` of it, however long it takes on the machine.
        VirtualClock clock;
        ScopedInstall<Clock> installClock { clock };
        TextInserter inserter;
        const QString dictation = QStringLiteral("Diktovaný text %1").arg(stop.count());
        auto result = launch(inserter.insert(dictation, target, ClipboardAfterInsertion::restorePrevious));
        // The user's clipboard is read, then the dictation offered in its place.
        ASSERT_TRUE(waitUntil([&] { return clipboard->holdsOwnContent(); }));
        const int readsBeforePaste = clipboard->readsBy(target).value_or(0);
        clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
        ASSERT_TRUE(window.hasAsked());
        ASSERT_TRUE(waitUntil([&] { return clipboard->readsBy(target).value_or(0) > readsBeforePaste; }));
        runProgramTime(clock, stop);
        window.goOn();
        const QString received = window.pasted();
        EXPECT_EQ(received, dictation) << "not the earlier clipboard";
        EXPECT_EQ(window.text(), received);

        // The insertion ends, and the clipboard comes back, in the program's own time.
        runProgramTime(clock, Milliseconds(60'000), [&] { return result->has_value() && !inserter.isRestorePending(); });
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
        EXPECT_FALSE(inserter.isRestorePending());
        EXPECT_EQ(QString::fromUtf8(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") })), earlier)
            << "the user's clipboard is back";
    }
}

// A native GTK 3 window busy right after its request for the pasted text
// went out, longer than the program waits for the fetch: the text lies whole
// in the pipe, unread. The paste is not told as inserted before the window
// has read it, the text stays on the clipboard meanwhile, and the window gets
// the dictation once it goes on, never the user's earlier clipboard; that
// clipboard comes back after the window has read the text (a late fetch).
TEST_F(WaylandSession, AWindowBusyRightAfterItsRequestGetsTheDictationNeverTheEarlierClipboard)
{
    InstalledSession session(*clipboard, *focus);
    const QString earlier = QStringLiteral("Dřívější obsah schránky");
    // Up to well past the time a reader that takes nothing used to be given up on.
    for (const Milliseconds stop : { Milliseconds(1500), Milliseconds(3000), Milliseconds(12'000) }) {
        SCOPED_TRACE(stop.count());
        const quint64 before = clipboard->changeCount();
        runTool(QStringLiteral("wl-copy"), { earlier });
        ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() > before && !clipboard->holdsOwnContent(); }));

        qputenv("GDK_BACKEND", "wayland");
        GtkPasteWindow window({ QStringLiteral("--stop-after-asking") });
        qunsetenv("GDK_BACKEND");
        ASSERT_GT(window.pid, 0) << "python3-gi and GTK 3 (gir1.2-gtk-3.0) run a native Wayland window";
        const auto goOn = qScopeGuard([&] { ::kill(pid_t(window.pid), SIGCONT); });
        const TargetWindow target = focusedProcess(window.pid);
        ASSERT_EQ(target.pid, window.pid);

        // The program's time moves only as the test moves it.
        VirtualClock clock;
        ScopedInstall<Clock> installClock { clock };
        TextInserter inserter;
        const QString dictation = QStringLiteral("Diktovaný text %1").arg(stop.count());
        auto result = launch(inserter.insert(dictation, target, ClipboardAfterInsertion::restorePrevious));
        ASSERT_TRUE(waitUntil([&] { return clipboard->holdsOwnContent(); }));
        const int readsBeforePaste = clipboard->readsBy(target).value_or(0);
        clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
        ASSERT_TRUE(window.hasAsked());
        ASSERT_TRUE(waitUntil([&] { return isStopped(window.pid); }));
        ASSERT_TRUE(waitUntil([&] { return clipboard->readsBy(target).value_or(0) > readsBeforePaste; }));
        // The text is handed over (it fits the pipe) while the window is stopped.
        runProgramTime(clock, stop);
        // The program's own wait for the fetch is over.
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->outcome, InsertionOutcome::notFetched) << "told as inserted before the window read the text";
        EXPECT_TRUE(clipboard->holdsOwnContent()) << "the text waits on the clipboard";

        ASSERT_EQ(::kill(pid_t(window.pid), SIGCONT), 0);
        const QString received = window.pasted();
        EXPECT_EQ(received, dictation) << "not the earlier clipboard";
        EXPECT_EQ(window.text(), received);

        // The window has read the text; the clipboard comes back in the program's own time.
        ASSERT_TRUE(waitUntil([&] { return clipboard->transfersUnderWay().value_or(0) == 0; }));
        runProgramTime(clock, TextInserter::lateFetchWatchLimit, [&] { return clipboard->text() == earlier; });
        EXPECT_EQ(QString::fromUtf8(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") })), earlier)
            << "the user's clipboard is back";
    }
}

// The session's primary selection, as another program reads it (empty: none).
QByteArray primarySelection()
{
    return runTool(QStringLiteral("wl-paste"), { QStringLiteral("--primary"), QStringLiteral("--no-newline") });
}

// xterm on XWayland pastes the primary selection (Shift+Insert): it has to
// get the inserted text, never what another program selected (a selection
// that ends in a line break runs as a command), and that selection, or its
// absence, is back afterwards.
TEST_F(WaylandSession, XtermGetsTheTextNeverAnotherProgramsSelectionWhichComesBack)
{
    // The terminal fetches the paste, however long a busy machine makes it take.
    LongPasteFetchWait longWait;
    InstalledSession session(*clipboard, *focus);
    RecordingXterm xterm;
    ASSERT_TRUE(xterm.waitUntilReady()) << "xterm runs on XWayland: " << xterm.describe();
    const TargetWindow window = focusedProcess(xterm.pid());
    ASSERT_EQ(window.pid, xterm.pid());
    ASSERT_TRUE(KeyInjector::pastesPrimarySelection(window)) << window.className.toStdString();

    struct Case {
        const char* name;
        QByteArray selected; // empty: nothing selected
    };
    const Case cases[] = { { "another program's selection", "echo selected\n" }, { "no selection", {} } };
    TextInserter inserter;
    QByteArray typedSoFar;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.selected.isEmpty())
            runTool(QStringLiteral("wl-copy"), { QStringLiteral("--primary"), QStringLiteral("--clear") });
        else
            runTool(QStringLiteral("wl-copy"), { QStringLiteral("--primary"), QString::fromUtf8(c.selected) });
        ASSERT_TRUE(waitUntil([&] { return primarySelection() == c.selected; }));
        // This program has heard of it too.
        ASSERT_TRUE(connection().roundtrip());

        const QString text = QStringLiteral("Vložený text č. %1").arg(++round);
        auto result = launch(inserter.insert(text, window, ClipboardAfterInsertion::restorePrevious));
        ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
        EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
        EXPECT_FALSE((*result)->unconfirmed) << "xterm's fetch confirms the paste";
        typedSoFar += text.toUtf8();
        EXPECT_TRUE(waitUntil([&] { return xterm.received() == typedSoFar; })) << xterm.received().toStdString();
        EXPECT_TRUE(waitUntil([&] { return !inserter.isRestorePending(); }));
        EXPECT_EQ(primarySelection(), c.selected) << "the selection is back";
    }
    EXPECT_FALSE(xterm.received().contains("echo selected")) << xterm.received().toStdString();
}

} // namespace

} // namespace parlen::test
