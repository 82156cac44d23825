#pragma once
// A window on a busy machine may take seconds to fetch a paste, longer than
// the program waits for it by itself. A test whose window does fetch the
// paste gives the program a long wait (PARLEN_PASTE_FETCH_WAIT_MS), so that it
// waits for the window's fetch, not for the program's own limit. A test whose
// window never fetches keeps the program's own wait.

#include "support/ScopedEnvironment.h"

#include <QProcessEnvironment>

namespace parlen::test {

inline constexpr const char* pasteFetchWaitVariable = "PARLEN_PASTE_FETCH_WAIT_MS";
// Ten minutes: longer than any test waits for anything (a test on the
// virtual clock moves it on by itself while it waits).
inline constexpr const char* longPasteFetchWaitMs = "600000";

// For the program in this process, while the object lives.
class LongPasteFetchWait : public ScopedEnvironment {
public:
    LongPasteFetchWait() : ScopedEnvironment(pasteFetchWaitVariable, longPasteFetchWaitMs) { }
};

// For the program started with `environment`.
inline QProcessEnvironment withLongPasteFetchWait(QProcessEnvironment environment)
{
    environment.insert(QString::fromLatin1(pasteFetchWaitVariable), QString::fromLatin1(longPasteFetchWaitMs));
    return environment;
}

} // namespace parlen::test
