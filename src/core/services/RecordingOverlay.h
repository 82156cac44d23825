#pragma once
// The status overlay, as the application's launch sets it up. The feedback
// windows register their overlay controller behind it; until then nothing is
// shown.

#include "base/Registry.h"

namespace parlen {

class NullRecordingOverlay;

class RecordingOverlay {
public:
    using DefaultImplementation = NullRecordingOverlay;
    virtual ~RecordingOverlay() = default;
    static RecordingOverlay& shared() { return Registry<RecordingOverlay>::get(); }

    // Creates the overlay window and its observers of the dictation state; a
    // second call only logs.
    virtual void setup() = 0;
    // Tears the window and its observers down and sets them up again.
    virtual void reinitialize() = 0;
};

class NullRecordingOverlay : public RecordingOverlay {
public:
    void setup() override { }
    void reinitialize() override { }
};

} // namespace parlen
