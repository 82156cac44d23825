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
#include "support/InsertionOutcomePrinter.h"
#include "support/GtkPasteWindow.h"
#include "support/LogCapture.h"
#include "support/PasteFetchWait.h"
#include "support/QtPrinters.h"
#include "support/RecordingXterm.h"
#include "support/X11TargetWindow.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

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

    // Waits until sway says the window titled `title` has the focus.
    TargetWindow focusedTitled(const QString& title)
    {
        waitUntil([&] { return focus->focusedWindow().title == title; });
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
    // Windows of this test's own made so far in the process: each gets a title of its own.
    static inline int windowsMade = 0;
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

// A connection of this test's own to XWayland (closed with the object).
struct XWaylandConnection {
    XWaylandConnection() : x(xcb_connect(DesktopSession::current().x11Display.toLocal8Bit().constData(), nullptr)) { }
    ~XWaylandConnection() { xcb_disconnect(x); }
    XWaylandConnection(const XWaylandConnection&) = delete;
    XWaylandConnection& operator=(const XWaylandConnection&) = delete;

    bool isOpen() const { return xcb_connection_has_error(x) == 0; }
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    }
    // Where XWayland has its focus now (waits for the answer, as a round trip).
    quint32 focus()
    {
        xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr);
        const quint32 window = reply ? reply->focus : 0;
        std::free(reply);
        return window;
    }
    // Whether key `code` is the V key.
    bool isV(quint32 code)
    {
        xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
            x, xcb_get_keyboard_mapping(x, xcb_keycode_t(code), 1), nullptr);
        if (!mapping)
            return false;
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
        bool found = false;
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping); ++i)
            found = found || symbols[i] == 'v' || symbols[i] == 'V';
        std::free(mapping);
        return found;
    }

    xcb_connection_t* x;
};

// An X program of this test's own (its process is the test's), on a connection
// of its own: a top-level window with a window inside it, which pastes the
// clipboard's text on Ctrl+V the way X programs do (asks for the text and
// takes what comes). By default the window manager gives it the focus; with
// `takesFocusItself` it takes the focus itself when the window manager offers
// it (WM_TAKE_FOCUS, as Java programs do), and only once told to.
class PastingXProgram {
public:
    explicit PastingXProgram(const QString& title, bool takesFocusItself = false)
    {
        xcb_connection_t* x = m_connection.x;
        if (!m_connection.isOpen())
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
        top = xcb_generate_id(x);
        inner = xcb_generate_id(x);
        // Painted, so that XWayland shows it and sway maps it.
        const quint32 values[] = { screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS };
        xcb_create_window(x, XCB_COPY_FROM_PARENT, top, screen->root, 0, 0, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_create_window(x, XCB_COPY_FROM_PARENT, inner, top, 10, 10, 100, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        // The process it belongs to, as X programs say.
        const quint32 pid = quint32(QCoreApplication::applicationPid());
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, top, m_connection.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        const QByteArray name = title.toUtf8();
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, top, m_connection.atom("_NET_WM_NAME"), m_connection.atom("UTF8_STRING"), 8,
                            quint32(name.size()), name.constData());
        // A program of its own name, as every real one has: its paste chord is Ctrl+V.
        static const char wmClass[] = "pasting_x_program\0PastingXProgram";
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, top, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, quint32(sizeof wmClass),
                            wmClass);
        if (takesFocusItself) {
            // WM_HINTS: the input hint (flag 1) off; WM_PROTOCOLS: WM_TAKE_FOCUS.
            const quint32 hints[9] = { 1, 0, 0, 0, 0, 0, 0, 0, 0 };
            xcb_change_property(x, XCB_PROP_MODE_REPLACE, top, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
            const xcb_atom_t takeFocus = m_connection.atom("WM_TAKE_FOCUS");
            xcb_change_property(x, XCB_PROP_MODE_REPLACE, top, m_connection.atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1,
                                &takeFocus);
        }
        m_clipboard = m_connection.atom("CLIPBOARD");
        m_utf8 = m_connection.atom("UTF8_STRING");
        m_property = m_connection.atom("PARLEN_PASTE");
        xcb_map_window(x, inner);
        xcb_map_window(x, top);
        xcb_flush(x);
    }

    XWaylandConnection& connection() { return m_connection; }
    // Moves XWayland's focus to `window` (waits until it has).
    void focus(xcb_window_t window)
    {
        xcb_set_input_focus(m_connection.x, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        m_connection.focus();
    }

    // Acts on what XWayland sent: pastes on Ctrl+V, takes the text that comes.
    void takeEvents()
    {
        xcb_connection_t* x = m_connection.x;
        while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
            const int type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS) {
                const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
                if ((key->state & XCB_MOD_MASK_CONTROL) && m_connection.isV(key->detail)) {
                    ++pasteKeys;
                    xcb_convert_selection(x, key->event, m_clipboard, m_utf8, m_property, key->time);
                    xcb_flush(x);
                }
            } else if (type == XCB_SELECTION_NOTIFY) {
                const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                received.append({ notify->requestor, takeProperty(notify->requestor, notify->property) });
            }
            std::free(event);
        }
    }

    xcb_window_t top = 0;
    xcb_window_t inner = 0;
    int pasteKeys = 0;
    struct Paste {
        xcb_window_t window;
        QString text; // "<refused>" where the clipboard's owner refused
        bool operator==(const Paste&) const = default;
        friend void PrintTo(const Paste& paste, std::ostream* os)
        {
            *os << "into window " << paste.window << ": ";
            PrintTo(paste.text, os);
        }
    };
    QList<Paste> received;

private:
    QString takeProperty(xcb_window_t window, xcb_atom_t property)
    {
        if (property == XCB_NONE)
            return QStringLiteral("<refused>");
        xcb_connection_t* x = m_connection.x;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            x, xcb_get_property(x, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        const QString text = reply
            ? QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply))
            : QStringLiteral("<unreadable>");
        std::free(reply);
        return text;
    }

    XWaylandConnection m_connection;
    xcb_atom_t m_clipboard = XCB_NONE;
    xcb_atom_t m_utf8 = XCB_NONE;
    xcb_atom_t m_property = XCB_NONE;
};

// Every press of the V key that reaches XWayland, whichever window gets it (or none does), as any X client may see
// them (XInput 2's raw key events).
class XWaylandKeyWatcher {
public:
    XWaylandKeyWatcher()
    {
        if (!m_connection.isOpen())
            return;
        xcb_connection_t* x = m_connection.x;
        const xcb_query_extension_reply_t* input = xcb_get_extension_data(x, &xcb_input_id);
        if (!input || !input->present)
            return;
        m_opcode = input->major_opcode;
        std::free(xcb_input_xi_query_version_reply(x, xcb_input_xi_query_version(x, 2, 2), nullptr));
        struct {
            xcb_input_event_mask_t head;
            quint32 mask;
        } mask { { XCB_INPUT_DEVICE_ALL, 1 }, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS };
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        xcb_input_xi_select_events(x, root, 1, &mask.head);
        m_connection.focus();
        m_watching = true;
    }

    bool isWatching() const { return m_watching; }
    // The presses that have come.
    int vPresses()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection.x)) {
            const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            if ((event->response_type & 0x7f) == XCB_GE_GENERIC && generic->extension == m_opcode
                && generic->event_type == XCB_INPUT_RAW_KEY_PRESS
                && m_connection.isV(reinterpret_cast<xcb_input_raw_key_press_event_t*>(event)->detail))
                ++m_vPresses;
            std::free(event);
        }
        return m_vPresses;
    }

private:
    XWaylandConnection m_connection;
    quint8 m_opcode = 0;
    bool m_watching = false;
    int m_vPresses = 0;
};

// sway moves the focus to an X program's window and tells its IPC clients at
// once; XWayland hands the window the keys only once its own focus is there:
// once it gets to sway's request (late on a busy machine), or, for a program
// that takes the focus itself when offered it, once that program has. A paste
// sent in between reached the window that had the focus before, or none.
// Here the program is late to take the focus: the text goes to the focused
// window once it has, never elsewhere.
TEST_F(WaylandSession, APasteWaitsUntilXWaylandHandsTheFocusedWindowTheKeys)
{
    LongPasteFetchWait longWait;
    InstalledSession session(*clipboard, *focus);
    LogCapture logs;
    copyPicture();
    auto before = startTarget("xcb", QStringLiteral("Before"));
    ASSERT_EQ(focusedTarget(*before).pid, before->pid);
    ASSERT_TRUE(waitUntil([&] { return before->hasFocus(); })) << "XWayland hands the keys to the window before";
    XWaylandKeyWatcher keys;
    ASSERT_TRUE(keys.isWatching()) << DesktopSession::current().x11Display.toStdString();

    // sway gives the new window the focus; XWayland's is not there yet.
    const QString title = QStringLiteral("Late to take the focus %1").arg(++windowsMade);
    PastingXProgram target(title, true);
    ASSERT_TRUE(target.connection().isOpen());
    const TargetWindow window = focusedTitled(title);
    ASSERT_EQ(window.title, title);
    ASSERT_NE(target.connection().focus(), target.top);

    // The program's time moves only as the test moves it.
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    TextInserter inserter;
    const QString text = QStringLiteral("Text pro správné okno");
    auto result = launch(inserter.insert(text, window, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return clipboard->holdsOwnContent(); }));
    // The moment the paste is due. The window takes the focus once XWayland has taken keys sent now (and handed them
    // to the window that had its focus), or once the insertion waits for the keys to reach the window.
    clock.advance(TextInserter::beforePasteDelay);
    ASSERT_TRUE(waitUntil(
        [&] { return keys.vPresses() > 0 || logs.contains(QStringLiteral("does not get the keys yet; the paste waits")); }));
    target.focus(target.top);

    // The program is told that the keys reach the window now.
    ASSERT_TRUE(waitUntil([&] { return focus->keysReach(window) == true; }));
    clock.advance(TextInserter::restorePollInterval);
    ASSERT_TRUE(waitUntil([&] { return keys.vPresses() > 0; })) << "the paste keys reach XWayland";
    // What XWayland handed the window with the keys came before the answer to a question asked after them.
    target.connection().focus();
    target.takeEvents();
    EXPECT_EQ(target.pasteKeys, 1) << "the paste keys went to another window than the focused one, or to none";
    if (target.pasteKeys > 0)
        waitUntil([&] {
            target.takeEvents();
            return !target.received.isEmpty();
        });
    runProgramTime(clock, Milliseconds(60'000), [&] {
        target.takeEvents();
        return result->has_value() && !inserter.isRestorePending();
    });
    const QList<PastingXProgram::Paste> once { { target.top, text } };
    EXPECT_EQ(target.received, once) << "the focused window gets the dictated text, once";
    EXPECT_EQ(before->text(), QString()) << "not the window focused before";
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_EQ(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--type"), QStringLiteral("image/png") }), pictureBytes())
        << "the user's clipboard is back";
}

// Some X programs (Java ones, for one) keep XWayland's focus on a window
// inside their top-level window: the keys reach the top-level window all the
// same, and the dictation is pasted there once.
TEST_F(WaylandSession, KeysReachAnXWaylandWindowWhoseProgramKeepsItsFocusInAnInnerWindow)
{
    const QString title = QStringLiteral("Focus inside %1").arg(++windowsMade);
    PastingXProgram program(title);
    ASSERT_TRUE(program.connection().isOpen());
    const TargetWindow window = focusedTitled(title);
    ASSERT_EQ(window.title, title);
    ASSERT_TRUE(waitUntil([&] { return program.connection().focus() == program.top; }));
    program.focus(program.inner);
    ASSERT_EQ(program.connection().focus(), program.inner);

    // A source that first hears of the window now.
    SwayFocusSource source(DesktopSession::current().swaySocket);
    ASSERT_TRUE(source.start());
    ASSERT_TRUE(waitUntil([&] { return source.focusedWindow().isSameWindow(window); }));
    LongPasteFetchWait longWait;
    InstalledSession session(*clipboard, source);
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    TextInserter inserter;
    const QString text = QStringLiteral("Diktát do vnitřního okna");
    auto result = launch(inserter.insert(text, window, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return clipboard->holdsOwnContent(); }));

    // The program's time moves on only as fast as XWayland answers (a round trip with each step), up to past its
    // wait for the keys to reach the window: the program asks XWayland where its focus is meanwhile.
    for (Milliseconds passed { 0 };
         passed < TextInserter::keyboardWaitLimit + Milliseconds(1000) && !result->has_value() && program.pasteKeys == 0;
         passed += TextInserter::restorePollInterval) {
        clock.advance(TextInserter::restorePollInterval);
        QCoreApplication::processEvents();
        program.connection().focus();
        program.takeEvents();
    }
    // Until the text has come, or the program has given up.
    waitUntil([&] {
        program.takeEvents();
        return !program.received.isEmpty() || result->has_value();
    });
    runProgramTime(clock, Milliseconds(60'000), [&] {
        program.takeEvents();
        return result->has_value() && !inserter.isRestorePending();
    });
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted) << "the dictation was not pasted into the focused window";
    const QList<PastingXProgram::Paste> once { { program.inner, text } };
    EXPECT_EQ(program.received, once) << "the window that has the keys gets the dictated text, once";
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
