#pragma once
// The full-screen status overlay, as the application's launch sets it up.
// The feedback windows implement it and register it; until then nothing is
// shown.

#include "base/Registry.h"

namespace parlen {

class NullRecordingOverlayController;

class RecordingOverlayController {
public:
    using DefaultImplementation = NullRecordingOverlayController;
    virtual ~RecordingOverlayController() = default;
    static RecordingOverlayController& shared() { return Registry<RecordingOverlayController>::get(); }

    // Creates the overlay window and its observers of the dictation state; a
    // second call only logs.
    virtual void setup() = 0;
    // Tears the window and its observers down and sets them up again.
    virtual void reinitialize() = 0;
};

class NullRecordingOverlayController : public RecordingOverlayController {
public:
    void setup() override { }
    void reinitialize() override { }
};

} // namespace parlen
