// The built program in a headless GNOME 43 session as Debian 12 has it
// (with-gnome-desktop.sh): mutter with its XWayland, the GNOME portal backends
// (the "Remote desktop" question answered at every start), the desktop's
// accessibility support off, so that nothing tells the program which program
// is in front (one test switches it on, as a screen reader's user has it). Dictations start and stop with `parlen-trigger` as a custom
// shortcut of GNOME's keyboard settings runs it, while Czech speech plays into
// the microphone; the cloud file service is a loopback server. The test's own
// keyboard is a remote-desktop session of mutter (tests/support/gnome/type-keys.py).

#include "core/system/KeychainManager.h"
#include "platform/AccessibilityBus.h"
#include "platform/QtKeychainSecretStore.h"

#include "VirtualMicrophone.h"
#include "support/FakeHttpServer.h"
#include "support/GtkPasteWindow.h"
#include "support/ParlenProcess.h"
#include "support/PasteFetchWait.h"
#include "support/RecordingEmacs.h"
#include "support/Wait.h"
#include "support/WaylandClipboardContents.h"
#include "support/X11TargetWindow.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace parlen::test {

namespace {

// Every Czech letter that a keysym-typed text loses somewhere.
const QString phrase = QStringLiteral("Příliš žluťoučký kůň úpěl ďábelské ódy.");
const QString oldClipboard = QStringLiteral("uživatelova schránka");

// Presses `chords` (key symbols, "0x78" or "0xffe1+0xff63") on the seat.
bool pressKeys(const QStringList& chords)
{
    return runSessionTool(QStringLiteral("/usr/bin/python3"), QStringList { QStringLiteral(PARLEN_TYPE_KEYS) } + chords).trimmed()
        == "ok";
}

// The clipboard as XWayland's programs read it (the desktop hands them its
// own clipboard, whoever owns it).
QString xwaylandClipboard()
{
    return QString::fromUtf8(runSessionTool(QStringLiteral("xclip"),
                                            { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard") }));
}

// A terminal whose shell records every byte that reaches it: the terminal
// hands each byte on as it comes (no line editing, no echo) to `cat`, which
// writes it to a file.
class RecordingTerminal {
public:
    RecordingTerminal(const QString& program, const QStringList& arguments)
    {
        // The file's path reaches the shell as a variable, never as part of its command.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PARLEN_TERMINAL_RECORD"), m_file);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program,
                        arguments
                            + QStringList { QStringLiteral("sh"), QStringLiteral("-c"),
                                            QStringLiteral("stty -icanon -echo && exec cat >\"$PARLEN_TERMINAL_RECORD\"") });
    }
    ~RecordingTerminal()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    RecordingTerminal(const RecordingTerminal&) = delete;
    RecordingTerminal& operator=(const RecordingTerminal&) = delete;

    // The shell is ready for input (its line discipline set, its file made).
    bool waitUntilReady() const
    {
        return waitUntil([&] { return QFile::exists(m_file) || m_process.state() == QProcess::NotRunning; }, 60000)
            && QFile::exists(m_file);
    }
    std::string describe() { return QString::fromUtf8(m_process.readAll()).toStdString(); }
    QByteArray received() const
    {
        QFile file(m_file);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QString m_file = m_dir.filePath(QStringLiteral("received"));
    QProcess m_process;
};

struct TerminalCase {
    const char* name;
    QString program;
    QStringList arguments;
};

// The terminals of the suite, each started with the recording shell after
// its arguments.
std::vector<TerminalCase> terminals()
{
    return {
        { "foot (native Wayland)", QStringLiteral("foot"), {} },
        { "gnome-terminal (native Wayland)", QStringLiteral("gnome-terminal"), { QStringLiteral("--wait"), QStringLiteral("--") } },
        { "xterm (XWayland)", QStringLiteral("xterm"), { QStringLiteral("-e") } },
    };
}

// The desktop's accessibility support switched on (as a screen reader's user
// has it) for the test's time, then off again as GNOME ships it.
class AssistiveTechnologiesOn {
public:
    AssistiveTechnologiesOn() { set(true); }
    ~AssistiveTechnologiesOn() { set(false); }
    AssistiveTechnologiesOn(const AssistiveTechnologiesOn&) = delete;
    AssistiveTechnologiesOn& operator=(const AssistiveTechnologiesOn&) = delete;

    bool isOn() const { return DBusAccessibilityBus().isEnabled() == std::optional<bool>(true); }

private:
    static void set(bool on)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(on));
        QDBusConnection::sessionBus().call(call);
    }
};

// The accessibility bus as a screen reader hears it: how many times the
// program `pid` told that a window of its own is no longer active.
class WindowDeactivations : public QObject {
    Q_OBJECT
public:
    explicit WindowDeactivations(qint64 pid) : m_pid(pid)
    {
        const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
        if (reply.arguments().isEmpty())
            return;
        m_bus = QDBusConnection::connectToBus(reply.arguments().constFirst().toString(), m_name);
        m_bus->connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Window"), QStringLiteral("Deactivate"), this,
                       SLOT(deactivated(QDBusMessage)));
        // Programs send the event only once someone has asked for it.
        QDBusMessage registration = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.atspi.Registry"),
                                                                   QStringLiteral("/org/a11y/atspi/registry"),
                                                                   QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"));
        registration << QStringLiteral("window:deactivate");
        m_bus->asyncCall(registration);
    }
    ~WindowDeactivations() override
    {
        if (m_bus)
            m_bus->disconnect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Window"), QStringLiteral("Deactivate"), this,
                              SLOT(deactivated(QDBusMessage)));
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_name);
    }

    bool isListening() const { return m_bus && m_bus->isConnected(); }
    int count() const { return m_count; }

private slots:
    void deactivated(const QDBusMessage& message)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("GetConnectionUnixProcessID"));
        call << message.service();
        const QDBusMessage reply = m_bus->call(call);
        if (!reply.arguments().isEmpty() && reply.arguments().constFirst().toLongLong() == m_pid)
            ++m_count;
    }

private:
    qint64 m_pid;
    QString m_name = QStringLiteral("parlen-test-accessibility");
    std::optional<QDBusConnection> m_bus;
    int m_count = 0;
};

// GNOME Shell's word on its overview, as the shell gives it on the session
// bus (`org.gnome.Shell`'s "OverviewActive", told again with
// PropertiesChanged). This session runs mutter without the shell: the test
// opens and closes the overview by hand, and nothing takes the keyboard from
// the window in front meanwhile, so that window gets what the overview's
// search would.
class ShellOverviewOnTheBus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell")
    Q_PROPERTY(bool OverviewActive READ overviewActive)
public:
    ShellOverviewOnTheBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        m_registered = bus.registerObject(path(), this, QDBusConnection::ExportAllProperties)
            && bus.registerService(QStringLiteral("org.gnome.Shell"));
    }
    ~ShellOverviewOnTheBus() override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.gnome.Shell"));
        bus.unregisterObject(path());
    }
    ShellOverviewOnTheBus(const ShellOverviewOnTheBus&) = delete;
    ShellOverviewOnTheBus& operator=(const ShellOverviewOnTheBus&) = delete;

    bool isRegistered() const { return m_registered; }
    bool overviewActive() const { return m_open; }
    void setOpen(bool open)
    {
        m_open = open;
        QDBusMessage changed = QDBusMessage::createSignal(path(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("PropertiesChanged"));
        changed << QStringLiteral("org.gnome.Shell") << QVariantMap { { QStringLiteral("OverviewActive"), open } }
                << QStringList();
        QDBusConnection::sessionBus().send(changed);
    }

private:
    static QString path() { return QStringLiteral("/org/gnome/Shell"); }

    bool m_registered = false;
    bool m_open = false;
};

// The process whose X window is active on XWayland (none while a native
// window has the focus); 0 for none.
qint64 activeXProcess()
{
    return runSessionTool(QStringLiteral("xdotool"), { QStringLiteral("getactivewindow"), QStringLiteral("getwindowpid") })
        .trimmed()
        .toLongLong();
}

class GnomeDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qEnvironmentVariable("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME")) << "run through with-gnome-desktop.sh";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run through with-gnome-desktop.sh";
        ASSERT_TRUE(server.isListening());
        ASSERT_TRUE(writeSpeech(speech, phrase)) << "espeak-ng and sox make the spoken fixture";
        server.setHandler([](const RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() == "/v1/audio/transcriptions")
                return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson());
            return HttpResponse::text(200, "");
        });
        ASSERT_EQ(keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, "sk-gnome-test").status,
                  SecretStatus::ok);
        settings.setValue(QStringLiteral("hasCompletedOnboarding"), true);
        settings.setValue(QStringLiteral("continuedWithoutAccessibility"), true);
        settings.setValue(QStringLiteral("openAIBaseURL"), server.baseUrl().toString());
        settings.setValue(QStringLiteral("transcriptionMode"), QStringLiteral("standard"));
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // Starts the program as the user does (Qt's platform left to it; the
    // target fetches the paste however long a busy machine makes it take)
    // and waits until its paste keys work (the desktop's question answered).
    void launch(ParlenProcess& parlen)
    {
        QProcessEnvironment environment = withLongPasteFetchWait(QProcessEnvironment::systemEnvironment());
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        ASSERT_TRUE(parlen.start(environment));
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Initialization complete"))) << parlen.log().toStdString();
        ASSERT_TRUE(
            parlen.waitForLine(QStringLiteral("[DesktopSession] Paste keys through the RemoteDesktop portal: active"), 120000))
            << parlen.log().toStdString();
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[WhisperService] Connection warmed up"))) << parlen.log().toStdString();
    }

    // Runs `parlen-trigger ARGUMENT` as GNOME's custom shortcut does.
    static void trigger(const QString& argument)
    {
        QProcess process;
        process.start(QStringLiteral(PARLEN_TRIGGER_BINARY), { argument });
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }

    // Starts a recording and plays the phrase into it.
    void speak(ParlenProcess& parlen)
    {
        const int before = parlen.count(QStringLiteral("[DictationManager] State changed to recording"));
        trigger(QStringLiteral("--toggle"));
        ASSERT_TRUE(waitUntil(
            [&] {
                return parlen.count(QStringLiteral("[DictationManager] State changed to recording")) > before
                    || !parlen.running();
            },
            60000))
            << parlen.log().toStdString();
        ASSERT_TRUE(parlen.running()) << parlen.log().toStdString();
        Playback playback(speech);
        EXPECT_TRUE(playback.waitForEnd());
    }

    enum class Outcome {
        insertedOrLeftOnClipboard, // and the user told
        inserted,
    };
    // Dictates into the window in front, `name`, which records every byte
    // that reaches it (`received`: a terminal's shell, Emacs's buffer). It
    // ends with the dictation in it once, or (where `expected` allows it)
    // with the text on the clipboard, the window given nothing and the user
    // told; never a Ctrl+V (0x16) where the text should be.
    void dictateInto(ParlenProcess& parlen, const char* name, const std::function<QByteArray()>& received,
                     Outcome expected = Outcome::insertedOrLeftOnClipboard)
    {
        // The window has the keyboard once a key typed now reaches it (its
        // program may run before its window has the focus: the key goes
        // again until one arrives).
        ASSERT_TRUE(waitUntil(
            [&] {
                return !received().isEmpty()
                    || (pressKeys({ QStringLiteral("0x78") }) && waitUntil([&] { return !received().isEmpty(); }, 1000));
            },
            120000))
            << name << " never got the keyboard";
        // What reached it apart from the keys the test typed.
        const auto dictated = [&] {
            QByteArray bytes = received();
            while (bytes.startsWith('x'))
                bytes.remove(0, 1);
            return bytes;
        };

        const QString inserted = QStringLiteral("[DictationManager] Text inserted via TextInserter");
        const QString leftOnClipboard = QStringLiteral("[DictationManager] ⚠️ Text left on the clipboard instead of being inserted");
        const int insertedBefore = parlen.count(inserted);
        const int leftBefore = parlen.count(leftOnClipboard);
        speak(parlen);
        if (HasFatalFailure())
            return;
        trigger(QStringLiteral("--toggle"));
        ASSERT_TRUE(waitUntil(
            [&] {
                return parlen.count(inserted) > insertedBefore || parlen.count(leftOnClipboard) > leftBefore || !parlen.running();
            },
            120000))
            << parlen.log().toStdString();

        if (parlen.count(inserted) > insertedBefore) {
            // A native window is not told from another: the one before, a
            // moment ago, may decide on a leading space.
            const auto once = [&] {
                const QByteArray bytes = dictated();
                return bytes == phrase.toUtf8() || bytes == ' ' + phrase.toUtf8();
            };
            EXPECT_TRUE(waitUntil(once, 60000))
                << "told a success, but " << name << " received: " << received().toHex(' ').toStdString() << "\n"
                << parlen.log().toStdString();
        } else {
            EXPECT_NE(expected, Outcome::inserted) << name << " did not get the text, and the user was told\n"
                                                   << parlen.log().toStdString();
            EXPECT_EQ(xwaylandClipboard(), phrase) << "the user was told to paste the text, but it is not on the clipboard";
            EXPECT_EQ(dictated(), QByteArray())
                << name << " received keys nobody meant for it: " << received().toHex(' ').toStdString();
        }
        EXPECT_FALSE(received().contains('\x16')) << name << " got a Ctrl+V (0x16) in place of the dictation; in a terminal "
                                                             "the next key the user types is taken literally";
    }

    FakeHttpServer server;
    QtKeychainSecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    QSettings settings { QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                             + QStringLiteral("/Parlen/Parlen.conf"),
                         QSettings::IniFormat };
    QTemporaryDir dir;
    QString speech = dir.filePath(QStringLiteral("speech.wav"));
};

} // namespace

// Nothing tells the program which program is in front of a native window; an
// X window's is named by XWayland's window manager. Each terminal ends with
// the dictation in it once, or with the text on the clipboard and the user
// told; never a control character where the text should be, told a success.
TEST_F(GnomeDictation, ADictationIntoATerminalArrivesAsTextOrStaysOnTheClipboardAndTheUserIsTold)
{
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;
    for (const TerminalCase& c : terminals()) {
        SCOPED_TRACE(c.name);
        RecordingTerminal terminal(c.program, c.arguments);
        ASSERT_TRUE(terminal.waitUntilReady()) << c.name << " runs: " << terminal.describe();
        dictateInto(parlen, c.name, [&] { return terminal.received(); });
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

// With the desktop's accessibility support on, the program follows the focus
// on the accessibility bus, where a GTK window is seen and foot is not: the
// GTK window the user leaves for the terminal is not taken for the window in
// front. Each terminal gets the dictation once, or the text stays on the
// clipboard and the user is told; never a control character told a success.
TEST_F(GnomeDictation, ATerminalFocusedAfterAnAccessibleWindowGetsTheTextOrTheUserIsTold)
{
    const AssistiveTechnologiesOn accessibility;
    ASSERT_TRUE(accessibility.isOn()) << "the session's accessibility bus switches the support on";
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(parlen.hasLine(QStringLiteral("[AT-SPI] Following the focus on the accessibility bus"))) << parlen.log().toStdString();
    // The program opens its settings at the start. The user puts them away,
    // so that no GTK window takes the focus from a window of the program's
    // (Qt tells a window that loses the focus activated first), and the
    // program's word that they are no longer active is on the accessibility
    // bus before any GTK window is there.
    WindowDeactivations programWindows(parlen.pid());
    ASSERT_TRUE(programWindows.isListening());
    const bool settingsInFront = activeXProcess() == parlen.pid();
    const QString pid = QString::number(parlen.pid());
    for (const QByteArray& window :
         runSessionTool(QStringLiteral("xdotool"), { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid })
             .split('\n')) {
        if (!window.trimmed().isEmpty())
            runSessionTool(QStringLiteral("xdotool"), { QStringLiteral("windowminimize"), QString::fromLatin1(window.trimmed()) });
    }
    ASSERT_TRUE(waitUntil([&] { return activeXProcess() != parlen.pid(); })) << "the program's windows are put away";
    if (settingsInFront)
        ASSERT_TRUE(waitUntil([&] { return programWindows.count() > 0; })) << "the program told its settings deactivated";
    for (const TerminalCase& c : terminals()) {
        SCOPED_TRACE(c.name);
        const int namedBefore = parlen.count(QStringLiteral("[AT-SPI] In front: "));
        GtkPasteWindow editor;
        ASSERT_GT(editor.pid, 0) << "the GTK window has the focus";
        ASSERT_TRUE(waitUntil([&] { return parlen.count(QStringLiteral("[AT-SPI] In front: ")) > namedBefore; }))
            << "the program saw the GTK window in front\n"
            << parlen.log().toStdString();
        RecordingTerminal terminal(c.program, c.arguments);
        ASSERT_TRUE(terminal.waitUntilReady()) << c.name << " runs: " << terminal.describe();
        dictateInto(parlen, c.name, [&] { return terminal.received(); });
        if (HasFatalFailure())
            return;
        // It may have got the keys typed until one reached the terminal.
        EXPECT_EQ(editor.text().remove(QLatin1Char('x')), QString()) << "the GTK window left behind got the dictation";
    }
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

// Emacs (Debian's emacs-gtk, on XWayland, named by its class there) scrolls
// on Ctrl+V: it gets the keys that paste in it, and the dictation arrives once.
TEST_F(GnomeDictation, EmacsGetsTheDictationWithItsOwnPasteKeys)
{
    if (const auto why = RecordingEmacs::unavailable())
        GTEST_SKIP() << *why;
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;
    RecordingEmacs emacs;
    ASSERT_TRUE(emacs.waitUntilReady()) << "emacs starts (emacs-gtk, scripts/setup-deps.sh): " << emacs.describe();
    dictateInto(parlen, "emacs (XWayland)", [&] { return emacs.received(); }, Outcome::inserted);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

// At GNOME's defaults (accessibility off, so nothing names the window in
// front), the user lets go and opens the overview (Super) while the text is
// on its way. Nothing is pasted (the overview's search would take it), the
// text waits on the clipboard, and the user is told.
TEST_F(GnomeDictation, WithTheOverviewOpenAtThePasteTheTextWaitsOnTheClipboardAndTheUserIsTold)
{
    ShellOverviewOnTheBus overview;
    ASSERT_TRUE(overview.isRegistered()) << "the test takes GNOME Shell's name on the session bus";
    int transcriptions = 0;
    server.setHandler([&transcriptions](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() != "/v1/audio/transcriptions")
            return HttpResponse::text(200, "");
        ++transcriptions;
        return HttpResponse::hold();
    });
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;

    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editor(QStringLiteral("Editor"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editor.pid, 0);
    ASSERT_TRUE(waitUntil([&] { return editor.hasFocus(); }, 60000));

    speak(parlen);
    if (HasFatalFailure())
        return;
    trigger(QStringLiteral("--toggle"));
    ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << "the recording is sent\n" << parlen.log().toStdString();
    overview.setOpen(true);
    // The text comes once the program has heard that the overview is open,
    // as when the user opened it a moment before (a program that does not
    // follow it says nothing: the text comes after the wait then, and what
    // the editor got tells).
    parlen.waitForLine(QStringLiteral("[DesktopSession] GNOME Shell's overview is open"), 30000);
    server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));

    const QString inserted = QStringLiteral("[DictationManager] Text inserted via TextInserter");
    const QString leftOnClipboard = QStringLiteral(
        "[DictationManager] ⚠️ Text left on the clipboard instead of being inserted");
    ASSERT_TRUE(
        waitUntil([&] { return parlen.hasLine(inserted) || parlen.hasLine(leftOnClipboard) || !parlen.running(); }, 120000))
        << parlen.log().toStdString();
    EXPECT_TRUE(parlen.hasLine(leftOnClipboard)) << "the user is told\n" << parlen.log().toStdString();
    EXPECT_EQ(editor.text(), QString()) << "what the overview would have got";
    EXPECT_EQ(xwaylandClipboard(), phrase) << "the text waits on the clipboard";
    overview.setOpen(false);
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

// The session ends the program (SIGTERM, as at logout) while it records: the
// dictation is pasted into the native editor once, the user is not told that
// it did not arrive, and the user's own clipboard is there after the program
// has ended.
TEST_F(GnomeDictation, AQuitDuringARecordingPastesTheTextKeepsTheClipboardAndTellsNoFailure)
{
    ParlenProcess parlen;
    launch(parlen);
    if (HasFatalFailure())
        return;

    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editor(QStringLiteral("Editor"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editor.pid, 0);
    ASSERT_TRUE(waitUntil([&] { return editor.hasFocus(); }, 60000));
    // A key first: Qt sets the clipboard with the serial of an input event.
    ASSERT_TRUE(pressKeys({ QStringLiteral("0xffe1") }));
    editor.setClipboard(oldClipboard);
    ASSERT_TRUE(waitUntil([&] { return xwaylandClipboard() == oldClipboard; }, 60000))
        << "the editor's copy reaches the session's clipboard";

    speak(parlen);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();

    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000))
        << "the editor holds: " << editor.text().toStdString() << "\n"
        << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("did not reach its window")))
        << "the user was told that the pasted text did not arrive\n"
        << parlen.log().toStdString();
    QString after;
    EXPECT_TRUE(waitUntil([&] { return (after = xwaylandClipboard()) == oldClipboard; }, 30000))
        << "the user's clipboard was lost at the quit; it holds: " << after.toStdString();
}

} // namespace parlen::test

#include "GnomeDictationTest.moc"
