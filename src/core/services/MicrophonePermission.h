#pragma once
// Whether the program may record from the microphone, asked before every
// recording. The application shell's permission manager provides the
// implementation it shows in its windows; on a Linux desktop the sound server
// lets every program of the user's session record, so by default access is
// granted and a missing microphone shows when the capture starts.

#include "base/Registry.h"

#include <qcoro/qcorotask.h>

namespace parlen {

class MicrophonePermission {
public:
    using DefaultImplementation = MicrophonePermission;
    virtual ~MicrophonePermission() = default;
    static MicrophonePermission& shared() { return Registry<MicrophonePermission>::get(); }

    // True when the program may record; may wait for the user's answer.
    virtual QCoro::Task<bool> requestMicrophone() { co_return true; }
};

} // namespace parlen
