#pragma once
// Audio input: any file the FFmpeg libraries can read (WAV, FLAC, MP3, Opus,
// ...), decoded from its first audio stream, mixed down to mono and
// resampled to 16 kHz float samples.

#include "platform/whisper/Error.h"

#include <atomic>
#include <string>
#include <vector>

namespace parlen::whisper {

// Longest audio accepted, in seconds.
constexpr double kMaxAudioSeconds = 6 * 3600;

Expected<std::vector<float>> loadAudioFile(const std::string& path, const std::atomic<bool>* cancel = nullptr);

} // namespace parlen::whisper
