#pragma once
// What every feedback-window test sets up: the virtual clock, a desktop with
// a compositor and a 1920 × 1080 screen, and a fake global click monitor.

#include "base/Clock.h"
#include "platform/DesktopEnvironment.h"
#include "platform/GlobalClickMonitor.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

namespace parlen::test {

struct FeedbackEnvironment {
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    FakeDesktopEnvironment desktop;
    ScopedInstall<DesktopEnvironment> installDesktop { desktop };
    FakeGlobalClickMonitor clicks;
    ScopedInstall<GlobalClickMonitor> installClicks { clicks };

    // Delivers queued work, then moves time on.
    void advance(int milliseconds)
    {
        VirtualClock::settle();
        clock.advance(Milliseconds(milliseconds));
        VirtualClock::settle();
        flushDeletes();
    }
    // Deletes what was handed to deleteLater (no event loop runs in a test).
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

} // namespace parlen::test
