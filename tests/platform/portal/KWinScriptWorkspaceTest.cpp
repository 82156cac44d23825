// The active window of a KDE Wayland session from a KWin script, against a
// fake KWin on a private bus that loads the script and makes its calls: the
// report reaches the workspace, a report from any other program does not.
#include "platform/KWinScriptWorkspace.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDir>
#include <QTemporaryDir>

namespace parlen {

namespace {

class KWinScriptWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    // KWin activates a window; the fake runs the loaded script's call.
    void activate(const QString& resourceClass, const QString& caption, int pid, const QString& internalId)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                           QStringLiteral("org.parlen.test.FakeKWin"), QStringLiteral("Activate"));
        call << resourceClass.toLower() << resourceClass << caption << pid << internalId;
        QDBusConnection::sessionBus().asyncCall(call);
    }

    QTemporaryDir runtime;

private:
    QByteArray m_oldRuntime;
};

} // namespace

TEST_F(KWinScriptWorkspaceTest, TheScriptReportsTheActiveWindow)
{
    KWinScriptWorkspace workspace;
    ASSERT_TRUE(workspace.start());
    EXPECT_TRUE(workspace.isAvailable());
    EXPECT_FALSE(workspace.activeWindow().isValid());

    activate(QStringLiteral("org.kde.kate"), QStringLiteral("notes.txt — Kate"), 4242, QStringLiteral("{5a1e}"));
    ASSERT_TRUE(test::waitUntil([&] { return workspace.activeWindow().isValid(); }));
    TargetWindow window = workspace.activeWindow();
    EXPECT_EQ(window.className, QStringLiteral("org.kde.kate"));
    EXPECT_EQ(window.instanceName, QStringLiteral("org.kde.kate"));
    EXPECT_EQ(window.title, QStringLiteral("notes.txt — Kate"));
    EXPECT_EQ(window.pid, 4242);

    activate(QStringLiteral("konsole"), QStringLiteral("~ : bash"), 77, QStringLiteral("{77}"));
    ASSERT_TRUE(test::waitUntil([&] { return workspace.activeWindow().className == QLatin1String("konsole"); }));
    EXPECT_FALSE(workspace.activeWindow().isSameWindow(window));
    EXPECT_TRUE(workspace.activeWindow().isTerminal());

    // Stopped: the script is unloaded and its file removed.
    workspace.stop();
    QDBusInterface kwin(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"), QStringLiteral("org.parlen.test.FakeKWin"));
    const QDBusMessage loaded = kwin.call(QStringLiteral("Loaded"));
    ASSERT_FALSE(loaded.arguments().isEmpty());
    EXPECT_FALSE(loaded.arguments().first().toStringList().contains(KWinScriptWorkspace::pluginName));
    EXPECT_TRUE(QDir(runtime.path() + QStringLiteral("/parlen")).entryList(QDir::Files).isEmpty());
}

TEST_F(KWinScriptWorkspaceTest, AReportFromAnotherProgramIsIgnored)
{
    KWinScriptWorkspace workspace;
    ASSERT_TRUE(workspace.start());
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    ASSERT_TRUE(other.isConnected());
    QDBusMessage call = QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(), KWinScriptWorkspace::objectPath,
                                                       QStringLiteral("org.parlen.ActiveWindow"), QStringLiteral("Activated"));
    call << QStringLiteral("evil") << QStringLiteral("evil") << QStringLiteral("evil") << 1 << QStringLiteral("{1}");
    other.asyncCall(call);
    // Then KWin's own report, which must be the only one taken.
    activate(QStringLiteral("firefox"), QStringLiteral("Start Page"), 9, QStringLiteral("{9}"));
    ASSERT_TRUE(test::waitUntil([&] { return workspace.activeWindow().isValid(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(workspace.activeWindow().className, QStringLiteral("firefox"));
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

TEST_F(KWinScriptWorkspaceTest, TheScriptCarriesOnlyTheBusNameAndWorksOnBothKWins)
{
    const QString text = KWinScriptWorkspace::script(QStringLiteral(":1.42"));
    EXPECT_TRUE(text.contains(QStringLiteral("callDBus(\":1.42\", \"/org/parlen/ActiveWindow\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("workspace.windowActivated")));
    EXPECT_TRUE(text.contains(QStringLiteral("workspace.clientActivated")));
}

} // namespace parlen
