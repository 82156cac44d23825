#pragma once
// Writes mono audio as AAC-LC in an MPEG-4 audio file (".m4a") through
// FFmpeg's libavcodec and libavformat. The file is created new (never over an
// existing one, never through a link) with mode 0600 before the first byte is
// written, and filled as the samples come, so memory use stays flat however
// long the recording runs. While it is written the file is a fragmented one
// (an index for about every second), so a recording cut off at any moment
// still plays up to its last whole second; `finish` makes a plain M4A of it.

#include "base/Outcome.h"

#include <QString>

#include <memory>
#include <span>

namespace parlen {

class AacFileWriter {
public:
    struct Settings {
        int sampleRate = 16000; // Hz of the samples given to `write`
        int bitRate = 24000;    // bits per second
    };

    // Creates `path` and writes the file's header. Fails when the path exists
    // or cannot be created, or the encoder cannot be set up.
    static Outcome<std::unique_ptr<AacFileWriter>> create(const QString& path, Settings settings);
    static Outcome<std::unique_ptr<AacFileWriter>> create(const QString& path) { return create(path, Settings {}); }
    // Without `finish()` the file is left as a cut one: readable up to its
    // last whole fragment.
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // Encodes mono samples in [-1, 1] at the settings' rate.
    Outcome<> write(std::span<const float> samples);
    // Encodes what is left, writes the file's index, flushes it to disk and
    // closes it, as a plain M4A with one index. Once only; `write` fails
    // afterwards.
    Outcome<> finish();

    // Samples given to `write` so far.
    qint64 samplesWritten() const;
    const QString& path() const;

    struct State;

private:
    explicit AacFileWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> d;
};

} // namespace parlen
