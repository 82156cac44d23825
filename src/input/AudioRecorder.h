#pragma once
// The microphone recorder as the dictation engine uses it: record the default
// microphone to a new temporary file, stop, delete. The recorder itself
// implements this interface; until it is registered, the null recorder below
// refuses to start. Main thread only.

#include "base/Log.h"
#include "base/Outcome.h"
#include "base/Registry.h"

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

class NullAudioRecorder;

class AudioRecorder {
public:
    using DefaultImplementation = NullAudioRecorder;
    virtual ~AudioRecorder() = default;
    static AudioRecorder& shared() { return Registry<AudioRecorder>::get(); }

    // Starts recording to a new temporary file and gives its location, or the
    // reason it could not start (for example a refused microphone).
    virtual QCoro::Task<Outcome<QUrl>> startRecording() = 0;
    // Stops and gives the recorded file; none when nothing was recorded.
    virtual std::optional<QUrl> stopRecording() = 0;
    // Removes the current recording file, if any, and logs "[AudioRecorder] Deleted recording".
    virtual void deleteRecording() = 0;
    // Levels of the last recording on a 0 to 1 scale: its loudest moment and
    // its average.
    virtual double peakAudioLevel() const = 0;
    virtual double averageAudioLevel() const = 0;
};

class NullAudioRecorder : public AudioRecorder {
public:
    QCoro::Task<Outcome<QUrl>> startRecording() override
    {
        co_return Outcome<QUrl>::failure(QStringLiteral("Nepodařilo se spustit nahrávání."));
    }
    std::optional<QUrl> stopRecording() override { return std::nullopt; }
    void deleteRecording() override { }
    double peakAudioLevel() const override { return 0; }
    double averageAudioLevel() const override { return 0; }
};

} // namespace parlen
