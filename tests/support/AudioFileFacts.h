#pragma once
// What an audio file's container says about its one stream (read through
// libavformat): codec, rate, channels and the exact length; the level of
// decoded samples; a recording cut off by a kill.

#include <QString>

#include <span>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace parlen::test {

struct AudioFileFacts {
    bool readable = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int sampleRate = 0;
    int channels = 0;
    QString format;      // the demuxer's name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
    double seconds = 0;  // the stream's duration from the file's index
};

AudioFileFacts audioFileFacts(const QString& path);

// The root mean square of `samples` (0 for none).
double rms(std::span<const float> samples);

// Leaves at `path` what a recording of `seconds` of a 440 Hz tone (amplitude
// 0.5) is on disk when the program is killed while it records: the file
// writer dropped unfinished. False when the writer did not start.
bool writeCutRecording(const QString& path, double seconds);

} // namespace parlen::test
