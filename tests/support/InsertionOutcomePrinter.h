#pragma once
// An insertion's outcome by its name in GoogleTest's failure messages, not as
// the bytes of an object.

#include "processing/TextInserter.h"

#include <ostream>

namespace parlen {

inline void PrintTo(InsertionOutcome outcome, std::ostream* os)
{
    switch (outcome) {
    case InsertionOutcome::inserted:
        *os << "inserted";
        return;
    case InsertionOutcome::focusMoved:
        *os << "focusMoved";
        return;
    case InsertionOutcome::noTarget:
        *os << "noTarget";
        return;
    case InsertionOutcome::unavailable:
        *os << "unavailable";
        return;
    case InsertionOutcome::failed:
        *os << "failed";
        return;
    case InsertionOutcome::notFetched:
        *os << "notFetched";
        return;
    case InsertionOutcome::partlyTyped:
        *os << "partlyTyped";
        return;
    }
    *os << "InsertionOutcome(" << int(outcome) << ")";
}

} // namespace parlen
