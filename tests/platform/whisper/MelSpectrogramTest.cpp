// The log-mel front end against a spectrogram computed here, independently,
// with a plain DFT in double precision.
#include "platform/whisper/MelSpectrogram.h"

#include "TestModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace parlen::whisper;

namespace {

// The audio followed by 30 s of silence, reflect-padded by 200 samples on
// both sides; frame t covers padded samples [160 t, 160 t + 400).
std::vector<double> referenceLogMel(const std::vector<float>& audio, const std::vector<float>& filters, int nMels)
{
    std::vector<double> signal(audio.begin(), audio.end());
    signal.resize(audio.size() + 480000, 0.0);
    std::vector<double> padded;
    for (int i = 200; i >= 1; --i)
        padded.push_back(signal[std::size_t(i)]);
    padded.insert(padded.end(), signal.begin(), signal.end());
    for (int i = 1; i <= 200; ++i)
        padded.push_back(signal[signal.size() - 1 - std::size_t(i)]);

    const int frames = int(signal.size() / 160);
    std::vector<double> mel(std::size_t(nMels) * std::size_t(frames), 0.0);
    std::vector<double> power(201);
    for (int t = 0; t < frames; ++t) {
        bool silent = true;
        for (int n = 0; n < 400 && silent; ++n)
            silent = padded[std::size_t(t) * 160 + std::size_t(n)] == 0.0;
        if (silent)
            continue;
        for (int k = 0; k <= 200; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400);
                const double x = padded[std::size_t(t) * 160 + std::size_t(n)] * w;
                re += x * std::cos(2 * std::numbers::pi * k * n / 400);
                im -= x * std::sin(2 * std::numbers::pi * k * n / 400);
            }
            power[std::size_t(k)] = re * re + im * im;
        }
        for (int m = 0; m < nMels; ++m) {
            double sum = 0;
            for (int k = 0; k <= 200; ++k)
                sum += filters[std::size_t(m) * 201 + std::size_t(k)] * power[std::size_t(k)];
            mel[std::size_t(m) * std::size_t(frames) + std::size_t(t)] = sum;
        }
    }
    double maximum = -INFINITY;
    for (double& v : mel) {
        v = std::log10(std::max(v, 1e-10));
        maximum = std::max(maximum, v);
    }
    for (double& v : mel)
        v = (std::max(v, maximum - 8.0) + 4.0) / 4.0;
    return mel;
}

} // namespace

TEST(WhisperMelSpectrogram, MatchesAnIndependentSpectrogramOfASine)
{
    for (int nMels : { 80, 128 }) {
        SCOPED_TRACE(nMels);
        // 0.7 s (not a whole number of hops) of 440 Hz with a quieter 3 kHz tone.
        std::vector<float> audio(11230);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            const double t = double(i) / 16000.0;
            audio[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * t) + 0.05 * std::sin(2 * std::numbers::pi * 3000 * t));
        }
        const auto filters = whisper_test::melFilterBank(nMels);
        const LogMel mel = computeLogMel(audio.data(), audio.size(), filters, nMels);
        ASSERT_EQ(mel.nMels, nMels);
        EXPECT_EQ(mel.contentFrames, 70);
        EXPECT_EQ(mel.nFrames, 3070);
        ASSERT_EQ(mel.data.size(), std::size_t(nMels) * 3070);

        const auto expected = referenceLogMel(audio, filters, nMels);
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::fabs(expected[i] - mel.data[i]));
        EXPECT_LT(worst, 2e-3);

        // The 440 Hz band is the loudest, in the middle of the sound.
        int loudest = 0;
        for (int m = 0; m < nMels; ++m) {
            if (mel.data[std::size_t(m) * 3070 + 35] > mel.data[std::size_t(loudest) * 3070 + 35])
                loudest = m;
        }
        const double hz = 440.0;
        EXPECT_GT(filters[std::size_t(loudest) * 201 + std::size_t(std::lround(hz / 40.0))], 0.0f);
    }
}

TEST(WhisperMelSpectrogram, SilenceIsFlat)
{
    const auto filters = whisper_test::melFilterBank(80);
    const LogMel empty = computeLogMel(nullptr, 0, filters, 80);
    EXPECT_EQ(empty.contentFrames, 0);
    EXPECT_EQ(empty.nFrames, 3000);
    for (float v : empty.data)
        ASSERT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
}
