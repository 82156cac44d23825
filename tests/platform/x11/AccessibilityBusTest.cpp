// The assistive-technologies switch on a real session bus with the desktop's
// own accessibility bus launcher (started by with-xvfb.sh).
#include "platform/AccessibilityBus.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace parlen {

TEST(AccessibilityBus, SwitchingOnIsSeenByTheNextRead)
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    ASSERT_TRUE(bus);
    if (!bus->isServiceRegistered(QStringLiteral("org.a11y.Bus")))
        GTEST_SKIP() << "no accessibility bus launcher in this session";
    DBusAccessibilityBus status;
    ASSERT_TRUE(status.isEnabled().has_value());
    EXPECT_TRUE(status.enable());
    EXPECT_EQ(status.isEnabled(), std::optional<bool>(true));
}

} // namespace parlen
