#pragma once
// Sounds that mark the steps of a dictation. The sound service implements
// this interface; until it is registered, nothing plays.

#include "base/Registry.h"

namespace parlen {

enum class FeedbackSound {
    start,
    stop,
    success,
    error,
    presetChanged,
    commandMode,
    milestone,
};

class NullSoundFeedbackService;

class SoundFeedbackService {
public:
    using DefaultImplementation = NullSoundFeedbackService;
    virtual ~SoundFeedbackService() = default;
    static SoundFeedbackService& shared() { return Registry<SoundFeedbackService>::get(); }

    // Plays the event's sound when sound feedback and the event's own switch are on.
    virtual void play(FeedbackSound sound) = 0;
};

class NullSoundFeedbackService : public SoundFeedbackService {
public:
    void play(FeedbackSound) override { }
};

} // namespace parlen
