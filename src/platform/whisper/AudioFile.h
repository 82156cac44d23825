#pragma once
// Audio input: any file the FFmpeg libraries can read (WAV, FLAC, MP3, Opus,
// ...), decoded from its first audio stream, mixed down to mono and
// resampled to 16 kHz float samples.

#include "platform/whisper/Error.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace parlen::whisper {

// Longest audio accepted, in seconds.
constexpr double kMaxAudioSeconds = 6 * 3600;
// Sample rates accepted in a file. A rate outside them is no recording but a
// forged header that would make the converter produce or chew through absurd
// amounts of samples.
constexpr int kMinFileSampleRate = 8000;
constexpr int kMaxFileSampleRate = 384000;
// Most 16 kHz samples one byte of a compressed file may decode to (lossy
// codecs give a few dozen; only long stretches of digital silence in a
// lossless file come near).
constexpr int kMaxSamplesPerCompressedByte = 4096;

// The file's audio, or an error: unreadable, not audio, a sample rate outside
// the accepted range, more samples than the file's size can hold or than
// `kMaxAudioSeconds`, or no samples at all.

Expected<std::vector<float>> loadAudioFile(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// The length of the audio in the file, in seconds, from its headers (nothing
// is decoded); nothing when the file cannot be read as audio or does not say.
std::optional<double> audioDurationSeconds(const std::string& path);

// The same, telling a file that could not be read (opening it or one of its
// reads failed: nothing is known of it) from one that holds no audio of a
// length it says.
struct AudioDuration {
    std::optional<double> seconds;
    bool unreadable = false;
};
AudioDuration measureAudioDuration(const std::string& path);

} // namespace parlen::whisper
