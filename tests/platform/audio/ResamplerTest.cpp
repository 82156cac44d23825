#include "platform/audio/Resampler.h"

#include "support/FakeAudioInput.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlen;

namespace {

// Strength of `frequency` in `samples` (Goertzel), normalised to the amplitude of a pure tone.
double amplitudeAt(const std::vector<float>& samples, double frequency, int rate)
{
    const double w = 2 * M_PI * frequency / rate;
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(power) / static_cast<double>(samples.size());
}

std::vector<float> resampleInChunks(Resampler& resampler, const QList<float>& input, qsizetype chunk)
{
    std::vector<float> out;
    for (qsizetype i = 0; i < input.size(); i += chunk) {
        const auto part = resampler.process(std::span(input.constData() + i, std::min(chunk, input.size() - i)));
        out.insert(out.end(), part.begin(), part.end());
    }
    const auto tail = resampler.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace

TEST(ResamplerTest, AToneKeepsItsFrequencyAndTheStreamItsLength)
{
    const QList<float> input = test::tone(1000, 2.0, 48000);
    Resampler resampler(48000, 16000);
    const std::vector<float> out = resampleInChunks(resampler, input, 480);

    EXPECT_NEAR(static_cast<double>(out.size()), 32000.0, 2.0);
    EXPECT_NEAR(amplitudeAt(out, 1000, 16000), 0.5, 0.02);
    EXPECT_LT(amplitudeAt(out, 1500, 16000), 0.01);
}

TEST(ResamplerTest, ChunkingDoesNotChangeTheResult)
{
    const QList<float> input = test::tone(440, 1.0, 44100);
    Resampler whole(44100, 24000);
    Resampler chunked(44100, 24000);
    const std::vector<float> a = resampleInChunks(whole, input, input.size());
    const std::vector<float> b = resampleInChunks(chunked, input, 441);   // 10 ms buffers
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-5) << "sample " << i;
}

TEST(ResamplerTest, EqualRatesPassThrough)
{
    const QList<float> input = test::tone(300, 0.1, 16000);
    Resampler resampler(16000, 16000);
    const std::vector<float> out = resampler.process(std::span(input.constData(), input.size()));
    EXPECT_EQ(out, std::vector<float>(input.begin(), input.end()));
    EXPECT_TRUE(resampler.flush().empty());
}

TEST(ResamplerTest, SixteenBitOutputIsLittleEndianAndClipped)
{
    const std::vector<float> samples { 0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, NAN };
    const QByteArray bytes = Resampler::toS16LE(samples);
    ASSERT_EQ(bytes.size(), 14);
    auto at = [&](int i) {
        return static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    };
    EXPECT_EQ(at(0), 0);
    EXPECT_EQ(at(1), 32767);
    EXPECT_EQ(at(2), -32767);
    EXPECT_EQ(at(3), 32767);
    EXPECT_EQ(at(4), -32767);
    EXPECT_EQ(at(5), 16384);
    EXPECT_EQ(at(6), 0);
}
