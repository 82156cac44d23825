// Automatic presets on a real X server (run by with-xvfb.sh: Xvfb, openbox,
// a private D-Bus session with the accessibility bus). The applications are
// small Qt windows in their own processes with WM_CLASS of their own; the
// focus moves between them through xdotool, as a user's click would move it.

#include "platform/Accessibility.h"
#include "platform/X11ApplicationWorkspace.h"
#include "platform/X11Workspace.h"
#include "processing/AppContextService.h"

#include "support/LogCapture.h"
#include "support/QuietStore.h"
#include "support/ScopedEnvironment.h"
#include "support/Wait.h"

#include "support/ChildWindow.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

using namespace parlen;
using namespace std::chrono_literals;

namespace {

QUuid uuid(int n)
{
    return *json::parseUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// One application window in its own process.
class AppWindow : public test::ChildWindow {
public:
    explicit AppWindow(const QStringList& arguments) : ChildWindow(QStringLiteral(PARLEN_APP_TARGET), arguments) { }

    bool setAddress(const QString& text)
    {
        request(QStringLiteral("address ") + QString::fromLatin1(QUrl::toPercentEncoding(text)), QStringLiteral("ok"));
        return m_process.state() == QProcess::Running;
    }

    // Moves the focus to this window the way a user's click does.
    bool activate()
    {
        QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("windowactivate"), QString::number(windowId) });
        return test::waitUntil([&] { return X11Workspace().activeWindow().id == windowId; }, 15000);
    }
};

class X11AppContext : public ::testing::Test, protected test::QuietStoreEnvironment {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        // The installed applications: one desktop entry in a data folder of the test's own.
        m_dataHome.emplace("XDG_DATA_HOME", QFile::encodeName(m_data.path() + QStringLiteral("/home")));
        m_dataDirs.emplace("XDG_DATA_DIRS", QFile::encodeName(m_data.path() + QStringLiteral("/system")));
        QDir().mkpath(m_data.path() + QStringLiteral("/home/applications"));
        QFile entry(m_data.path() + QStringLiteral("/home/applications/org.example.Chat.desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Chat\nName[cs]=Chatování\nExec=example-chat\n"
                    "StartupWMClass=ParlenChat\n");
        entry.close();

        store.start();
        store.setPresets({ Preset::make({ .id = uuid(1), .name = QStringLiteral("A") }),
                           Preset::make({ .id = uuid(2), .name = QStringLiteral("B") }),
                           Preset::make({ .id = uuid(3), .name = QStringLiteral("C") }) });
        store.selectPreset(store.presets().at(2), false);
    }
    void TearDown() override
    {
        // Unset again where they were not set: an empty XDG_DATA_DIRS leaves
        // the programs the tests start (GTK's) without the MIME database.
        m_dataHome.reset();
        m_dataDirs.reset();
    }

    void storeRules(const QList<AppPresetRule>& apps, const QList<WebPresetRule>& webs)
    {
        defaults.setValue(AppContextService::appRulesKey, QString::fromUtf8(AppPresetRule::encodeList(apps)));
        defaults.setValue(AppContextService::webRulesKey, QString::fromUtf8(WebPresetRule::encodeList(webs)));
    }
    QString selected() const { return store.selectedPreset() ? store.selectedPreset()->name : QString(); }
    // Waits in real time for the desktop while the service's timer runs in virtual time.
    bool waitWithTicks(const std::function<bool()>& condition)
    {
        return test::waitUntil(
            [&] {
                clock.advance(AppContextService::urlCheckInterval);
                return condition();
            },
            20000);
    }

    X11ApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    test::LogCapture logs;

private:
    QTemporaryDir m_data;
    std::optional<test::ScopedEnvironment> m_dataHome;
    std::optional<test::ScopedEnvironment> m_dataDirs;
};

TEST_F(X11AppContext, MovingTheFocusBetweenTwoApplicationsSwitchesThePreset)
{
    AppWindow chat({ QStringLiteral("--class"), QStringLiteral("ParlenChat"), QStringLiteral("--instance"),
                     QStringLiteral("parlen-chat") });
    AppWindow editor({ QStringLiteral("--class"), QStringLiteral("ParlenEditor"), QStringLiteral("--instance"),
                       QStringLiteral("parlen-editor") });
    ASSERT_TRUE(chat.windowId && editor.windowId);
    ASSERT_TRUE(editor.activate());
    storeRules({ AppPresetRule(uuid(10), QStringLiteral("org.example.Chat"), QStringLiteral("Chat"), uuid(1)) }, {});
    AppContextService service;
    service.start();
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] Started monitoring")));
    EXPECT_EQ(service.currentAppDesktopId(), QStringLiteral("parleneditor")) << "a program without a desktop entry";
    EXPECT_EQ(service.currentAppName(), QStringLiteral("ParlenEditor"));

    ASSERT_TRUE(chat.activate());
    EXPECT_TRUE(test::waitUntil([&] { return selected() == QLatin1String("A"); }, 15000)) << selected().toStdString();
    EXPECT_EQ(service.currentAppDesktopId(), QStringLiteral("org.example.Chat")) << "matched by StartupWMClass";
    EXPECT_EQ(service.currentAppName(), QStringLiteral("Chatování")) << "named in the interface language";

    ASSERT_TRUE(editor.activate());
    EXPECT_TRUE(test::waitUntil([&] { return selected() == QLatin1String("C"); }, 15000)) << selected().toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] Restored previous preset: 'C'")));

    // The rule editor offers the installed application and the running one.
    const QList<InstalledApplication> catalogue = service.installedApplications();
    EXPECT_TRUE(catalogue.contains(InstalledApplication { QStringLiteral("org.example.Chat"), QStringLiteral("Chatování") }));
    EXPECT_TRUE(catalogue.contains(InstalledApplication { QStringLiteral("parleneditor"), QStringLiteral("ParlenEditor") }));
}

TEST_F(X11AppContext, ABrowsersAddressIsReadThroughTheAccessibilityBus)
{
    AppWindow browser({ QStringLiteral("--class"), QStringLiteral("Chromium"), QStringLiteral("--instance"),
                        QStringLiteral("chromium"), QStringLiteral("--address"), QStringLiteral("https://claude.ai/new") });
    AppWindow editor({ QStringLiteral("--class"), QStringLiteral("ParlenEditor"), QStringLiteral("--instance"),
                       QStringLiteral("parlen-editor") });
    ASSERT_TRUE(browser.windowId && editor.windowId);
    ASSERT_TRUE(editor.activate());
    storeRules({}, { WebPresetRule(uuid(20), QStringLiteral("claude.ai"), QStringLiteral("Claude"), uuid(2)) });
    AppContextService service;
    service.start();

    ASSERT_TRUE(browser.activate());
    // The window registers on the accessibility bus shortly after it starts.
    EXPECT_TRUE(waitWithTicks([&] { return selected() == QLatin1String("B"); })) << selected().toStdString();
    EXPECT_EQ(service.currentAppDesktopId(), QStringLiteral("chromium"));
    EXPECT_EQ(service.currentURL(), QStringLiteral("https://claude.ai/new"));

    // Another page: the context is left with the next reading.
    ASSERT_TRUE(browser.setAddress(QStringLiteral("https://example.org/page")));
    EXPECT_TRUE(waitWithTicks([&] { return selected() == QLatin1String("C"); })) << selected().toStdString();
    EXPECT_EQ(service.currentURL(), QStringLiteral("https://example.org/page"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] URL changed: claude.ai -> example.org")));

    ASSERT_TRUE(editor.activate());
    EXPECT_TRUE(test::waitUntil([&] { return service.currentURL().isEmpty(); }, 15000));
}

} // namespace
