#pragma once
// A Whisper model read from a single file in the ggml layout of the public
// Linux model files:
//
//   uint32 magic 0x67676d6c
//   int32  n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
//          n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
//   int32  n_mel, n_fft; float32 filters[n_mel * n_fft]        (mel filter bank)
//   int32  count; count x (int32 length, bytes)                 (vocabulary)
//   until the end of the file, tensors:
//     int32 n_dims, name_length, type; int32 dims[n_dims] (fastest first);
//     name bytes; data
//
// All integers and floats are little-endian. Tensor types: f32, f16, q8_0 and
// q5_0. Every weight is converted to float32 once, at load. The loader checks
// every size against the file before reading, so a malformed or truncated
// file is refused with an error, never read out of bounds.

#include "platform/whisper/Error.h"
#include "platform/whisper/Vocabulary.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parlen::whisper {

struct HParams {
    int32_t nVocab = 0;
    int32_t nAudioCtx = 0;
    int32_t nAudioState = 0;
    int32_t nAudioHead = 0;
    int32_t nAudioLayer = 0;
    int32_t nTextCtx = 0;
    int32_t nTextState = 0;
    int32_t nTextHead = 0;
    int32_t nTextLayer = 0;
    int32_t nMels = 0;
    int32_t ftype = 0;
};

// Storage types of tensors in the file (ggml type ids).
enum class TensorType : int32_t {
    F32 = 0,
    F16 = 1,
    Q5_0 = 6,
    Q8_0 = 8,
};

struct Tensor {
    // Outermost dimension first: a linear layer's weight is {out, in}, stored
    // row by row.
    std::vector<int64_t> shape;
    TensorType fileType = TensorType::F32;
    // The values as float32; or, for the float16 matrices that only the
    // decoder's token steps read, the file's float16 bits, which halves their
    // memory and the memory read per token. Exactly one of the two is filled.
    std::vector<float> data;
    std::vector<uint16_t> half;

    std::size_t size() const { return half.empty() ? data.size() : half.size(); }
    // All values as float32.
    std::vector<float> values() const;
};

class Model {
public:
    // Encoder positions: one per two mel frames of a 30 s window.
    static constexpr int kAudioContext = 1500;
    static constexpr int kFrequencyBins = 201;

    // Reads and checks a model file. When `cancel` becomes true the load
    // stops soon with `ErrorCode::Cancelled`.
    static Expected<std::shared_ptr<const Model>> load(const std::string& path,
                                                       const std::atomic<bool>* cancel = nullptr);

    const HParams& hparams() const { return m_hparams; }
    const Vocabulary& vocabulary() const { return m_vocabulary; }
    // nMels rows of kFrequencyBins weights.
    const std::vector<float>& melFilters() const { return m_melFilters; }

    // A tensor by its name (e.g. "decoder.token_embedding.weight"); the load
    // guarantees that every tensor of the architecture is present.
    const Tensor* tensor(std::string_view name) const;
    // The float32 values of a tensor the load guaranteed (null for one kept as float16).
    const float* weights(const std::string& name) const;
    // The float16 bits of a tensor kept as float16, else null.
    const uint16_t* halfWeights(const std::string& name) const;

    std::size_t parameterCount() const;

private:
    Model(HParams hparams, std::vector<float> melFilters, Vocabulary vocabulary,
          std::map<std::string, Tensor, std::less<>> tensors);

    HParams m_hparams;
    std::vector<float> m_melFilters;
    Vocabulary m_vocabulary;
    std::map<std::string, Tensor, std::less<>> m_tensors;
};

// float16 bits to float32 (all values, including subnormals, infinities, NaN).
float halfToFloat(uint16_t bits);

} // namespace parlen::whisper
