#pragma once
// The engine's entry point: transcribes 16 kHz mono samples, or an audio file,
// with a loaded model.
//
//   auto model = whisper::Model::load(path);            // once; shareable
//   whisper::Transcriber transcriber(model.value());
//   whisper::DecodeOptions options;
//   options.language = "cs";
//   auto result = transcriber.transcribe(samples, options, &cancelFlag);
//
// `transcribe` may run on any thread, and several may run at once (each call
// has its own decoder state); raising the cancellation flag ends a call with
// `ErrorCode::Cancelled` at the next window or decoder step.

#include "platform/whisper/Decoding.h"
#include "platform/whisper/Model.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlen::whisper {

class ModelRunner;

class Transcriber {
public:
    explicit Transcriber(std::shared_ptr<const Model> model);
    ~Transcriber();
    Transcriber(Transcriber&&) = delete;

    const Model& model() const { return *m_model; }

    Expected<Transcript> transcribe(const std::vector<float>& samples16k, const DecodeOptions& options,
                                    const std::atomic<bool>* cancel = nullptr) const;
    // Decodes the file through `loadAudioFile`, then transcribes it.
    Expected<Transcript> transcribeFile(const std::string& path, const DecodeOptions& options,
                                        const std::atomic<bool>* cancel = nullptr) const;

private:
    std::shared_ptr<const Model> m_model;
    // The decoder state of the last call, kept for the next one (a few
    // hundred megabytes for the larger models, cheaper to keep than to
    // allocate again). A call that finds it taken makes its own.
    mutable std::mutex m_idleMutex;
    mutable std::unique_ptr<ModelRunner> m_idle;
};

} // namespace parlen::whisper
