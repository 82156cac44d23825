#pragma once
// What an audio file's container says about its one stream (read through
// libavformat): codec, rate, channels and the exact length; and the level of
// decoded samples.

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

} // namespace parlen::test
