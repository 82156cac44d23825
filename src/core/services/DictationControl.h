#pragma once
// What the capture services ask of the dictation engine: to end the running
// recording, as when the user stops it (a streaming client that reached its
// text limit does so). The dictation engine implements it and registers
// itself; without an engine nothing happens.

#include "base/Registry.h"

namespace parlen {

class NullDictationControl;

class DictationControl {
public:
    using DefaultImplementation = NullDictationControl;
    virtual ~DictationControl() = default;
    static DictationControl& shared() { return Registry<DictationControl>::get(); }

    // Stops the running recording from a task of its own; returns at once.
    // Does nothing when nothing records.
    virtual void requestStopDictation() = 0;
};

class NullDictationControl : public DictationControl {
public:
    void requestStopDictation() override { }
};

} // namespace parlen
