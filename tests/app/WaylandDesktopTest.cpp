// Which desktop's interfaces a Wayland session gets, from the session's environment.
#include "app/WaylandDesktop.h"

#include <gtest/gtest.h>

namespace parlen {

TEST(WaylandDesktopTest, TheSessionAndTheDesktopDecide)
{
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        const char* currentDesktop;
        WaylandDesktop::Desktop expected;
    };
    const Case cases[] {
        { "wayland", "wayland-0", "KDE", WaylandDesktop::Desktop::kde },
        { "wayland", "wayland-0", "ubuntu:GNOME", WaylandDesktop::Desktop::gnome },
        { "wayland", "wayland-0", "sway", WaylandDesktop::Desktop::other },
        { "", "wayland-1", "KDE", WaylandDesktop::Desktop::kde },
        { "x11", "", "KDE", WaylandDesktop::Desktop::other },
        { "x11", "", "GNOME", WaylandDesktop::Desktop::other },
        { "wayland", "wayland-0", "", WaylandDesktop::Desktop::other },
    };
    const QByteArray saved[] { qgetenv("XDG_SESSION_TYPE"), qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_CURRENT_DESKTOP") };
    for (const Case& c : cases) {
        qputenv("XDG_SESSION_TYPE", c.sessionType);
        qputenv("WAYLAND_DISPLAY", c.waylandDisplay);
        qputenv("XDG_CURRENT_DESKTOP", c.currentDesktop);
        EXPECT_EQ(WaylandDesktop::detect(), c.expected) << c.sessionType << " " << c.waylandDisplay << " " << c.currentDesktop;
    }
    qputenv("XDG_SESSION_TYPE", saved[0]);
    qputenv("WAYLAND_DISPLAY", saved[1]);
    qputenv("XDG_CURRENT_DESKTOP", saved[2]);
}

} // namespace parlen
