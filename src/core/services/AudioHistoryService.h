#pragma once
// Saved recordings of the history (Documents/Parlen/AudioHistory).
// The capture subsystem provides the implementation.

#include "base/Registry.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace parlen {

class NullAudioHistoryService;

class AudioHistoryService {
public:
    using DefaultImplementation = NullAudioHistoryService;
    virtual ~AudioHistoryService() = default;
    static AudioHistoryService& shared() { return Registry<AudioHistoryService>::get(); }

    // Deletes saved recordings older than the retention period.
    virtual void cleanupOldFiles() = 0;
    // Copies a finished dictation's recording into the saved recordings under
    // a new name and gives that name; none when the copy fails. The default
    // keeps nothing.
    virtual std::optional<QString> saveAudio(const QUrl&) { return std::nullopt; }
};

class NullAudioHistoryService : public AudioHistoryService {
public:
    void cleanupOldFiles() override { }
};

} // namespace parlen
