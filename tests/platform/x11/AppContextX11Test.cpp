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
    explicit AppWindow(const QStringList& arguments, const QString& program = QStringLiteral(PARLEN_APP_TARGET))
        : ChildWindow(program, arguments)
    {
    }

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
        // Put back as they were at the end (a variable that was not set is
        // unset again: set empty, it hides the system's data, such as the
        // MIME types that picture loaders in later tests' windows go by).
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

    // Installs a desktop entry as a package does, below /usr/share/applications.
    void install(const char* file, const char* text)
    {
        const QString folder = m_data.path() + QStringLiteral("/system/applications");
        QDir().mkpath(folder);
        QFile entry(folder + QLatin1Char('/') + QString::fromLatin1(file));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(text);
    }
    // The test's window program under another program's name, as its
    // process is known by the name it was started by.
    QString programNamed(const char* name)
    {
        const QString path = m_data.path() + QStringLiteral("/bin/") + QString::fromLatin1(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(QFile::link(QStringLiteral(PARLEN_APP_TARGET), path));
        return path;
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

// Packages that install, beside a program's own entry, one that starts it
// with options (its settings, a drop-down window), laid out as Debian's
// xfce4-terminal, mousepad and qterminal packages lay them out: the window
// is named by the program's own entry, the one the rule editor offers, and
// the rule for it applies.
TEST_F(X11AppContext, AProgramsWindowIsNamedByItsOwnEntryBeforeOneThatStartsItWithOptions)
{
    // The entries as the packages install them, their translations left out.
    install("xfce4-terminal.desktop",
            "[Desktop Entry]\nVersion=1.0\nName=Xfce Terminal\nComment=Terminal Emulator\n"
            "GenericName=Terminal Emulator\nExec=xfce4-terminal\nIcon=org.xfce.terminal\nTerminal=false\n"
            "Type=Application\nCategories=GTK;System;TerminalEmulator;\nStartupNotify=true\n"
            "Actions=preferences;\n\n[Desktop Action preferences]\nName=Terminal Preferences\n"
            "Exec=xfce4-terminal --preferences\n");
    install("xfce4-terminal-settings.desktop",
            "[Desktop Entry]\nVersion=1.0\nName=Xfce Terminal Settings\nComment=Configure Xfce Terminal\n"
            "Exec=xfce4-terminal --preferences\nIcon=org.xfce.terminal-settings\nTerminal=false\n"
            "Type=Application\n"
            "Categories=XFCE;GTK;Settings;DesktopSettings;X-XFCE-SettingsDialog;X-XFCE-PersonalSettings;\n"
            "StartupNotify=true\nNotShowIn=GNOME;\n");
    install("org.xfce.mousepad.desktop",
            "[Desktop Entry]\nVersion=1.0\nName=Mousepad\nComment=Simple Text Editor\n"
            "GenericName=Text Editor\nExec=mousepad %U\nIcon=org.xfce.mousepad\nTerminal=false\n"
            "StartupNotify=true\nType=Application\nCategories=Utility;TextEditor;GTK;\nMimeType=text/plain;\n"
            "Actions=preferences;\n\n[Desktop Action preferences]\nName=Mousepad Preferences\n"
            "Exec=mousepad --preferences\n");
    install("org.xfce.mousepad-settings.desktop",
            "[Desktop Entry]\nVersion=1.0\nName=Text Editor Settings\n"
            "Comment=Configure the Mousepad text editor\nExec=mousepad --preferences\n"
            "Icon=org.xfce.mousepad\nTerminal=false\nType=Application\n"
            "Categories=XFCE;GTK;Settings;DesktopSettings;X-XFCE-SettingsDialog;X-XFCE-PersonalSettings;\n"
            "StartupNotify=true\nNotShowIn=GNOME;\n");
    install("qterminal.desktop",
            "[Desktop Entry]\nType=Application\nIcon=utilities-terminal\nExec=qterminal\nTerminal=false\n"
            "Categories=Qt;System;TerminalEmulator;\nActions=Dropdown;\n\nName=QTerminal\n"
            "GenericName=Terminal emulator\nComment=Terminal emulator\n[Desktop Action Dropdown]\n"
            "Exec=qterminal --drop\nIcon=utilities-terminal\n\nName=Drop-down terminal\n");
    install("qterminal-drop.desktop",
            "[Desktop Entry]\nType=Application\nExec=qterminal --drop\nTerminal=false\n"
            "Categories=Qt;System;TerminalEmulator;\nIcon=utilities-terminal\n\nName=QTerminal drop down\n"
            "GenericName=Drop-down Terminal\nComment=A drop-down terminal emulator\n");

    struct Case {
        const char* program;
        const char* instance; // WM_CLASS as the program sets it
        const char* className;
        const char* entry; // the program's own entry: the id its rule names
        const char* name;
    };
    const Case cases[] = {
        { "xfce4-terminal", "xfce4-terminal", "Xfce4-terminal", "xfce4-terminal", "Xfce Terminal" },
        { "mousepad", "mousepad", "Mousepad", "org.xfce.mousepad", "Mousepad" },
        { "qterminal", "qterminal", "qterminal", "qterminal", "QTerminal" },
    };
    QList<AppPresetRule> rules;
    for (const Case& c : cases)
        rules << AppPresetRule(QUuid::createUuid(), QString::fromLatin1(c.entry), QString::fromLatin1(c.name), uuid(1));
    storeRules(rules, {});
    AppWindow editor({ QStringLiteral("--class"), QStringLiteral("ParlenEditor"), QStringLiteral("--instance"),
                       QStringLiteral("parlen-editor") });
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(editor.activate());
    AppContextService service;
    service.start();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        AppWindow window({ QStringLiteral("--class"), QString::fromLatin1(c.className), QStringLiteral("--instance"),
                           QString::fromLatin1(c.instance) },
                         programNamed(c.program));
        ASSERT_TRUE(window.windowId);
        ASSERT_TRUE(window.activate());
        ASSERT_TRUE(test::waitUntil([&] { return service.currentAppDesktopId() != QLatin1String("parleneditor"); }, 15000));
        EXPECT_EQ(service.currentAppDesktopId(), QString::fromLatin1(c.entry));
        EXPECT_EQ(service.currentAppName(), QString::fromLatin1(c.name));
        EXPECT_EQ(selected(), QStringLiteral("A")) << "the rule for the program's own entry applies";

        ASSERT_TRUE(editor.activate());
        ASSERT_TRUE(test::waitUntil([&] { return service.currentAppDesktopId() == QLatin1String("parleneditor"); }, 15000));
        EXPECT_EQ(selected(), QStringLiteral("C"));
    }
}

} // namespace
