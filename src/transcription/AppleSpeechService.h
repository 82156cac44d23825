#pragma once
// Whether the on-device speech recogniser may serve as the fallback when no
// cloud API key is stored. On Linux the recogniser is our own on-device
// Whisper engine, so it is available exactly when a Whisper model is
// downloaded; there is no separate permission to ask for.

#include "core/Registry.h"
#include "core/services/WhisperKitService.h"

namespace parlen {

class LocalModelSpeechService;

class AppleSpeechService {
public:
    using DefaultImplementation = LocalModelSpeechService;
    virtual ~AppleSpeechService() = default;
    static AppleSpeechService& shared() { return Registry<AppleSpeechService>::get(); }

    virtual bool isAvailable() const = 0;
};

class LocalModelSpeechService : public AppleSpeechService {
public:
    bool isAvailable() const override { return !WhisperKitService::shared().downloadedModels().isEmpty(); }
};

} // namespace parlen
