#include "base/Clock.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <thread>

namespace parlen {

void Timer::cancel()
{
    if (!m_state || !m_state->active)
        return;
    m_state->active = false;
    if (auto onCancel = std::move(m_state->onCancel))
        onCancel();
}

void Clock::holdThread(Milliseconds delay) const
{
    std::this_thread::sleep_for(delay);
}

Clock::SleepAwaiter Clock::sleep(Milliseconds delay, CancelToken token)
{
    return SleepAwaiter(*this, delay, std::move(token));
}

void Clock::SleepAwaiter::await_suspend(std::coroutine_handle<> handle)
{
    m_state = std::make_shared<State>();
    m_state->handle = handle;
    std::weak_ptr<State> weak = m_state;
    m_state->timer = m_clock.singleShot(m_delay, nullptr, [weak, token = m_token] {
        auto state = weak.lock();
        if (!state || state->resumed)
            return;
        state->resumed = true;
        state->completed = true;
        token.removeCallback(state->cancelId);
        state->handle.resume();
    });
    m_state->cancelId = m_token.onCancel([weak] {
        auto s = weak.lock();
        if (!s || s->resumed)
            return;
        s->resumed = true;
        s->timer.cancel();
        // Resume from the event loop, never inside the caller of cancel().
        auto handle = s->handle;
        auto keep = s;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle, keep] { handle.resume(); },
                                  Qt::QueuedConnection);
    });
}

// ---- SystemClock ----

namespace {
QElapsedTimer& monotonicTimer()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
} // namespace

SystemClock::SystemClock() : m_start(monotonicTimer().elapsed()) { }

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

qint64 SystemClock::nowMSecsSinceEpoch() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

Milliseconds SystemClock::monotonic() const
{
    return Milliseconds(monotonicTimer().elapsed() - m_start);
}

Timer SystemClock::singleShot(Milliseconds delay, QObject* context, std::function<void()> callback)
{
    return start(delay, false, context, std::move(callback));
}

Timer SystemClock::repeating(Milliseconds interval, QObject* context, std::function<void()> callback)
{
    return start(interval, true, context, std::move(callback));
}

Timer SystemClock::start(Milliseconds interval, bool repeat, QObject* context, std::function<void()> callback)
{
    auto state = std::make_shared<Timer::State>();
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(std::max<qint64>(0, interval.count())));
    QPointer<QObject> guard(context);
    const bool hasContext = context != nullptr;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, guard, hasContext, repeat, callback] {
        if (!state->active || (hasContext && !guard)) {
            state->active = false;
            timer->deleteLater();
            return;
        }
        if (!repeat) {
            state->active = false;
            state->onCancel = nullptr;
            timer->deleteLater();
        }
        callback();
    });
    QPointer<QTimer> weakTimer(timer);
    state->onCancel = [weakTimer] {
        if (weakTimer) {
            weakTimer->stop();
            weakTimer->deleteLater();
        }
    };
    timer->start();
    return Timer(state);
}

// ---- VirtualClock ----

VirtualClock::VirtualClock(QDateTime start) : m_start(std::move(start)) { }

VirtualClock::~VirtualClock()
{
    for (auto& [key, entry] : m_queue)
        entry.state->active = false;
}

QDateTime VirtualClock::now() const
{
    return m_start.addMSecs(m_elapsed.count());
}

void VirtualClock::setNow(const QDateTime& now)
{
    m_start = now.addMSecs(-m_elapsed.count());
}

Timer VirtualClock::singleShot(Milliseconds delay, QObject* context, std::function<void()> callback)
{
    return schedule(delay, false, context, std::move(callback));
}

Timer VirtualClock::repeating(Milliseconds interval, QObject* context, std::function<void()> callback)
{
    return schedule(interval, true, context, std::move(callback));
}

Timer VirtualClock::schedule(Milliseconds delay, bool repeat, QObject* context, std::function<void()> callback)
{
    auto state = std::make_shared<Timer::State>();
    const qint64 due = m_elapsed.count() + std::max<qint64>(0, delay.count());
    m_queue.emplace(std::make_pair(due, m_sequence++),
                    Entry { state, QPointer<QObject>(context), context != nullptr, delay, repeat, std::move(callback) });
    return Timer(state);
}

void VirtualClock::settle()
{
    if (!QCoreApplication::instance())
        return;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::sendPostedEvents();
        if (!dispatcher || !dispatcher->processEvents(QEventLoop::AllEvents))
            break;
    }
}

void VirtualClock::advance(Milliseconds by)
{
    const qint64 target = m_elapsed.count() + std::max<qint64>(0, by.count());
    settle();
    while (!m_queue.empty()) {
        auto it = m_queue.begin();
        if (it->first.first > target)
            break;
        Entry entry = std::move(it->second);
        const qint64 due = it->first.first;
        m_queue.erase(it);
        if (!entry.state->active || (entry.hasContext && !entry.context))
            continue;
        m_elapsed = Milliseconds(due);
        if (entry.repeat) {
            const qint64 next = due + std::max<qint64>(1, entry.interval.count());
            m_queue.emplace(std::make_pair(next, m_sequence++), entry);
        } else {
            entry.state->active = false;
        }
        entry.callback();
        settle();
    }
    // A callback may have advanced the clock itself (a nested event loop):
    // time never goes back.
    m_elapsed = std::max(m_elapsed, Milliseconds(target));
    settle();
}

int VirtualClock::pendingTimers() const
{
    int count = 0;
    for (const auto& [key, entry] : m_queue)
        if (entry.state->active && (!entry.hasContext || entry.context))
            ++count;
    return count;
}

} // namespace parlen
