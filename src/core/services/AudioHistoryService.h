#pragma once
// Saved recordings of the history (Documents/Parlen/AudioHistory).
// The capture subsystem provides the implementation.

#include "core/Registry.h"

namespace parlen {

class NullAudioHistoryService;

class AudioHistoryService {
public:
    using DefaultImplementation = NullAudioHistoryService;
    virtual ~AudioHistoryService() = default;
    static AudioHistoryService& shared() { return Registry<AudioHistoryService>::get(); }

    // Deletes saved recordings older than the retention period.
    virtual void cleanupOldFiles() = 0;
};

class NullAudioHistoryService : public AudioHistoryService {
public:
    void cleanupOldFiles() override { }
};

} // namespace parlen
