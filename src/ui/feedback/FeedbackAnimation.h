#pragma once
// Animations of the feedback windows (slides, fades, pulses, spinners), run
// on the program's `Clock`, so tests step them with the virtual clock like
// every other timing.
//
// `Tween` moves a progress value from 0 to 1 over a duration with an easing
// curve and calls `step` with the eased value on every frame (about 60 a
// second), last with exactly 1, then `done`. A duration of zero (reduced
// motion) calls `step(1)` and `done` at once. Starting again replaces the
// running tween; `stop()` ends it without `done`; destroying it stops it.
//
// `Loop` repeats a 0→1 cycle forever (optionally going back 1→0 on every
// other cycle), for pulsing dots and spinning arrows.
//
// `motionAllowed()` is false when the desktop asks for reduced motion: windows
// then appear and leave without slides or fades and show no repeating motion.

#include "base/Clock.h"

#include <QEasingCurve>

#include <functional>

namespace parlen {

// One frame of an animation.
inline constexpr Milliseconds animationFrame { 16 };

// True unless the desktop's animations are switched off.
bool motionAllowed();

// `duration` when motion is allowed, else zero.
Milliseconds motionDuration(Milliseconds duration);

class Tween {
public:
    Tween() = default;
    Tween(const Tween&) = delete;
    Tween& operator=(const Tween&) = delete;

    void start(Milliseconds duration, QEasingCurve curve, QObject* context, std::function<void(double)> step,
               std::function<void()> done = {});
    void stop() { m_timer.cancel(); }
    bool isRunning() const { return m_timer.isActive(); }

private:
    ScopedTimer m_timer;
};

class Loop {
public:
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // `step` gets the eased value of the current cycle.
    void start(Milliseconds period, QEasingCurve curve, bool reverses, QObject* context,
               std::function<void(double)> step);
    void stop() { m_timer.cancel(); }
    bool isRunning() const { return m_timer.isActive(); }

private:
    ScopedTimer m_timer;
};

// `a` + (`b` − `a`) × `t`.
inline double lerp(double a, double b, double t)
{
    return a + (b - a) * t;
}

} // namespace parlen
