// The session keyboard where it cannot be watched: a Wayland session, or no
// X display at all. It says so once and nothing breaks.

#include "platform/X11GlobalKeyMonitor.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace parlen;

namespace {

using test::ScopedEnvironment;

int countOf(const QStringList& messages, const QString& fragment)
{
    int n = 0;
    for (const QString& message : messages)
        n += message.contains(fragment) ? 1 : 0;
    return n;
}

TEST(GlobalKeyMonitorUnavailable, WaylandSessionIsReportedOnce)
{
    ScopedEnvironment session("XDG_SESSION_TYPE", "wayland");
    test::LogCapture logs;
    X11GlobalKeyMonitor monitor;
    EXPECT_FALSE(monitor.start());
    EXPECT_FALSE(monitor.start());
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(monitor.availability(), GlobalKeyMonitor::Availability::waylandSession);
    EXPECT_EQ(countOf(logs.messages(), QStringLiteral("[GlobalKeyMonitor] ⚠️ Wayland session")), 1);
    // Everything else is harmless.
    EXPECT_TRUE(monitor.setTakenKeys({ KeyCombo { VirtualKey::escape, 0, true } }).isEmpty());
    monitor.pause();
    monitor.resume();
    monitor.stop();
    EXPECT_EQ(monitor.currentFlags(), 0u);
}

TEST(GlobalKeyMonitorUnavailable, NoDisplay)
{
    ScopedEnvironment session("XDG_SESSION_TYPE", "x11");
    ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnvironment display("DISPLAY", nullptr);
    X11GlobalKeyMonitor monitor;
    EXPECT_FALSE(monitor.start());
    EXPECT_EQ(monitor.availability(), GlobalKeyMonitor::Availability::noDisplay);
}

} // namespace
