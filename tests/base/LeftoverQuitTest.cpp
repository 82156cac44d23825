// The test runner's check for a quit left behind: every way a test can leave
// the application quitting is found, a quit that ends the application's own
// loop is not, and once cleared the event loops (and QCoro::waitFor) run
// again.
#include "support/LeftoverQuit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <functional>

using namespace parlen;

namespace {

QCoro::Task<int> answerOnTheNextPass()
{
    QTimer next;
    next.setSingleShot(true);
    next.start(0);
    co_await qCoro(&next, &QTimer::timeout);
    co_return 42;
}

} // namespace

TEST(LeftoverQuit, IsFoundHoweverTheTestLeftItAndClearedForTheNext)
{
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const Case cases[] = {
        { "a Quit event delivered with no loop running",
          [] {
              QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
              QCoreApplication::processEvents();
          } },
        { "a Quit event still posted",
          [] { QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit)); } },
        { "an exit with no loop running", [] { QCoreApplication::exit(0); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        EXPECT_TRUE(test::applicationLeftQuitting());
        test::clearLeftoverQuit();
        EXPECT_FALSE(test::applicationLeftQuitting());
        EXPECT_EQ(QCoro::waitFor(answerOnTheNextPass()), 42);
    }
}

TEST(LeftoverQuit, AQuitThatEndsTheApplicationsLoopLeavesNothing)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    QCoreApplication::exec();
    EXPECT_FALSE(test::applicationLeftQuitting());
}
