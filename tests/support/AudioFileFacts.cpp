#include "support/AudioFileFacts.h"

#include "platform/audio/AacFileWriter.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace parlen::test {

AudioFileFacts audioFileFacts(const QString& path)
{
    AudioFileFacts facts;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return facts;
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams == 1) {
        const AVStream* stream = format->streams[0];
        const AVCodecParameters* p = stream->codecpar;
        facts = { true, p->codec_id, p->sample_rate, p->ch_layout.nb_channels, QString::fromLatin1(format->iformat->name),
                  double(stream->duration) * av_q2d(stream->time_base) };
    }
    avformat_close_input(&format);
    return facts;
}

double rms(std::span<const float> samples)
{
    double sum = 0;
    for (float v : samples)
        sum += double(v) * v;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

bool writeCutRecording(const QString& path, double seconds)
{
    constexpr int rate = 16000;
    auto writer = AacFileWriter::create(path, { rate, 24000 });
    if (!writer)
        return false;
    std::vector<float> samples(size_t(std::llround(seconds * rate)));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / rate));
    // In the pieces a capture hands over; the writer goes without `finish`.
    for (std::span<const float> rest(samples); !rest.empty();) {
        const std::span<const float> piece = rest.first(std::min<size_t>(rest.size(), 1600));
        if (!writer.value()->write(piece))
            return false;
        rest = rest.subspan(piece.size());
    }
    return true;
}

} // namespace parlen::test
