#include "base/Clock.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>

using namespace parlen;
using namespace std::chrono_literals;

namespace {
QCoro::Task<> sleeper(Clock& clock, Milliseconds d, CancelToken token, std::vector<std::string>* events, std::string name)
{
    const bool completed = co_await clock.sleep(d, token);
    events->push_back(name + (completed ? ":done" : ":cancelled"));
}
} // namespace

TEST(VirtualClock, TimersFireInTimeOrderWhenAdvanced)
{
    VirtualClock clock;
    std::vector<int> fired;
    clock.singleShot(300ms, nullptr, [&] { fired.push_back(3); });
    clock.singleShot(100ms, nullptr, [&] { fired.push_back(1); });
    clock.singleShot(200ms, nullptr, [&] { fired.push_back(2); });
    clock.advance(150ms);
    EXPECT_EQ(fired, (std::vector<int> { 1 }));
    clock.advance(1h);
    EXPECT_EQ(fired, (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(clock.monotonic(), 150ms + 1h);
}

TEST(VirtualClock, CancelledAndContextlessTimersDoNotFire)
{
    VirtualClock clock;
    int count = 0;
    Timer t = clock.singleShot(10ms, nullptr, [&] { ++count; });
    auto context = std::make_unique<QObject>();
    clock.singleShot(10ms, context.get(), [&] { ++count; });
    t.cancel();
    context.reset();
    clock.advance(1s);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(VirtualClock, RepeatingTimerFiresOncePerInterval)
{
    VirtualClock clock;
    int count = 0;
    Timer t = clock.repeating(500ms, nullptr, [&] { ++count; });
    clock.advance(2600ms);
    EXPECT_EQ(count, 5);
    t.cancel();
    clock.advance(10s);
    EXPECT_EQ(count, 5);
}

TEST(VirtualClock, NowMovesWithTheClock)
{
    VirtualClock clock(QDateTime(QDate(2025, 3, 30), QTime(0, 59, 59), Qt::UTC));
    clock.advance(2s);
    EXPECT_EQ(clock.now(), QDateTime(QDate(2025, 3, 30), QTime(1, 0, 1), Qt::UTC));
}

TEST(VirtualClock, SleepResumesAfterItsDelayOrOnCancel)
{
    VirtualClock clock;
    std::vector<std::string> events;
    CancelSource a, b;
    sleeper(clock, 1800s, a.token(), &events, "long");
    sleeper(clock, 5s, b.token(), &events, "short");
    clock.advance(5s);
    EXPECT_EQ(events, (std::vector<std::string> { "short:done" }));
    a.cancel();
    VirtualClock::settle();
    EXPECT_EQ(events, (std::vector<std::string> { "short:done", "long:cancelled" }));
    // The cancelled sleep's timer no longer fires anything.
    clock.advance(1h);
    EXPECT_EQ(events.size(), 2u);
}

TEST(VirtualClock, AlreadyCancelledTokenDoesNotSuspend)
{
    VirtualClock clock;
    std::vector<std::string> events;
    CancelSource source;
    source.cancel();
    sleeper(clock, 10s, source.token(), &events, "s");
    EXPECT_EQ(events, (std::vector<std::string> { "s:cancelled" }));
}

TEST(SystemClock, SingleShotRunsOnTheEventLoop)
{
    SystemClock clock;
    QEventLoop loop;
    bool fired = false;
    clock.singleShot(5ms, nullptr, [&] {
        fired = true;
        loop.quit();
    });
    Timer timeout = clock.singleShot(2000ms, nullptr, [&] { loop.quit(); });
    loop.exec();
    timeout.cancel(); // the loop is gone when the test ends
    EXPECT_TRUE(fired);
}
