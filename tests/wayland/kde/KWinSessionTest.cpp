// The KDE Plasma path in a headless KWin 5.27 session with the
// real xdg-desktop-portal and its KDE backend (with-kde-desktop.sh): global shortcuts bound through
// the GlobalShortcuts portal and held on the portal's keyboard, the paste
// chord through the RemoteDesktop portal, the data-control clipboard, the
// active window from a KWin script, and the session's own choice of them.
// The paste targets are real Qt windows (native Wayland) and an xterm on
// KWin's XWayland; the test's own keyboard is tests/support/kde/portal-keys.py,
// its clipboard tool wl-paste.

#include "core/history/EncryptedStorage.h"
#include "core/system/KeychainManager.h"
#include "platform/BackendChoice.h"
#include "platform/Clipboard.h"
#include "platform/DesktopBackends.h"
#include "platform/DesktopInterfaceBackends.h"
#include "platform/DesktopSession.h"
#include "platform/FocusWorkspace.h"
#include "platform/KWinScriptFocusSource.h"
#include "platform/PortalGlobalShortcuts.h"
#include "platform/PortalRemoteDesktop.h"
#include "platform/QtKeychainSecretStore.h"
#include "platform/wayland/WaylandClient.h"
#include "processing/TextInserter.h"

#include "VirtualMicrophone.h"
#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/FakeHttpServer.h"
#include "support/GtkPasteWindow.h"
#include "support/ParlenProcess.h"
#include "support/PasteFetchWait.h"
#include "support/QtPrinters.h"
#include "support/RecordingXterm.h"
#include "support/WaylandClipboardContents.h"
#include "support/X11TargetWindow.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace parlen::test {

namespace {

using State = PortalSessionState;

// A tool of the session run to its end while this program's event loop keeps
// serving the clipboard; its standard output.
QByteArray runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(eventWaitLimitMs))
        return "<not started>";
    process.write(input);
    process.closeWriteChannel();
    waitUntil([&] { return process.state() == QProcess::NotRunning; });
    return process.readAllStandardOutput();
}

// The test's own keyboard: a RemoteDesktop session of another program.
class PortalKeys {
public:
    PortalKeys()
    {
        m_process.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral(PARLEN_PORTAL_KEYS) });
        m_process.waitForStarted(eventWaitLimitMs);
        waitUntil([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; }, 60000);
        m_ready = m_process.readLine().trimmed() == "ready";
    }
    ~PortalKeys()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool isReady() const { return m_ready; }
    bool send(const QString& action, const QString& key)
    {
        m_process.write((action + QLatin1Char(' ') + key + QLatin1Char('\n')).toUtf8());
        waitUntil([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
        return m_process.readLine().trimmed() == "ok";
    }
    bool press(const QStringList& keys)
    {
        return std::all_of(keys.begin(), keys.end(), [&](const QString& key) { return send(QStringLiteral("press"), key); });
    }
    bool release(QStringList keys)
    {
        std::reverse(keys.begin(), keys.end());
        return std::all_of(keys.begin(), keys.end(), [&](const QString& key) { return send(QStringLiteral("release"), key); });
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

// The bus connections of the process `pid`.
QStringList busNamesOf(qint64 pid)
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    QStringList names;
    for (const QString& name : bus->registeredServiceNames().value()) {
        if (name.startsWith(QLatin1Char(':')) && bus->servicePid(name).value() == uint(pid))
            names << name;
    }
    return names;
}

// Whether the desktop's portal (its KDE back end) holds a shortcuts session
// of one of `busNames`.
bool desktopHoldsShortcutsSession(const QStringList& busNames)
{
    return std::any_of(busNames.begin(), busNames.end(), [](const QString& name) {
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/session/")
            + name.mid(1).replace(QLatin1Char('.'), QLatin1Char('_')) + QLatin1Char('/') + PortalGlobalShortcuts::sessionToken;
        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.desktop.kde"), path,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.impl.portal.Session") << QStringLiteral("version");
        return QDBusConnection::sessionBus().call(get, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    });
}

wayland::Connection& connection()
{
    wayland::Connection* shared = wayland::Connection::shared();
    if (!shared)
        throw std::runtime_error("no Wayland connection: run through with-kde-desktop.sh");
    return *shared;
}

template <typename T>
T started(QCoro::Task<T> task)
{
    auto result = launch(std::move(task));
    EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, 60000));
    return result->value_or(T {});
}

// Whether the desktop answers a question about the shortcuts session: its
// answer comes after what it said of the keys before it was asked.
bool answersThroughTheDesktop(const PortalGlobalShortcuts& shortcuts)
{
    return started(DesktopPortal().request(PortalGlobalShortcuts::interface, QStringLiteral("ListShortcuts"),
                                           { QVariant::fromValue(QDBusObjectPath(shortcuts.sessionHandle())) }, {},
                                           Milliseconds(eventWaitLimitMs)))
        .ok();
}

// KWin's active window, through scripts KWin runs once: each makes the
// window of a process the active one if asked to, as a task manager does,
// and says on the bus, when it has run, which process's window is active.
class KWinActiveWindow : public QDBusVirtualObject {
public:
    static inline const QString path = QStringLiteral("/org/parlen/test/ActiveWindow");

    KWinActiveWindow() { QDBusConnection::sessionBus().registerVirtualObject(path, this); }
    ~KWinActiveWindow() override
    {
        unload();
        QDBusConnection::sessionBus().unregisterObject(path);
    }
    KWinActiveWindow(const KWinActiveWindow&) = delete;
    KWinActiveWindow& operator=(const KWinActiveWindow&) = delete;

    // Runs a script that activates the window of `pid` first, unless it is 0;
    // nothing while the script before has not answered.
    void ask(qint64 pid = 0)
    {
        if (m_asking)
            return;
        unload();
        m_name = QStringLiteral("parlen-test-active-window-%1").arg(++m_count);
        const QString file = m_dir.filePath(m_name + QStringLiteral(".js"));
        QFile script(file);
        if (!script.open(QIODevice::WriteOnly))
            return;
        script.write(
            QStringLiteral(
                "const windows = workspace.clientList ? workspace.clientList() : workspace.windowList();\n"
                "for (let i = 0; i < windows.length; ++i) {\n"
                "    if (%1 === 0 || windows[i].pid !== %1)\n"
                "        continue;\n"
                "    if (workspace.activeClient !== undefined)\n"
                "        workspace.activeClient = windows[i];\n"
                "    else\n"
                "        workspace.activeWindow = windows[i];\n"
                "}\n"
                "const active = workspace.activeClient !== undefined ? workspace.activeClient : workspace.activeWindow;\n"
                "callDBus(\"%2\", \"%3\", \"org.parlen.test.ActiveWindow\", \"Report\", active ? active.pid : 0);\n")
                .arg(QString::number(pid), QDBusConnection::sessionBus().baseService(), path)
                .toUtf8());
        script.close();
        m_asking = true;
        call(QStringLiteral("loadScript"), { file, m_name });
        call(QStringLiteral("start"), {});
    }
    // What the last script to answer said: the process whose window was active.
    std::optional<qint64> answer() const { return m_answer; }
    bool isAsking() const { return m_asking; }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        connection.send(message.createReply());
        if (message.member() == QLatin1String("Report") && !message.arguments().isEmpty()) {
            m_answer = message.arguments().first().toLongLong();
            m_asking = false;
        }
        return true;
    }

private:
    void unload()
    {
        if (!m_name.isEmpty())
            call(QStringLiteral("unloadScript"), { m_name });
        m_name.clear();
    }
    static void call(const QString& method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(KWinScriptFocusSource::kwinService, QStringLiteral("/Scripting"),
                                                              QStringLiteral("org.kde.kwin.Scripting"), method);
        message.setArguments(arguments);
        QDBusConnection::sessionBus().call(message, QDBus::Block, eventWaitLimitMs);
    }

    QTemporaryDir m_dir;
    QString m_name;
    int m_count = 0;
    bool m_asking = false;
    std::optional<qint64> m_answer;
};

// Waits until the window of process `pid` is the one KWin holds active and,
// where `takenIn` tells, the window has taken that in; asks KWin for it again
// until it holds (a window that was not mapped yet when asked is matched by
// nothing), as the sway tests do. A window that tells is asked for only while
// neither KWin nor the window holds it active: Qt's Wayland client loses an
// activation that comes while its own deactivation is still queued, and the
// window then stays inactive while KWin holds it active.
bool waitForTheFocus(qint64 pid, const std::function<bool()>& takenIn = {})
{
    KWinActiveWindow kwin;
    kwin.ask();
    return waitUntil([&] {
        if (kwin.isAsking())
            return false;
        const bool inFront = kwin.answer() == pid;
        const bool active = !takenIn || takenIn();
        if (inFront && active)
            return true;
        kwin.ask(!inFront && (!takenIn || !active) ? pid : 0);
        return false;
    });
}

// The same for a test window, which tells whether it has the focus.
bool focusTarget(TargetProcess& target)
{
    return waitForTheFocus(target.pid, [&] { return target.hasFocus(); });
}

// The backends as the program chooses them in this session, by trying; put
// away when the test ends.
struct ProgramBackends {
    ProgramBackends()
    {
        offerDesktopInterfaceBackends();
        offerWaylandBackends();
        installDesktopBackends(DesktopSession::current());
    }
    ~ProgramBackends() { releaseDesktopBackends(); }
    ProgramBackends(const ProgramBackends&) = delete;
    ProgramBackends& operator=(const ProgramBackends&) = delete;
};

class KWinSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(DesktopSession::current().family, CompositorFamily::kde) << "run through with-kde-desktop.sh";
        ASSERT_TRUE(wayland::Connection::shared());
    }

    // A native Wayland Qt window; `appId` names it to the desktop.
    static std::unique_ptr<TargetProcess> startTarget(const QString& title, const QString& appId = QString())
    {
        qputenv("QT_QPA_PLATFORM", "wayland");
        auto target = std::make_unique<TargetProcess>(
            title, appId.isEmpty() ? QStringList() : QStringList { QStringLiteral("--app-id"), appId });
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return target;
    }
};

} // namespace

TEST_F(KWinSession, AHeldGlobalShortcutIsReportedAtItsPressAndAtItsRelease)
{
    PortalGlobalShortcuts shortcuts;
    QStringList events;
    QObject::connect(&shortcuts, &GlobalShortcuts::activated, [&](const QString& id) { events << QStringLiteral("+") + id; });
    QObject::connect(&shortcuts, &GlobalShortcuts::deactivated, [&](const QString& id) { events << QStringLiteral("-") + id; });
    ASSERT_EQ(started(shortcuts.start({ { QStringLiteral("dictation"), QStringLiteral("Dictate"), QStringLiteral("CTRL+ALT+D") },
                                        { QStringLiteral("command"), QStringLiteral("Command mode"), QStringLiteral("CTRL+ALT+E") } })),
              State::active);
    // The keys the desktop bound, in its own words, for the settings window.
    ASSERT_EQ(shortcuts.boundShortcuts().size(), 2);
    for (const BoundShortcut& bound : shortcuts.boundShortcuts())
        EXPECT_EQ(bound.trigger, bound.id == QLatin1String("dictation") ? QStringLiteral("Ctrl+Alt+D") : QStringLiteral("Ctrl+Alt+E"));

    PortalKeys keys;
    ASSERT_TRUE(keys.isReady()) << "the test's keyboard got no RemoteDesktop session";
    struct Case {
        QStringList chord;
        QString id;
    };
    const Case cases[] = {
        { { QStringLiteral("Control_L"), QStringLiteral("Alt_L"), QStringLiteral("d") }, QStringLiteral("dictation") },
        { { QStringLiteral("Control_L"), QStringLiteral("Alt_L"), QStringLiteral("e") }, QStringLiteral("command") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        events.clear();
        ASSERT_TRUE(keys.press(c.chord));
        // Held: pressed and not released, however long it is held. What the
        // desktop says of the press reaches the program before its answer to
        // a question asked after it.
        EXPECT_TRUE(waitUntil([&] { return !events.isEmpty(); }));
        EXPECT_TRUE(answersThroughTheDesktop(shortcuts));
        EXPECT_EQ(events, QStringList { QStringLiteral("+") + c.id });
        ASSERT_TRUE(keys.release(c.chord));
        EXPECT_TRUE(waitUntil([&] { return events.size() >= 2; }));
        EXPECT_EQ(events, (QStringList { QStringLiteral("+") + c.id, QStringLiteral("-") + c.id }));
    }

    // Once the session ends, the keys reach it no more: a session started
    // after it gets them, and the ended one nothing by then.
    shortcuts.stop();
    events.clear();
    PortalGlobalShortcuts next;
    QStringList nextEvents;
    QObject::connect(&next, &GlobalShortcuts::activated, [&](const QString& id) { nextEvents << QStringLiteral("+") + id; });
    QObject::connect(&next, &GlobalShortcuts::deactivated, [&](const QString& id) { nextEvents << QStringLiteral("-") + id; });
    ASSERT_EQ(started(next.start({ { QStringLiteral("dictation"), QStringLiteral("Dictate"), QStringLiteral("CTRL+ALT+D") } })),
              State::active);
    ASSERT_TRUE(keys.press(cases[0].chord));
    ASSERT_TRUE(keys.release(cases[0].chord));
    EXPECT_TRUE(waitUntil([&] { return nextEvents.size() >= 2; }));
    EXPECT_EQ(nextEvents, (QStringList { QStringLiteral("+dictation"), QStringLiteral("-dictation") }));
    EXPECT_EQ(events, QStringList());
}

TEST_F(KWinSession, ThePasteChordGoesThroughTheRemoteDesktopPortalAndTheKWinScriptNamesTheWindow)
{
    auto clipboard = DataControlClipboard::create(connection());
    ASSERT_TRUE(clipboard) << "KWin offers data-control";
    KWinScriptFocusSource focus;
    ASSERT_TRUE(focus.start());
    auto remote = std::make_unique<PortalRemoteDesktop>();
    PortalRemoteDesktop& session = *remote;
    PortalKeyInjector injector(std::move(remote));
    ASSERT_EQ(started(session.start()), State::active) << "a program of the session gets the keyboard without a dialog";
    ASSERT_TRUE(injector.isAvailable());

    struct Case {
        QString appId; // a terminal's, for one
        bool terminal;
    };
    const Case cases[] = { { QString(), false }, { QStringLiteral("foot"), true } };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal ? "terminal" : "editor");
        auto target = startTarget(QStringLiteral("Target %1").arg(round), c.appId);
        ASSERT_GT(target->pid, 0);
        ASSERT_TRUE(focusTarget(*target));
        ASSERT_TRUE(waitUntil([&] { return focus.focusedWindow().pid == target->pid; }))
            << "the KWin script reports the active window";
        const TargetWindow window = focus.focusedWindow();
        EXPECT_EQ(window.isTerminal(), c.terminal) << window.className.toStdString();

        // Czech letters that typing key symbols drops arrive through the clipboard.
        const QString text = QStringLiteral("Příliš žluťoučký kůň č. %1").arg(++round);
        clipboard->setText(text);
        const int readsBefore = clipboard->readsBy(window).value_or(0);
        ASSERT_TRUE(injector.paste(window));
        EXPECT_TRUE(waitUntil([&] { return target->text() == text; })) << target->text().toStdString();
        EXPECT_EQ(target->keys(), c.terminal ? QStringLiteral("Ctrl+Shift+V") : QStringLiteral("Ctrl+V"));
        EXPECT_GT(clipboard->readsBy(window).value_or(0), readsBefore) << "the fetch is what confirms a paste";
    }
}

TEST_F(KWinSession, InsertionIsConfirmedByTheFetchAndEveryClipboardFormatComesBack)
{
    const ProgramBackends backends;
    const DesktopBackendNames chosen = chosenDesktopBackends();
    EXPECT_EQ(chosen.keys, QStringLiteral("RemoteDesktop portal"));
    EXPECT_EQ(chosen.clipboard, QStringLiteral("data-control"));
    EXPECT_EQ(chosen.focus, QStringLiteral("KWin script"));
    ASSERT_TRUE(waitUntil([] { return KeyInjector::shared().isAvailable(); }, 60000)) << "the portal session started";

    // The user's clipboard: a picture with no text (zero bytes, no UTF-8).
    static const char pictureBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe-picture-";
    const QByteArray picture(pictureBytes, sizeof pictureBytes - 1);
    const quint64 changes = Clipboard::shared().changeCount();
    runTool(QStringLiteral("wl-copy"), { QStringLiteral("--type"), QStringLiteral("image/png") }, picture);
    ASSERT_TRUE(waitUntil([&] { return Clipboard::shared().changeCount() > changes && !Clipboard::shared().holdsOwnContent(); }));

    auto target = startTarget(QStringLiteral("Editor"));
    ASSERT_TRUE(focusTarget(*target));
    ASSERT_TRUE(waitUntil([&] { return Workspace::shared().activeWindow().pid == target->pid; }));
    // The window fetches the paste, however long a busy machine makes it take.
    LongPasteFetchWait longWait;
    TextInserter inserter;
    auto result = launch(inserter.insert(QStringLiteral("Vložený text"), Workspace::shared().activeWindow(),
                                         ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_FALSE((*result)->unconfirmed) << "the fetch confirmed it";
    EXPECT_EQ(target->text(), QStringLiteral("Vložený text"));
    EXPECT_TRUE(waitUntil([&] { return !inserter.isRestorePending(); }));
    EXPECT_EQ(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--list-types") }), QByteArray("image/png\n"));
    EXPECT_EQ(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--type"), QStringLiteral("image/png") }), picture);
}

// A native GTK 3 window that stops between its requests for the pasted text
// for longer than the program's quiet period gets the dictation, never the
// user's earlier clipboard; that clipboard comes back once the window has had
// the text.
TEST_F(KWinSession, AGtkWindowThatStopsBetweenItsRequestsForThePasteGetsTheDictation)
{
    const ProgramBackends backends;
    ASSERT_TRUE(waitUntil([] { return KeyInjector::shared().isAvailable(); }, 60000)) << "the portal session started";
    Clipboard& clipboard = Clipboard::shared();
    const QString earlier = QStringLiteral("Dřívější obsah schránky");
    const quint64 changes = clipboard.changeCount();
    runTool(QStringLiteral("wl-copy"), { earlier });
    ASSERT_TRUE(waitUntil([&] { return clipboard.changeCount() > changes && !clipboard.holdsOwnContent(); }));

    qputenv("GDK_BACKEND", "wayland");
    GtkPasteWindow window;
    qunsetenv("GDK_BACKEND");
    ASSERT_GT(window.pid, 0) << "python3-gi and GTK 3 (gir1.2-gtk-3.0) run a native Wayland window";
    ASSERT_TRUE(waitForTheFocus(window.pid));
    ASSERT_TRUE(waitUntil([&] { return Workspace::shared().activeWindow().pid == window.pid; }));
    const TargetWindow target = Workspace::shared().activeWindow();

    // The program's time moves only as the test moves it.
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    LongPasteFetchWait longWait;
    TextInserter inserter;
    const QString dictation = QStringLiteral("Diktovaný text");
    auto result = launch(inserter.insert(dictation, target, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return clipboard.holdsOwnContent(); }));
    const int readsBeforePaste = clipboard.readsBy(target).value_or(0);
    clock.advance(TextInserter::beforePasteDelay + TextInserter::afterPasteDelay);
    ASSERT_TRUE(window.hasAsked());
    ASSERT_TRUE(waitUntil([&] { return clipboard.readsBy(target).value_or(0) > readsBeforePaste; }));
    runProgramTime(clock, Milliseconds(3000));
    window.goOn();
    const QString received = window.pasted();
    EXPECT_EQ(received, dictation) << "not the earlier clipboard";
    EXPECT_EQ(window.text(), received);

    runProgramTime(clock, Milliseconds(60'000), [&] { return result->has_value() && !inserter.isRestorePending(); });
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_EQ(QString::fromUtf8(runTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") })), earlier)
        << "the user's clipboard is back";
}

// xterm on XWayland pastes the primary selection (Shift+Insert, here through
// the portal): it has to get the inserted text, never what another program
// selected, and that selection is back afterwards.
TEST_F(KWinSession, XtermGetsTheTextNeverAnotherProgramsSelectionWhichComesBack)
{
    const ProgramBackends backends;
    ASSERT_TRUE(waitUntil([] { return KeyInjector::shared().isAvailable(); }, 60000)) << "the portal session started";

    // Text selected in another XWayland window: KWin makes it the primary
    // selection of the whole session.
    const QByteArray selected = "echo selected";
    qputenv("QT_QPA_PLATFORM", "xcb");
    TargetProcess other(QStringLiteral("Other"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(other.pid, 0);
    // KWin lets an X11 program have the selection while one of its windows is active.
    ASSERT_TRUE(focusTarget(other));
    other.setText(QString::fromUtf8(selected));
    other.select(0, int(selected.size()));
    // Seen on the Wayland side, where the program reads it.
    const std::unique_ptr<wayland::Connection> readerConnection = wayland::Connection::open(
        DesktopSession::current().waylandDisplay);
    ASSERT_TRUE(readerConnection);
    const std::unique_ptr<DataControlClipboard> reader = DataControlClipboard::create(*readerConnection);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(waitUntil([&] {
        const Clipboard::Snapshot selection = started(reader->primarySnapshotInBackground());
        return selection.formats.contains(qMakePair(QStringLiteral("text/plain;charset=utf-8"), selected));
    }));

    RecordingXterm xterm;
    ASSERT_TRUE(xterm.waitUntilReady()) << "xterm runs on XWayland: " << xterm.describe();
    ASSERT_TRUE(waitForTheFocus(xterm.pid()));
    ASSERT_TRUE(waitUntil([&] { return Workspace::shared().activeWindow().pid == xterm.pid(); }));
    const TargetWindow window = Workspace::shared().activeWindow();
    ASSERT_TRUE(KeyInjector::pastesPrimarySelection(window)) << window.className.toStdString();

    // The terminal fetches the paste, however long a busy machine makes it take.
    LongPasteFetchWait longWait;
    TextInserter inserter;
    const QString text = QStringLiteral("Vložený text");
    auto result = launch(inserter.insert(text, window, ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_FALSE((*result)->unconfirmed) << "xterm's fetch confirms the paste";
    EXPECT_TRUE(waitUntil([&] { return xterm.received() == text.toUtf8(); })) << xterm.received().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !inserter.isRestorePending(); }));

    // The user's own Shift+Insert pastes their selection again.
    ASSERT_TRUE(KeyInjector::shared().paste(window));
    EXPECT_TRUE(waitUntil([&] { return xterm.received() == text.toUtf8() + selected; })) << xterm.received().toStdString();
}

TEST_F(KWinSession, TheProgramTakesThePortalPathAndQuitsCleanly)
{
    // Started as the user starts it (Qt's platform left to it).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    ParlenProcess parlen;
    ASSERT_TRUE(parlen.start(environment));
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Initialization complete"))) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[DesktopSession] Paste keys: RemoteDesktop portal"))) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[DesktopSession] Clipboard: data-control"))) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[DesktopSession] Focused application: KWin script"))) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[DesktopSession] Paste keys through the RemoteDesktop portal: active")))
        << parlen.log().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[HotKeyManager] The desktop's global shortcuts: active")))
        << parlen.log().toStdString();
    const QStringList busNames = busNamesOf(parlen.pid());
    EXPECT_TRUE(desktopHoldsShortcutsSession(busNames)) << busNames.join(' ').toStdString();

    // Quitting ends the process: its services say goodbye to the desktop
    // while the application still runs.
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0))
        << (parlen.running() ? "still running" : parlen.crashed() ? "crashed" : "ended") << "\n" << parlen.log().toStdString();
    // KDE keeps the keys of every run under one name: a session the desktop
    // let go only after the next run bound its keys would leave them dead.
    EXPECT_FALSE(desktopHoldsShortcutsSession(busNames)) << "the desktop still holds the shortcuts of a program that ended";
}

// A whole dictation as a Plasma user has it: the shortcut the desktop bound
// held on the portal's keyboard while Czech speech plays, the text pasted
// through the RemoteDesktop portal into a Qt window, the clipboard back.
TEST_F(KWinSession, AHeldDesktopShortcutDictatesIntoAQtWindowAndTheClipboardComesBack)
{
    const QString phrase = QStringLiteral("Příliš žluťoučký kůň úpěl ďábelské ódy.");
    QTemporaryDir dir;
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(writeSpeech(speech, phrase)) << "espeak-ng and sox make the spoken fixture";
    FakeHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.setHandler([&](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() == "/v1/audio/transcriptions")
            return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson());
        return HttpResponse::text(200, "");
    });
    QtKeychainSecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_EQ(keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, "sk-kwin-test").status, SecretStatus::ok);
    QSettings settings { QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Parlen/Parlen.conf"),
                         QSettings::IniFormat };
    settings.setValue(QStringLiteral("hasCompletedOnboarding"), true);
    settings.setValue(QStringLiteral("continuedWithoutAccessibility"), true);
    settings.setValue(QStringLiteral("openAIBaseURL"), server.baseUrl().toString());
    settings.setValue(QStringLiteral("transcriptionMode"), QStringLiteral("standard"));
    settings.sync();

    // The editor fetches the dictated text, however long a busy machine makes it take.
    QProcessEnvironment environment = withLongPasteFetchWait(QProcessEnvironment::systemEnvironment());
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    ParlenProcess parlen;
    ASSERT_TRUE(parlen.start(environment));
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[HotKeyManager] The desktop's global shortcuts: active"))) << parlen.log().toStdString();
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DesktopSession] Paste keys through the RemoteDesktop portal: active")))
        << parlen.log().toStdString();
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("showSettingsWindow() called"))) << parlen.log().toStdString();
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[WhisperService] Connection warmed up"))) << parlen.log().toStdString();

    PortalKeys keys;
    ASSERT_TRUE(keys.isReady());
    auto editor = startTarget(QStringLiteral("Editor"));
    ASSERT_TRUE(focusTarget(*editor));
    // A key first: Qt sets the clipboard with the serial of an input event.
    ASSERT_TRUE(keys.press({ QStringLiteral("Shift_L") }) && keys.release({ QStringLiteral("Shift_L") }));
    editor->setClipboard(QStringLiteral("uživatelova schránka"));
    const QMap<QString, QByteArray> before = stableClipboardContents();
    ASSERT_TRUE(before.contains(QStringLiteral("image/png"))) << before.keys().join(' ').toStdString();

    const QStringList chord { QStringLiteral("Control_L"), QStringLiteral("Alt_L"), QStringLiteral("d") };
    ASSERT_TRUE(keys.press(chord));
    const bool recording = parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 30000);
    if (recording) {
        Playback playback(speech);
        EXPECT_TRUE(playback.waitForEnd());
    }
    ASSERT_TRUE(keys.release(chord));
    ASSERT_TRUE(recording) << parlen.log().toStdString();

    EXPECT_TRUE(waitUntil([&] { return editor->text() == phrase; }, 60000))
        << editor->text().toStdString() << "\n" << parlen.log().toStdString();
    // The shortcut's modifiers reach the window too (KWin takes only its key).
    EXPECT_EQ(editor->keys().split(QLatin1Char(',')).last(), QStringLiteral("Ctrl+V")) << editor->keys().toStdString();
    QMap<QString, QByteArray> after;
    EXPECT_TRUE(waitUntil([&] { return sameContents(before, after = clipboardContents()); }, 30000))
        << differences(before, after).toStdString();
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
    const HistoryLoadResult history = EncryptedStorage().loadHistory();
    ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
    ASSERT_FALSE(history.records.isEmpty());
    EXPECT_EQ(history.records.first().processedText, phrase);
}

} // namespace parlen::test
