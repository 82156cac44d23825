#include "support/AudioFileFacts.h"

#include <QFile>

#include <cmath>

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

} // namespace parlen::test
