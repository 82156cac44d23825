// GLib's type system between threads: prepared as the program's main prepares
// it, a class initialised on one thread that needs GIO's D-Bus connection type
// while another thread registers that type no longer waits for ever.

#include <QProcess>

#include <gtest/gtest.h>

namespace parlen {
namespace {

TEST(GLibThreading, PreparedTypesLetAClassInitialiserAndATypeRegistrationOnTwoThreadsBothEnd)
{
    QProcess race;
    race.start(QStringLiteral(PARLEN_GLIB_TYPE_RACE), { QStringLiteral("--prepared") });
    ASSERT_TRUE(race.waitForStarted(30000));
    const bool ended = race.waitForFinished(30000);
    if (!ended) {
        race.kill();
        race.waitForFinished(10000);
    }
    ASSERT_TRUE(ended) << "the two threads wait for each other";
    EXPECT_EQ(race.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(race.exitCode(), 0);
}

} // namespace
} // namespace parlen
