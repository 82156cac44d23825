#pragma once
// Decoding: the options of a transcription, its result, and the loop that
// walks long audio in 30-second windows. Each window is encoded once and
// decoded greedily at temperature 0; when the result looks wrong (too
// repetitive, too unlikely) it is decoded again at rising temperatures with
// top-k sampling. With timestamps on, the next window starts at the last
// complete segment's end. Results are plain text: special and timestamp
// tokens never reach a segment's text.

#include "platform/whisper/Error.h"
#include "platform/whisper/MelSpectrogram.h"
#include "platform/whisper/Vocabulary.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlen::whisper {

enum class Task {
    Transcribe,
    Translate,
};

struct DecodeOptions {
    // A language code ("cs", "en", ...). Empty or "auto" detects the language
    // on the first window.
    std::string language = "en";
    Task task = Task::Transcribe;
    // First temperature, then `temperatureFallbackCount` more, each higher by
    // `temperatureIncrement` (0, 0.2, ... 1.0 by default).
    float temperature = 0.0f;
    float temperatureIncrement = 0.2f;
    int temperatureFallbackCount = 5;
    // Most tokens sampled per window (also bounded by the model's context).
    int sampleLength = 224;
    // Above temperature 0, sample among this many most likely tokens (0: all).
    int topK = 5;
    bool withoutTimestamps = false;
    // Latest allowed first timestamp of a window, in seconds.
    std::optional<float> maxInitialTimestamp;
    // Forbid a blank or the end of text as the first sampled token.
    bool suppressBlank = false;
    // Further token ids never to sample (special tokens are never sampled).
    std::vector<int> suppressTokens;
    // A window is decoded again at the next temperature when its text
    // compresses better than this ratio (gzip-style, it repeats itself) ...
    std::optional<float> compressionRatioThreshold = 2.4f;
    // ... or its average token log-probability is below this ...
    std::optional<float> logProbThreshold = -1.0f;
    // ... or the log-probability of its first text token is below this.
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    // A window whose no-speech probability is above this is not decoded
    // again, and is dropped as silence when its log-probability is also
    // below `logProbThreshold`.
    std::optional<float> noSpeechThreshold = 0.6f;
    // Seed of the sampling at temperatures above 0.
    uint32_t seed = 0;
};

struct Segment {
    std::string text; // UTF-8, as the model wrote it (usually with a leading space)
    double start = 0; // seconds from the start of the audio
    double end = 0;
    // How the window holding this segment was decoded.
    float temperature = 0;
    float averageLogProb = 0;
    float compressionRatio = 0;
    float noSpeechProb = 0;
};

struct Transcript {
    std::vector<Segment> segments;
    std::string language; // the code used (the explicit one, or the detected one)
};

// What the decoding loop needs of a model: encode a window, then feed tokens
// and read the logits of the last one. The real model implements it; tests
// script it.
class LogitsSource {
public:
    virtual ~LogitsSource() = default;
    virtual int vocabularySize() const = 0;
    // Positions the decoder can hold.
    virtual int textContextSize() const = 0;
    // Encodes one window: nMels rows of kWindowFrames values. Returns false
    // when `cancel` was raised meanwhile.
    virtual bool encode(const float* mel, int nMels, const std::atomic<bool>* cancel) = 0;
    // Feeds `count` tokens at positions [past, past + count), forgetting any
    // cached positions from `past` on, and writes the logits that follow the
    // last of them to `logits` (vocabularySize() values). Returns false on
    // invalid arguments.
    virtual bool decode(const int* tokens, int count, int past, float* logits) = 0;
};

// Transcribes the whole spectrogram.
Expected<Transcript> decodeWindows(LogitsSource& source, const Vocabulary& vocabulary, const LogMel& mel,
                                   const DecodeOptions& options, const std::atomic<bool>* cancel = nullptr);

// Length of the UTF-8 bytes over the length of their zlib compression.
float compressionRatio(const std::string& bytes);

} // namespace parlen::whisper
