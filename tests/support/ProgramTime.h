#pragma once
// The program's time on the virtual clock, moved on by a test whose program
// also deals with real processes (windows, X clients): between two steps the
// event loop runs, so what they sent is handled at the program's time of the
// step. Only the program's own waits end on the way; a test that waits for
// another process does so (test::waitUntil) with the program's time standing.

#include "base/Clock.h"
#include "processing/TextInserter.h"

#include <QCoreApplication>

#include <functional>

namespace parlen::test {

// Moves the program's time on by `duration`, in steps of the insertion's
// polling with the event loop run between them, or until `done` holds;
// whether it holds.
inline bool runProgramTime(VirtualClock& clock, Milliseconds duration, const std::function<bool()>& done = {})
{
    for (Milliseconds passed { 0 }; passed < duration && !(done && done()); passed += TextInserter::restorePollInterval) {
        clock.advance(TextInserter::restorePollInterval);
        QCoreApplication::processEvents();
    }
    return done && done();
}

} // namespace parlen::test
