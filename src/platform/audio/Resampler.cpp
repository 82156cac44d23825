#include "platform/audio/Resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace parlen {

Resampler::Resampler(int inputRate, int outputRate) : m_inputRate(inputRate), m_outputRate(outputRate)
{
    if (inputRate <= 0 || outputRate <= 0)
        throw std::invalid_argument("Resampler: sample rates must be positive");
    if (inputRate == outputRate)
        return;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&m_context, &mono, AV_SAMPLE_FMT_FLT, outputRate, &mono, AV_SAMPLE_FMT_FLT, inputRate, 0,
                            nullptr)
            < 0
        || swr_init(m_context) < 0) {
        swr_free(&m_context);
        throw std::runtime_error("Resampler: libswresample refused the conversion");
    }
}

Resampler::~Resampler()
{
    swr_free(&m_context);
}

std::vector<float> Resampler::convert(const float* input, int count)
{
    const int capacity = swr_get_out_samples(m_context, count);
    if (capacity <= 0)
        return {};
    std::vector<float> out(static_cast<size_t>(capacity));
    auto* outData = reinterpret_cast<uint8_t*>(out.data());
    const auto* inData = reinterpret_cast<const uint8_t*>(input);
    const int produced = swr_convert(m_context, &outData, capacity, input ? &inData : nullptr, count);
    out.resize(static_cast<size_t>(std::max(produced, 0)));
    return out;
}

std::vector<float> Resampler::process(std::span<const float> input)
{
    if (!m_context)
        return { input.begin(), input.end() };
    if (input.empty())
        return {};
    return convert(input.data(), static_cast<int>(input.size()));
}

std::vector<float> Resampler::flush()
{
    if (!m_context)
        return {};
    return convert(nullptr, 0);
}

QByteArray Resampler::toS16LE(std::span<const float> samples)
{
    QByteArray bytes(static_cast<qsizetype>(samples.size() * 2), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    for (float sample : samples) {
        const float clipped = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
        const auto value = static_cast<int16_t>(std::lrint(clipped * 32767.0f));
        const auto bits = static_cast<uint16_t>(value);
        *out++ = static_cast<unsigned char>(bits & 0xff);
        *out++ = static_cast<unsigned char>(bits >> 8);
    }
    return bytes;
}

QByteArray Resampler::processToS16LE(std::span<const float> input)
{
    const std::vector<float> out = process(input);
    return toS16LE(out);
}

QByteArray Resampler::flushToS16LE()
{
    const std::vector<float> out = flush();
    return toS16LE(out);
}

} // namespace parlen
