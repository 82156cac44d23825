// The test runner's watch for a quit left behind: every way a test can leave
// the application quitting is found, quits that leave nothing are not, and
// once cleared the event loops (and QCoro::waitFor) run again.
#include "support/LeftoverQuit.h"

#include "base/Clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

using namespace parlen;

namespace {

QCoro::Task<int> answerOnTheNextPass()
{
    co_await Clock::shared().sleep(Milliseconds(0));
    co_return 42;
}

void postQuit()
{
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
}

// The application's loop until a quit ends it.
void runUntilQuit(const std::function<void()>& quit)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), quit, Qt::QueuedConnection);
    QCoreApplication::exec();
}

struct Case {
    const char* name;
    std::function<void()> quit;
};

} // namespace

TEST(LeftoverQuit, IsFoundHoweverTheTestLeftItAndClearedForTheNext)
{
    const Case cases[] = {
        { "a Quit event delivered with no loop running",
          [] {
              postQuit();
              QCoreApplication::processEvents();
          } },
        { "a Quit event still posted", [] { postQuit(); } },
        { "a Quit event that ends a nested loop with no application loop running",
          [] {
              QEventLoop loop;
              QMetaObject::invokeMethod(
                  &loop, [] { postQuit(); }, Qt::QueuedConnection);
              loop.exec();
          } },
        // Qt's rule of quitting with the last window posts a second quit, which
        // comes after the loop has ended.
        { "a quit that closes the last window, under Qt's rule",
          [] {
              const bool rule = QGuiApplication::quitOnLastWindowClosed();
              QGuiApplication::setQuitOnLastWindowClosed(true);
              QWidget window;
              window.show();
              runUntilQuit([] { QCoreApplication::quit(); });
              QCoreApplication::processEvents();
              QGuiApplication::setQuitOnLastWindowClosed(rule);
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LeftoverQuitWatch watch;
        c.quit();
        EXPECT_TRUE(watch.applicationLeftQuitting());
        test::clearLeftoverQuit();
        ASSERT_FALSE(watch.applicationLeftQuitting());
        EXPECT_EQ(QCoro::waitFor(answerOnTheNextPass()), 42);
    }
}

TEST(LeftoverQuit, QuitsThatLeaveNothingAreNotFound)
{
    const Case cases[] = {
        { "a quit that ends the application's loop", [] { runUntilQuit([] { QCoreApplication::quit(); }); } },
        { "a quit with no loop running, which Qt ignores", [] { QCoreApplication::quit(); } },
        { "a quit that closes the last window, kept running without windows",
          [] {
              const bool rule = QGuiApplication::quitOnLastWindowClosed();
              QGuiApplication::setQuitOnLastWindowClosed(false);
              QWidget window;
              window.show();
              runUntilQuit([] { QCoreApplication::quit(); });
              QCoreApplication::processEvents();
              QGuiApplication::setQuitOnLastWindowClosed(rule);
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LeftoverQuitWatch watch;
        c.quit();
        ASSERT_FALSE(watch.applicationLeftQuitting());
        EXPECT_EQ(QCoro::waitFor(answerOnTheNextPass()), 42);
    }
}
