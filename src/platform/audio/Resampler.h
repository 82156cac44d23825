#pragma once
// Sample-rate conversion of a mono float stream through libswresample. The
// filter state is kept across calls, so a stream cut into chunks comes out as
// if it had been converted whole; `flush()` gives what the filter still holds
// at the end of the stream.

#include <QByteArray>

#include <span>
#include <vector>

struct SwrContext;

namespace parlen {

class Resampler {
public:
    Resampler(int inputRate, int outputRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    int inputRate() const { return m_inputRate; }
    int outputRate() const { return m_outputRate; }

    std::vector<float> process(std::span<const float> input);
    // The same, as 16-bit little-endian PCM (clipped to the 16-bit range).
    QByteArray processToS16LE(std::span<const float> input);

    std::vector<float> flush();
    QByteArray flushToS16LE();

    static QByteArray toS16LE(std::span<const float> samples);

private:
    std::vector<float> convert(const float* input, int count);

    int m_inputRate;
    int m_outputRate;
    SwrContext* m_context = nullptr;
};

} // namespace parlen
