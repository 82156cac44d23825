#pragma once
// The log-mel front end: 16 kHz samples to the normalised log-mel spectrogram
// the encoder reads (400-sample periodic Hann window, hop 160, power spectrum
// through the model's mel filters, log10 floored at 1e-10, clipped to 8
// below the maximum, then (x + 4) / 4).

#include <cstddef>
#include <vector>

namespace parlen::whisper {

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
constexpr int kHopLength = 160;
constexpr int kFrequencyBins = kFftSize / 2 + 1;
constexpr int kWindowSamples = 30 * kSampleRate;
constexpr int kWindowFrames = kWindowSamples / kHopLength; // 3000

struct LogMel {
    int nMels = 0;
    // Frames of the audio itself; the spectrogram holds kWindowFrames more,
    // computed over 30 s of silence appended to the audio.
    int contentFrames = 0;
    int nFrames = 0;
    // nMels rows of nFrames values.
    std::vector<float> data;
};

// `filters` holds nMels rows of kFrequencyBins weights.
LogMel computeLogMel(const float* samples, std::size_t count, const std::vector<float>& filters, int nMels);

} // namespace parlen::whisper
