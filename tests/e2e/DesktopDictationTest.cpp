// The built program on a private desktop (tests/support/with-desktop.sh): an X
// server with a window manager, a sound server whose default microphone hears
// what the test plays, an unlocked keyring and the accessibility bus. The
// program is started as a user starts it; the cloud file service and the
// streaming service are loopback servers speaking their protocols; the
// trigger key is held with real X key events while a spoken Czech phrase
// plays into the microphone, and the text has to arrive in another program's
// window.

#include "core/history/DictationRecord.h"
#include "core/history/EncryptedStorage.h"
#include "core/system/KeychainManager.h"
#include "input/TriggerKey.h"
#include "platform/AccessibilityBus.h"
#include "platform/QtKeychainSecretStore.h"
#include "base/Files.h"
#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"
#include "platform/whisper/AudioFile.h"

#include "VirtualMicrophone.h"
#include "messages/FakeNotificationServer.h"
#include "support/AudioFileFacts.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSonioxServer.h"
#include "support/FakeWebSocketServer.h"
#include "support/ParlenProcess.h"
#include "support/PasteFetchWait.h"
#include "support/SessionManagerServer.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"
#include "support/X11Screenshot.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSet>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>

#include <xcb/xcb.h>

namespace parlen::test {

namespace {

const QString phrase = QStringLiteral("Dobrý den, toto je zkouška diktování.");
const QString apiKey = QStringLiteral("sk-desktop-test");
const QString oldClipboard = QStringLiteral("stará schránka");

int xdotool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments);
}

// A terminal emulator whose program reads the terminal byte by byte (raw
// mode, no echo) into a file: what the terminal passes on is what arrives.
class TerminalProcess {
public:
    TerminalProcess(const QString& emulator, const QString& title, const QString& output) : m_output(output)
    {
        const QString script = QStringLiteral("stty raw -echo; exec cat > '%1'").arg(output);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        m_process.setProcessEnvironment(environment);
        if (emulator == QLatin1String("xterm"))
            m_process.start(emulator, { QStringLiteral("-u8"), QStringLiteral("-T"), title, QStringLiteral("-e"),
                                        QStringLiteral("sh"), QStringLiteral("-c"), script });
        else if (emulator == QLatin1String("gnome-terminal")) {
            // Its window is the terminal server's; the title comes from the shell.
            m_serverWindow = true;
            m_process.start(emulator,
                            { QStringLiteral("--wait"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("printf '\\033]0;%1\\007'; %2").arg(title, script) });
        } else // sakura runs a command line given with -x (given with -e and its arguments, it ended at once)
            m_process.start(emulator, { QStringLiteral("-t"), title, QStringLiteral("-x"),
                                        QStringLiteral("sh -c \"%1\"").arg(script) });
        if (!m_process.waitForStarted(30000))
            return;
        // xdotool's search ends with an X error when a window it walks past
        // closes meanwhile, as windows of a busy desktop do: it searches again.
        const QDeadlineTimer limit(60000);
        while (!windowId && !limit.hasExpired()) {
            QProcess search;
            search.start(QStringLiteral("xdotool"),
                         { QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                           QStringLiteral("^%1$").arg(title) });
            if (!search.waitForFinished(int(std::max<qint64>(limit.remainingTime(), 1)))) {
                search.kill();
                search.waitForFinished(10000);
                break;
            }
            windowId = QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n')).value(0).toUInt();
        }
        // The program inside is reading once its output file exists.
        waitUntil([&] { return QFileInfo::exists(m_output); }, 30000);
    }
    ~TerminalProcess()
    {
        if (m_serverWindow && windowId)
            QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("windowclose"), QString::number(windowId) });
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    QString received() const
    {
        QFile file(m_output);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    quint32 windowId = 0;

private:
    QString m_output;
    QProcess m_process;
    bool m_serverWindow = false;
};

bool activateWindow(quint32 window)
{
    // Asked again until it holds: on a busy machine the window manager may not manage a window yet when it is
    // asked, or may hand the focus on from a window that closed just before.
    for (int request = 0; request < 30; ++request) {
        requestActivation(window);
        if (waitUntil([&] { return X11Workspace().activeWindow().id == window; }, 2000))
            return true;
    }
    return false;
}

// The program's windows of one type on screen, by id.
QStringList shownWindowsOfType(qint64 pid, const QByteArray& windowType)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                              QString::number(pid) });
    search.waitForFinished(30000);
    QStringList windows;
    for (const QString& id : QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QProcess type;
        type.start(QStringLiteral("xprop"), { QStringLiteral("-id"), id, QStringLiteral("_NET_WM_WINDOW_TYPE") });
        type.waitForFinished(30000);
        if (type.readAllStandardOutput().contains(windowType))
            windows << id;
    }
    return windows;
}

// The program's floating windows on screen (the live preview, the error
// card: windows of the utility type), by id.
QStringList shownFloatingWindows(qint64 pid)
{
    return shownWindowsOfType(pid, "_NET_WM_WINDOW_TYPE_UTILITY");
}

// The screen's picture as the user's screenshot shows it (a window the X
// server shows rightly can come out black there: support/X11Screenshot.h).
QImage screenPicture()
{
    return screenshot();
}

// A floating window of the program as the X server shows it (no
// compositor) is an opaque card, never a black box or a thick black frame
// (what a window drawn for a compositor shows of its transparent margin
// here): no pixel near its edge turns black that was not black on the
// screen `before` it came. Saves the screen's picture of it at `path` when
// one is given.
void expectOpaqueCard(const QString& window, const QImage& before, const QString& path)
{
    QProcess geometry;
    geometry.start(QStringLiteral("xdotool"), { QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window });
    geometry.waitForFinished(30000);
    QMap<QString, int> values;
    for (const QString& line : QString::fromLatin1(geometry.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        values.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
    const QRect window_(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")), values.value(QStringLiteral("WIDTH")),
                        values.value(QStringLiteral("HEIGHT")));
    const QImage after = screenPicture();
    const QRect area = window_ & after.rect();
    ASSERT_TRUE(area.isValid()) << window.toStdString();
    if (!path.isEmpty())
        after.copy(area).save(path);
    const auto isBlack = [](QColor c) { return std::max({ c.red(), c.green(), c.blue() }) < 12; };
    // The ring 2 to 12 pixels inside the window's edge.
    int turnedBlack = 0;
    int pixels = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const int edge = std::min({ x - window_.left(), y - window_.top(), window_.right() - x, window_.bottom() - y });
            if (edge < 2 || edge > 12)
                continue;
            ++pixels;
            turnedBlack += isBlack(after.pixelColor(x, y)) && !isBlack(before.pixelColor(x, y));
        }
    }
    ASSERT_GT(pixels, 0);
    EXPECT_LT(double(turnedBlack) / pixels, 0.02) << turnedBlack << " of " << pixels << " pixels near the edge turned black";
}

// What the program shows to assistive technologies, read over the
// accessibility bus as a screen reader reads it: "names" prints the names of
// every element of the program whose process is `pid`; "press <name>" runs
// the action of its push button of that name (as a screen reader user, or a
// click, would). The session's python with the accessibility bindings.
const char* const accessibilityScript = R"(
import sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
pid, mode = int(sys.argv[1]), sys.argv[2]
def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        if app is None or app.get_process_id() != pid:
            continue
        for node in walk(app):
            name = node.get_name() or ""
            if mode == "names":
                print(name)
            elif node.get_role() == Atspi.Role.PUSH_BUTTON and name == sys.argv[3]:
                node.get_action_iface().do_action(0)
                sys.exit(0)
    except Exception as error:
        print(error, file=sys.stderr)
sys.exit(0 if mode == "names" else 1)
)";

QString runAccessibilityScript(qint64 pid, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess script;
    script.start(QStringLiteral("/usr/bin/python3"),
                 QStringList { QStringLiteral("-c"), QString::fromUtf8(accessibilityScript), QString::number(pid) } + arguments);
    script.waitForFinished(30000);
    if (exitCode)
        *exitCode = script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    return QString::fromUtf8(script.readAllStandardOutput());
}

// An X server of the program's own, which can go away under it while the
// test's display stays.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        m_server.start(QStringLiteral("Xvfb"),
                       { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                         QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x800x24") });
        if (!m_server.waitForStarted(30000))
            return;
        // The server writes its display number once it takes connections.
        waitUntil([&] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; }, 30000);
        const QByteArray number = m_server.readLine().trimmed();
        if (!number.isEmpty())
            name = QStringLiteral(":") + QString::fromLatin1(number);
    }
    ~PrivateDisplay()
    {
        m_server.kill();
        m_server.waitForFinished(10000);
    }
    // Ends the server as a crashing one or a closing session ends it.
    void end()
    {
        m_server.kill();
        m_server.waitForFinished(30000);
    }

    QString name;

private:
    QProcess m_server;
};

// A session bus that the X server's first client had launched (dbus-launch
// --autolaunch, as a session started without one gets), which the programs
// of that display find through the server. It can stop answering.
class BusLaunchedThroughX {
public:
    explicit BusLaunchedThroughX(const QString& display) : m_display(display)
    {
        QFile machine(QStringLiteral("/etc/machine-id"));
        if (!machine.open(QIODevice::ReadOnly))
            return;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        QProcess launch;
        launch.setProcessEnvironment(environment);
        launch.start(QStringLiteral("dbus-launch"),
                     { QStringLiteral("--autolaunch=") + QString::fromLatin1(machine.readAll().trimmed()),
                       QStringLiteral("--sh-syntax") });
        if (!launch.waitForFinished(30000))
            return;
        const QString printed = QString::fromUtf8(launch.readAllStandardOutput());
        const QString key = QStringLiteral("DBUS_SESSION_BUS_PID=");
        const qsizetype at = printed.indexOf(key);
        if (at >= 0)
            pid = pid_t(printed.mid(at + key.size()).section(QLatin1Char(';'), 0, 0).toInt());
    }
    ~BusLaunchedThroughX()
    {
        if (pid > 0) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
        }
        // dbus-launch's watcher of the server and the bus, for this display only.
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
            QFile environment(QStringLiteral("/proc/%1/environ").arg(entry));
            if (!command.open(QIODevice::ReadOnly) || !command.readAll().startsWith("dbus-launch")
                || !environment.open(QIODevice::ReadOnly))
                continue;
            if (environment.readAll().split('\0').contains("DISPLAY=" + m_display.toUtf8()))
                ::kill(pid_t(entry.toInt()), SIGKILL);
        }
    }
    BusLaunchedThroughX(const BusLaunchedThroughX&) = delete;
    BusLaunchedThroughX& operator=(const BusLaunchedThroughX&) = delete;

    void stopAnswering() { ::kill(pid, SIGSTOP); }

    pid_t pid = 0;

private:
    QString m_display;
};

// The desktop's keyring, made to stop answering (stopped as a hung daemon,
// or one waiting for a prompt, looks to its callers) and to answer again.
class HeldKeyring {
public:
    HeldKeyring()
    {
        const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
            QStringLiteral("org.freedesktop.secrets"));
        m_pid = pid.isValid() ? pid_t(pid.value()) : 0;
    }
    ~HeldKeyring() { answer(); }
    HeldKeyring(const HeldKeyring&) = delete;
    HeldKeyring& operator=(const HeldKeyring&) = delete;

    bool found() const { return m_pid > 0; }
    void hold() { ::kill(m_pid, SIGSTOP); }
    void answer()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }

private:
    pid_t m_pid = 0;
};

int xdotoolOn(const QString& display, const QStringList& arguments)
{
    QProcess xdotool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), arguments);
    if (!xdotool.waitForFinished(30000))
        return -1;
    return xdotool.exitStatus() == QProcess::NormalExit ? xdotool.exitCode() : -1;
}

QString outputOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return QString::fromLatin1(process.readAllStandardOutput());
}

// The windows of the program whose process is `pid` (mapped or not), by id.
QSet<quint32> windowsOf(qint64 pid)
{
    QSet<quint32> windows;
    const QString found = outputOf(QStringLiteral("xdotool"),
                                   { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid) });
    for (const QString& id : found.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        windows.insert(id.toUInt());
    return windows;
}

// Every window inside `window`, however deep.
QSet<quint32> windowsInside(quint32 window)
{
    QSet<quint32> inside;
    const QString tree = outputOf(QStringLiteral("xwininfo"),
                                  { QStringLiteral("-tree"), QStringLiteral("-id"), QString::number(window) });
    for (const QString& line : tree.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString first = line.trimmed().section(QLatin1Char(' '), 0, 0);
        bool ok = false;
        const quint32 id = first.toUInt(&ok, 16);
        if (ok && first.startsWith(QLatin1String("0x")) && id != window)
            inside.insert(id);
    }
    return inside;
}

bool isViewable(quint32 window)
{
    return outputOf(QStringLiteral("xwininfo"), { QStringLiteral("-id"), QString::number(window) })
        .contains(QStringLiteral("IsViewable"));
}

// Whether an XEmbed system tray runs on the display.
bool trayRuns()
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return false;
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(connection->screenNumber());
    xcb_connection_t* c = connection->raw();
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, connection->atom(name.constData())), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

// An XEmbed system tray (tint2's) on the display while it lives.
class XEmbedTray {
public:
    XEmbedTray()
    {
        m_process.start(QStringLiteral("tint2"), {});
        running = m_process.waitForStarted(30000) && waitUntil(trayRuns, 30000);
    }
    ~XEmbedTray()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    // The icon of the program whose process is `pid`, as the tray took it
    // in and shows it; 0 while there is none.
    quint32 iconOf(qint64 pid)
    {
        QSet<quint32> inTray;
        for (const quint32 window : windowsOf(m_process.processId()))
            inTray += windowsInside(window);
        const QSet<quint32> icons = inTray & windowsOf(pid);
        return icons.size() == 1 && isViewable(*icons.begin()) ? *icons.begin() : 0;
    }

    bool running = false;

private:
    QProcess m_process;
};

// Clicks the icon of the program whose process is `pid` in the tray, as a
// user does to open its menu.
bool clickTrayIcon(XEmbedTray& tray, qint64 pid)
{
    quint32 icon = 0;
    return waitUntil([&] { return (icon = tray.iconOf(pid)) != 0; }, 30000)
        && xdotool({ QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(icon), QStringLiteral("4"),
                     QStringLiteral("4"), QStringLiteral("click"), QStringLiteral("1") })
        == 0;
}

// Opens the tray menu of the program whose process is `pid`; the menu's
// window (the one the click brought), or 0.
quint32 openTrayMenu(XEmbedTray& tray, qint64 pid)
{
    const QStringList before = shownWindowsOfType(pid, "_NET_WM_WINDOW_TYPE");
    if (!clickTrayIcon(tray, pid))
        return 0;
    quint32 menu = 0;
    waitUntil(
        [&] {
            for (const QString& window : shownWindowsOfType(pid, "_NET_WM_WINDOW_TYPE"))
                if (!before.contains(window))
                    menu = window.toUInt();
            return menu != 0;
        },
        30000);
    return menu;
}

class DesktopDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-desktop.sh";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run through with-desktop.sh";
        ASSERT_TRUE(server.isListening());
        ASSERT_TRUE(writeSpeech(speech, phrase)) << "espeak-ng and sox make the spoken fixture";

        // What the file service answers: the warm-up probe and the transcription.
        server.setHandler([](const RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() == "/v1/audio/transcriptions")
                return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson());
            return HttpResponse::text(200, "");
        });
        // The streaming services hear the phrase and say so when asked to finish.
        soniox.tokensOnFinalize = { { phrase, true } };
        realtime.setTextHandler([this](int connection, const QString& text) -> std::optional<QString> {
            const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
            if (type == QLatin1String("session.update"))
                return QStringLiteral(R"({"type":"session.updated"})");
            if (type == QLatin1String("input_audio_buffer.commit")) {
                QMetaObject::invokeMethod(&realtime, [this, connection] {
                    realtime.sendJson(connection, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_1" } });
                    realtime.sendJson(connection, { { "type", "conversation.item.input_audio_transcription.completed" },
                                                    { "item_id", "item_1" },
                                                    { "transcript", phrase } });
                }, Qt::QueuedConnection);
            }
            return std::nullopt;
        });

        // A returning user: the keys in the keyring, the services on loopback,
        // the desktop's assistive technologies on.
        ASSERT_EQ(keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, apiKey.toUtf8()).status, SecretStatus::ok);
        ASSERT_EQ(keyring.write(KeychainManager::serviceName, KeychainManager::sonioxAccount, soniox.apiKey.toUtf8()).status,
                  SecretStatus::ok);
        ASSERT_TRUE(DBusAccessibilityBus().enable());
        settings.setValue(QStringLiteral("hasCompletedOnboarding"), true);
        settings.setValue(QStringLiteral("openAIBaseURL"), server.baseUrl().toString());
        settings.setValue(QStringLiteral("sonioxBaseURL"), soniox.server.url().toString());
    }

    // What the cloud file service was sent, upload by upload: the key it
    // came with and the recording (empty when no file part could be read).
    struct Upload {
        QByteArray authorization;
        QByteArray file;
    };
    QList<Upload> uploads() const
    {
        QList<Upload> sent;
        for (const RecordedRequest& request : server.requests()) {
            if (request.path() != "/v1/audio/transcriptions")
                continue;
            Upload upload { request.header("authorization"), {} };
            if (const auto parts = request.multipartParts())
                for (const MultipartPart& part : *parts)
                    if (part.name() == "file")
                        upload.file = part.body;
            sent << upload;
        }
        return sent;
    }

    // The file service counts the recordings it is sent in `count` and
    // answers none of them until the test releases it.
    // The program started with the editor in front and a dictation spoken;
    // the session ends (SIGTERM) while the service holds its transcription.
    void dictateAndEndTheSessionWhileTheServiceHolds(ParlenProcess& parlen, std::optional<TargetProcess>& editor,
                                                     int& transcriptions)
    {
        holdEveryTranscription(transcriptions);
        useMode(QStringLiteral("standard"));
        launch(parlen);
        if (HasFatalFailure())
            return;
        editor.emplace(QStringLiteral("Editor"));
        ASSERT_TRUE(editor->windowId);
        editor->setClipboard(oldClipboard);
        ASSERT_TRUE(activate(*editor));
        ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
        ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << parlen.log().toStdString();
        ASSERT_EQ(::kill(pid_t(parlen.pid()), SIGTERM), 0);
    }

    void holdEveryTranscription(int& count)
    {
        server.setHandler([&count](const RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() != "/v1/audio/transcriptions")
                return HttpResponse::text(200, "");
            ++count;
            return HttpResponse::hold();
        });
    }

    void useMode(const QString& mode)
    {
        settings.setValue(QStringLiteral("transcriptionMode"), mode);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // Starts the program and waits until it watches the trigger key. The
    // windows here fetch what is pasted into them: the program waits for
    // their fetch however long a busy machine makes it take.
    void launch(ParlenProcess& parlen, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        // Dictations of the earlier tests stay in the history (one desktop for all).
        m_historyBefore = EncryptedStorage().loadHistory().records.size();
        ASSERT_TRUE(parlen.start(withLongPasteFetchWait(environment)));
        // Launched, and one second later the trigger key is watched. A start
        // that hangs says where its threads wait.
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Initialization complete")))
            << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized"))) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("Checking permissions - Mic: true, Acc: true"))) << parlen.log().toStdString();
    }

    // Holds the dictation key while the phrase plays into the microphone,
    // then lets go; false when the recording never started.
    bool speak(ParlenProcess& parlen, int recordingsBefore, const QString& key = QStringLiteral("Super_R"))
    {
        if (xdotool({ QStringLiteral("keydown"), key }) != 0)
            return false;
        const bool recording = waitUntil(
            [&] { return parlen.count(QStringLiteral("[DictationManager] State changed to recording")) > recordingsBefore; }, 30000);
        if (recording) {
            Playback playback(speech);
            EXPECT_TRUE(playback.waitForEnd());
            waitUntil([] { return false; }, 300);
        }
        return xdotool({ QStringLiteral("keyup"), key }) == 0 && recording;
    }

    // Dictates the phrase into a focused window as a user does: holds the
    // dictation key (right Super by default), speaks, lets go. The text has
    // to arrive there and the old clipboard has to come back.
    void dictateIntoAWindow(ParlenProcess& parlen)
    {
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        editor.setClipboard(oldClipboard);
        ASSERT_TRUE(activate(editor));

        ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
        const bool recording = parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 30000);
        if (recording) {
            Playback playback(speech);
            EXPECT_TRUE(playback.waitForEnd());
            waitUntil([] { return false; }, 300);
        }
        ASSERT_EQ(xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }), 0);
        ASSERT_TRUE(recording) << parlen.log().toStdString();

        EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000))
            << editor.text().toStdString() << "\n" << parlen.log().toStdString();
        EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == oldClipboard; }, 30000))
            << editor.clipboard().text.toStdString();
    }

    // Quits as the session does at logout: what is pending is written, so
    // the history holds the dictation.
    void quitAndFindInHistory(ParlenProcess& parlen)
    {
        EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] Application will terminate")));
        const HistoryLoadResult history = EncryptedStorage().loadHistory();
        ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
        ASSERT_EQ(history.records.size(), m_historyBefore + 1);
        EXPECT_EQ(history.records.first().originalText, phrase);
        EXPECT_EQ(history.records.first().processedText, phrase);
    }

    FakeHttpServer server;
    FakeSonioxServer soniox;
    FakeWebSocketServer realtime;
    QtKeychainSecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    QSettings settings { QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Parlen/Parlen.conf"),
                         QSettings::IniFormat };
    QTemporaryDir dir;
    QString speech = dir.filePath(QStringLiteral("speech.wav"));

private:
    qsizetype m_historyBefore = 0;
};

} // namespace

TEST_F(DesktopDictation, CloudFileServiceTextArrivesInTheFocusedWindow)
{
    useMode(QStringLiteral("standard"));
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;

    // A second start brings the first one forward and ends by itself.
    {
        const int shown = parlen.count(QStringLiteral("showSettingsWindow() called"));
        ParlenProcess second;
        ASSERT_TRUE(second.start());
        ASSERT_TRUE(second.finished(60000));
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(second.hasLine(QStringLiteral("Parlen is already running"))) << second.log().toStdString();
        EXPECT_TRUE(waitUntil([&] { return parlen.count(QStringLiteral("showSettingsWindow() called")) > shown; }, 30000));
    }

    dictateIntoAWindow(parlen);
    if (HasFatalFailure())
        return;

    // The service got the recording with the user's key.
    const QList<Upload> sent = uploads();
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent.last().authorization, "Bearer " + apiKey.toUtf8());
    EXPECT_GT(sent.last().file.size(), 1000);

    quitAndFindInHistory(parlen);
}

TEST_F(DesktopDictation, StreamingServiceTextArrivesInTheFocusedWindow)
{
    useMode(QStringLiteral("soniox"));
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;

    dictateIntoAWindow(parlen);
    if (HasFatalFailure())
        return;

    // The service got its configuration, the speech as it was spoken, and
    // the request to finish.
    ASSERT_GE(soniox.connectionCount(), 1);
    const int last = soniox.connectionCount() - 1;
    EXPECT_TRUE(soniox.config(last).contains(QStringLiteral("model")));
    EXPECT_GT(soniox.audio(last).size(), 16000) << "at least half a second of 16-bit audio";
    EXPECT_GE(soniox.commandCount(last, QStringLiteral("finalize")), 1);
    EXPECT_TRUE(server.requests().isEmpty() || std::none_of(server.requests().begin(), server.requests().end(), [](const RecordedRequest& r) {
        return r.path() == "/v1/audio/transcriptions";
    })) << "nothing went to the file service";

    quitAndFindInHistory(parlen);
}

TEST_F(DesktopDictation, RealtimeServiceTextArrivesInTheFocusedWindow)
{
    useMode(QStringLiteral("openaiRealtime"));
    // The realtime service lives on the same host as the file service.
    settings.setValue(QStringLiteral("openAIBaseURL"), QStringLiteral("http://127.0.0.1:%1").arg(realtime.port()));
    settings.sync();
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;

    dictateIntoAWindow(parlen);
    if (HasFatalFailure())
        return;

    ASSERT_GE(realtime.connectionCount(), 1);
    const WebSocketConnection* stream = realtime.connection(realtime.connectionCount() - 1);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(std::any_of(stream->texts.begin(), stream->texts.end(),
                            [](const QString& text) { return text.contains(QStringLiteral("input_audio_buffer.append")); }))
        << "the speech went to the service";

    quitAndFindInHistory(parlen);
}

TEST_F(DesktopDictation, ASecondDictationRightAfterTheFirstLosesNothing)
{
    // The first transcription is still with the service when the key goes
    // down again a quarter of a second after the first release.
    const QString second = QStringLiteral("Druhá věta přišla hned potom.");
    int transcriptions = 0;
    server.setHandler([&](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() != "/v1/audio/transcriptions")
            return HttpResponse::text(200, "");
        if (++transcriptions == 1)
            return HttpResponse::hold();
        return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), second } }).toJson());
    });
    useMode(QStringLiteral("standard"));
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    editor.setClipboard(oldClipboard);
    ASSERT_TRUE(activate(editor));

    ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
    waitUntil([] { return false; }, 250);

    // The second hold starts the microphone while the first dictation is
    // still waiting for its transcription.
    ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
    const bool recording
        = waitUntil([&] { return parlen.count(QStringLiteral("[DictationManager] State changed to recording")) > 1; });
    // The first answer comes while the key is still held.
    EXPECT_TRUE(waitUntil([&] { return transcriptions == 1; }, 30000)) << parlen.log().toStdString();
    server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));
    if (recording) {
        Playback playback(speech);
        EXPECT_TRUE(playback.waitForEnd());
        waitUntil([] { return false; }, 300);
    }
    ASSERT_EQ(xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }), 0);
    ASSERT_TRUE(recording) << parlen.log().toStdString();

    // Both texts arrive, once each, in order, and the clipboard comes back.
    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase + QLatin1Char(' ') + second; }, 60000))
        << editor.text().toStdString() << "\n" << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == oldClipboard; }, 30000))
        << editor.clipboard().text.toStdString();
    EXPECT_EQ(transcriptions, 2);
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0));
}

// A clipboard program keeps a copy of every new clipboard, all its formats,
// and offers it once the owner goes (xfce4-clipman here; Klipper, diodon and
// GNOME's own do the same). The program quits right after a dictation went
// in, its restore of the user's clipboard still on its way or just done, into
// an editor and into a remote-desktop viewer (whose restore waits for the
// focus to leave it): once the program is gone, the clipboard program offers
// the user's clipboard, picture and all, not the dictation.
TEST_F(DesktopDictation, AfterTheQuitAClipboardProgramOffersTheUsersClipboardNotTheDictation)
{
    QProcess clipboardProgram;
    clipboardProgram.setProcessChannelMode(QProcess::ForwardedChannels);
    clipboardProgram.start(QStringLiteral("xfce4-clipman"), {});
    const auto stopClipboardProgram = qScopeGuard([&] {
        clipboardProgram.kill();
        clipboardProgram.waitForFinished(10000);
    });
    x11::Connection* connection = x11::Connection::shared();
    ASSERT_NE(connection, nullptr);
    const auto clipboardManager = [&] {
        xcb_connection_t* c = connection->raw();
        xcb_get_selection_owner_reply_t* reply
            = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, connection->atom("CLIPBOARD_MANAGER")), nullptr);
        const quint32 found = reply ? reply->owner : 0;
        free(reply);
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return clipboardManager() != 0 || clipboardProgram.state() == QProcess::NotRunning; }))
        << "xfce4-clipman starts (scripts/setup-deps.sh)";
    ASSERT_NE(clipboardManager(), 0u);
    useMode(QStringLiteral("standard"));

    for (const bool viewer : { false, true }) {
        SCOPED_TRACE(viewer ? "remote-desktop viewer" : "editor");
        ParlenProcess parlen;
        launch(parlen);
        if (HasFatalFailure())
            return;
        TargetProcess owner(QStringLiteral("Clipboard owner"));
        ASSERT_TRUE(owner.windowId);
        owner.setClipboard(oldClipboard);
        TargetProcess window(QStringLiteral("Window"), viewer ? QStringList { QStringLiteral("-name"), QStringLiteral("vncviewer") }
                                                             : QStringList {});
        ASSERT_TRUE(window.windowId);
        ASSERT_TRUE(activate(window));
        ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
        ASSERT_TRUE(waitUntil([&] { return window.text() == phrase; }, 60000))
            << window.text().toStdString() << "\n" << parlen.log().toStdString();

        EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
        // Parlen's clipboard went with it: the clipboard program's copy is the clipboard now.
        TargetProcess::Clip clip;
        EXPECT_TRUE(waitUntil([&] { return !(clip = owner.clipboard()).text.isEmpty(); }))
            << "the clipboard program offers nothing\n" << parlen.log().toStdString();
        EXPECT_EQ(clip.text, oldClipboard) << "the clipboard program offers the dictation\n" << parlen.log().toStdString();
        EXPECT_EQ(clip.picture, QStringLiteral("4x3#12ab34"));
    }
}

TEST_F(DesktopDictation, TextDictatedIntoTerminalsArrivesAndTheClipboardComesBack)
{
    useMode(QStringLiteral("standard"));
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;
    // The user's clipboard holds a picture (and its text).
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(owner.windowId);
    owner.setClipboard(oldClipboard);
    ASSERT_NE(owner.clipboard().picture, QStringLiteral("none"));

    int recordings = parlen.count(QStringLiteral("[DictationManager] State changed to recording"));
    for (const QString& emulator : { QStringLiteral("xterm"), QStringLiteral("sakura") }) {
        SCOPED_TRACE(emulator.toStdString());
        TerminalProcess terminal(emulator, QStringLiteral("parlen-%1-test").arg(emulator), dir.filePath(emulator + QStringLiteral(".out")));
        ASSERT_TRUE(terminal.windowId) << "is " << emulator.toStdString() << " installed (scripts/setup-deps.sh)?";
        ASSERT_TRUE(activateWindow(terminal.windowId));

        ASSERT_TRUE(speak(parlen, recordings)) << parlen.log().toStdString();
        ++recordings;
        EXPECT_TRUE(waitUntil([&] { return terminal.received().trimmed() == phrase; }, 60000))
            << terminal.received().toUtf8().toHex(' ').toStdString() << "\n" << parlen.log().toStdString();
        EXPECT_TRUE(waitUntil([&] {
            const TargetProcess::Clip clip = owner.clipboard();
            return clip.text == oldClipboard && clip.picture != QLatin1String("none");
        }, 30000)) << owner.clipboard().text.toStdString();
        // Each terminal fetched the paste it understands (no typing needed).
        EXPECT_FALSE(parlen.hasLine(QStringLiteral("did not fetch the pasted text"))) << parlen.log().toStdString();
    }
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0));
}

// Cinnamon opens its menu when a Super key (right Super is the program's
// usual dictation key) is pressed and let go alone, and the menu then holds
// the keyboard. A fresh profile on that desktop dictates with a key the
// desktop leaves free: no menu opens, the text arrives once in
// gnome-terminal, and the user's clipboard comes back.
TEST_F(DesktopDictation, OnADesktopWhoseMenuOpensOnSuperAloneAFreshProfileDictatesIntoGnomeTerminal)
{
    useMode(QStringLiteral("standard"));
    // A profile with no dictation key chosen, and none left for the other tests.
    const auto forgetKey = [this] {
        settings.remove(QStringLiteral("triggerKey"));
        settings.sync();
    };
    forgetKey();
    const auto forget = qScopeGuard(forgetKey);
    QProcess menu;
    menu.start(QStringLiteral(PARLEN_LONE_KEY_MENU), { QStringLiteral("Super_L"), QStringLiteral("Super_R") });
    ASSERT_TRUE(waitUntil([&] { return menu.canReadLine() || menu.waitForReadyRead(100); }, 30000));
    ASSERT_EQ(menu.readLine().trimmed(), QByteArray("ready"));
    const auto closeMenu = qScopeGuard([&] {
        menu.kill();
        menu.waitForFinished(10000);
    });
    // gnome-terminal's server, started by the session bus, refuses a locale that is not UTF-8.
    QProcess::execute(QStringLiteral("dbus-update-activation-environment"), { QStringLiteral("LANG=C.UTF-8") });

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("X-Cinnamon"));
    ParlenProcess parlen;
    launch(parlen, environment);
    if (HasFatalFailure())
        return;
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(owner.windowId);
    owner.setClipboard(oldClipboard);
    TerminalProcess terminal(QStringLiteral("gnome-terminal"), QStringLiteral("parlen-gnome-terminal-test"),
                             dir.filePath(QStringLiteral("gnome-terminal.out")));
    ASSERT_TRUE(terminal.windowId) << "is gnome-terminal installed (scripts/setup-deps.sh)?";
    ASSERT_TRUE(activateWindow(terminal.windowId));

    // The key the program dictates with, as the user finds it in the settings.
    settings.sync();
    const TriggerKey key
        = triggerKeyFromRawValue(settings.value(QStringLiteral("triggerKey")).toString()).value_or(TriggerKey::rightCommand);
    ASSERT_TRUE(speak(parlen, 0, triggerKeyKeysymName(key))) << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return terminal.received().trimmed() == phrase; }, 60000))
        << terminal.received().toUtf8().toHex(' ').toStdString() << "\n"
        << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            const TargetProcess::Clip clip = owner.clipboard();
            return clip.text == oldClipboard && clip.picture != QLatin1String("none");
        },
        30000))
        << owner.clipboard().text.toStdString() << "\n"
        << parlen.log().toStdString();
    EXPECT_EQ(terminal.received().trimmed(), phrase) << "the text arrived once";
    menu.waitForReadyRead(0);
    EXPECT_FALSE(menu.readAll().contains("menu opened")) << "the dictation key opened the desktop's menu";
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0));
}

// The keycodes whose first symbol is `keysym`.
QList<int> keycodesHolding(xcb_keysym_t keysym)
{
    QList<int> codes;
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return codes;
    xcb_connection_t* c = connection->raw();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1)), nullptr);
    if (!mapping)
        return codes;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
        if (keysyms[(code - setup->min_keycode) * mapping->keysyms_per_keycode] == keysym)
            codes << code;
    }
    free(mapping);
    return codes;
}

// The user's clipboard is larger than what is kept while pasting: the
// dictation is typed instead, and the clipboard stays its owner's. The
// program quits right after, within the lifetime of the keys that typed the
// letters the layout lacks: they go back with the quit.
TEST_F(DesktopDictation, AClipboardTooLargeToKeepStaysAndTheKeysThatTypedGoBackAtQuit)
{
    useMode(QStringLiteral("standard"));
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;
    TargetProcess owner(QStringLiteral("Clipboard owner"));
    ASSERT_TRUE(owner.windowId);
    owner.setLongClipboard(64 * 1024 * 1024 + 1);
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));
    // Letters of the phrase the layout lacks (ý, š, á, í).
    const QList<xcb_keysym_t> offLayout { 0xfd, 0x1b9, 0xe1, 0xed };
    QList<QList<int>> before;
    for (const xcb_keysym_t keysym : offLayout)
        before << keycodesHolding(keysym);

    ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000))
        << editor.text().toStdString() << "\n" << parlen.log().toStdString();
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();

    EXPECT_TRUE(parlen.hasLine(QStringLiteral("[TextInserter] The text was typed; the clipboard was left as it is")))
        << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("Restored original clipboard")));
    x11::Connection* connection = x11::Connection::shared();
    ASSERT_NE(connection, nullptr);
    xcb_get_selection_owner_reply_t* clipboardOwner = xcb_get_selection_owner_reply(
        connection->raw(), xcb_get_selection_owner(connection->raw(), connection->atom("CLIPBOARD")), nullptr);
    ASSERT_NE(clipboardOwner, nullptr);
    EXPECT_EQ(connection->clientOf(clipboardOwner->owner), connection->clientOf(owner.windowId)) << "still the owner's";
    free(clipboardOwner);
    for (qsizetype i = 0; i < offLayout.size(); ++i)
        EXPECT_EQ(keycodesHolding(offLayout[i]), before[i]) << "keysym " << offLayout[i] << " given back";
}

TEST_F(DesktopDictation, AMicrophoneLostWhileStreamingShowsTheErrorCardAndKeepsWhatWasHeard)
{
    // The user dictates with a headset that is then unplugged, the trigger
    // key still held: with both streaming services, in both interface
    // languages and appearances, on a desktop without a compositor (openbox alone).
    const QString shots = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
    const QString headsetName = QStringLiteral("parlen_headset");
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Parlen/");
    struct Case {
        const char* mode;
        const char* language;
        const char* appearance;
    };
    for (const Case& c : { Case { "soniox", "cs", "light" }, Case { "soniox", "cs", "dark" }, Case { "soniox", "en", "light" },
                           Case { "soniox", "en", "dark" }, Case { "openaiRealtime", "cs", "light" } }) {
        const bool viaSoniox = QLatin1String(c.mode) == QLatin1String("soniox");
        const char* const language = c.language;
        const char* const appearance = c.appearance;
        const QString look
            = QStringLiteral("%1-%2-%3").arg(QLatin1String(c.mode), QLatin1String(language), QLatin1String(appearance));
        SCOPED_TRACE(look.toStdString());
        // Each service keeps the audio of its streams in its own folder.
        const QString recordings = documents + (viaSoniox ? QStringLiteral("recordings") : QStringLiteral("Recordings"));
        const QString recordingFiles = viaSoniox ? QStringLiteral("soniox_*.wav") : QStringLiteral("openai_*.wav");
        ExtraMicrophone headset(headsetName);
        ASSERT_TRUE(headset.loaded());
        ASSERT_TRUE(waitUntil(
            [&] {
                return pactl({ QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources") })
                    .contains(headsetName);
            },
            15000));
        settings.setValue(QStringLiteral("selectedAudioInputDevice"), headsetName);
        settings.setValue(QStringLiteral("appLanguage"), QLatin1String(language));
        settings.setValue(QStringLiteral("appearanceMode"), QLatin1String(appearance));
        // The realtime service lives on the same host as the file service.
        settings.setValue(QStringLiteral("openAIBaseURL"),
                          viaSoniox ? server.baseUrl().toString() : QStringLiteral("http://127.0.0.1:%1").arg(realtime.port()));
        useMode(QLatin1String(c.mode));
        const QStringList recordingsBefore = QDir(recordings).entryList({ recordingFiles });
        ParlenProcess parlen;
        launch(parlen);
        if (HasFatalFailure())
            return;
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        waitUntil([] { return false; }, 300);
        const QImage before = screenPicture();
        if (!shots.isEmpty())
            before.save(shots + QStringLiteral("/desktop-%1-screen.png").arg(look));

        ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 30000))
            << parlen.log().toStdString();
        // The service has heard some of the speech and shows it.
        const QString heard = QStringLiteral("Dobrý den");
        const auto appends = [&] {
            const WebSocketConnection* stream = realtime.connection(realtime.connectionCount() - 1);
            return stream ? stream->texts.filter(QStringLiteral("input_audio_buffer.append")).size() : 0;
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                return viaSoniox ? soniox.connectionCount() > 0 && soniox.audio(soniox.connectionCount() - 1).size() > 16000
                                 : realtime.connectionCount() > 0 && appends() > 5;
            },
            30000))
            << parlen.log().toStdString();
        if (viaSoniox) {
            soniox.sendTokens(soniox.connectionCount() - 1, { { heard, true } });
        } else {
            const int stream = realtime.connectionCount() - 1;
            realtime.sendJson(stream, { { "type", "input_audio_buffer.committed" }, { "item_id", "item_heard" } });
            realtime.sendJson(stream,
                              { { "type", "conversation.item.input_audio_transcription.completed" },
                                { "item_id", "item_heard" },
                                { "transcript", heard } });
        }
        waitUntil([] { return false; }, 700);
        // The live preview is on screen, no card yet: an opaque card.
        const QStringList preview = shownFloatingWindows(parlen.pid());
        ASSERT_EQ(preview.size(), 1);
        expectOpaqueCard(preview.first(), before,
                         shots.isEmpty() ? QString() : shots + QStringLiteral("/desktop-%1-preview.png").arg(look));

        headset.unplug();
        // The error card the file recording shows comes, and the preview
        // (still "Listening") goes.
        EXPECT_TRUE(waitUntil(
            [&] {
                const QStringList shown = shownFloatingWindows(parlen.pid());
                return shown.size() == 1 && shown != preview;
            },
            30000))
            << parlen.log().toStdString();
        waitUntil([] { return false; }, 700); // its entrance
        const QStringList card = shownFloatingWindows(parlen.pid());
        if (card.size() == 1)
            expectOpaqueCard(card.first(), before,
                             shots.isEmpty() ? QString() : shots + QStringLiteral("/desktop-%1-error-card.png").arg(look));
        ASSERT_EQ(xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }), 0);

        // What was recorded is kept: the stream's audio and the text heard so far.
        EXPECT_TRUE(waitUntil(
            [&] { return QDir(recordings).entryList({ recordingFiles }).size() == recordingsBefore.size() + 1; }, 30000))
            << parlen.log().toStdString();
        EXPECT_EQ(parlen.count(QStringLiteral("[DictationManager] State changed to recording")), 1);
        EXPECT_EQ(parlen.terminate(), std::optional<int>(0));
        const HistoryLoadResult history = EncryptedStorage().loadHistory();
        ASSERT_FALSE(history.error);
        ASSERT_FALSE(history.records.isEmpty());
        EXPECT_EQ(history.records.first().originalText, heard);
    }
}

TEST_F(DesktopDictation, AServerErrorKeepsTheRecordingAndTryAgainTranscribesThatRecording)
{
    // The service drops every connection until it is back. The card says so
    // in the interface language, and its "Zkusit znovu" sends the same
    // recording again: the text arrives, nothing is recorded anew.
    bool serviceBack = false;
    server.setHandler([&serviceBack](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() != "/v1/audio/transcriptions")
            return HttpResponse::text(200, "");
        if (!serviceBack)
            return HttpResponse::dropConnection();
        return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson());
    });
    settings.setValue(QStringLiteral("appLanguage"), QStringLiteral("cs"));
    useMode(QStringLiteral("standard"));
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    editor.setClipboard(oldClipboard);
    ASSERT_TRUE(activate(editor));

    ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] Recording kept for a retry"), 120000))
        << parlen.log().toStdString();
    const QString closed = QStringLiteral("Server ukončil spojení dřív, než odpověděl.");
    QString shown;
    EXPECT_TRUE(waitUntil([&] { return (shown = runAccessibilityScript(parlen.pid(), { QStringLiteral("names") })).contains(closed); },
                          30000))
        << shown.toStdString();
    EXPECT_TRUE(editor.text().isEmpty()) << editor.text().toStdString();

    const qsizetype failedUploads = uploads().size();
    ASSERT_GE(failedUploads, 1);
    serviceBack = true;
    int pressed = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            runAccessibilityScript(parlen.pid(), { QStringLiteral("press"), QStringLiteral("Zkusit znovu") }, &pressed);
            return pressed == 0;
        },
        30000));

    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000))
        << editor.text().toStdString() << "\n" << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == oldClipboard; }, 30000)) << editor.clipboard().text.toStdString();
    const QList<Upload> sent = uploads();
    ASSERT_GT(sent.size(), failedUploads);
    EXPECT_GT(sent.last().file.size(), 1000);
    EXPECT_EQ(sent.last().file, sent.first().file) << "the retry sent another recording";
    EXPECT_EQ(parlen.count(QStringLiteral("[DictationManager] State changed to recording")), 1);
    quitAndFindInHistory(parlen);
}

TEST_F(DesktopDictation, QuittingWhileADictationIsTranscribedDeliversItFirst)
{
    // The session ends (a logout) just after the recording went to the
    // service, which answers only a moment later.
    int transcriptions = 0;
    ParlenProcess parlen;
    std::optional<TargetProcess> editor;
    dictateAndEndTheSessionWhileTheServiceHolds(parlen, editor, transcriptions);
    if (HasFatalFailure())
        return;
    // The quit says what it waits for; the answer comes meanwhile.
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Waiting up to 8 s for the dictation in progress "
                                                  "(transcription and delivery) before quitting"),
                                   30000))
        << parlen.log().toStdString();
    server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));

    EXPECT_TRUE(waitUntil([&] { return editor->text() == phrase; }, 60000))
        << editor->text().toStdString() << "\n" << parlen.log().toStdString();
    quitAndFindInHistory(parlen);
}

TEST_F(DesktopDictation, AQuitDuringAPasteLetsTheTrayMenuGoOrSaysWhereTheTextIs)
{
    // The user has the tray menu open while a dictation is with the service.
    // The session ends (SIGTERM) before the text comes back: the menu must
    // not hold the keyboard when the paste goes out. Or the text comes back,
    // its paste goes out while the menu holds the keyboard, and "Ukončit
    // Parlen" is chosen in that menu during the paste's wait: the text is not
    // reported as delivered unless it went in, and the user is told where it is.
    FakeNotificationServer notifications;
    ASSERT_TRUE(notifications.isRegistered());
    XEmbedTray tray;
    ASSERT_TRUE(tray.running) << "is tint2 installed (scripts/setup-deps.sh)?";
    int transcriptions = 0;
    holdEveryTranscription(transcriptions);
    settings.setValue(QStringLiteral("appLanguage"), QStringLiteral("cs"));
    useMode(QStringLiteral("standard"));
    const QJsonObject answer { { QStringLiteral("text"), phrase } };
    for (const bool pasteBeforeTheQuit : { false, true }) {
        SCOPED_TRACE(pasteBeforeTheQuit ? "quit chosen in the menu after the paste went out" : "SIGTERM before the paste");
        transcriptions = 0;
        notifications.received.clear();
        const qsizetype recordsBefore = EncryptedStorage().loadHistory().records.size();
        ParlenProcess parlen;
        launch(parlen);
        if (HasFatalFailure())
            return;
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        // Reads the clipboard from another program: a read by the editor
        // would count as its fetch of the paste.
        TargetProcess onlooker(QStringLiteral("Onlooker"));
        ASSERT_TRUE(onlooker.windowId);
        ASSERT_TRUE(activate(editor));
        ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
        ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << parlen.log().toStdString();

        const quint32 menu = openTrayMenu(tray, parlen.pid());
        ASSERT_NE(menu, 0u) << parlen.log().toStdString();
        if (pasteBeforeTheQuit) {
            server.releaseHeld(HttpResponse::json(200, QJsonDocument(answer).toJson()));
            ASSERT_TRUE(waitUntil([&] { return onlooker.clipboard().text == phrase; }, 60000)) << parlen.log().toStdString();
            // The paste keys follow the text onto the clipboard at once.
            waitUntil([] { return false; }, 1000);
            // The last item of the menu.
            ASSERT_EQ(xdotool({ QStringLiteral("key"), QStringLiteral("Up") }), 0);
            ASSERT_EQ(xdotool({ QStringLiteral("key"), QStringLiteral("Return") }), 0);
        } else {
            ASSERT_EQ(::kill(pid_t(parlen.pid()), SIGTERM), 0);
        }
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Application will terminate"), 30000))
            << parlen.log().toStdString();
        EXPECT_TRUE(waitUntil([&] { return !isViewable(menu); }, 30000)) << "the menu was let go";
        if (!pasteBeforeTheQuit)
            server.releaseHeld(HttpResponse::json(200, QJsonDocument(answer).toJson()));
        ASSERT_TRUE(parlen.finished(60000)) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 0);

        const bool delivered = editor.text() == phrase;
        if (!pasteBeforeTheQuit) {
            EXPECT_TRUE(delivered) << editor.text().toStdString() << "\n" << parlen.log().toStdString();
        }
        EXPECT_EQ(parlen.hasLine(QStringLiteral("The dictation in progress was delivered before quitting")), delivered)
            << parlen.log().toStdString();
        if (delivered) {
            EXPECT_TRUE(notifications.received.isEmpty());
        } else {
            EXPECT_TRUE(editor.text().isEmpty()) << editor.text().toStdString();
            ASSERT_EQ(notifications.received.size(), 1) << parlen.log().toStdString();
            EXPECT_EQ(notifications.received.first().summary, QStringLiteral("Text diktátu je v historii"));
            EXPECT_TRUE(notifications.received.first().body.contains(QStringLiteral("v historii diktátů")));
        }
        const QList<DictationRecord> records = EncryptedStorage().loadHistory().records;
        ASSERT_EQ(records.size(), recordsBefore + 1);
        EXPECT_EQ(records.first().originalText, phrase);
    }
}

TEST_F(DesktopDictation, ALogoutThroughTheSessionManagerDeliversTheDictationBeforeTheProgramEnds)
{
    // A desktop whose session manager speaks XSMP (GNOME, Cinnamon, MATE) logs
    // out while a dictation is recorded, or while it is transcribed: the
    // manager asks the program to save and then to end, and closes its
    // connection while the program's quit waits for the dictation. The program
    // stays until its quit is over: the dictation reaches its window and the
    // history, and the program ends through its own quit.
    SessionManagerServer manager;
    ASSERT_TRUE(manager.isListening());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SESSION_MANAGER"), QString::fromLatin1(manager.address()));
    int transcriptions = 0;
    holdEveryTranscription(transcriptions);
    useMode(QStringLiteral("standard"));
    for (const bool whileRecorded : { true, false }) {
        SCOPED_TRACE(whileRecorded ? "while the dictation is recorded" : "while it is transcribed");
        transcriptions = 0;
        const int registeredBefore = manager.registeredClients();
        const int savesBefore = manager.savesSucceeded();
        const qsizetype recordsBefore = EncryptedStorage().loadHistory().records.size();
        ParlenProcess parlen;
        launch(parlen, environment);
        if (HasFatalFailure())
            return;
        // The program's own client, and no other of the process.
        EXPECT_EQ(manager.registeredClients(), registeredBefore + 1);
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        const auto release = qScopeGuard([] { xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }); });
        if (whileRecorded) {
            ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
            ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 30000))
                << parlen.log().toStdString();
            Playback playback(speech);
            EXPECT_TRUE(playback.waitForEnd());
        } else {
            ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
            ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << parlen.log().toStdString();
        }

        manager.askToSaveBeforeTheEnd();
        ASSERT_TRUE(waitUntil([&] { return manager.savesSucceeded() == savesBefore + 1; }, 30000)) << parlen.log().toStdString();
        manager.askToEnd();
        ASSERT_TRUE(parlen.waitForLine(
            QStringLiteral("[AppDelegate] Waiting up to 8 s for the dictation in progress (%1) before "
                           "quitting")
                .arg(whileRecorded ? QStringLiteral("recording") : QStringLiteral("transcription and delivery")),
            30000))
            << parlen.log().toStdString();
        manager.closeConnections();
        // The program has seen the manager's side close (or has ended with it).
        EXPECT_TRUE(waitUntil(
            [&] { return parlen.hasLine(QStringLiteral("The connection to the session manager broke")) || !parlen.running(); },
            30000))
            << parlen.log().toStdString();
        if (whileRecorded) {
            ASSERT_EQ(xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }), 0);
            EXPECT_TRUE(waitUntil([&] { return transcriptions == 1 || !parlen.running(); }, 60000)) << parlen.log().toStdString();
        }
        server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));

        EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000)) << editor.text().toStdString() << "\n"
                                                                               << parlen.log().toStdString();
        ASSERT_TRUE(parlen.finished(60000)) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 0) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] The dictation in progress was delivered before quitting")))
            << parlen.log().toStdString();
        const HistoryLoadResult history = EncryptedStorage().loadHistory();
        ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
        EXPECT_EQ(history.records.size(), recordsBefore + 1) << parlen.log().toStdString();
        if (history.records.size() == recordsBefore + 1)
            EXPECT_EQ(history.records.first().originalText, phrase);
    }
}

TEST_F(DesktopDictation, QuittingWithTheKeyStillHeldKeepsOneRecordOfTheDictation)
{
    // The session ends (SIGTERM) while the user still holds the dictation
    // key: the recording ends and is transcribed, but its paste waits for the
    // key until the quit gives up. The text is in the history, the user is
    // told so, and the next start finds no recording to keep a second time.
    FakeNotificationServer notifications;
    ASSERT_TRUE(notifications.isRegistered());
    settings.setValue(QStringLiteral("appLanguage"), QStringLiteral("cs"));
    useMode(QStringLiteral("standard"));
    const qsizetype recordsBefore = EncryptedStorage().loadHistory().records.size();
    {
        ParlenProcess parlen;
        launch(parlen);
        if (HasFatalFailure())
            return;
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
        const auto release = qScopeGuard([] { xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }); });
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 30000))
            << parlen.log().toStdString();
        {
            Playback playback(speech);
            EXPECT_TRUE(playback.waitForEnd());
        }
        ASSERT_EQ(::kill(pid_t(parlen.pid()), SIGTERM), 0);
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("A modifier key is held; the paste waits for its release"), 60000))
            << parlen.log().toStdString();
        ASSERT_TRUE(parlen.finished(60000)) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 0);
        EXPECT_TRUE(editor.text().isEmpty()) << editor.text().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("its text is kept in the history"))) << parlen.log().toStdString();
        EXPECT_FALSE(parlen.hasLine(QStringLiteral("The dictation in progress was delivered before quitting")));
        EXPECT_EQ(notifications.summaries().count(QStringLiteral("Text diktátu je v historii")), 1)
            << notifications.summaries().join(QLatin1Char('\n')).toStdString() << "\n"
            << parlen.log().toStdString();
    }

    ParlenProcess next;
    launch(next);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(next.hasLine(QStringLiteral("interrupted recordings in the history"))) << next.log().toStdString();
    // The start has read the keys (a quit while the keyring is still being
    // read waits for it when the program ends).
    EXPECT_TRUE(next.waitForLine(QStringLiteral("[WhisperService] Connection warmed up"), 30000)) << next.log().toStdString();
    EXPECT_EQ(next.terminate(), std::optional<int>(0)) << next.log().toStdString();
    const QList<DictationRecord> records = EncryptedStorage().loadHistory().records;
    ASSERT_EQ(records.size(), recordsBefore + 1) << "one dictation, one record";
    EXPECT_EQ(records.first().originalText, phrase);
    ASSERT_TRUE(records.first().audioFileName);
}

TEST_F(DesktopDictation, ADesktopShortcutDuringTheQuitStartsNoDictation)
{
    // The session ends while a dictation is with the service; meanwhile a
    // desktop shortcut runs `parlen-trigger --start`.
    int transcriptions = 0;
    ParlenProcess parlen;
    std::optional<TargetProcess> editor;
    dictateAndEndTheSessionWhileTheServiceHolds(parlen, editor, transcriptions);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Waiting up to 8 s for the dictation in progress"), 30000))
        << parlen.log().toStdString();

    QProcess trigger;
    trigger.start(QStringLiteral(PARLEN_TRIGGER_BINARY), { QStringLiteral("--start") });
    ASSERT_TRUE(trigger.waitForFinished(30000));
    EXPECT_EQ(trigger.exitCode(), 0) << trigger.readAllStandardError().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] The program is quitting; a new dictation does not start"),
                                   30000))
        << parlen.log().toStdString();
    server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));

    ASSERT_TRUE(parlen.finished(60000)) << parlen.log().toStdString();
    EXPECT_EQ(parlen.exitCode(), 0);
    EXPECT_EQ(editor->text(), phrase) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.hasLine(QStringLiteral("The dictation in progress was delivered before quitting")));
    // The microphone was opened once, for the dictation before the quit.
    EXPECT_EQ(parlen.count(QStringLiteral("[AudioRecorder] Recording started to: ")), 1) << parlen.log().toStdString();
    EXPECT_EQ(parlen.count(QStringLiteral("[DictationManager] State changed to recording")), 1);
}

TEST_F(DesktopDictation, ADictationTheProgramEndedInTheMiddleOfIsKeptForTheNextStart)
{
    // The program ends before the text is delivered: a quit whose service
    // never answers, a kill while the service transcribes, a kill while the
    // key is still held (the recording file cut off where it was), a kill
    // while a stream records. The next start keeps the recording in the
    // audio history, saying so in the interface language, instead of
    // removing it, with the length that plays. A logout in between removes
    // the user's runtime folder (logind, at the end of the last session), and
    // a reboot empties it: the recording is kept all the same.
    const QString note = QStringLiteral("Diktování bylo přerušeno, protože Parlen skončil. Nahrávka je uložená a lze ji znovu přepsat.");
    struct Case {
        const char* name;
        const char* mode;
        int signal;
        bool keyHeld; // the program ends while the key is held
        bool logout; // the runtime folder goes before the next start
    };
    // Seconds of sound the program's own decoding reads from a file.
    const auto playingSeconds = [](const QString& path) {
        const auto samples = whisper::loadAudioFile(QFile::encodeName(path).toStdString());
        return samples ? double(samples->size()) / 16000 : 0.0; // decoded at 16 kHz
    };
    const double speechSeconds = playingSeconds(speech);
    ASSERT_GT(speechSeconds, 1.5);
    int transcriptions = 0;
    holdEveryTranscription(transcriptions);
    for (const Case& c : { Case { "quit, the service never answers", "standard", SIGTERM, false, false },
                           Case { "killed while transcribing", "standard", SIGKILL, false, false },
                           Case { "killed while recording", "standard", SIGKILL, true, false },
                           Case { "killed while streaming", "soniox", SIGKILL, true, false },
                           Case { "quit, the service never answers, then a logout", "standard", SIGTERM, false, true },
                           Case { "killed while streaming, then a logout", "soniox", SIGKILL, true, true } }) {
        SCOPED_TRACE(c.name);
        const bool streaming = QLatin1String(c.mode) == QLatin1String("soniox");
        transcriptions = 0;
        settings.setValue(QStringLiteral("appLanguage"), QStringLiteral("cs"));
        useMode(QLatin1String(c.mode));
        const auto kept = [&] {
            QList<DictationRecord> found;
            for (const DictationRecord& record : EncryptedStorage().loadHistory().records)
                if (record.originalText == note)
                    found << record;
            return found;
        };
        const qsizetype keptBefore = kept().size();
        // What of the cut recording file plays after the kill.
        std::optional<double> leftSeconds;
        {
            ParlenProcess parlen;
            launch(parlen);
            if (HasFatalFailure())
                return;
            TargetProcess editor(QStringLiteral("Editor"));
            ASSERT_TRUE(editor.windowId);
            ASSERT_TRUE(activate(editor));
            QString file;
            if (streaming) {
                ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
                ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 30000))
                    << parlen.log().toStdString();
                Playback playback(speech);
                ASSERT_TRUE(waitUntil(
                    [&] { return soniox.connectionCount() > 0 && soniox.audio(soniox.connectionCount() - 1).size() > 32000; },
                    30000))
                    << parlen.log().toStdString();
            } else if (c.keyHeld) {
                ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
                const QString started = QStringLiteral("[AudioRecorder] Recording started to: ");
                ASSERT_TRUE(parlen.waitForLine(started, 30000)) << parlen.log().toStdString();
                const QString line = parlen.log().split(QLatin1Char('\n')).filter(started).value(0);
                file = files::recordingsInProgressDirectory() + QLatin1Char('/') + line.section(started, 1).trimmed();
                Playback playback(speech);
                EXPECT_TRUE(playback.waitForEnd());
                // The whole phrase is in the file as it is being written.
                ASSERT_TRUE(waitUntil([&] { return playingSeconds(file) > speechSeconds; }, 60000))
                    << playingSeconds(file) << "\n"
                    << parlen.log().toStdString();
            } else {
                ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
                ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << parlen.log().toStdString();
            }
            ASSERT_EQ(::kill(pid_t(parlen.pid()), c.signal), 0);
            ASSERT_TRUE(parlen.finished(60000));
            if (c.keyHeld) {
                ASSERT_EQ(xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }), 0);
            }
            if (!file.isEmpty())
                leftSeconds = playingSeconds(file);
            EXPECT_TRUE(editor.text().isEmpty()) << editor.text().toStdString();
            server.releaseHeld(HttpResponse::dropConnection());
        }
        if (c.logout) {
            const QString runtime = files::privateTemporaryDirectory();
            ASSERT_FALSE(runtime.isEmpty());
            ASSERT_TRUE(QDir(runtime).removeRecursively());
        }

        ParlenProcess next;
        launch(next);
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(next.hasLine(QStringLiteral("[TempAudioCleaner] Kept 1 interrupted recordings in the history")))
            << next.log().toStdString();
        EXPECT_FALSE(next.hasLine(QStringLiteral("orphaned temp audio files"))) << next.log().toStdString();
        // The start has read the keys (a quit while the keyring is still
        // being read waits for it when the program ends).
        EXPECT_TRUE(next.waitForLine(QStringLiteral("[WhisperService] Connection warmed up"), 30000)) << next.log().toStdString();
        EXPECT_EQ(next.terminate(), std::optional<int>(0)) << next.log().toStdString() << "\n"
                                                           << next.threadStacks().toStdString();
        const QList<DictationRecord> records = kept();
        ASSERT_EQ(records.size(), keptBefore + 1);
        const DictationRecord& record = records.first();
        ASSERT_TRUE(record.audioFileName);
        const std::optional<QString> audio = DictationRecord::audioFilePath(*record.audioFileName);
        ASSERT_TRUE(audio);
        EXPECT_GT(QFileInfo(*audio).size(), 4000) << "the speech itself is kept";
        EXPECT_GT(record.durationSeconds, 0.5);
        if (leftSeconds) {
            // The phrase and what followed up to the last whole second before the kill.
            EXPECT_GT(*leftSeconds, speechSeconds);
            EXPECT_NEAR(playingSeconds(*audio), *leftSeconds, 0.01);
            EXPECT_NEAR(record.durationSeconds, *leftSeconds, 0.05);
        }
    }
}

TEST_F(DesktopDictation, ASilentSystemBusHoldsUpNeitherTheStartNorADictationNorTheQuit)
{
    // A system bus that takes every connection and never says a word.
    QLocalServer silentBus;
    QList<QLocalSocket*> callers;
    ASSERT_TRUE(silentBus.listen(dir.filePath(QStringLiteral("system_bus_socket"))));
    QObject::connect(&silentBus, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* caller = silentBus.nextPendingConnection())
            callers << caller;
    });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + silentBus.fullServerName());
    useMode(QStringLiteral("standard"));
    ParlenProcess parlen;
    launch(parlen, environment);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(callers.isEmpty()) << "the program looked for the system bus";

    dictateIntoAWindow(parlen);
    if (HasFatalFailure())
        return;
    quitAndFindInHistory(parlen);
}

TEST_F(DesktopDictation, AQuitDuringTheStartEndsWhenTheKeyringAnswersLateOrNever)
{
    // A history on disk, which the start reads with the key from the keyring.
    if (EncryptedStorage().loadHistory().records.isEmpty()) {
        const DictationRecord earlier(QUuid::createUuid(), QDateTime::currentDateTimeUtc(), phrase, phrase, std::nullopt, 2.0);
        ASSERT_FALSE(EncryptedStorage().saveHistory({ earlier }));
    }
    const qsizetype historyBefore = EncryptedStorage().loadHistory().records.size();
    ASSERT_GT(historyBefore, 0);
    useMode(QStringLiteral("standard"));

    // The keyring stops answering before the program starts or at a line of
    // its start, and the session ends (SIGTERM) at a later line: while the
    // history's key is read, while the settings window reads the API keys on
    // the interface's thread, while the API keys are read on a worker. A
    // keyring that answers late does so once the quit is under way.
    const QString starting = QString();
    const QString complete = QStringLiteral("[AppDelegate] Initialization complete");
    const QString settingsOpen = QStringLiteral("[AppDelegate] showSettingsWindow() called");
    const QString keysRead = QStringLiteral("[AppDelegate] HotKey manager initialized");
    struct Case {
        const char* name;
        QString silentFrom; // empty: before the program starts
        QString quitAt;
        bool answersLate;
        QString settingsPage;
    };
    const Case cases[] = {
        { "history key", starting, complete, false, QStringLiteral("general") },
        { "API keys on the interface's thread", starting, settingsOpen, false, QStringLiteral("api") },
        { "API keys on a worker", complete, keysRead, false, QStringLiteral("general") },
        { "API keys on a worker, answered late", complete, keysRead, true, QStringLiteral("general") },
        { "everything, answered late", starting, keysRead, true, QStringLiteral("api") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.setValue(QStringLiteral("selectedSettingsTab"), c.settingsPage);
        settings.sync();
        HeldKeyring keyring;
        ASSERT_TRUE(keyring.found()) << "run through with-desktop.sh";
        ParlenProcess parlen;
        if (c.silentFrom.isEmpty())
            keyring.hold();
        ASSERT_TRUE(parlen.start(withLongPasteFetchWait(QProcessEnvironment::systemEnvironment())));
        if (!c.silentFrom.isEmpty()) {
            ASSERT_TRUE(parlen.waitForLine(c.silentFrom)) << parlen.log().toStdString();
            keyring.hold();
        }
        ASSERT_TRUE(parlen.waitForLine(c.quitAt)) << parlen.log().toStdString();
        ASSERT_EQ(::kill(pid_t(parlen.pid()), SIGTERM), 0);
        if (c.answersLate) {
            ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Application will terminate")))
                << parlen.log().toStdString();
            keyring.answer();
        }

        // The program ends as a quit does, without waiting for the keyring.
        const bool ended = parlen.finished(60000);
        EXPECT_TRUE(ended) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        if (ended) {
            EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
            EXPECT_EQ(parlen.exitCode(), 0) << parlen.log().toStdString();
            EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] Application will terminate"))) << parlen.log().toStdString();
        }

        // What it held is where it was: the history and the keys.
        keyring.answer();
        const HistoryLoadResult history = EncryptedStorage().loadHistory();
        ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
        EXPECT_EQ(history.records.size(), historyBefore);
        EXPECT_EQ(this->keyring.read(KeychainManager::serviceName, KeychainManager::openAIAccount).data, apiKey.toUtf8());
    }
    settings.remove(QStringLiteral("selectedSettingsTab"));
}

TEST_F(DesktopDictation, ADictationPressedWhileTheKeyringIsHeldIsTranscribedWholeOnceItAnswers)
{
    // The keyring stops answering before the program starts (its daemon
    // busy, or waiting for its unlock prompt); the key goes down as soon as
    // it is watched, the phrase is spoken, and only then the keyring answers.
    const double spoken = audioFileFacts(speech).seconds;
    ASSERT_GT(spoken, 1.0);
    struct Case {
        const char* mode;
        int bytesPerSecond; // of the audio the service is sent
    };
    for (const Case& c : { Case { "soniox", 32000 }, Case { "openaiRealtime", 48000 } }) {
        SCOPED_TRACE(c.mode);
        useMode(QString::fromUtf8(c.mode));
        if (c.mode == QLatin1String("openaiRealtime"))
            settings.setValue(QStringLiteral("openAIBaseURL"), QStringLiteral("http://127.0.0.1:%1").arg(realtime.port()));
        settings.sync();
        const int sonioxBefore = soniox.connectionCount();
        const int realtimeBefore = realtime.connectionCount();
        HeldKeyring keyring;
        ASSERT_TRUE(keyring.found()) << "run through with-desktop.sh";
        keyring.hold();
        ParlenProcess parlen;
        launch(parlen);
        if (HasFatalFailure())
            return;
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));

        ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[HotKeyManager] Delay completed, starting recording..."), 30000))
            << parlen.log().toStdString();
        {
            Playback playback(speech);
            EXPECT_TRUE(playback.waitForEnd());
        }
        keyring.answer();
        const bool recording = parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 60000);
        waitUntil([] { return false; }, 300);
        ASSERT_EQ(xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }), 0);
        ASSERT_TRUE(recording) << parlen.log().toStdString();

        EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000)) << editor.text().toStdString() << "\n"
                                                                               << parlen.log().toStdString();
        EXPECT_FALSE(parlen.hasLine(QStringLiteral("Recording/streaming start error"))) << parlen.log().toStdString();

        // One socket for the dictation, and the speech said before the key came went out on it.
        qsizetype sent = 0;
        if (c.mode == QLatin1String("soniox")) {
            EXPECT_EQ(soniox.connectionCount() - sonioxBefore, 1);
            if (soniox.connectionCount() > sonioxBefore)
                sent = soniox.audio(soniox.connectionCount() - 1).size();
        } else {
            EXPECT_EQ(realtime.connectionCount() - realtimeBefore, 1);
            if (const WebSocketConnection* stream = realtime.connection(realtime.connectionCount() - 1)) {
                for (const QString& text : stream->texts) {
                    const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
                    if (event.value(QStringLiteral("type")).toString() == QLatin1String("input_audio_buffer.append"))
                        sent += QByteArray::fromBase64(event.value(QStringLiteral("audio")).toString().toLatin1()).size();
                }
            }
        }
        EXPECT_GE(sent, qsizetype(spoken * c.bytesPerSecond)) << parlen.log().toStdString();
        EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
    }
    settings.setValue(QStringLiteral("openAIBaseURL"), server.baseUrl().toString());
    settings.sync();
}

TEST_F(DesktopDictation, TheSessionsEndDuringADeliveryKeepsOneRecordWithItsText)
{
    // logind ends a session's processes with SIGTERM and SIGHUP right after
    // it. A dictation being delivered, its record just added to the history:
    // the program ends as a quit ends it, with the record and its text written,
    // and the next start finds no recording of it to keep a second time.
    int transcriptions = 0;
    holdEveryTranscription(transcriptions);
    useMode(QStringLiteral("standard"));
    const qsizetype recordsBefore = EncryptedStorage().loadHistory().records.size();
    {
        ParlenProcess parlen;
        launch(parlen);
        if (HasFatalFailure())
            return;
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        ASSERT_TRUE(speak(parlen, 0)) << parlen.log().toStdString();
        ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << parlen.log().toStdString();
        server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppState] Added record to history"), 60000))
            << parlen.log().toStdString();
        ASSERT_EQ(::kill(pid_t(parlen.pid()), SIGTERM), 0);
        ASSERT_EQ(::kill(pid_t(parlen.pid()), SIGHUP), 0);

        const bool ended = parlen.finished(60000);
        ASSERT_TRUE(ended) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 0) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] Application will terminate"))) << parlen.log().toStdString();
    }

    ParlenProcess next;
    launch(next);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(next.hasLine(QStringLiteral("interrupted recordings in the history"))) << next.log().toStdString();
    EXPECT_FALSE(next.hasLine(QStringLiteral("orphaned temp audio files"))) << next.log().toStdString();
    // The start has read the keys (a quit while the keyring is still being
    // read waits for it when the program ends).
    EXPECT_TRUE(next.waitForLine(QStringLiteral("[WhisperService] Connection warmed up"), 30000)) << next.log().toStdString();
    EXPECT_EQ(next.terminate(), std::optional<int>(0)) << next.log().toStdString();
    const HistoryLoadResult history = EncryptedStorage().loadHistory();
    ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
    ASSERT_EQ(history.records.size(), recordsBefore + 1) << "one dictation, one record";
    EXPECT_EQ(history.records.first().originalText, phrase);
}

TEST_F(DesktopDictation, ATerminationSignalAsTheProgramStartsEndsItAsAQuitDoes)
{
    // The session ends (SIGTERM), the user presses Ctrl+C (SIGINT) or closes
    // the terminal that started the program (SIGHUP) at the first line it writes, while its start still runs, before its
    // main loop does. It ends as a quit ends it, with what it holds kept.
    const qsizetype historyBefore = EncryptedStorage().loadHistory().records.size();
    useMode(QStringLiteral("standard"));
    for (const auto& [signal, name] :
         { std::pair { SIGTERM, "SIGTERM" }, std::pair { SIGINT, "SIGINT" }, std::pair { SIGHUP, "SIGHUP" } }) {
        SCOPED_TRACE(name);
        ParlenProcess parlen;
        ASSERT_TRUE(parlen.start(withLongPasteFetchWait(QProcessEnvironment::systemEnvironment())));
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DesktopSession] Session: "))) << parlen.log().toStdString();
        ASSERT_EQ(::kill(pid_t(parlen.pid()), signal), 0);

        const bool ended = parlen.finished(60000);
        EXPECT_TRUE(ended) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        if (!ended)
            continue;
        EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 0) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] Application will terminate"))) << parlen.log().toStdString();
        const HistoryLoadResult history = EncryptedStorage().loadHistory();
        ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
        EXPECT_EQ(history.records.size(), historyBefore);
    }
}

TEST_F(DesktopDictation, WhenTheDisplayGoesAwayARecordingIsKeptAndTheProgramEndsWithoutACrash)
{
    // The X server ends under the program (the session's compositor with its
    // XWayland quit, the X server crashed): during a recording, idle, while
    // the program is still starting (its workers busy loading), and while it
    // makes its first windows, before its event loop runs.
    useMode(QStringLiteral("standard"));
    enum class Moment { recording, idle, starting, makingWindows };
    for (const Moment moment : { Moment::recording, Moment::idle, Moment::starting, Moment::makingWindows }) {
        const bool recording = moment == Moment::recording;
        SCOPED_TRACE(recording                     ? "recording"
                         : moment == Moment::idle     ? "idle"
                         : moment == Moment::starting ? "starting"
                                                      : "making its windows");
        PrivateDisplay display;
        ASSERT_FALSE(display.name.isEmpty()) << "Xvfb did not start";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display.name);
        ParlenProcess parlen;
        if (moment == Moment::starting || moment == Moment::makingWindows) {
            ASSERT_TRUE(parlen.start(withLongPasteFetchWait(environment)));
            ASSERT_TRUE(parlen.waitForLine(moment == Moment::starting ? QStringLiteral("[LocalWhisperService] Downloaded models:")
                                                                      : QStringLiteral("[RecordingOverlayController] Setting up...")))
                << parlen.log().toStdString();
        } else {
            launch(parlen, environment);
        }
        if (HasFatalFailure())
            return;

        QString file;
        if (recording) {
            ASSERT_EQ(xdotoolOn(display.name, { QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
            const QString started = QStringLiteral("[AudioRecorder] Recording started to: ");
            ASSERT_TRUE(parlen.waitForLine(started, 30000)) << parlen.log().toStdString();
            const QString line = parlen.log().split(QLatin1Char('\n')).filter(started).value(0);
            file = files::recordingsInProgressDirectory() + QLatin1Char('/') + line.section(started, 1).trimmed();
            // Some of the recording is in the file (the encoder writes in blocks).
            ASSERT_TRUE(waitUntil([&] { return QFileInfo(file).size() > 2000; }, 30000)) << file.toStdString();
        }
        display.end();

        ASSERT_TRUE(parlen.finished(60000)) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 1) << parlen.log().toStdString();
        if (recording) {
            // The recording stays where it was, complete and playable.
            const AudioFileFacts facts = audioFileFacts(file);
            EXPECT_TRUE(facts.readable) << file.toStdString();
            EXPECT_GT(facts.seconds, 0.1);
            QFile::remove(file);
        }
    }
}

TEST_F(DesktopDictation, AStartWhoseDisplayGoesWithTheSessionBusItLaunchedEndsAsForALostDisplay)
{
    // A session without a bus address of its own (startx): the program's
    // bus is the one launched through the X server. Both end while the
    // program starts, once it has asked the bus about the assistive
    // technologies: the bus stops answering, the X server ends, and the
    // start goes on to ask the bus about the tray.
    PrivateDisplay display;
    ASSERT_FALSE(display.name.isEmpty()) << "Xvfb did not start";
    BusLaunchedThroughX bus(display.name);
    ASSERT_GT(bus.pid, 0) << "dbus-launch did not start a bus";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.name);
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    ParlenProcess parlen;
    ASSERT_TRUE(parlen.start(withLongPasteFetchWait(environment)));
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[PermissionsManager] Accessibility: "))) << parlen.log().toStdString();
    bus.stopAnswering();
    display.end();

    const bool ended = parlen.finished(60000);
    EXPECT_TRUE(ended) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
    if (!ended)
        return;
    EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
    EXPECT_EQ(parlen.exitCode(), 1) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] ⚠️ The display went away"))) << parlen.log().toStdString();
}

TEST_F(DesktopDictation, HidingTheProgramKeepsItsIconInAnXEmbedTray)
{
    // A desktop whose tray is an XEmbed one (tint2's), no StatusNotifier host.
    QProcess tray;
    tray.start(QStringLiteral("tint2"), {});
    ASSERT_TRUE(tray.waitForStarted(30000)) << "is tint2 installed (scripts/setup-deps.sh)?";
    const auto stopTray = qScopeGuard([&] {
        tray.kill();
        tray.waitForFinished(10000);
    });
    ASSERT_TRUE(waitUntil(trayRuns, 30000));
    useMode(QStringLiteral("standard"));
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;

    // The icon: the program's window that the tray took in.
    const auto dockedIcons = [&] {
        QSet<quint32> inTray;
        for (const quint32 window : windowsOf(tray.processId()))
            inTray += windowsInside(window);
        return inTray & windowsOf(parlen.pid());
    };
    QSet<quint32> icons;
    ASSERT_TRUE(waitUntil([&] { return (icons = dockedIcons()).size() == 1 && isViewable(*icons.begin()); }, 30000))
        << icons.size() << "\n"
        << parlen.log().toStdString();
    const quint32 icon = *icons.begin();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // A start brings the settings window forward; "Skrýt Parlen" (Ctrl+H) hides it.
        const int shown = parlen.count(QStringLiteral("showSettingsWindow() called"));
        ParlenProcess second;
        ASSERT_TRUE(second.start());
        ASSERT_TRUE(second.finished(60000));
        ASSERT_TRUE(waitUntil([&] { return parlen.count(QStringLiteral("showSettingsWindow() called")) > shown; }, 30000));
        quint32 settings = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                const TargetWindow active = X11Workspace().activeWindow();
                settings = windowsOf(parlen.pid()).contains(active.id) ? active.id : 0;
                return settings != 0 && isViewable(settings);
            },
            30000));
        ASSERT_EQ(xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+h") }), 0);
        ASSERT_TRUE(waitUntil([&] { return !isViewable(settings); }, 30000)) << "the window was hidden";

        // The icon is where it was, on screen.
        EXPECT_TRUE(dockedIcons().contains(icon));
        EXPECT_TRUE(isViewable(icon));
    }
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0));
}

} // namespace parlen::test
