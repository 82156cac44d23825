// The active window of a KDE Wayland session from a KWin script, against a
// fake KWin on a private bus that loads the script and makes its calls: the
// report reaches the workspace, a report from any other program does not.
#include "platform/KWinScriptFocusSource.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDir>
#include <QTemporaryDir>

namespace parlen {

namespace {

class KWinScriptFocusSourceTest : public ::testing::Test {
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

TEST_F(KWinScriptFocusSourceTest, TheScriptReportsTheActiveWindow)
{
    KWinScriptFocusSource workspace;
    ASSERT_TRUE(workspace.start());
    EXPECT_TRUE(workspace.isRunning());
    EXPECT_FALSE(workspace.focusedWindow().isValid());

    activate(QStringLiteral("org.kde.kate"), QStringLiteral("notes.txt — Kate"), 4242, QStringLiteral("{5a1e}"));
    ASSERT_TRUE(test::waitUntil([&] { return workspace.focusedWindow().isValid(); }));
    TargetWindow window = workspace.focusedWindow();
    EXPECT_EQ(window.className, QStringLiteral("org.kde.kate"));
    EXPECT_EQ(window.instanceName, QStringLiteral("org.kde.kate"));
    EXPECT_EQ(window.title, QStringLiteral("notes.txt — Kate"));
    EXPECT_EQ(window.pid, 4242);

    activate(QStringLiteral("konsole"), QStringLiteral("~ : bash"), 77, QStringLiteral("{77}"));
    ASSERT_TRUE(test::waitUntil([&] { return workspace.focusedWindow().className == QLatin1String("konsole"); }));
    EXPECT_FALSE(workspace.focusedWindow().isSameWindow(window));
    EXPECT_TRUE(workspace.focusedWindow().isTerminal());

    // Stopped: the script is unloaded and its file removed.
    workspace.stop();
    QDBusInterface kwin(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"), QStringLiteral("org.parlen.test.FakeKWin"));
    const QDBusMessage loaded = kwin.call(QStringLiteral("Loaded"));
    ASSERT_FALSE(loaded.arguments().isEmpty());
    EXPECT_FALSE(loaded.arguments().first().toStringList().contains(KWinScriptFocusSource::pluginName));
    EXPECT_TRUE(QDir(runtime.path() + QStringLiteral("/parlen")).entryList(QDir::Files).isEmpty());
}

TEST_F(KWinScriptFocusSourceTest, AReportFromAnotherProgramIsIgnored)
{
    KWinScriptFocusSource workspace;
    ASSERT_TRUE(workspace.start());
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    ASSERT_TRUE(other.isConnected());
    QDBusMessage call = QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(), KWinScriptFocusSource::objectPath,
                                                       QStringLiteral("org.parlen.ActiveWindow"), QStringLiteral("Activated"));
    call << QStringLiteral("evil") << QStringLiteral("evil") << QStringLiteral("evil") << 1 << QStringLiteral("{1}");
    other.asyncCall(call);
    // Then KWin's own report, which must be the only one taken.
    activate(QStringLiteral("firefox"), QStringLiteral("Start Page"), 9, QStringLiteral("{9}"));
    ASSERT_TRUE(test::waitUntil([&] { return workspace.focusedWindow().isValid(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(workspace.focusedWindow().className, QStringLiteral("firefox"));
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

TEST_F(KWinScriptFocusSourceTest, TheScriptCarriesOnlyTheBusNameAndWorksOnBothKWins)
{
    const QString text = KWinScriptFocusSource::script(QStringLiteral(":1.42"));
    EXPECT_TRUE(text.contains(QStringLiteral("callDBus(\":1.42\", \"/org/parlen/ActiveWindow\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("workspace.windowActivated")));
    EXPECT_TRUE(text.contains(QStringLiteral("workspace.clientActivated")));
}

} // namespace parlen
