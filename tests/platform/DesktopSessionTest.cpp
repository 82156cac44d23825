#include "platform/BackendChoice.h"
#include "platform/DesktopBackends.h"
#include "platform/DesktopSession.h"
#include "platform/FocusSource.h"
#include "platform/FocusWorkspace.h"
#include "platform/ShellOverview.h"

#include "support/ScopedEnvironment.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace parlen;

namespace {

QProcessEnvironment environment(std::initializer_list<std::pair<const char*, const char*>> variables)
{
    QProcessEnvironment env;
    for (const auto& [name, value] : variables)
        env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    return env;
}

TEST(DesktopSession, ToldFromTheEnvironment)
{
    struct Case {
        QProcessEnvironment env;
        SessionType type;
        CompositorFamily family;
    };
    const Case cases[] = {
        { environment({ { "DISPLAY", ":0" }, { "XDG_SESSION_TYPE", "x11" } }), SessionType::x11, CompositorFamily::none },
        { environment({}), SessionType::none, CompositorFamily::none },
        { environment({ { "WAYLAND_DISPLAY", "wayland-1" }, { "DISPLAY", ":0" }, { "SWAYSOCK", "/run/user/1000/sway-ipc.sock" } }),
          SessionType::wayland, CompositorFamily::wlroots },
        { environment({ { "WAYLAND_DISPLAY", "wayland-0" }, { "XDG_CURRENT_DESKTOP", "KDE" } }), SessionType::wayland,
          CompositorFamily::kde },
        { environment({ { "WAYLAND_DISPLAY", "wayland-0" }, { "XDG_CURRENT_DESKTOP", "ubuntu:GNOME" } }),
          SessionType::wayland, CompositorFamily::gnome },
        { environment({ { "WAYLAND_DISPLAY", "wayland-1" }, { "XDG_CURRENT_DESKTOP", "Hyprland" },
                        { "HYPRLAND_INSTANCE_SIGNATURE", "abc_1_2" } }),
          SessionType::wayland, CompositorFamily::hyprland },
        { environment({ { "WAYLAND_DISPLAY", "wayland-1" }, { "XDG_CURRENT_DESKTOP", "river" } }), SessionType::wayland,
          CompositorFamily::wlroots },
        { environment({ { "WAYLAND_DISPLAY", "wayland-1" }, { "XDG_CURRENT_DESKTOP", "niri" } }), SessionType::wayland,
          CompositorFamily::other },
        // Only the session type: libwayland's default socket.
        { environment({ { "XDG_SESSION_TYPE", "wayland" }, { "XDG_CURRENT_DESKTOP", "GNOME" } }), SessionType::wayland,
          CompositorFamily::gnome },
    };
    for (const Case& c : cases) {
        const DesktopSession session = DesktopSession::detect(c.env);
        EXPECT_EQ(session.type, c.type) << c.env.toStringList().join(' ').toStdString();
        EXPECT_EQ(session.family, c.family) << c.env.toStringList().join(' ').toStdString();
        if (session.isWayland()) {
            EXPECT_FALSE(session.waylandDisplay.isEmpty());
        }
    }
}

TEST(DesktopSession, WindowsRunOnXWaylandUnlessItIsMissing)
{
    const DesktopSession sway = DesktopSession::detect(
        environment({ { "WAYLAND_DISPLAY", "wayland-1" }, { "DISPLAY", ":1" }, { "SWAYSOCK", "/tmp/s" } }));
    const DesktopSession x11 = DesktopSession::detect(environment({ { "DISPLAY", ":0" } }));
    struct Case {
        const DesktopSession& session;
        QString requested;
        bool xwayland;
        QByteArray platform;
        bool hidden;
    };
    const Case cases[] = {
        { sway, QString(), true, "xcb", false },
        // A session that sets Qt's platform for every program does not decide for this one.
        { sway, QStringLiteral("wayland"), true, "xcb", false },
        { sway, QStringLiteral("wayland;xcb"), true, "xcb", false },
        { sway, QStringLiteral("wayland-egl"), true, "xcb", false },
        // Without XWayland: natively, with the floating windows hidden.
        { sway, QString(), false, "wayland", true },
        { sway, QStringLiteral("wayland"), false, "wayland", true },
        // Explicit other choices are kept.
        { sway, QStringLiteral("offscreen"), true, "", false },
        { sway, QStringLiteral("xcb"), false, "", false },
        // X11 sessions are left alone.
        { x11, QString(), true, "", false },
        { x11, QStringLiteral("wayland"), true, "", false },
    };
    for (const Case& c : cases) {
        const QtPlatformChoice choice = chooseQtPlatform(c.session, c.requested, c.xwayland);
        EXPECT_EQ(choice.platform, c.platform) << c.requested.toStdString() << " xwayland=" << c.xwayland;
        EXPECT_EQ(choice.floatingWindowsHidden, c.hidden) << c.requested.toStdString();
    }
    EXPECT_TRUE(chooseQtPlatform(sway, QString(), false).logLine.contains(QStringLiteral("without XWayland")));
}

struct Named {
    explicit Named(QString n) : name(std::move(n)) { }
    virtual ~Named() = default;
    QString name;
};

TEST(BackendChoice, TriesCandidatesMostPreferredFirstAndSkipsThoseThatFail)
{
    BackendChoice<Named>::withdrawAll();
    QStringList tried;
    auto maker = [&tried](const char* name, bool works) {
        return [&tried, name, works](const DesktopSession&) -> std::unique_ptr<Named> {
            tried << QString::fromLatin1(name);
            return works ? std::make_unique<Named>(QString::fromLatin1(name)) : nullptr;
        };
    };
    BackendChoice<Named>::offer(QStringLiteral("fallback"), 10, maker("fallback", true));
    BackendChoice<Named>::offer(QStringLiteral("portal"), 50, maker("portal", false)); // exists, but refuses
    BackendChoice<Named>::offer(QStringLiteral("protocol"), 40, maker("protocol", true));
    QString chosen;
    const std::unique_ptr<Named> made = BackendChoice<Named>::choose(DesktopSession {}, &chosen);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, QStringLiteral("protocol"));
    EXPECT_EQ(chosen, QStringLiteral("protocol"));
    EXPECT_EQ(tried, QStringList({ QStringLiteral("portal"), QStringLiteral("protocol") }));

    // Offering again under a name replaces the offer.
    BackendChoice<Named>::offer(QStringLiteral("protocol"), 40, maker("protocol", false));
    EXPECT_EQ(BackendChoice<Named>::choose(DesktopSession {}, &chosen)->name, QStringLiteral("fallback"));
    BackendChoice<Named>::withdrawAll();
    EXPECT_FALSE(BackendChoice<Named>::choose(DesktopSession {}, &chosen));
    EXPECT_TRUE(chosen.isEmpty());
}

TEST(FocusWorkspace, FollowsTheFocusSourceAndStandsInWithoutOne)
{
    // No X server of the desktop this test may run in stands in for the source.
    const test::ScopedEnvironment noDisplay("DISPLAY", QByteArray());
    FakeFocusSource source;
    ScopedInstall<FocusSource> installed(source);
    FocusWorkspace workspace;
    FocusApplicationWorkspace applications;

    source.works = false;
    EXPECT_FALSE(applications.startWatching());
    EXPECT_FALSE(applications.isAvailable());
    EXPECT_FALSE(applications.activeApplication()) << "without a source the default preset applies";
    EXPECT_TRUE(workspace.activeWindow().isSameWindow(FocusWorkspace::unknownFocusedWindow()))
        << "insertion still goes to whichever window has the focus";

    source.works = true;
    int activations = 0;
    QObject::connect(&applications, &ApplicationWorkspace::applicationActivated, [&] { ++activations; });
    ASSERT_TRUE(applications.startWatching());
    ASSERT_TRUE(applications.startWatching());
    TargetWindow editor { 77, 1234, QStringLiteral("org.example.Editor"), QStringLiteral("org.example.Editor"), {} };
    source.focus(editor);
    EXPECT_EQ(activations, 1) << "one notification per focus change, also after a second start";
    EXPECT_TRUE(workspace.activeWindow().isSameWindow(editor));
    const auto frontmost = applications.activeApplication();
    ASSERT_TRUE(frontmost);
    EXPECT_EQ(frontmost->desktopId, QStringLiteral("org.example.editor"));
    source.focus(TargetWindow {});
    EXPECT_FALSE(workspace.activeWindow().isValid()) << "a known focus on nothing is not the stand-in";
    EXPECT_FALSE(applications.activeApplication());
}

// A source that knows only the programs on the accessibility bus (GNOME) may
// still name this program's own window when an X window it cannot see took
// the focus: with no X window in front, this program's windows are not.
TEST(FocusWorkspace, ASourceBlindToXWaylandDoesNotNameThisProgramsOwnWindowInFront)
{
    const test::ScopedEnvironment noDisplay("DISPLAY", QByteArray());
    FakeFocusSource source;
    source.xwaylandWindows = false;
    ScopedInstall<FocusSource> installed(source);
    ASSERT_TRUE(source.start());
    FocusWorkspace workspace;

    const TargetWindow own { 5, QCoreApplication::applicationPid(), QStringLiteral("parlen"), QStringLiteral("parlen"), {} };
    source.focus(own);
    EXPECT_TRUE(workspace.activeWindow().isSameWindow(FocusWorkspace::unknownFocusedWindow()))
        << "the program in front is unknown: its paste keys have to paste anywhere";
    const TargetWindow editor { 77, 1234, QStringLiteral("gedit"), QStringLiteral("gedit"), {} };
    source.focus(editor);
    EXPECT_TRUE(workspace.activeWindow().isSameWindow(editor));
}

// The accessibility bus saw the editor deactivated, and nothing on it took
// the focus: the window in front (foot, kitty) is one the source cannot see,
// and its program is not known; the editor is not named for it.
TEST(FocusWorkspace, WhereTheBlindSourceNamesNoWindowTheProgramInFrontIsUnknown)
{
    const test::ScopedEnvironment noDisplay("DISPLAY", QByteArray());
    FakeFocusSource source;
    source.xwaylandWindows = false;
    ScopedInstall<FocusSource> installed(source);
    ASSERT_TRUE(source.start());
    FocusWorkspace workspace;

    EXPECT_TRUE(workspace.activeWindow().isSameWindow(FocusWorkspace::unknownFocusedWindow()))
        << "before the source has heard of any window";
    const TargetWindow editor { 77, 1234, QStringLiteral("gedit"), QStringLiteral("gedit"), {} };
    source.focus(editor);
    ASSERT_TRUE(workspace.activeWindow().isSameWindow(editor));
    source.focus(TargetWindow {});
    const TargetWindow front = workspace.activeWindow();
    EXPECT_TRUE(front.isSameWindow(FocusWorkspace::unknownFocusedWindow()))
        << "the window in front is named " << front.description().toStdString();
    EXPECT_FALSE(front.isProgramKnown());
}

// GNOME Shell's overview holds the keyboard while it is open: no window is
// in front then, and keys reach none, whatever the source named before it
// opened (an editor it saw, or the stand-in for one it cannot see); once it
// is closed, that window is in front again.
TEST(FocusWorkspace, WhileTheDesktopsOverviewIsOpenNoWindowIsInFront)
{
    const test::ScopedEnvironment noDisplay("DISPLAY", QByteArray());
    FakeShellOverview overview;
    ScopedInstall<ShellOverview> installOverview(overview);
    const TargetWindow editor { 77, 1234, QStringLiteral("gedit"), QStringLiteral("gedit"), {} };
    for (const bool sourceSeesIt : { true, false }) {
        SCOPED_TRACE(sourceSeesIt ? "a window the source names" : "a window nothing names");
        FakeFocusSource source;
        source.xwaylandWindows = false;
        ScopedInstall<FocusSource> installed(source);
        source.works = sourceSeesIt;
        source.start();
        if (sourceSeesIt)
            source.focus(editor);
        FocusWorkspace workspace;
        const TargetWindow front = workspace.activeWindow();
        ASSERT_TRUE(front.isValid());

        overview.open = true;
        EXPECT_FALSE(workspace.activeWindow().isValid()) << "named " << workspace.activeWindow().description().toStdString();
        EXPECT_EQ(workspace.keysReach(front), std::optional<bool>(false));

        overview.open = false;
        EXPECT_TRUE(workspace.activeWindow().isSameWindow(front));
        EXPECT_NE(workspace.keysReach(front), std::optional<bool>(false));
    }
}

} // namespace
