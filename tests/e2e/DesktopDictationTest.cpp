// The built program on a private desktop (tests/support/with-desktop.sh): an X
// server with a window manager, a sound server whose default microphone hears
// what the test plays, an unlocked keyring and the accessibility bus. The
// program is started as a user starts it; the cloud file service and the
// streaming service are loopback servers speaking their protocols; the
// trigger key is held with real X key events while a spoken Czech phrase
// plays into the microphone, and the text has to arrive in another program's
// window.

#include "core/history/EncryptedStorage.h"
#include "core/system/KeychainManager.h"
#include "platform/AccessibilityBus.h"
#include "platform/QtKeychainSecretStore.h"
#include "platform/X11Workspace.h"

#include "VirtualMicrophone.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSonioxServer.h"
#include "support/FakeWebSocketServer.h"
#include "support/ParlenProcess.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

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
        else
            m_process.start(emulator, { QStringLiteral("-t"), title, QStringLiteral("-e"), QStringLiteral("sh"),
                                        QStringLiteral("-c"), script });
        if (!m_process.waitForStarted(30000))
            return;
        QProcess search;
        search.start(QStringLiteral("xdotool"), { QStringLiteral("search"), QStringLiteral("--sync"),
                                                  QStringLiteral("--name"), QStringLiteral("^%1$").arg(title) });
        if (search.waitForFinished(30000))
            windowId = QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n')).value(0).toUInt();
        // The program inside is reading once its output file exists.
        waitUntil([&] { return QFileInfo::exists(m_output); }, 30000);
    }
    ~TerminalProcess()
    {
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
};

bool activateWindow(quint32 window)
{
    requestActivation(window);
    return waitUntil([&] { return X11Workspace().activeWindow().id == window; }, 15000);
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

    void useMode(const QString& mode)
    {
        settings.setValue(QStringLiteral("transcriptionMode"), mode);
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    // Starts the program and waits until it watches the trigger key.
    void launch(ParlenProcess& parlen)
    {
        // Dictations of the earlier tests stay in the history (one desktop for all).
        m_historyBefore = EncryptedStorage().loadHistory().records.size();
        ASSERT_TRUE(parlen.start());
        // Launched, and one second later the trigger key is watched.
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Initialization complete"))) << parlen.log().toStdString();
        ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized"))) << parlen.log().toStdString();
        EXPECT_TRUE(parlen.hasLine(QStringLiteral("Checking permissions - Mic: true, Acc: true"))) << parlen.log().toStdString();
    }

    // Holds the dictation key while the phrase plays into the microphone,
    // then lets go; false when the recording never started.
    bool speak(ParlenProcess& parlen, int recordingsBefore)
    {
        if (xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }) != 0)
            return false;
        const bool recording = waitUntil(
            [&] { return parlen.count(QStringLiteral("[DictationManager] State changed to recording")) > recordingsBefore; }, 30000);
        if (recording) {
            Playback playback(speech);
            EXPECT_TRUE(playback.waitForEnd());
            waitUntil([] { return false; }, 300);
        }
        return xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }) == 0 && recording;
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
    const RecordedRequest* upload = nullptr;
    for (const RecordedRequest& request : server.requests())
        if (request.path() == "/v1/audio/transcriptions")
            upload = &request;
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->header("authorization"), "Bearer " + apiKey.toUtf8());
    const auto parts = upload->multipartParts();
    ASSERT_TRUE(parts);
    EXPECT_TRUE(std::any_of(parts->begin(), parts->end(),
                            [](const MultipartPart& part) { return part.name() == "file" && part.body.size() > 1000; }));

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

    // The second hold: the microphone starts within the hold delay and the
    // start latency, whatever the first dictation is doing.
    ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
    QElapsedTimer sincePress;
    sincePress.start();
    const bool recording = waitUntil(
        [&] { return parlen.count(QStringLiteral("[DictationManager] State changed to recording")) > 1; }, 30000);
    const qint64 startedAfter = sincePress.elapsed();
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
    EXPECT_LT(startedAfter, 1200) << "hold delay 0.5 s plus the start";

    // Both texts arrive, once each, in order, and the clipboard comes back.
    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase + QLatin1Char(' ') + second; }, 60000))
        << editor.text().toStdString() << "\n" << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == oldClipboard; }, 30000))
        << editor.clipboard().text.toStdString();
    EXPECT_EQ(transcriptions, 2);
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0));
}

// Off until the VTE terminal window starts in the test desktop (sakura did not map a window there).
TEST_F(DesktopDictation, DISABLED_TextDictatedIntoTerminalsArrivesAndTheClipboardComesBack)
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
    }
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0));
}

} // namespace parlen::test
