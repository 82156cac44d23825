#pragma once
// Whether the on-device speech recogniser may serve as the fallback when no
// cloud API key is stored. On Linux the recogniser is our own on-device
// Whisper engine, so it is available exactly when a Whisper model is
// downloaded; there is no separate permission to ask for.

#include "base/Registry.h"
#include "core/services/LocalWhisperService.h"

namespace parlen {

class DownloadedModelSpeechAvailability;

class SpeechAvailability {
public:
    using DefaultImplementation = DownloadedModelSpeechAvailability;
    virtual ~SpeechAvailability() = default;
    static SpeechAvailability& shared() { return Registry<SpeechAvailability>::get(); }

    virtual bool isAvailable() const = 0;
};

class DownloadedModelSpeechAvailability : public SpeechAvailability {
public:
    bool isAvailable() const override { return !LocalWhisperService::shared().downloadedModels().isEmpty(); }
};

} // namespace parlen
