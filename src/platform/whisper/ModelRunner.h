#pragma once
// The forward pass of a loaded model: the encoder over one 30-second window,
// and the decoder with a key/value cache of its own positions and the
// cross-attention keys/values of the encoded window, both kept as float16
// (they are read at every decoding step, and half the bytes is half the
// time). One runner serves one transcription at a time; runners of the same
// model are independent.

#include "platform/whisper/Compute.h"
#include "platform/whisper/Decoding.h"
#include "platform/whisper/Model.h"

#include <memory>
#include <vector>

namespace parlen::whisper {

class ModelRunner final : public LogitsSource {
public:
    explicit ModelRunner(std::shared_ptr<const Model> model);

    int vocabularySize() const override;
    int textContextSize() const override;
    // `mel` holds hparams().nMels rows of kWindowFrames values.
    bool encode(const float* mel, int nMels, const std::atomic<bool>* cancel) override;
    // Also false when the logits are not finite numbers (a model with broken weights).
    bool decode(const int* tokens, int count, int past, float* logits) override;

    // The encoder's output of the last window: kAudioContext rows of the
    // model width. Valid until the next decode.
    const float* encoderOutput() const { return m_norm.data(); }

private:
    struct Layer {
        const float* attnLnW;
        const float* attnLnB;
        Matrix queryW;
        const float* queryB;
        Matrix keyW;
        Matrix valueW;
        const float* valueB;
        Matrix outW;
        const float* outB;
        const float* crossLnW = nullptr;
        const float* crossLnB = nullptr;
        Matrix crossQueryW;
        const float* crossQueryB = nullptr;
        Matrix crossKeyW;
        Matrix crossValueW;
        const float* crossValueB = nullptr;
        Matrix crossOutW;
        const float* crossOutB = nullptr;
        const float* mlpLnW;
        const float* mlpLnB;
        Matrix fc1W;
        const float* fc1B;
        Matrix fc2W;
        const float* fc2B;
    };

    Layer layer(const std::string& prefix, bool cross) const;
    void convolutions(const float* mel, int nMels);
    void encoderBlock(const Layer& w);
    void decoderBlock(const Layer& w, int index, int count, int past);
    // x += fc2(gelu(fc1(layerNorm(x)))) over `rows` rows, a stretch at a time.
    void feedForward(const Layer& w, int rows);
    compute::HalfCache crossCache(int layer) const;
    compute::HalfCache selfCache(int layer) const;
    float* query() { return m_queryKey.data(); }
    float* key() { return m_queryKey.data() + m_rows * std::size_t(m_width); }

    std::shared_ptr<const Model> m_model;
    const HParams& m_hp;
    int m_width;
    std::size_t m_rows;
    std::vector<Layer> m_encoderLayers;
    std::vector<Layer> m_decoderLayers;

    // Per decoder layer, keys then values, head by head (compute::HalfCache).
    // Left uninitialised: memory is only used once positions are written,
    // and a window rarely fills half of the text context.
    std::unique_ptr<uint16_t[]> m_crossCache;
    std::unique_ptr<uint16_t[]> m_selfCache;
    int m_cached = 0;
    bool m_haveWindow = false;

    // Work buffers, m_rows rows of the model width each (or more). The
    // convolutions use them too: the values hold the first convolution's
    // input, queries and keys lie back to back and hold its 3000 rows of
    // output, and the norm holds the second convolution's input.
    std::vector<float> m_x;
    std::vector<float> m_norm;
    std::vector<float> m_queryKey;
    std::vector<float> m_value;
    std::vector<float> m_hidden;
};

} // namespace parlen::whisper
