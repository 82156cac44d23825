#pragma once
// The wake-phrase listener as the dictation engine uses it. The listener
// implements this interface; until it is registered, nothing listens.

#include "base/Registry.h"

namespace parlen {

class NullVoiceActivationService;

class VoiceActivationService {
public:
    using DefaultImplementation = NullVoiceActivationService;
    virtual ~VoiceActivationService() = default;
    static VoiceActivationService& shared() { return Registry<VoiceActivationService>::get(); }

    // Resumes listening once a dictation has ended (the engine is idle again).
    virtual void scheduleResumeAfterDictation() = 0;
    // Starts and stops listening for the wake phrase (the voice-activation
    // shortcut switches it).
    virtual void startListening() { }
    virtual void stopListening() { }
};

class NullVoiceActivationService : public VoiceActivationService {
public:
    void scheduleResumeAfterDictation() override { }
};

} // namespace parlen
