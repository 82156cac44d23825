#pragma once
// The one source of time for the program. Every wait, sleep, timer and "now"
// goes through `Clock::shared()`, so tests can swap in a `VirtualClock` whose
// time only moves when the test advances it.

#include "base/Cancellation.h"
#include "base/Registry.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

namespace parlen {

using Milliseconds = std::chrono::milliseconds;

// Handle of a scheduled callback. Copies share the timer; `cancel()` stops it.
// Dropping the handle does not cancel the timer (see `ScopedTimer`).
class Timer {
public:
    struct State {
        bool active = true;
        std::function<void()> onCancel;
    };
    Timer() = default;
    explicit Timer(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    void cancel();
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<State> m_state;
};

// A timer owned by an object: replaced or destroyed, it is cancelled.
class ScopedTimer {
public:
    ScopedTimer() = default;
    ScopedTimer(Timer timer) : m_timer(std::move(timer)) { }
    ScopedTimer& operator=(Timer timer)
    {
        m_timer.cancel();
        m_timer = std::move(timer);
        return *this;
    }
    ~ScopedTimer() { m_timer.cancel(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    void cancel() { m_timer.cancel(); }
    bool isActive() const { return m_timer.isActive(); }

private:
    Timer m_timer;
};

class SystemClock;

class Clock {
public:
    using DefaultImplementation = SystemClock;
    virtual ~Clock() = default;

    static Clock& shared() { return Registry<Clock>::get(); }

    // Wall-clock time.
    virtual QDateTime now() const = 0;
    // The same instant in milliseconds since 1970 UTC, without a local-time
    // conversion on the way (the system clock's `now()` needs one).
    virtual qint64 nowMSecsSinceEpoch() const { return now().toMSecsSinceEpoch(); }
    // Monotonic time since an arbitrary start.
    virtual Milliseconds monotonic() const = 0;

    // Runs `callback` once after `delay` on the main thread, unless the timer is
    // cancelled first or `context` (when given) has been destroyed.
    virtual Timer singleShot(Milliseconds delay, QObject* context, std::function<void()> callback) = 0;
    // Runs `callback` every `interval` until cancelled or `context` is destroyed.
    virtual Timer repeating(Milliseconds interval, QObject* context, std::function<void()> callback) = 0;

    // Holds the calling thread, on any thread, for `delay`: a short wait for
    // something outside the program to settle (a file another program is
    // writing). No time passes for it on a virtual clock.
    virtual void holdThread(Milliseconds delay) const;

    // `co_await clock.sleep(d, token)` resumes on the main thread with true when
    // `d` has passed, or with false as soon as `token` is cancelled.
    class SleepAwaiter;
    SleepAwaiter sleep(Milliseconds delay, CancelToken token = {});

    static Milliseconds seconds(double s) { return Milliseconds(static_cast<qint64>(s * 1000.0 + 0.5)); }
};

class Clock::SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Milliseconds delay, CancelToken token)
        : m_clock(clock), m_delay(delay), m_token(std::move(token)) { }
    bool await_ready() const { return m_token.isCancelled(); }
    void await_suspend(std::coroutine_handle<> handle);
    bool await_resume() const { return m_state ? m_state->completed : false; }

private:
    struct State {
        std::coroutine_handle<> handle;
        bool resumed = false;
        bool completed = false;
        Timer timer;
        int cancelId = 0;
    };
    Clock& m_clock;
    Milliseconds m_delay;
    CancelToken m_token;
    std::shared_ptr<State> m_state;
};

// The real clock: QTimer and the system time.
class SystemClock : public Clock {
public:
    SystemClock();
    QDateTime now() const override;
    qint64 nowMSecsSinceEpoch() const override;
    Milliseconds monotonic() const override;
    Timer singleShot(Milliseconds delay, QObject* context, std::function<void()> callback) override;
    Timer repeating(Milliseconds interval, QObject* context, std::function<void()> callback) override;

private:
    Timer start(Milliseconds interval, bool repeat, QObject* context, std::function<void()> callback);
    qint64 m_start;
};

// Time for tests: nothing happens until `advance()` moves it; due callbacks run
// in time order, and posted continuations are delivered between them.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(QDateTime start = QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC));
    ~VirtualClock() override;

    QDateTime now() const override;
    Milliseconds monotonic() const override { return m_elapsed; }
    Timer singleShot(Milliseconds delay, QObject* context, std::function<void()> callback) override;
    Timer repeating(Milliseconds interval, QObject* context, std::function<void()> callback) override;
    void holdThread(Milliseconds) const override { }

    // Moves time forward by `by`, running everything that falls due on the way.
    void advance(Milliseconds by);
    void advanceSeconds(double s) { advance(seconds(s)); }
    // Delivers posted events (queued continuations) without moving time.
    static void settle();
    void setNow(const QDateTime& now);
    // Number of timers still waiting.
    int pendingTimers() const;

private:
    struct Entry {
        std::shared_ptr<Timer::State> state;
        QPointer<QObject> context;
        bool hasContext;
        Milliseconds interval;
        bool repeat;
        std::function<void()> callback;
    };
    Timer schedule(Milliseconds delay, bool repeat, QObject* context, std::function<void()> callback);

    QDateTime m_start;
    Milliseconds m_elapsed { 0 };
    std::multimap<std::pair<qint64, quint64>, Entry> m_queue;
    quint64 m_sequence = 0;
};

} // namespace parlen
