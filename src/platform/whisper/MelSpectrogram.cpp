#include "platform/whisper/MelSpectrogram.h"

#include "platform/whisper/Compute.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace parlen::whisper {

namespace {

constexpr int kSpectrumColumns = 2 * kFrequencyBins; // real and imaginary parts
constexpr std::size_t kBlockFrames = 128;

struct Tables {
    std::vector<float> window;
    // kFftSize rows of (cos, -sin) pairs for every frequency bin.
    std::vector<float> dft;
};

const Tables& tables()
{
    static const Tables t = [] {
        Tables result;
        result.window.resize(kFftSize);
        for (int n = 0; n < kFftSize; ++n)
            result.window[n] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));
        result.dft.resize(std::size_t(kFftSize) * kSpectrumColumns);
        for (int n = 0; n < kFftSize; ++n) {
            for (int k = 0; k < kFrequencyBins; ++k) {
                const double angle = 2.0 * std::numbers::pi * double((int64_t(n) * k) % kFftSize) / kFftSize;
                result.dft[std::size_t(n) * kSpectrumColumns + 2 * k] = float(std::cos(angle));
                result.dft[std::size_t(n) * kSpectrumColumns + 2 * k + 1] = float(-std::sin(angle));
            }
        }
        return result;
    }();
    return t;
}

} // namespace

LogMel computeLogMel(const float* samples, std::size_t count, const std::vector<float>& filters, int nMels)
{
    compute::initialiseThreads();
    const Tables& t = tables();
    LogMel mel;
    mel.nMels = nMels;
    mel.contentFrames = int(count / kHopLength);
    mel.nFrames = mel.contentFrames + kWindowFrames;
    mel.data.assign(std::size_t(nMels) * std::size_t(mel.nFrames), 0.0f);

    // The signal is the audio followed by 30 s of silence, reflected at both
    // ends by half a window so that frame i is centred on sample i * hop.
    const std::size_t samplesCount = count;
    const int64_t padded = int64_t(count) + kWindowSamples;
    auto sampleAt = [&](int64_t i) -> float {
        if (i < 0)
            i = -i;
        if (i >= padded)
            i = 2 * (padded - 1) - i;
        return i < int64_t(samplesCount) ? samples[i] : 0.0f;
    };

    // Blocks of frames in parallel: window, DFT as a matrix product, power,
    // then the mel filters straight into the spectrogram.
    compute::parallelFor(std::size_t(mel.nFrames), kBlockFrames, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> frames;
        thread_local std::vector<float> spectrum;
        thread_local std::vector<float> power;
        for (std::size_t first = begin; first < end; first += kBlockFrames) {
            const int count = int(std::min<std::size_t>(kBlockFrames, end - first));
            frames.resize(std::size_t(count) * kFftSize);
            spectrum.resize(std::size_t(count) * kSpectrumColumns);
            power.resize(std::size_t(count) * kFrequencyBins);
            for (int f = 0; f < count; ++f) {
                const int64_t start = int64_t(first + std::size_t(f)) * kHopLength - kFftSize / 2;
                float* frame = frames.data() + std::size_t(f) * kFftSize;
                if (start >= 0 && start + kFftSize <= int64_t(samplesCount)) {
                    for (int n = 0; n < kFftSize; ++n)
                        frame[n] = samples[start + n] * t.window[std::size_t(n)];
                } else {
                    for (int n = 0; n < kFftSize; ++n)
                        frame[n] = sampleAt(start + n) * t.window[std::size_t(n)];
                }
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, count, kSpectrumColumns, kFftSize, 1.0f,
                        frames.data(), kFftSize, t.dft.data(), kSpectrumColumns, 0.0f, spectrum.data(),
                        kSpectrumColumns);
            for (std::size_t i = 0; i < std::size_t(count) * kFrequencyBins; ++i) {
                const float re = spectrum[2 * i];
                const float im = spectrum[2 * i + 1];
                power[i] = re * re + im * im;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels, count, kFrequencyBins, 1.0f, filters.data(),
                        kFrequencyBins, power.data(), kFrequencyBins, 0.0f, mel.data.data() + first, mel.nFrames);
        }
    });

    float maximum = -INFINITY;
    for (float& v : mel.data) {
        v = std::log10(std::max(v, 1e-10f));
        maximum = std::max(maximum, v);
    }
    const float floor = maximum - 8.0f;
    for (float& v : mel.data)
        v = (std::max(v, floor) + 4.0f) / 4.0f;
    return mel;
}

} // namespace parlen::whisper
