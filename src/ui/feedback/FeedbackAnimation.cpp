#include "ui/feedback/FeedbackAnimation.h"

#include "platform/DesktopEnvironment.h"

#include <memory>

namespace parlen {

bool motionAllowed()
{
    return !DesktopEnvironment::shared().reducedMotion();
}

Milliseconds motionDuration(Milliseconds duration)
{
    return motionAllowed() ? duration : Milliseconds(0);
}

void Tween::start(Milliseconds duration, QEasingCurve curve, QObject* context, std::function<void(double)> step,
                  std::function<void()> done)
{
    m_timer.cancel();
    if (duration.count() <= 0) {
        step(1.0);
        if (done)
            done();
        return;
    }
    Clock& clock = Clock::shared();
    const Milliseconds start = clock.monotonic();
    step(0.0);
    // The state lives with the timer; the callback may replace or end this tween.
    auto state = std::make_shared<std::function<void()>>();
    Timer timer = clock.repeating(animationFrame, context, [&clock, start, duration, curve, step, done, state]() {
        const double t = double((clock.monotonic() - start).count()) / double(duration.count());
        if (t < 1.0) {
            step(curve.valueForProgress(t));
            return;
        }
        (*state)(); // cancels this timer
        step(1.0);
        if (done)
            done();
    });
    *state = [timer]() mutable { timer.cancel(); };
    m_timer = timer;
}

void Loop::start(Milliseconds period, QEasingCurve curve, bool reverses, QObject* context,
                 std::function<void(double)> step)
{
    m_timer.cancel();
    if (period.count() <= 0)
        return;
    Clock& clock = Clock::shared();
    const Milliseconds start = clock.monotonic();
    step(0.0);
    m_timer = clock.repeating(animationFrame, context, [&clock, start, period, curve, reverses, step] {
        const qint64 elapsed = (clock.monotonic() - start).count();
        const qint64 cycle = elapsed / period.count();
        double t = double(elapsed % period.count()) / double(period.count());
        if (reverses && cycle % 2 == 1)
            t = 1.0 - t;
        step(curve.valueForProgress(t));
    });
}

} // namespace parlen
