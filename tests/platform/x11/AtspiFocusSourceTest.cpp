// The focused application from AT-SPI focus events, on the private desktop
// of with-xvfb.sh (its accessibility bus): two Qt applications in their own
// processes take the focus in turn, as a click would give it; with the
// desktop's assistive technologies off the source does not start.
#include "platform/AccessibilityBus.h"
#include "platform/AtspiFocusSource.h"
#include "platform/X11Workspace.h"

#include "support/ChildWindow.h"
#include "support/X11TargetWindow.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include <gtest/gtest.h>

using namespace parlen;

namespace {

class AppWindow : public test::ChildWindow {
public:
    explicit AppWindow(const QString& name)
        : ChildWindow(QStringLiteral(PARLEN_APP_TARGET), { QStringLiteral("--class"), name, QStringLiteral("--instance"), name.toLower() })
    {
    }
    // Moves the focus to this window the way a user's click does.
    bool activate()
    {
        QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("windowactivate"), QString::number(windowId) });
        QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(windowId),
                                                       QStringLiteral("20"), QStringLiteral("20"), QStringLiteral("click"), QStringLiteral("1") });
        return test::waitUntil([&] { return X11Workspace().activeWindow().id == windowId; }, 15000);
    }
};

// Sets the desktop's switch for the test and puts it back.
class AssistiveTechnologies {
public:
    explicit AssistiveTechnologies(bool on) : m_before(m_bus.isEnabled().value_or(false)) { set(on); }
    ~AssistiveTechnologies() { set(m_before); }

private:
    void set(bool on)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(on));
        QDBusConnection::sessionBus().call(call);
    }
    DBusAccessibilityBus m_bus;
    bool m_before;
};

} // namespace

TEST(AtspiFocusSource, FollowsTheFocusFromOneApplicationToAnother)
{
    AssistiveTechnologies on(true);
    AtspiFocusSource source;
    ASSERT_TRUE(source.start());
    EXPECT_TRUE(source.isRunning());
    int changes = 0;
    QObject::connect(&source, &FocusSource::focusChanged, [&] { ++changes; });

    AppWindow chat(QStringLiteral("ParlenChat"));
    AppWindow notes(QStringLiteral("ParlenNotes"));
    ASSERT_NE(chat.windowId, 0u);
    ASSERT_NE(notes.windowId, 0u);
    for (AppWindow* window : { &chat, &notes, &chat }) {
        const int before = changes;
        // The window manager may still be busy with the windows' first
        // focus (it can name a window active that Qt was not told of): the
        // focus goes to the other window and back until it sticks.
        AppWindow* other = window == &chat ? &notes : &chat;
        bool reported = false;
        for (int attempt = 0; attempt < 5 && !reported; ++attempt) {
            if (attempt > 0)
                other->activate();
            ASSERT_TRUE(window->activate());
            reported = test::waitUntil([&] { return source.focusedWindow().pid == window->pid; }, 3000);
        }
        ASSERT_TRUE(reported) << window->pid;
        EXPECT_GT(changes, before);
        const TargetWindow focused = source.focusedWindow();
        EXPECT_TRUE(focused.isValid());
        EXPECT_EQ(focused.className, window == &chat ? QStringLiteral("ParlenChat") : QStringLiteral("ParlenNotes"));
    }
}

// An xterm is not on the accessibility bus: once it has the focus, the
// application deactivated is no longer named, and none is named in its place.
TEST(AtspiFocusSource, NamesNoApplicationOnceTheOneInFrontGaveTheFocusToAWindowNotOnTheBus)
{
    AssistiveTechnologies on(true);
    AtspiFocusSource source;
    ASSERT_TRUE(source.start());
    AppWindow chat(QStringLiteral("ParlenChat"));
    ASSERT_NE(chat.windowId, 0u);
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"), { QStringLiteral("-e"), QStringLiteral("cat") });
    quint32 xtermWindow = 0;
    ASSERT_TRUE(test::waitUntil([&] { return (xtermWindow = test::windowOfProcess(xterm.processId())) != 0; }));

    for (int round = 0; round < 2; ++round) {
        // The focus goes to the xterm and back until the window manager has
        // settled the windows' first focus and the source names the chat.
        ASSERT_TRUE(test::waitUntil([&] {
            if (source.focusedWindow().pid == chat.pid)
                return true;
            test::requestActivation(xtermWindow);
            chat.activate();
            return test::waitUntil([&] { return source.focusedWindow().pid == chat.pid; }, 3000);
        })) << "the chat in front is named";
        test::requestActivation(xtermWindow);
        ASSERT_TRUE(test::waitUntil([&] { return X11Workspace().activeWindow().id == xtermWindow; }));
        EXPECT_TRUE(test::waitUntil([&] { return !source.focusedWindow().isValid(); }))
            << "the xterm has the focus, and the source names " << source.focusedWindow().description().toStdString();
    }
    xterm.kill();
    xterm.waitForFinished(10000);
}

TEST(AtspiFocusSource, DoesNotStartWhileAssistiveTechnologiesAreOff)
{
    AssistiveTechnologies off(false);
    AtspiFocusSource source;
    EXPECT_FALSE(source.start());
    EXPECT_FALSE(source.isRunning());
    EXPECT_FALSE(source.focusedWindow().isValid());
}
