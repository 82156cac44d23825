// The built program on a private desktop (tests/support/with-desktop.sh): an X
// server with a window manager, a sound server whose default microphone hears
// what the test plays, an unlocked keyring and the accessibility bus. The
// program is started as a user starts it; the cloud file service is a
// loopback server speaking its protocol; the trigger key is held with real X
// key events while a spoken Czech phrase plays into the microphone, and the
// text has to arrive in another program's window.

#include "core/history/EncryptedStorage.h"
#include "core/system/KeychainManager.h"
#include "platform/AccessibilityBus.h"
#include "platform/QtKeychainSecretStore.h"

#include "VirtualMicrophone.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"
#include "target/PasteTargetProcess.h"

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

// The `parlen` executable in its own process, its log lines kept.
class ParlenProcess {
public:
    ParlenProcess()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        });
    }
    ~ParlenProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    bool start()
    {
        m_process.start(QStringLiteral(PARLEN_BINARY), {});
        return m_process.waitForStarted(30000);
    }
    // Waits (serving the test's own event loop, where the loopback service
    // runs) for a log line containing `fragment`.
    bool waitForLine(const QString& fragment, int timeoutMs = 60000)
    {
        return waitUntil([&] { return hasLine(fragment) || m_process.state() == QProcess::NotRunning; }, timeoutMs)
            && hasLine(fragment);
    }
    bool hasLine(const QString& fragment) const { return count(fragment) > 0; }
    int count(const QString& fragment) const
    {
        return int(std::count_if(m_lines.begin(), m_lines.end(), [&](const QString& line) { return line.contains(fragment); }));
    }
    // Asks the program to end as the session does at logout; its exit code.
    std::optional<int> terminate()
    {
        m_process.terminate();
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 60000))
            return std::nullopt;
        return m_process.exitStatus() == QProcess::NormalExit ? std::optional<int>(m_process.exitCode()) : std::nullopt;
    }
    bool finished(int timeoutMs)
    {
        return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    int exitCode() const { return m_process.exitCode(); }
    QString log() const { return m_lines.join(QLatin1Char('\n')); }

private:
    QProcess m_process;
    QStringList m_lines;
};

int xdotool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments);
}

class DesktopDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-desktop.sh";
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("PULSE_SERVER")) << "run through with-desktop.sh";
        ASSERT_TRUE(server.isListening());
        ASSERT_TRUE(writeSpeech(speech, phrase)) << "espeak-ng and sox make the spoken fixture";

        // What the service answers: the warm-up probe and the transcription.
        server.setHandler([](const RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() == "/v1/audio/transcriptions")
                return HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), phrase } }).toJson());
            return HttpResponse::text(200, "");
        });

        // A returning user: the key in the keyring, the file service on
        // loopback, the desktop's assistive technologies on.
        ASSERT_EQ(keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, apiKey.toUtf8()).status, SecretStatus::ok);
        ASSERT_TRUE(DBusAccessibilityBus().enable());
        QSettings settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                               + QStringLiteral("/Parlen/Parlen.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("hasCompletedOnboarding"), true);
        settings.setValue(QStringLiteral("transcriptionMode"), QStringLiteral("standard"));
        settings.setValue(QStringLiteral("openAIBaseURL"), server.baseUrl().toString());
        settings.sync();
        ASSERT_EQ(settings.status(), QSettings::NoError);
    }

    FakeHttpServer server;
    QtKeychainSecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    QTemporaryDir dir;
    QString speech = dir.filePath(QStringLiteral("speech.wav"));
};

} // namespace

TEST_F(DesktopDictation, HeldKeySpokenPhraseArrivesInTheFocusedWindow)
{
    ParlenProcess parlen;
    ASSERT_TRUE(parlen.start());
    // Launched, and one second later the trigger key is watched.
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] Initialization complete"))) << parlen.log().toStdString();
    ASSERT_TRUE(parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized"))) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.hasLine(QStringLiteral("Checking permissions - Mic: true, Acc: true"))) << parlen.log().toStdString();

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

    // The window to dictate into, focused, with something else on the clipboard.
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    editor.setClipboard(oldClipboard);
    ASSERT_TRUE(activate(editor));

    // Hold the dictation key (right Super by default), speak, let go.
    ASSERT_EQ(xdotool({ QStringLiteral("keydown"), QStringLiteral("Super_R") }), 0);
    const bool recording = parlen.waitForLine(QStringLiteral("[AudioRecorder] Recording started"), 30000);
    if (recording) {
        Playback playback(speech);
        EXPECT_TRUE(playback.waitForEnd());
        waitUntil([] { return false; }, 300);
    }
    ASSERT_EQ(xdotool({ QStringLiteral("keyup"), QStringLiteral("Super_R") }), 0);
    ASSERT_TRUE(recording) << parlen.log().toStdString();

    // The text arrives in the window and the old clipboard comes back.
    EXPECT_TRUE(waitUntil([&] { return editor.text() == phrase; }, 60000))
        << editor.text().toStdString() << "\n" << parlen.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == oldClipboard; }, 30000)) << editor.clipboard().text.toStdString();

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

    // Quitting as the session does writes the history, which holds the dictation.
    EXPECT_EQ(parlen.terminate(), std::optional<int>(0)) << parlen.log().toStdString();
    EXPECT_TRUE(parlen.hasLine(QStringLiteral("[AppDelegate] Application will terminate")));
    const HistoryLoadResult history = EncryptedStorage().loadHistory();
    ASSERT_FALSE(history.error) << describe(*history.error).toStdString();
    ASSERT_EQ(history.records.size(), 1);
    EXPECT_EQ(history.records.first().originalText, phrase);
    EXPECT_EQ(history.records.first().processedText, phrase);
}

} // namespace parlen::test
