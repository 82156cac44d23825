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
// All integers and floats are little-endian. Tensor types: f32, f16, q8_0,
// q5_0 and q5_1 (Kernels.h). The file is mapped into memory and the weight
// matrices stay there in their stored form, so a model costs about its file
// size; only the vectors (norms, biases) and the positional embeddings are
// converted to float32 at load. The loader checks every size against the
// file before it is used, with arithmetic that cannot overflow, and refuses
// non-finite values in the vectors, the embeddings and the mel filters, so a
// malformed, truncated or foreign file is refused with an error, never read
// out of bounds.
//
// The mapping reads the file as it is on disk: the file must not be
// truncated in place while a model uses it (replacing it by a rename, or
// deleting it, is safe).

#include "platform/whisper/Error.h"
#include "platform/whisper/Kernels.h"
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

struct Tensor {
    // Outermost dimension first: a linear layer's weight is {out, in}, stored
    // row by row.
    std::vector<int64_t> shape;
    TensorType type = TensorType::F32;
    // The values as float32, for the vectors, the positional embeddings and
    // float32 matrices; or else the stored bytes in the mapped file. Exactly
    // one of the two is set.
    std::vector<float> data;
    const uint8_t* stored = nullptr;

    std::size_t size() const;
    // All values as float32.
    std::vector<float> values() const;
    // The tensor as a matrix of shape[0] rows.
    Matrix matrix() const;
};

class Model {
public:
    // Encoder positions: one per two mel frames of a 30 s window.
    static constexpr int kAudioContext = 1500;
    static constexpr int kFrequencyBins = 201;

    ~Model();

    // Maps, reads and checks a model file, then reads the whole mapping once
    // so that the first transcription does not wait for the disk. When
    // `cancel` becomes true the load stops soon with `ErrorCode::Cancelled`.
    static Expected<std::shared_ptr<const Model>> load(const std::string& path,
                                                       const std::atomic<bool>* cancel = nullptr);

    const HParams& hparams() const { return m_hparams; }
    const Vocabulary& vocabulary() const { return m_vocabulary; }
    // nMels rows of kFrequencyBins weights.
    const std::vector<float>& melFilters() const { return m_melFilters; }

    // A tensor by its name (e.g. "decoder.token_embedding.weight"); the load
    // guarantees that every tensor of the architecture is present.
    const Tensor* tensor(std::string_view name) const;
    // The float32 values of a vector or positional embedding the load guaranteed.
    const float* weights(std::string_view name) const;
    // A weight matrix the load guaranteed, in its stored form.
    Matrix matrix(std::string_view name) const;

    std::size_t parameterCount() const;

private:
    struct Mapping;
    Model(HParams hparams, std::vector<float> melFilters, Vocabulary vocabulary,
          std::map<std::string, Tensor, std::less<>> tensors, std::unique_ptr<Mapping> mapping);

    HParams m_hparams;
    std::vector<float> m_melFilters;
    Vocabulary m_vocabulary;
    std::map<std::string, Tensor, std::less<>> m_tensors;
    std::unique_ptr<Mapping> m_mapping;
};

} // namespace parlen::whisper
