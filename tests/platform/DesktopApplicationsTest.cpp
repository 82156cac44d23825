// The installed applications from desktop entries in generated data folders,
// and which entry a window belongs to.
#include "platform/DesktopApplications.h"
#include "platform/X11ApplicationWorkspace.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace parlen;

namespace {

class DesktopApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedHome = qgetenv("XDG_DATA_HOME");
        m_savedDirs = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home()));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(system() + QStringLiteral(":relative/ignored:") + local()));
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", m_savedHome);
        qputenv("XDG_DATA_DIRS", m_savedDirs);
    }

    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    QString system() const { return m_dir.path() + QStringLiteral("/usr/share"); }
    QString local() const { return m_dir.path() + QStringLiteral("/usr/local/share"); }

    static void write(const QString& base, const QString& relative, const QString& text)
    {
        const QString path = base + QStringLiteral("/applications/") + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    static QString entry(const QString& body) { return QStringLiteral("[Desktop Entry]\nType=Application\n") + body; }

    static const DesktopApplication* find(const QList<DesktopApplication>& list, const QString& id)
    {
        for (const DesktopApplication& application : list) {
            if (application.id == id)
                return &application;
        }
        return nullptr;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_savedHome;
    QByteArray m_savedDirs;
};

TEST_F(DesktopApplicationsTest, FoldersComeInXdgOrderAndOnlyWhenTheyExist)
{
    write(system(), QStringLiteral("a.desktop"), entry(QStringLiteral("Name=A\n")));
    write(home(), QStringLiteral("b.desktop"), entry(QStringLiteral("Name=B\n")));
    EXPECT_EQ(desktop::applicationFolders(),
              (QStringList { home() + QStringLiteral("/applications"), system() + QStringLiteral("/applications") }));
}

TEST_F(DesktopApplicationsTest, ScanKeepsTheMostImportantEntryOfEachIdAndHonoursHiddenAndNoDisplay)
{
    write(system(), QStringLiteral("org.gnome.Evolution.desktop"),
          entry(QStringLiteral("Name=Evolution\nName[cs]=Evolution CZ\nExec=evolution %U\n")));
    write(system(), QStringLiteral("firefox-esr.desktop"),
          entry(QStringLiteral("Name=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\nStartupWMClass=firefox-esr\n")));
    write(home(), QStringLiteral("firefox-esr.desktop"),
          entry(QStringLiteral("Name=My Firefox\nExec=env MOZ_X=1 \"/opt/ff/firefox-esr\" %u\n")));
    // The user's Hidden entry deletes the system one.
    write(system(), QStringLiteral("xterm.desktop"), entry(QStringLiteral("Name=XTerm\nExec=xterm\n")));
    write(home(), QStringLiteral("xterm.desktop"), entry(QStringLiteral("Name=XTerm\nHidden=true\n")));
    write(system(), QStringLiteral("helper.desktop"),
          entry(QStringLiteral("Name=Helper\nNoDisplay=true\nExec=helper --tray %u\n")));
    write(system(), QStringLiteral("link.desktop"), QStringLiteral("[Desktop Entry]\nType=Link\nName=Web\nURL=https://x\n"));
    write(system(), QStringLiteral("nameless.desktop"), entry(QStringLiteral("Exec=nameless\n")));
    write(system(), QStringLiteral("broken.desktop"), QStringLiteral("\x01\x02 not a desktop file"));
    write(system(), QStringLiteral("kde/dolphin.desktop"), entry(QStringLiteral("Name=Dolphin\nExec=dolphin\n")));
    write(local(), QStringLiteral("org.gnome.Evolution.desktop"), entry(QStringLiteral("Name=Shadowed\n")));
    write(system(), QStringLiteral("flatpak-app.desktop"),
          entry(QStringLiteral("Name=Sandboxed\nExec=/usr/bin/flatpak run --branch=stable org.example.App\n")));

    const QList<DesktopApplication> all = desktop::scanApplications(desktop::applicationFolders(), { QStringLiteral("en") });
    QStringList ids;
    for (const DesktopApplication& application : all)
        ids << application.id;
    ids.sort();
    EXPECT_EQ(ids, (QStringList { QStringLiteral("firefox-esr"), QStringLiteral("flatpak-app"), QStringLiteral("helper"),
                                  QStringLiteral("kde-dolphin"), QStringLiteral("org.gnome.Evolution") }));

    const DesktopApplication* firefox = find(all, QStringLiteral("firefox-esr"));
    ASSERT_TRUE(firefox);
    EXPECT_EQ(firefox->name, QStringLiteral("My Firefox")) << "the user's entry wins";
    EXPECT_EQ(firefox->executable, QStringLiteral("firefox-esr")) << "env and its assignments are skipped, quotes removed";
    EXPECT_TRUE(firefox->startupWMClass.isEmpty());
    EXPECT_EQ(find(all, QStringLiteral("org.gnome.Evolution"))->name, QStringLiteral("Evolution"));
    EXPECT_EQ(find(all, QStringLiteral("org.gnome.Evolution"))->executable, QStringLiteral("evolution"));
    EXPECT_TRUE(find(all, QStringLiteral("helper"))->noDisplay);
    EXPECT_TRUE(find(all, QStringLiteral("helper"))->execWithOptions);
    EXPECT_FALSE(find(all, QStringLiteral("org.gnome.Evolution"))->execWithOptions) << "a field code is no option";
    EXPECT_FALSE(firefox->execWithOptions) << "nor is what env is given";
    EXPECT_TRUE(find(all, QStringLiteral("flatpak-app"))->executable.isEmpty()) << "the sandbox runner names no program";

    // The workspace offers only what menus show.
    X11ApplicationWorkspace workspace;
    workspace.setPreferredLanguages({ QStringLiteral("cs") });
    QStringList shown;
    for (const DesktopApplication& application : workspace.installedApplications())
        shown << application.name;
    shown.sort();
    EXPECT_EQ(shown, (QStringList { QStringLiteral("Dolphin"), QStringLiteral("Evolution CZ"), QStringLiteral("My Firefox"),
                                    QStringLiteral("Sandboxed") }));
}

TEST_F(DesktopApplicationsTest, NamesComeInTheFirstPreferredLanguageThatHasOne)
{
    write(system(), QStringLiteral("files.desktop"), entry(QStringLiteral(
        "# comment\nName=Files\nName[cs]=Soubory\nName[sk_SK]=Súbory (SK)\nName[sr@latin]=Datoteke\n"
        "Name[de]=\nComment=A\\sfile\\smanager\n[Desktop Action new]\nName[fr]=Fichiers\n")));
    const QString path = system() + QStringLiteral("/applications/files.desktop");
    struct Case {
        QStringList languages;
        const char* name;
    };
    const Case cases[] = {
        { { QStringLiteral("cs") }, "Soubory" },
        { { QStringLiteral("cs-CZ") }, "Soubory" },
        { { QStringLiteral("sk_SK.UTF-8") }, "Súbory (SK)" },
        { { QStringLiteral("sk") }, "Files" },
        { { QStringLiteral("sr_RS@latin") }, "Datoteke" },
        { { QStringLiteral("de"), QStringLiteral("cs") }, "Soubory" },
        { { QStringLiteral("fr") }, "Files" },
        { {}, "Files" },
    };
    for (const Case& c : cases) {
        const auto application = desktop::readEntry(path, QStringLiteral("files"), c.languages);
        ASSERT_TRUE(application);
        EXPECT_EQ(application->name, QString::fromUtf8(c.name)) << c.languages.join(',').toStdString();
    }
}

TEST_F(DesktopApplicationsTest, AWindowIsMatchedByWmClassThenProgramThenId)
{
    const QList<DesktopApplication> applications {
        { QStringLiteral("org.mozilla.firefox"), QStringLiteral("Firefox (Flatpak)"), QString(), QString(), false },
        { QStringLiteral("firefox-esr"), QStringLiteral("Firefox ESR"), QStringLiteral("firefox-esr"),
          QStringLiteral("firefox-esr"), false },
        { QStringLiteral("chromium-helper"), QStringLiteral("Chromium helper"), QStringLiteral("chromium"), QString(), true },
        { QStringLiteral("chromium"), QStringLiteral("Chromium"), QStringLiteral("chromium"), QString(), false },
        { QStringLiteral("org.gnome.Evolution"), QStringLiteral("Evolution"), QStringLiteral("evolution-wrapper"), QString(),
          false },
        { QStringLiteral("gimp"), QStringLiteral("GIMP"), QStringLiteral("gimp-2.10"), QString(), false },
        // Entries beside a program's own that start it with options come after it.
        { QStringLiteral("notes-preferences"), QStringLiteral("Notes Preferences"), QStringLiteral("notes"), QString(), false,
          true },
        { QStringLiteral("org.example.notes-menu"), QStringLiteral("Notes menu"), QStringLiteral("notes"), QString(), false,
          false },
        { QStringLiteral("org.example.Notes"), QStringLiteral("Notes"), QStringLiteral("notes"), QString(), false, true },
        { QStringLiteral("pad-settings"), QStringLiteral("Pad Settings"), QStringLiteral("pad"), QString(), false, true },
        { QStringLiteral("pad-launcher"), QStringLiteral("Pad"), QStringLiteral("pad"), QString(), false, false },
    };
    const auto window = [](const char* instance, const char* className) {
        TargetWindow w;
        w.id = 1;
        w.instanceName = QString::fromLatin1(instance);
        w.className = QString::fromLatin1(className);
        return w;
    };
    struct Case {
        TargetWindow window;
        QStringList executables;
        const char* expected; // "" for none
    };
    const Case cases[] = {
        { window("Navigator", "Firefox-esr"), { QStringLiteral("firefox-esr") }, "firefox-esr" },
        { window("Navigator", "firefox"), {}, "org.mozilla.firefox" },
        { window("chromium", "Chromium"), { QStringLiteral("chromium") }, "chromium" },
        { window("evolution", "Evolution"), { QStringLiteral("evolution") }, "org.gnome.Evolution" },
        { window("gimp", "Gimp-2.10"), { QStringLiteral("gimp-2.10") }, "gimp" },
        { window("xclock", "XClock"), { QStringLiteral("xclock") }, "" },
        { window("notes", "Notes"), { QStringLiteral("notes") }, "org.example.Notes" },
        { window("pad", "Pad"), { QStringLiteral("pad") }, "pad-launcher" },
    };
    for (const Case& c : cases) {
        const auto found = desktop::identify(applications, c.window, c.executables);
        EXPECT_EQ(found ? found->id : QString(), QString::fromLatin1(c.expected)) << c.window.className.toStdString();
    }
    EXPECT_EQ(desktop::fallbackId(window("xclock", "XClock")), QStringLiteral("xclock"));
    EXPECT_EQ(desktop::fallbackId(window("only-instance", "")), QStringLiteral("only-instance"));
}

TEST_F(DesktopApplicationsTest, TheIndexScansAgainWhenAFolderChanges)
{
    write(system(), QStringLiteral("a.desktop"), entry(QStringLiteral("Name=A\n")));
    desktop::Index index;
    EXPECT_EQ(index.applications({}).size(), 1);
    write(home(), QStringLiteral("b.desktop"), entry(QStringLiteral("Name=B\n")));
    EXPECT_EQ(index.applications({}).size(), 2) << "a new folder";
    write(system(), QStringLiteral("sub/c.desktop"), entry(QStringLiteral("Name=C\n")));
    EXPECT_EQ(index.applications({}).size(), 3) << "a new sub-folder";
    EXPECT_EQ(index.applications({ QStringLiteral("cs") }).size(), 3);
}

TEST(ProcessExecutablesTest, AProcessIsKnownByItsExecutableAndTheNameItWasStartedBy)
{
    const QStringList names = X11ApplicationWorkspace::executablesOf(QCoreApplication::applicationPid());
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.first(), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    EXPECT_TRUE(X11ApplicationWorkspace::executablesOf(0).isEmpty());
}

} // namespace
