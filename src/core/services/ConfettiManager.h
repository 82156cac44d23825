#pragma once
// The celebration of a milestone: confetti over the screen and a card with
// the milestone's title and message. The feedback windows provide the
// implementation; until they are installed nothing is shown.
//
// `celebrate` may be called from any thread: the work is queued on the main
// thread and the call returns at once.

#include "base/Registry.h"

#include <QString>

namespace parlen {

class NullConfettiManager;

class ConfettiManager {
public:
    using DefaultImplementation = NullConfettiManager;
    virtual ~ConfettiManager() = default;
    static ConfettiManager& shared() { return Registry<ConfettiManager>::get(); }

    // `title` and `message` are in the interface language; the message may be empty.
    virtual void celebrate(const QString& title, const QString& message) = 0;
};

class NullConfettiManager : public ConfettiManager {
public:
    void celebrate(const QString&, const QString&) override { }
};

} // namespace parlen
