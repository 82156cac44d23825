#pragma once
// Sounds that mark the steps of a dictation. Callers name an event; the
// service decides from the settings whether it plays and how loud. A sound
// that cannot be found is logged and skipped; nothing is reported to the
// caller. Main thread; `play` returns at once.

#include "base/Registry.h"

#include <QString>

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

class SoundFeedbackService {
public:
    using DefaultImplementation = SoundFeedbackService;
    virtual ~SoundFeedbackService() = default;
    static SoundFeedbackService& shared() { return Registry<SoundFeedbackService>::get(); }

    static constexpr double defaultVolume = 0.7;

    // Plays the event's sound when sound feedback (the store's
    // "soundFeedbackEnabled") and the event's own switch are on.
    virtual void play(FeedbackSound sound);

    // The event's own switch (user defaults, read afresh; default true).
    bool isSoundEnabled(FeedbackSound sound) const;
    // "soundFeedbackVolume" (read afresh; default 0.7).
    double volume() const;

    // The settings key of the event's switch, e.g. "soundStartEnabled".
    static QString switchKey(FeedbackSound sound);
    // The name of the event's sound among the program's sounds.
    static QString soundName(FeedbackSound sound);
};

} // namespace parlen
