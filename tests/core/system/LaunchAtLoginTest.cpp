#include "core/system/LaunchAtLoginManager.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "platform/LaunchAtLogin.h"

#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace parlen;

namespace {

struct RecordingToasts : ToastManager {
    QStringList errors;
    void showError(const QString&, const QString& message) override { errors << message; }
    void showInfo(const QString&, const QString&) override { }
};

// Points XDG_CONFIG_HOME at a fresh folder for one test.
class LaunchAtLoginTest : public ::testing::Test {
protected:
    QTemporaryDir config;
    QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    XdgAutostart autostart { QStringLiteral("/opt/Parlen Apps/parlen") };
    ScopedInstall<LaunchAtLogin> install { autostart };
    RecordingToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    QString entry = config.filePath(QStringLiteral("autostart/parlen.desktop"));

    LaunchAtLoginTest() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path())); }
    ~LaunchAtLoginTest() override { qputenv("XDG_CONFIG_HOME", previous); }

    QString entryText()
    {
        QFile f(entry);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
};

} // namespace

TEST_F(LaunchAtLoginTest, SwitchingOnWritesTheAutostartEntryAndOffRemovesIt)
{
    EXPECT_EQ(XdgAutostart::entryPath(), entry);
    test::LogCapture logs;
    EXPECT_TRUE(LaunchAtLoginManager::setEnabled(true));
    EXPECT_TRUE(LaunchAtLoginManager::setEnabled(true)); // registers again, logs again
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[LaunchAtLoginManager] Registered for launch at login")).size(), 2);
    EXPECT_EQ(entryText(), QStringLiteral("[Desktop Entry]\nType=Application\nName=Parlen\nExec=\"/opt/Parlen Apps/parlen\"\n"
                                          "Terminal=false\nX-GNOME-Autostart-enabled=true\n"));

    EXPECT_TRUE(LaunchAtLoginManager::setEnabled(false));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(LaunchAtLoginManager::setEnabled(false)); // nothing left to remove
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[LaunchAtLoginManager] Unregistered from launch at login")).size(), 2);
    EXPECT_TRUE(toasts.errors.isEmpty());
}

// A change the system refuses is told, with the reason in the interface
// language (the system's English stays in the log), and not shown as done.
TEST_F(LaunchAtLoginTest, RefusedChangesAreReportedNotShownAsDone)
{
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        toasts.errors.clear();
        // A file where the autostart folder should be: the entry cannot be written.
        {
            QFile blocker(config.filePath(QStringLiteral("autostart")));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        test::LogCapture logs;
        EXPECT_FALSE(LaunchAtLoginManager::setEnabled(true));
        EXPECT_TRUE(logs.contains(QStringLiteral("[LaunchAtLoginManager] Failed to register: ")));
        EXPECT_FALSE(logs.contains(QStringLiteral("Registered for launch at login")));
        EXPECT_EQ(toasts.errors,
                  QStringList { L(LocalizedString::launchAtLoginEnableFailed).arg(L(LocalizedString::fileReasonNotFound)) });
        EXPECT_FALSE(QFile::exists(entry));

        // An entry that cannot be removed (a folder full of files in its place).
        QFile::remove(config.filePath(QStringLiteral("autostart")));
        ASSERT_TRUE(QDir().mkpath(entry));
        QFile(entry + QStringLiteral("/x")).open(QIODevice::WriteOnly);
        EXPECT_FALSE(LaunchAtLoginManager::setEnabled(false));
        EXPECT_TRUE(logs.contains(QStringLiteral("[LaunchAtLoginManager] Failed to unregister: ")));
        ASSERT_EQ(toasts.errors.size(), 2);
        EXPECT_EQ(toasts.errors[1], L(LocalizedString::launchAtLoginDisableFailed).arg(L(LocalizedString::fileReasonOther)));
        // The next change tries again.
        QDir(entry).removeRecursively();
        EXPECT_TRUE(LaunchAtLoginManager::setEnabled(true));
        EXPECT_TRUE(LaunchAtLoginManager::setEnabled(false));
        QDir(config.filePath(QStringLiteral("autostart"))).removeRecursively();
    }
}

TEST(XdgAutostart, ExecLineQuotesAndEscapesThePath)
{
    const std::pair<const char*, const char*> cases[] = {
        { "/usr/bin/parlen", "Exec=/usr/bin/parlen" },
        { "/home/jana/Aplikace/Parlén/parlen", "Exec=/home/jana/Aplikace/Parlén/parlen" },
        { "/opt/My Apps/parlen", "Exec=\"/opt/My Apps/parlen\"" },
        { "/tmp/a$b\"c", "Exec=\"/tmp/a\\\\$b\\\\\"c\"" },
        { "/tmp/100%/parlen", "Exec=/tmp/100%%/parlen" },
        { "/tmp/back\\slash", "Exec=\"/tmp/back\\\\\\\\slash\"" },
    };
    for (auto [path, line] : cases) {
        const QString text = QString::fromUtf8(XdgAutostart::entryContents(QString::fromUtf8(path)));
        EXPECT_TRUE(text.split(QLatin1Char('\n')).contains(QString::fromUtf8(line))) << path << "\n" << text.toStdString();
    }
}

TEST(XdgAutostart, StartsTheInstalledProgramWhenThereIsOne)
{
    QTemporaryDir prefix;
    const QString installed = prefix.filePath(QStringLiteral("bin/parlen"));
    // Not installed: the running program.
    EXPECT_EQ(XdgAutostart({}, installed).executableToStart(), QCoreApplication::applicationFilePath());

    ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("bin"))));
    QFile program(installed);
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    // A file that cannot be run is no installed program.
    EXPECT_EQ(XdgAutostart({}, installed).executableToStart(), QCoreApplication::applicationFilePath());

    ASSERT_TRUE(program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    EXPECT_EQ(XdgAutostart({}, installed).executableToStart(), installed);
    // A path given on purpose still wins.
    EXPECT_EQ(XdgAutostart(QStringLiteral("/opt/parlen"), installed).executableToStart(), QStringLiteral("/opt/parlen"));
}
