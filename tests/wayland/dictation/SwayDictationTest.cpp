// The built program in a headless sway session (with-sway-desktop.sh), as a
// sway user runs it: started as the user starts it, its trigger keys bound in
// sway with the lines its settings window shows (`bindsym --release KEY exec
// parlen-trigger --toggle`), the key pressed alone on the test's own virtual
// keyboard (wtype) to start and again to stop while Czech speech plays into
// the microphone. The cloud file service is a loopback server. The
// text has to arrive byte for byte in a Qt window, and the user's clipboard,
// every format of it, has to come back; the test reads the clipboard with its
// own tool (wl-paste).

#include "base/Files.h"
#include "base/Json.h"
#include "core/history/EncryptedStorage.h"
#include "core/library/Preset.h"
#include "core/library/PresetRules.h"
#include "core/services/AudioHistoryService.h"
#include "core/system/KeychainManager.h"
#include "input/HotKeyManager.h"
#include "platform/AccessibilityBus.h"
#include "platform/QtKeychainSecretStore.h"
#include "platform/whisper/AudioFile.h"
#include "processing/AppContextService.h"
#include "ui/settings/DesktopShortcutsSection.h"

#include "VirtualMicrophone.h"
#include "support/FakeHttpServer.h"
#include "support/ChildWindow.h"
#include "support/FakeSonioxServer.h"
#include "support/ParlenProcess.h"
#include "support/PasteFetchWait.h"
#include "support/RecordingXterm.h"
#include "support/Wait.h"
#include "support/WaylandClipboardContents.h"
#include "support/X11TargetWindow.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <csignal>
#include <unistd.h>

namespace parlen::test {

namespace {

// Every Czech letter that a keysym-typed text loses somewhere.
const QString phrase = QStringLiteral("Příliš žluťoučký kůň úpěl ďábelské ódy.");
const QString apiKey = QStringLiteral("sk-sway-test");
const QString oldClipboard = QStringLiteral("uživatelova schránka");

QByteArray swaymsg(const QStringList& arguments, int* exitCode = nullptr)
{
    return runSessionTool(QStringLiteral("swaymsg"), arguments, exitCode);
}

// The process id of the window sway has focused (0: none).
qint64 focusedPid()
{
    const QJsonObject tree = QJsonDocument::fromJson(swaymsg({ QStringLiteral("-t"), QStringLiteral("get_tree") })).object();
    std::function<qint64(const QJsonObject&)> find = [&](const QJsonObject& node) -> qint64 {
        if (node.value(QStringLiteral("focused")).toBool() && node.contains(QStringLiteral("pid")))
            return node.value(QStringLiteral("pid")).toInteger();
        for (const char* key : { "nodes", "floating_nodes" }) {
            for (const QJsonValue& child : node.value(QLatin1String(key)).toArray()) {
                if (const qint64 pid = find(child.toObject()))
                    return pid;
            }
        }
        return 0;
    };
    return find(tree);
}

// Whether any window of process `pid` is in sway's tree.
bool hasWindow(qint64 pid)
{
    return swaymsg({ QStringLiteral("-t"), QStringLiteral("get_tree") }).contains("\"pid\": " + QByteArray::number(pid));
}

// The program's environment on a wlroots desktop whose compositor has no
// sway IPC (Wayfire, labwc): only the compositor's toplevel list tells it
// which window is in front.
QProcessEnvironment withoutSwayIpc(QProcessEnvironment environment)
{
    environment.remove(QStringLiteral("SWAYSOCK"));
    environment.remove(QStringLiteral("I3SOCK"));
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("Wayfire"));
    return environment;
}

// A launcher as wofi, bemenu, rofi-wayland and fuzzel are: a text field on
// the compositor's top layer that takes the keyboard as it opens, over the
// window in front (tests/wayland/layer_shell_entry.py).
class Launcher : public ChildWindow {
public:
    Launcher() : ChildWindow(QStringLiteral("python3"), { QStringLiteral(PARLEN_LAYER_SHELL_ENTRY) }) { }
    QString text() { return decoded(request(QStringLiteral("text"), QStringLiteral("text"))); }
};

// The assistive technologies switched off, as such desktops start, while it
// lives: the programs do not publish themselves on the accessibility bus.
class AssistiveTechnologiesOff {
public:
    AssistiveTechnologiesOff() { set(false); }
    ~AssistiveTechnologiesOff() { set(true); }
    AssistiveTechnologiesOff(const AssistiveTechnologiesOff&) = delete;
    AssistiveTechnologiesOff& operator=(const AssistiveTechnologiesOff&) = delete;

    bool isOff() const { return DBusAccessibilityBus().isEnabled() == std::optional<bool>(false); }

private:
    static void set(bool on)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Set"));
        call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(on));
        QDBusConnection::sessionBus().call(call);
    }
};

// Gives `editor` the focus, asked again until it holds: a window that was
// not mapped yet when asked (two start at once) is matched by nothing. It is
// asked only once the editor has taken in that it lost the keyboard (another
// window that mapped took it): Qt's Wayland client loses an activation that
// comes while its own deactivation is still queued, the editor then stays
// inactive with the keyboard on it, and sway ignores a focus request for the
// window it already has focused.
bool focusEditor(TargetProcess& editor)
{
    return waitUntil([&] {
        const bool inFront = focusedPid() == editor.pid;
        const bool active = editor.hasFocus();
        if (inFront && active)
            return true;
        if (!inFront && !active)
            swaymsg({ QStringLiteral("[pid=%1] focus").arg(editor.pid) });
        return false;
    });
}

// A headless sway of the test's own, with XWayland started on its first
// client (or without XWayland), that the test ends under the program.
class PrivateSway {
public:
    enum class XWayland { enabled, disabled };
    explicit PrivateSway(XWayland xwayland = XWayland::enabled) : m_xwayland(xwayland == XWayland::enabled)
    {
        QDir(m_dir.path()).mkdir(QStringLiteral("runtime"));
        QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile config(m_dir.filePath(QStringLiteral("sway.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(m_xwayland ? QStringLiteral("output HEADLESS-1 resolution 1280x800\nxwayland enable\n"
                                                 "exec sh -c 'echo \"$DISPLAY\" > %1'\n")
                                      .arg(m_dir.filePath(QStringLiteral("display")))
                                      .toUtf8()
                                : QByteArray("output HEADLESS-1 resolution 1280x800\nxwayland disable\n"));
        config.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        environment.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        environment.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        environment.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        for (const char* name : { "WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK" })
            environment.remove(QLatin1String(name));
        m_sway.setProcessEnvironment(environment);
        // A group of its own: what it leaves behind ends with it.
        m_sway.setChildProcessModifier([] { ::setsid(); });
        m_sway.setStandardOutputFile(QProcess::nullDevice());
        m_sway.setStandardErrorFile(QProcess::nullDevice());
        m_sway.start(QStringLiteral("sway"), { QStringLiteral("-c"), config.fileName() });
        if (!m_sway.waitForStarted(30000))
            return;
        m_group = pid_t(m_sway.processId());
        waitUntil([&] { return running(); }, 30000);
    }
    ~PrivateSway()
    {
        end();
        if (m_group > 0)
            ::kill(-m_group, SIGKILL);
    }
    PrivateSway(const PrivateSway&) = delete;
    PrivateSway& operator=(const PrivateSway&) = delete;

    bool running() const
    {
        return m_sway.state() == QProcess::Running && !socket(QStringLiteral("wayland-?")).isEmpty()
            && (!m_xwayland || !display().isEmpty());
    }
    // As a compositor that quits ends: its XWayland goes with it, or, when it
    // was just starting it, is left half started.
    void end()
    {
        if (m_sway.state() == QProcess::NotRunning)
            return;
        m_sway.terminate();
        m_sway.waitForFinished(30000);
    }
    // The program's environment in this session.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), socket(QStringLiteral("wayland-?")));
        environment.insert(QStringLiteral("SWAYSOCK"), socket(QStringLiteral("sway-ipc.*.sock")));
        if (m_xwayland)
            environment.insert(QStringLiteral("DISPLAY"), display());
        else
            environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        return environment;
    }
    // Whether the XWayland this sway starts for its first client is there.
    bool xwaylandStarting() const
    {
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // "pid (comm) state ppid pgrp …"
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            const QList<QByteArray> fields = line.mid(close + 2).split(' ');
            if (line.contains("(Xwayland)") && fields.size() > 2 && fields.at(2).toLongLong() == m_group)
                return true;
        }
        return false;
    }

private:
    QString runtime() const { return m_dir.filePath(QStringLiteral("runtime")); }
    QString socket(const QString& pattern) const
    {
        const QStringList found = QDir(runtime()).entryList({ pattern }, QDir::System);
        return found.isEmpty() ? QString() : runtime() + QLatin1Char('/') + found.first();
    }
    QString display() const
    {
        QFile file(m_dir.filePath(QStringLiteral("display")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }

    bool m_xwayland;
    QTemporaryDir m_dir;
    QProcess m_sway;
    pid_t m_group = 0;
};

// Whether the library `name` is loaded into the process `pid`.
bool hasLoaded(qint64 pid, const QByteArray& name)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

class SwayDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("SWAYSOCK")) << "run through with-sway-desktop.sh";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run through with-sway-desktop.sh";
        ASSERT_TRUE(server.isListening());
        ASSERT_TRUE(writeSpeech(speech, phrase)) << "espeak-ng and sox make the spoken fixture";
        server.setHandler([](const RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() == "/v1/audio/transcriptions")
                return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson());
            return HttpResponse::text(200, "");
        });
        // A returning user of the cloud file service, with the trigger keys
        // whose lines the settings window shows.
        ASSERT_EQ(keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, apiKey.toUtf8()).status, SecretStatus::ok);
        ASSERT_TRUE(DBusAccessibilityBus().enable());
        settings.setValue(QStringLiteral("hasCompletedOnboarding"), true);
        settings.setValue(QStringLiteral("openAIBaseURL"), server.baseUrl().toString());
        settings.setValue(QStringLiteral("transcriptionMode"), QStringLiteral("standard"));
        settings.setValue(QStringLiteral("triggerKey"), QStringLiteral("rightCommand"));
        settings.setValue(QStringLiteral("commandTriggerKey"), QStringLiteral("control"));
        settings.remove(QStringLiteral("holdDelay"));
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // The lines of the settings window, put into sway's configuration as its
    // user would. Only the program's path differs from what is shown, and
    // the runtime folder this test gave the program is passed along (a real
    // session has one for everything).
    void bindTriggerKeys()
    {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        const QString program = QStringLiteral("env XDG_RUNTIME_DIR=%1 %2").arg(runtime, QStringLiteral(PARLEN_TRIGGER_BINARY));
        ASSERT_EQ(program.count(QLatin1Char(' ')), 2) << "a path with a space would need quoting in sway's lines";
        const QStringList lines = DesktopShortcutsSection::swayLines(TriggerKey::rightCommand, TriggerKey::control);
        ASSERT_FALSE(lines.isEmpty());
        for (QString line : lines) {
            SCOPED_TRACE(line.toStdString());
            ASSERT_TRUE(line.contains(QStringLiteral(" exec parlen-trigger --")));
            line.replace(QStringLiteral(" exec parlen-trigger "), QStringLiteral(" exec %1 ").arg(program));
            int status = -1;
            const QByteArray reply = swaymsg({ QStringLiteral("--"), line }, &status);
            ASSERT_EQ(status, 0) << reply.toStdString();
            EXPECT_TRUE(reply.contains("\"success\": true")) << reply.toStdString();
        }
    }

    // Starts the program as the user does (Qt's platform left to it) and
    // waits until it is ready and its settings window is up.
    // `environment`: the program's, Qt's platform left to it.
    void launch(ParlenProcess& parlen, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
    {
        m_historyBefore = EncryptedStorage().loadHistory().records.size();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        ASSERT_TRUE(parlen.start(environment));
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Initialization complete"))) << parlen.log().toStdString();
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized"))) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("the windows run on XWayland"))) << parlen.log().toStdString();
        EXPECT_TRUE(waitUntil([&] { return hasWindow(parlen.pid()); }, 30000)) << "the settings window opens at start";
    }

    void launchWithBoundKeys(ParlenProcess& parlen, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
    {
        launch(parlen, std::move(environment));
        if (!HasFatalFailure())
            bindTriggerKeys();
    }

    // Presses `key` alone on a virtual keyboard of its own and lets it go
    // after `holdMs`, as a person taps or holds it.
    static void pressAlone(const QString& key, int holdMs = 30)
    {
        EXPECT_EQ(QProcess::execute(
                      QStringLiteral("wtype"),
                      { QStringLiteral("-P"), key, QStringLiteral("-s"), QString::number(holdMs), QStringLiteral("-p"), key }),
                  0);
    }

    // A shortcut as a keyboard makes it: each of `held` (a key and the
    // modifier it holds, in wtype's words: "logo", "ctrl", "shift") goes down
    // in turn, `key` is typed, and they come up in the reverse order, each
    // key's release while its modifier is still held.
    static void pressShortcut(const QList<std::pair<QString, QString>>& held, const QString& key)
    {
        QStringList arguments;
        for (const auto& [heldKey, modifier] : held)
            arguments << QStringLiteral("-P") << heldKey << QStringLiteral("-M") << modifier;
        arguments << QStringLiteral("-k") << key;
        for (auto it = held.crbegin(); it != held.crend(); ++it)
            arguments << QStringLiteral("-p") << it->first << QStringLiteral("-m") << it->second;
        EXPECT_EQ(QProcess::execute(QStringLiteral("wtype"), arguments), 0);
    }

    // Presses `key` alone to start a recording, speaks the phrase into it
    // once it runs, and presses the key alone again to end it.
    void tapKeyAndSpeak(ParlenProcess& parlen, const QString& key)
    {
        const QString recordingLine = QStringLiteral("[DictationManager] State changed to recording");
        const int recordings = parlen.count(recordingLine);
        pressAlone(key);
        ASSERT_TRUE(waitUntil([&] { return parlen.count(recordingLine) > recordings; }, 30000))
            << "the key pressed alone starts a recording\n"
            << parlen.log().toStdString();
        Playback playback(speech);
        EXPECT_TRUE(playback.waitForEnd());
        pressAlone(key);
    }

    // Runs `parlen-trigger ARGUMENT` as a desktop shortcut does.
    static void trigger(const QString& argument)
    {
        QProcess process;
        process.start(QStringLiteral(PARLEN_TRIGGER_BINARY), { argument });
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }

    // Starts a recording with the trigger and plays the phrase into it once
    // some of it is in its file; the file. `recorded` starts when the
    // program says that it records.
    // `start`: the trigger's argument that starts it.
    QString recordThePhrase(ParlenProcess& parlen, QElapsedTimer* recorded = nullptr,
                            const QString& start = QStringLiteral("--start"))
    {
        trigger(start);
        const QString started = QStringLiteral("[AudioRecorder] Recording started to: ");
        EXPECT_TRUE(parlen.waitForLine(started, 30000)) << parlen.log().toStdString();
        if (recorded)
            recorded->start();
        const QString line = parlen.log().split(QLatin1Char('\n')).filter(started).value(0);
        if (line.isEmpty())
            return {};
        const QString file = files::recordingsInProgressDirectory() + QLatin1Char('/') + line.section(started, 1).trimmed();
        EXPECT_TRUE(waitUntil([&] { return QFileInfo(file).size() > 2000; }, 30000)) << file.toStdString();
        Playback playback(speech);
        EXPECT_TRUE(playback.waitForEnd());
        return file;
    }

    // A command over a selection in Qt editor A while the user goes on in
    // editor C; the program started with `environment`. `keysInA`: those
    // that copy the selection there (none where the accessibility bus
    // tells it).
    void commandWhileTheUserTypesInAnotherWindow(const QProcessEnvironment& environment, const QString& keysInA = {});

    FakeHttpServer server;
    QtKeychainSecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    QSettings settings { QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Parlen/Parlen.conf"),
                         QSettings::IniFormat };
    QTemporaryDir dir;
    QString speech = dir.filePath(QStringLiteral("speech.wav"));
    qsizetype m_historyBefore = 0;
};

} // namespace

TEST_F(SwayDictation, ABoundKeyPressedAloneDictatesIntoAQtWindowAndTheClipboardComesBack)
{
    ParlenProcess parlen;
    // The editor fetches the dictated text, however long a busy machine makes it take.
    launchWithBoundKeys(parlen, withLongPasteFetchWait(QProcessEnvironment::systemEnvironment()));
    if (HasFatalFailure())
        return;

    // A native Wayland Qt window has the focus, and the user's clipboard
    // holds its text and a picture.
    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editor(QStringLiteral("Editor"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editor.pid, 0);
    ASSERT_TRUE(focusEditor(editor));
    // A key typed first: Qt sets the clipboard with the serial of the last
    // input event, and sway ignores a selection set without one.
    ASSERT_EQ(QProcess::execute(QStringLiteral("wtype"), { QStringLiteral("-k"), QStringLiteral("Shift_L") }), 0);
    editor.setClipboard(oldClipboard);
    const QMap<QString, QByteArray> before = stableClipboardContents();
    ASSERT_TRUE(before.contains(QStringLiteral("image/png"))) << before.keys().join(' ').toStdString();
    ASSERT_EQ(before.value(QStringLiteral("text/plain;charset=utf-8")), oldClipboard.toUtf8());

    tapKeyAndSpeak(parlen, QStringLiteral("Super_R"));
    if (HasFatalFailure())
        return;
    // sway ran the bound command at each release; each reached the running program.
    EXPECT_EQ(parlen.count(QStringLiteral("[HotKeyManager] Trigger request toggle: starting hands-free recording")), 1)
        << parlen.log().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[HotKeyManager] Trigger request toggle: ending what runs"), 30000))
        << parlen.log().toStdString();

    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000))
        << editor.text().toUtf8().toHex(' ').toStdString() << "\n"
        << parlen.log().toStdString();
    EXPECT_EQ(editor.keys(), QStringLiteral("Ctrl+V"));
    // Every format of the user's clipboard is back, byte for byte. (Read
    // only then: every read of the dictated text starts the program's wait
    // for the editor to have done with it again.)
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] Restored original clipboard"), 60000))
        << parlen.log().toStdString();
    QMap<QString, QByteArray> after;
    EXPECT_TRUE(waitUntil([&] { return sameContents(before, after = clipboardContents()); }, 30000))
        << differences(before, after).toStdString();

    // The service got the recording with the user's key.
    const RecordedRequest* upload = nullptr;
    for (const RecordedRequest& request : server.requests()) {
        if (request.path() == "/v1/audio/transcriptions")
            upload = &request;
    }
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->header("authorization"), "Bearer " + apiKey.toUtf8());

    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << (parlen.running()       ? "still running"
                                                                 : parlen.crashed() ? "crashed"
                                                                                    : "ended")
                                                         << "\n"
                                                         << parlen.log().toStdString();
    const HistoryLoadResult history = EncryptedStorage().loadHistory();
    ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
    ASSERT_EQ(history.records.size(), m_historyBefore + 1);
    EXPECT_EQ(history.records.first().processedText, phrase);
}

// A sway user's own Super ($mod) bindings beside the lines of the settings
// window, and the Ctrl shortcuts of the window in front: a shortcut with
// either trigger key does what it does without the program and starts
// nothing (no recording, no command mode, the microphone unused), and a
// selection stays as it was. The dictation key pressed alone then dictates
// what is said after it.
TEST_F(SwayDictation, ShortcutsWithTheTriggerKeysStartNothingAndTheKeyAloneStillDictates)
{
    ParlenProcess parlen;
    launchWithBoundKeys(parlen, withLongPasteFetchWait(QProcessEnvironment::systemEnvironment()));
    if (HasFatalFailure())
        return;
    // Each of the user's bindings leaves a file of its own when it runs.
    const QStringList userBindings { QStringLiteral("Mod4+e"), QStringLiteral("Mod4+Return"), QStringLiteral("Mod4+Shift+q") };
    const auto ranFile = [&](const QString& binding) {
        return dir.filePath(QString(binding).replace(QLatin1Char('+'), QLatin1Char('-')));
    };
    auto unbind = qScopeGuard([&] {
        for (const QString& binding : userBindings)
            swaymsg({ QStringLiteral("--"), QStringLiteral("unbindsym ") + binding });
    });
    for (const QString& binding : userBindings) {
        int status = -1;
        const QByteArray reply = swaymsg(
            { QStringLiteral("--"), QStringLiteral("bindsym %1 exec touch %2").arg(binding, ranFile(binding)) }, &status);
        ASSERT_EQ(status, 0) << reply.toStdString();
    }

    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editor(QStringLiteral("Editor"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editor.pid, 0);
    ASSERT_TRUE(focusEditor(editor));
    const std::pair<QString, QString> super { QStringLiteral("Super_R"), QStringLiteral("logo") };
    const std::pair<QString, QString> ctrl { QStringLiteral("Control_R"), QStringLiteral("ctrl") };
    // A Super shortcut no binding takes reaches the window in front.
    pressShortcut({ super }, QStringLiteral("x"));
    ASSERT_TRUE(waitUntil([&] { return editor.keys().contains(QStringLiteral("Meta+X")); }, 30000))
        << editor.keys().toStdString();
    editor.setText(QStringLiteral("Ahoj svete"));
    editor.select(0, 10);

    pressShortcut({ super }, QStringLiteral("e"));
    pressShortcut({ super }, QStringLiteral("Return"));
    pressShortcut({ super, { QStringLiteral("Shift_L"), QStringLiteral("shift") } }, QStringLiteral("q"));
    for (const QString& binding : userBindings)
        EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(ranFile(binding)); }, 30000)) << binding.toStdString() << " ran";
    pressShortcut({ ctrl }, QStringLiteral("c"));
    pressShortcut({ ctrl }, QStringLiteral("s"));
    ASSERT_TRUE(waitUntil([&] { return editor.keys().endsWith(QStringLiteral("Ctrl+C,Ctrl+S")); }, 30000))
        << "the window in front got its shortcuts: " << editor.keys().toStdString();
    EXPECT_EQ(editor.text(), QStringLiteral("Ahoj svete"));
    EXPECT_EQ(editor.selected(), QStringLiteral("Ahoj svete")) << "the selection is as it was";
    const QString streams = pactl({ QStringLiteral("list"), QStringLiteral("source-outputs") });
    EXPECT_FALSE(streams.contains(QStringLiteral("application.process.id = \"%1\"").arg(parlen.pid())))
        << "the program records from the microphone\n"
        << streams.toStdString();

    // The dictation key alone. The first call that reaches the program is
    // its own, and nothing recorded before it.
    pressAlone(super.first);
    const QString call = QStringLiteral("[HotKeyManager] Trigger request");
    ASSERT_TRUE(parlen.waitForLine(call, 30000)) << parlen.log().toStdString();
    const QStringList lines = parlen.log().split(QLatin1Char('\n'));
    const auto firstCall = std::find_if(lines.cbegin(), lines.cend(), [&](const QString& line) { return line.contains(call); });
    ASSERT_TRUE(firstCall->contains(QStringLiteral("Trigger request toggle: starting hands-free recording")))
        << "a shortcut started something\n"
        << parlen.log().toStdString();
    for (auto line = lines.cbegin(); line != firstCall; ++line) {
        for (const char* started :
             { "State changed to recording", "[AudioRecorder] Recording started", "command mode", "COMMAND" })
            EXPECT_FALSE(line->contains(QLatin1String(started))) << line->toStdString();
    }
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] State changed to recording"), 30000))
        << parlen.log().toStdString();
    Playback playback(speech);
    EXPECT_TRUE(playback.waitForEnd());
    pressAlone(super.first);
    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000)) << editor.text().toStdString() << "\n"
                                                                           << parlen.log().toStdString();
    EXPECT_EQ(parlen.count(call), 2) << parlen.log().toStdString();
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
    const HistoryLoadResult history = EncryptedStorage().loadHistory();
    ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
    ASSERT_EQ(history.records.size(), m_historyBefore + 1);
    EXPECT_EQ(history.records.first().processedText, phrase);
}

void SwayDictation::commandWhileTheUserTypesInAnotherWindow(const QProcessEnvironment& environment, const QString& keysInA)
{
    FakeSonioxServer soniox;
    soniox.tokensOnFinalize = { { QStringLiteral("velkými písmeny"), true } };
    ASSERT_EQ(keyring.write(KeychainManager::serviceName, KeychainManager::sonioxAccount, soniox.apiKey.toUtf8()).status,
              SecretStatus::ok);
    settings.setValue(QStringLiteral("sonioxBaseURL"), soniox.server.url().toString());
    settings.sync();
    int rewrites = 0;
    server.setHandler([&rewrites](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() != "/v1/chat/completions")
            return HttpResponse::text(200, "");
        ++rewrites;
        return HttpResponse::hold();
    });
    ParlenProcess parlen;
    launchWithBoundKeys(parlen, withLongPasteFetchWait(environment));
    if (HasFatalFailure())
        return;

    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editorA(QStringLiteral("Editor A"));
    TargetProcess editorC(QStringLiteral("Editor C"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editorA.pid, 0);
    ASSERT_GT(editorC.pid, 0);
    const auto type = [](const QStringList& arguments) { EXPECT_EQ(QProcess::execute(QStringLiteral("wtype"), arguments), 0); };
    ASSERT_TRUE(focusEditor(editorA));
    editorA.setText(QStringLiteral("Ahoj svete"));
    editorA.select(0, 10);

    // The command over A's selection: the command key pressed alone starts
    // it, and once the instruction streams, pressed alone again ends it.
    pressAlone(QStringLiteral("Control_R"));
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] Captured text: 10 chars"), 30000))
        << parlen.log().toStdString();
    ASSERT_TRUE(soniox.waitForConfig(0)) << parlen.log().toStdString();
    // A second of the instruction (16 kHz, 16 bits) has reached the service.
    ASSERT_TRUE(waitUntil([&] { return soniox.audio(0).size() >= 32000; }, 30000)) << parlen.log().toStdString();
    pressAlone(QStringLiteral("Control_R"));
    ASSERT_TRUE(waitUntil([&] { return rewrites == 1; }, 60000)) << "the rewrite is asked for\n" << parlen.log().toStdString();

    // The user goes on in C.
    ASSERT_TRUE(focusEditor(editorC));
    type({ QStringLiteral("ahoj ") });
    type({ QStringLiteral("-M"), QStringLiteral("shift"), QStringLiteral("D"), QStringLiteral("-m"), QStringLiteral("shift") });
    type({ QStringLiteral("-M"), QStringLiteral("ctrl"), QStringLiteral("s"), QStringLiteral("-m"), QStringLiteral("ctrl") });
    type({ QStringLiteral("ale") });
    ASSERT_TRUE(waitUntil([&] { return editorC.text() == QStringLiteral("ahoj Dale"); }, 30000)) << editorC.text().toStdString();

    // The result comes while the user types on.
    const QJsonObject reply {
        { "choices",
          QJsonArray { QJsonObject { { "message", QJsonObject { { "role", "assistant" }, { "content", "AHOJ SVETE" } } } } } }
    };
    server.releaseHeld(HttpResponse::json(200, QJsonDocument(reply).toJson(QJsonDocument::Compact)));
    type({ QStringLiteral("-M"), QStringLiteral("ctrl"), QStringLiteral("w"), QStringLiteral("-m"), QStringLiteral("ctrl") });
    type({ QStringLiteral("fg") });
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] Command processed successfully"), 60000))
        << parlen.log().toStdString();
    type({ QStringLiteral(" hi") });
    EXPECT_TRUE(waitUntil([&] { return editorC.text().endsWith(QStringLiteral(" hi")); }, 30000)) << editorC.text().toStdString();

    EXPECT_EQ(focusedPid(), editorC.pid) << "the window the user is in kept the focus";
    EXPECT_EQ(editorC.text(), QStringLiteral("ahoj Dalefg hi")) << "C holds exactly what was typed";
    EXPECT_EQ(editorC.keys(), QStringLiteral("A,H,O,J,Space,Shift+D,Ctrl+S,A,L,E,Ctrl+W,F,G,Space,H,I"))
        << "every key reached C as it was pressed";
    EXPECT_EQ(editorA.text(), QStringLiteral("Ahoj svete")) << "A is as it was";
    EXPECT_EQ(editorA.keys(), keysInA) << "no key of the result reached A";
    EXPECT_TRUE(parlen.hasLine(QStringLiteral("the result stays on the clipboard"))) << parlen.log().toStdString();
    EXPECT_EQ(runSessionTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") }), QByteArray("AHOJ SVETE"))
        << "the result waits on the clipboard";
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
    const HistoryLoadResult history = EncryptedStorage().loadHistory();
    ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
    ASSERT_EQ(history.records.size(), m_historyBefore + 1);
    EXPECT_EQ(history.records.first().processedText, QStringLiteral("AHOJ SVETE"));
}

// A command over a selection in Qt editor A, its key bound in sway and held
// on the test's own virtual keyboard, the instruction streamed to a loopback
// Soniox service; the rewrite answers late (the loopback chat service holds
// its answer until the test lets it go). Meanwhile the user goes on in
// editor C and types words, a capital and Ctrl shortcuts there, through the
// moment the result comes. C holds exactly what was typed, every shortcut as
// pressed, A is as it was, and the result waits on the clipboard, with the
// user told.
TEST_F(SwayDictation, ACommandsResultReadyWhileTheUserTypesInAnotherWindowTakesNoKeyFromThem)
{
    commandWhileTheUserTypesInAnotherWindow(QProcessEnvironment::systemEnvironment());
}

// On a desktop without sway's IPC (Wayfire, labwc), as there with the trigger's
// toggle: a dictation in editor A, and the user goes to editor B before its
// text comes. B gets nothing, nor does A; the text waits on the clipboard, and
// the user is told.
TEST_F(SwayDictation, WithoutSwayIpcADictationIsNotPastedIntoTheWindowTheUserWentToAfterTheStop)
{
    AssistiveTechnologiesOff assistiveTechnologies;
    ASSERT_TRUE(assistiveTechnologies.isOff());
    int transcriptions = 0;
    server.setHandler([&transcriptions](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() != "/v1/audio/transcriptions")
            return HttpResponse::text(200, "");
        ++transcriptions;
        return HttpResponse::hold();
    });
    ParlenProcess parlen;
    launch(parlen, withoutSwayIpc(withLongPasteFetchWait(QProcessEnvironment::systemEnvironment())));
    if (HasFatalFailure())
        return;

    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editorA(QStringLiteral("Editor A"));
    TargetProcess editorB(QStringLiteral("Editor B"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editorA.pid, 0);
    ASSERT_GT(editorB.pid, 0);
    ASSERT_TRUE(focusEditor(editorA));

    ASSERT_FALSE(recordThePhrase(parlen, nullptr, QStringLiteral("--toggle")).isEmpty()) << parlen.log().toStdString();
    trigger(QStringLiteral("--toggle"));
    ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << "the recording is sent\n" << parlen.log().toStdString();
    // The user goes to B while the service works.
    ASSERT_TRUE(focusEditor(editorB));
    server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));

    EXPECT_TRUE(parlen.waitForLine(
        QStringLiteral("[DictationManager] ⚠️ Text left on the clipboard instead of being inserted"), 60000))
        << "the user is told\n"
        << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("[DictationManager] Text inserted via TextInserter")))
        << parlen.log().toStdString();
    EXPECT_EQ(runSessionTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") }), phrase.toUtf8())
        << "the text waits on the clipboard";
    EXPECT_EQ(editorB.text(), QString()) << "B, where the user went, got nothing";
    EXPECT_EQ(editorB.keys(), QString());
    EXPECT_EQ(editorA.text(), QString());
    EXPECT_EQ(focusedPid(), editorB.pid);
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

// The user lets go and, while the service answers, opens a launcher to start
// a program. The launcher gets nothing, nor does the editor under it; the
// text waits on the clipboard, and the user is told. With sway's IPC, and,
// as on desktops without it, with only the compositor's list of windows.
TEST_F(SwayDictation, ALauncherOpenedAfterTheStopGetsNothingAndTheUserIsTold)
{
    for (const bool ipc : { true, false }) {
        SCOPED_TRACE(ipc ? "sway IPC" : "the compositor's list of windows");
        int transcriptions = 0;
        server.setHandler([&transcriptions](const RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() != "/v1/audio/transcriptions")
                return HttpResponse::text(200, "");
            ++transcriptions;
            return HttpResponse::hold();
        });
        ParlenProcess parlen;
        const QProcessEnvironment environment = withLongPasteFetchWait(QProcessEnvironment::systemEnvironment());
        launch(parlen, ipc ? environment : withoutSwayIpc(environment));
        if (HasFatalFailure())
            return;

        qputenv("QT_QPA_PLATFORM", "wayland");
        TargetProcess editor(QStringLiteral("Editor"));
        qputenv("QT_QPA_PLATFORM", "offscreen");
        ASSERT_GT(editor.pid, 0);
        ASSERT_TRUE(focusEditor(editor));

        ASSERT_FALSE(recordThePhrase(parlen, nullptr, QStringLiteral("--toggle")).isEmpty()) << parlen.log().toStdString();
        trigger(QStringLiteral("--toggle"));
        ASSERT_TRUE(waitUntil([&] { return transcriptions == 1; }, 60000)) << "the recording is sent\n"
                                                                           << parlen.log().toStdString();
        Launcher launcher;
        ASSERT_GT(launcher.pid, 0) << "the launcher opens with the keyboard";
        server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson()));

        const QString inserted = QStringLiteral("[DictationManager] Text inserted via TextInserter");
        const QString leftOnClipboard = QStringLiteral(
            "[DictationManager] ⚠️ Text left on the clipboard instead of being inserted");
        ASSERT_TRUE(
            waitUntil([&] { return parlen.hasLine(inserted) || parlen.hasLine(leftOnClipboard) || !parlen.running(); }, 60000))
            << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(leftOnClipboard)) << "the user is told\n" << parlen.log().toStdString();
        EXPECT_EQ(launcher.text(), QString()) << "the launcher got nothing";
        EXPECT_EQ(editor.text(), QString()) << "nor did the editor under it";
        EXPECT_EQ(runSessionTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") }), phrase.toUtf8())
            << "the text waits on the clipboard";
        EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
    }
}

TEST_F(SwayDictation, WithoutSwayIpcACommandsResultReadyWhileTheUserTypesInAnotherWindowTakesNoKeyFromThem)
{
    AssistiveTechnologiesOff assistiveTechnologies;
    ASSERT_TRUE(assistiveTechnologies.isOff());
    // The selection is copied with Ctrl+C in A, nothing on the accessibility
    // bus telling it.
    commandWhileTheUserTypesInAnotherWindow(withoutSwayIpc(QProcessEnvironment::systemEnvironment()), QStringLiteral("Ctrl+C"));
}

// On a desktop without sway's IPC: a rule gives the user's notes program
// (by its app id) a preset of its own. A dictation there, with editor B in
// front before, comes out rewritten by that preset.
TEST_F(SwayDictation, WithoutSwayIpcAPresetRuleForTheProgramInFrontApplies)
{
    AssistiveTechnologiesOff assistiveTechnologies;
    ASSERT_TRUE(assistiveTechnologies.isOff());
    const QString notesAppId = QStringLiteral("org.example.notes");
    const QString prompt = QStringLiteral("Write it as a note.");
    const QString note = QStringLiteral("Poznámka: příliš žluťoučký kůň.");
    // The built-in presets with the plain transcription selected, and the
    // user's own preset for the notes program.
    QList<Preset> presets = Preset::defaultPresets();
    const auto transcription = std::find_if(presets.begin(), presets.end(),
                                            [](const Preset& p) { return p.isTranscriptionPreset(); });
    ASSERT_NE(transcription, presets.end());
    const Preset notes = Preset::make({ .name = QStringLiteral("Notes"), .systemPrompt = prompt });
    presets << notes;
    settings.setValue(QStringLiteral("presets"),
                      QString::fromUtf8(QJsonDocument(Preset::toJsonArray(presets)).toJson(QJsonDocument::Compact)));
    settings.setValue(QStringLiteral("selectedPresetId"), json::uuidString(transcription->id));
    settings.setValue(
        AppContextService::appRulesKey,
        QString::fromUtf8(AppPresetRule::encodeList({ AppPresetRule::make(notesAppId, QStringLiteral("Notes"), notes.id) })));
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
    QStringList systemPrompts;
    server.setHandler([&](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() == "/v1/audio/transcriptions")
            return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson());
        if (request.path() != "/v1/chat/completions")
            return HttpResponse::text(200, "");
        const QJsonArray messages = request.json().object().value(QStringLiteral("messages")).toArray();
        systemPrompts << messages.first().toObject().value(QStringLiteral("content")).toString();
        const QJsonObject reply {
            { "choices",
              QJsonArray { QJsonObject { { "message", QJsonObject { { "role", "assistant" }, { "content", note } } } } } }
        };
        return HttpResponse::json(200, QJsonDocument(reply).toJson(QJsonDocument::Compact));
    });
    ParlenProcess parlen;
    launch(parlen, withoutSwayIpc(withLongPasteFetchWait(QProcessEnvironment::systemEnvironment())));
    if (HasFatalFailure())
        return;

    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editorB(QStringLiteral("Editor B"));
    TargetProcess notesWindow(QStringLiteral("Notes"), { QStringLiteral("--app-id"), notesAppId });
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editorB.pid, 0);
    ASSERT_GT(notesWindow.pid, 0);
    ASSERT_TRUE(focusEditor(editorB));
    ASSERT_TRUE(focusEditor(notesWindow));
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[AppContextService] Auto-switched to preset 'Notes'"), 30000))
        << parlen.log().toStdString();

    ASSERT_FALSE(recordThePhrase(parlen, nullptr, QStringLiteral("--toggle")).isEmpty()) << parlen.log().toStdString();
    trigger(QStringLiteral("--toggle"));
    EXPECT_TRUE(waitUntil([&] { return !notesWindow.text().isEmpty(); }, 60000)) << parlen.log().toStdString();
    EXPECT_EQ(notesWindow.text(), note) << "the notes program's preset rewrote the dictation\n" << parlen.log().toStdString();
    EXPECT_EQ(systemPrompts.size(), 1);
    EXPECT_TRUE(systemPrompts.value(0).contains(prompt)) << systemPrompts.value(0).toStdString();
    EXPECT_EQ(editorB.text(), QString());
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

// xterm on XWayland pastes the primary selection (Shift+Insert): a dictation
// into it pastes the dictated text, never what another program selected (a
// selection that ends in a line break would run as a command), and that
// selection is back afterwards.
TEST_F(SwayDictation, ADictationIntoXtermPastesTheTextNotAnotherProgramsSelection)
{
    ParlenProcess parlen;
    // The terminal fetches the dictated text, however long a busy machine makes it take.
    launchWithBoundKeys(parlen, withLongPasteFetchWait(QProcessEnvironment::systemEnvironment()));
    if (HasFatalFailure())
        return;

    RecordingXterm xterm;
    ASSERT_TRUE(xterm.waitUntilReady()) << "xterm runs on XWayland: " << xterm.describe();
    swaymsg({ QStringLiteral("[pid=%1] focus").arg(xterm.pid()) });
    ASSERT_TRUE(waitUntil([&] { return focusedPid() == xterm.pid(); }, 30000));
    const QByteArray selected = "echo selected\n";
    auto primary = [] {
        return runSessionTool(QStringLiteral("wl-paste"), { QStringLiteral("--primary"), QStringLiteral("--no-newline") });
    };
    runSessionTool(QStringLiteral("wl-copy"), { QStringLiteral("--primary"), QString::fromUtf8(selected) });
    ASSERT_TRUE(waitUntil([&] { return primary() == selected; }, 30000));

    tapKeyAndSpeak(parlen, QStringLiteral("Super_R"));
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(waitUntil([&] { return xterm.received() == phrase.toUtf8(); }, 60000)) << xterm.received().toStdString() << "\n"
                                                                                       << parlen.log().toStdString();
    EXPECT_TRUE(parlen.waitForLine(QStringLiteral("[DictationManager] Text inserted via TextInserter"), 30000))
        << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("Nothing in this session can confirm"))) << "xterm's fetch confirms the paste";
    EXPECT_TRUE(waitUntil([&] { return primary() == selected; }, 30000)) << "the selection is back: " << primary().toStdString();
    EXPECT_FALSE(xterm.received().contains("echo selected")) << xterm.received().toStdString();
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

// The compositor ends while the program starts in it (the session closed,
// the compositor crashed): before the program starts, at its first moment,
// while XWayland starts for it, while Qt sets up its X11 platform, and once it
// runs. Each time it ends as for a display lost later: exit code 1, the line
// that says so, no crash.
TEST_F(SwayDictation, WhenTheCompositorGoesWhileTheProgramStartsItEndsWithoutACrash)
{
    enum class Moment { beforeTheStart, firstMoment, xwaylandStarting, qtPlatform, running };
    const std::pair<Moment, const char*> moments[] = {
        { Moment::beforeTheStart, "before the start" },
        { Moment::firstMoment, "at its first moment" },
        { Moment::xwaylandStarting, "while XWayland starts for it" },
        { Moment::qtPlatform, "while Qt sets up its platform" },
        { Moment::running, "once it runs" },
    };
    for (const auto& [moment, name] : moments) {
        SCOPED_TRACE(name);
        PrivateSway sway;
        ASSERT_TRUE(sway.running()) << "sway did not start";
        const QProcessEnvironment environment = sway.clientEnvironment();
        ParlenProcess parlen;
        if (moment == Moment::beforeTheStart) {
            sway.end();
            ASSERT_TRUE(parlen.start(environment));
        } else if (moment == Moment::running) {
            ASSERT_TRUE(parlen.start(environment));
            ASSERT_TRUE(parlen.waitForLine(QStringLiteral("the windows run on XWayland"))) << parlen.log().toStdString();
            sway.end();
        } else {
            ASSERT_TRUE(parlen.start(environment));
            // Held where it is while the compositor goes.
            const pid_t pid = pid_t(parlen.pid());
            if (moment == Moment::xwaylandStarting) {
                ASSERT_TRUE(waitUntil([&] { return sway.xwaylandStarting() || !parlen.running(); }));
            } else if (moment == Moment::qtPlatform) {
                ASSERT_TRUE(waitUntil([&] { return hasLoaded(pid, "libQt6XcbQpa") || !parlen.running(); }));
            }
            ::kill(pid, SIGSTOP);
            sway.end();
            ::kill(pid, SIGCONT);
        }

        const bool ended = parlen.finished(60000);
        EXPECT_TRUE(ended) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        if (!ended)
            continue;
        EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 1) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] ⚠️ The display went away; the program ends")))
            << parlen.log().toStdString();
    }
}

// The program's windows are the compositor's own clients when the session
// has no XWayland, and Qt reads their connection on a thread of its own.
// When the compositor goes, during a recording or right after a dictation
// went into the history, the program ends as for a display lost otherwise,
// keeping the whole recording and the dictation.
TEST_F(SwayDictation, WithoutXWaylandACompositorThatGoesLosesNeitherTheRecordingNorTheLastDictation)
{
    const auto playingSeconds = [](const QString& path) {
        const auto samples = whisper::loadAudioFile(QFile::encodeName(path).toStdString());
        return samples ? double(samples->size()) / 16000 : 0.0; // decoded at 16 kHz
    };
    for (const bool recording : { true, false }) {
        SCOPED_TRACE(recording ? "during a recording" : "right after a dictation");
        PrivateSway sway(PrivateSway::XWayland::disabled);
        ASSERT_TRUE(sway.running()) << "sway did not start";
        const qsizetype historyBefore = EncryptedStorage().loadHistory().records.size();
        ParlenProcess parlen;
        ASSERT_TRUE(parlen.start(withLongPasteFetchWait(sway.clientEnvironment())));
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized"))) << parlen.log().toStdString();
        EXPECT_FALSE(parlen.hasLine(QStringLiteral("the windows run on XWayland"))) << parlen.log().toStdString();

        QElapsedTimer recorded;
        const QString file = recordThePhrase(parlen, &recorded);
        ASSERT_FALSE(file.isEmpty()) << parlen.log().toStdString();
        double recordedSeconds = 0;
        if (recording) {
            recordedSeconds = double(recorded.elapsed()) / 1000;
        } else {
            trigger(QStringLiteral("--stop"));
            ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppState] Added record to history"), 60000))
                << parlen.log().toStdString();
        }
        sway.end();

        const bool ended = parlen.finished(60000);
        ASSERT_TRUE(ended) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
        EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
        EXPECT_EQ(parlen.exitCode(), 1) << parlen.log().toStdString();
        if (recording) {
            EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] ⚠️ The display went away during a recording; the "
                                                      "recording is kept: ")
                                       + file))
                << parlen.log().toStdString();
            // Everything recorded until the compositor went: at least as long
            // as the test saw it record (less the sound server's last moment).
            const double kept = playingSeconds(file);
            EXPECT_GT(kept, recordedSeconds - 0.25) << parlen.log().toStdString();
            QFile::remove(file);
        } else {
            const HistoryLoadResult history = EncryptedStorage().loadHistory();
            ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
            ASSERT_EQ(history.records.size(), historyBefore + 1) << parlen.log().toStdString();
            EXPECT_EQ(history.records.first().processedText, phrase);
        }
    }
}

// The compositor goes while a dictation is being delivered, its text and a
// copy of its audio already in the history (the program's windows on
// XWayland, and the compositor's own clients): the program ends as for a
// display lost, and the next start finds no recording of that dictation to
// keep a second time. One dictation, one record, one audio file.
TEST_F(SwayDictation, ACompositorThatGoesDuringADeliveryLeavesOneRecordOfTheDictation)
{
    const auto audioFiles = [] { return QDir(FileAudioHistoryService::folder()).entryList(QDir::Files).size(); };
    for (const auto xwayland : { PrivateSway::XWayland::enabled, PrivateSway::XWayland::disabled }) {
        SCOPED_TRACE(xwayland == PrivateSway::XWayland::enabled ? "on XWayland" : "without XWayland");
        const qsizetype recordsBefore = EncryptedStorage().loadHistory().records.size();
        const qsizetype audioBefore = audioFiles();
        {
            PrivateSway sway(xwayland);
            ASSERT_TRUE(sway.running()) << "sway did not start";
            ParlenProcess parlen;
            // The paste waits for a window to fetch it, which none does.
            ASSERT_TRUE(parlen.start(withLongPasteFetchWait(sway.clientEnvironment())));
            ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized")))
                << parlen.log().toStdString();
            ASSERT_FALSE(recordThePhrase(parlen).isEmpty()) << parlen.log().toStdString();
            trigger(QStringLiteral("--stop"));
            ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppState] Added record to history"), 60000))
                << parlen.log().toStdString();
            // The paste is under way, waiting for a fetch that does not come.
            ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[TextInserter] The paste keys went to "), 60000))
                << parlen.log().toStdString();
            sway.end();
            ASSERT_TRUE(parlen.finished(60000)) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
            EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
            EXPECT_EQ(parlen.exitCode(), 1) << parlen.log().toStdString();
            ASSERT_FALSE(parlen.hasLine(QStringLiteral("[DictationManager] Returned to idle")))
                << "the compositor went before the delivery ended\n"
                << parlen.log().toStdString();
        }

        ParlenProcess next;
        launch(next);
        if (HasFatalFailure())
            return;
        EXPECT_FALSE(next.hasLine(QStringLiteral("interrupted recordings in the history"))) << next.log().toStdString();
        // The start has read the keys (a quit while the keyring is still
        // being read waits for it when the program ends).
        EXPECT_TRUE(next.waitForLine(QStringLiteral("[WhisperService] Connection warmed up"), 30000)) << next.log().toStdString();
        EXPECT_EQ(next.terminate(), std::optional<int>(0)) << next.log().toStdString();
        const HistoryLoadResult history = EncryptedStorage().loadHistory();
        ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
        ASSERT_EQ(history.records.size(), recordsBefore + 1) << "one dictation, one record\n" << next.log().toStdString();
        EXPECT_EQ(history.records.first().processedText, phrase);
        EXPECT_TRUE(history.records.first().audioFileName);
        EXPECT_EQ(audioFiles(), audioBefore + 1);
    }
}

// The session ends (a logout): the program is asked to quit and the
// compositor ends with it, its end seen while the quit is under way. The
// program ends as the quit ends it (exit code 0, the quit's own lines), not
// as for a display lost, nor after waiting for its main thread, which is
// itself waiting, as the application goes, for Qt's thread that saw the end.
TEST_F(SwayDictation, TheCompositorsEndDuringAQuitEndsTheProgramAsTheQuitDoes)
{
    PrivateSway sway(PrivateSway::XWayland::disabled);
    ASSERT_TRUE(sway.running()) << "sway did not start";
    // The quit holds while this file exists, until the compositor's end was seen.
    const QString hold = dir.filePath(QStringLiteral("hold-the-quit"));
    {
        QFile file(hold);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QProcessEnvironment environment = sway.clientEnvironment();
    environment.insert(QStringLiteral("PARLEN_QUIT_HOLD_FILE"), hold);
    ParlenProcess parlen;
    ASSERT_TRUE(parlen.start(environment));
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized"))) << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("the windows run on XWayland"))) << parlen.log().toStdString();

    ASSERT_EQ(::kill(pid_t(parlen.pid()), SIGTERM), 0);
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] The quit holds while"), 30000)) << parlen.log().toStdString();
    sway.end();
    // Qt's own thread that reads the compositor's connection says that it broke.
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("The Wayland connection broke"), 30000)) << parlen.log().toStdString();
    ASSERT_TRUE(QFile::remove(hold));

    ASSERT_TRUE(parlen.finished(60000)) << parlen.log().toStdString() << "\n" << parlen.threadStacks().toStdString();
    EXPECT_FALSE(parlen.crashed()) << parlen.log().toStdString();
    EXPECT_EQ(parlen.exitCode(), 0) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] Application will terminate"))) << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("the program ends without waiting for its main thread")))
        << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("⚠️ The display went away"))) << parlen.log().toStdString();
}

// The bound key pressed alone, as a person presses it: a tap starts a
// hands-free recording and the next one ends it, a key held for a while does
// the same when it is let go, and two quick taps start one and end it (their
// calls may reach the program the other way round on a busy machine). Nothing
// is left recording, and the trigger is never left down.
TEST_F(SwayDictation, EachPressOfABoundKeyAloneStartsOrEndsAHandsFreeRecording)
{
    ParlenProcess parlen;
    launchWithBoundKeys(parlen);
    if (HasFatalFailure())
        return;
    // The keys go to a window of another program, as they would.
    qputenv("QT_QPA_PLATFORM", "wayland");
    TargetProcess editor(QStringLiteral("Editor"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ASSERT_GT(editor.pid, 0);
    ASSERT_TRUE(focusEditor(editor));
    const QString key = QStringLiteral("Super_R");
    const QString recording = QStringLiteral("[DictationManager] State changed to recording");
    const QString started = QStringLiteral("[HotKeyManager] Trigger request toggle: starting hands-free recording");
    const QString ended = QStringLiteral("=== SESSION ENDED ===");
    auto toggles = [&] { return parlen.count(QStringLiteral("[HotKeyManager] Trigger request toggle")); };
    // Whether the last change of the keys' state the program saw left the trigger down.
    auto heldAfterwards = [&] {
        const QStringList lines = parlen.log().split(QLatin1Char('\n'));
        for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
            if (line->contains(QStringLiteral("[HotKeyManager] Event: isPressed=")))
                return line->contains(QStringLiteral("isPressed=true"));
        }
        return false;
    };

    int round = 0;
    for (const int holdMs : { 30, 1500, 30 }) {
        SCOPED_TRACE(holdMs);
        ++round;
        pressAlone(key, holdMs);
        ASSERT_TRUE(waitUntil([&] { return parlen.count(recording) == round; }, 30000)) << parlen.log().toStdString();
        EXPECT_EQ(parlen.count(started), round) << parlen.log().toStdString();
        pressAlone(key);
        ASSERT_TRUE(waitUntil([&] { return toggles() == 2 * round; }, 30000)) << parlen.log().toStdString();
        ASSERT_TRUE(waitUntil([&] { return parlen.count(ended) == round; }, 60000)) << parlen.log().toStdString();
        EXPECT_FALSE(heldAfterwards()) << parlen.log().toStdString();
    }

    // Two quick taps: both calls count, whatever their order, and the
    // recording the first started ends.
    EXPECT_EQ(QProcess::execute(QStringLiteral("wtype"),
                                { QStringLiteral("-P"), key, QStringLiteral("-s"), QStringLiteral("30"), QStringLiteral("-p"),
                                  key, QStringLiteral("-s"), QStringLiteral("60"), QStringLiteral("-P"), key,
                                  QStringLiteral("-s"), QStringLiteral("30"), QStringLiteral("-p"), key }),
              0);
    ASSERT_TRUE(waitUntil([&] { return toggles() == 2 * round + 2; }, 30000)) << parlen.log().toStdString();
    EXPECT_EQ(parlen.count(started), round + 1) << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return parlen.count(ended) == round + 1; }, 60000)) << parlen.log().toStdString();
    EXPECT_FALSE(heldAfterwards()) << parlen.log().toStdString();
    EXPECT_FALSE(parlen.hasLine(QStringLiteral("was never released")));
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
}

} // namespace parlen::test
