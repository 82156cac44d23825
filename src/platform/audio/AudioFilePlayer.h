#pragma once
// Plays an audio file on the desktop's default sound output. The file is
// decoded (FFmpeg, in the background) to 16 kHz mono, which keeps the voice
// recordings this is meant for as they are. Main thread.

#include "base/Outcome.h"
#include "base/Registry.h"

#include <QObject>
#include <QString>

#include <memory>

namespace parlen {

// One playback, from its start to its end.
class AudioPlayback : public QObject {
    Q_OBJECT
public:
    // Ends the playback. Idempotent; no signal is emitted after it returns.
    virtual void stop() = 0;

signals:
    // The playback has ended by itself: it reached the end (`error` empty),
    // or the file could not be decoded or the sound output failed (`error`
    // says why). Emitted once.
    void finished(const QString& error);
};

class QtAudioFilePlayer;

class AudioFilePlayer {
public:
    using DefaultImplementation = QtAudioFilePlayer;
    virtual ~AudioFilePlayer() = default;
    static AudioFilePlayer& shared() { return Registry<AudioFilePlayer>::get(); }

    // Starts playing the file at `path`; fails at once when it cannot be read.
    virtual Outcome<std::unique_ptr<AudioPlayback>> play(const QString& path) = 0;
};

class QtAudioFilePlayer : public AudioFilePlayer {
public:
    Outcome<std::unique_ptr<AudioPlayback>> play(const QString& path) override;
};

} // namespace parlen
