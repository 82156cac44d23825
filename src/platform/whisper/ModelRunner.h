#pragma once
// The forward pass of a loaded model: the encoder over one 30-second window,
// and the decoder with a key/value cache of its own positions and the
// cross-attention keys/values of the encoded window. One runner serves one
// transcription at a time; runners of the same model are independent.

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
    bool decode(const int* tokens, int count, int past, float* logits) override;

    // The encoder's output of the last window: kAudioContext rows of the model width.
    const std::vector<float>& encoderOutput() const { return m_encoded; }

private:
    struct Layer {
        const float* attnLnW;
        const float* attnLnB;
        compute::Weights queryW;
        const float* queryB;
        compute::Weights keyW;
        compute::Weights valueW;
        const float* valueB;
        compute::Weights outW;
        const float* outB;
        const float* crossLnW = nullptr;
        const float* crossLnB = nullptr;
        compute::Weights crossQueryW;
        const float* crossQueryB = nullptr;
        const float* crossKeyW = nullptr;
        const float* crossValueW = nullptr;
        const float* crossValueB = nullptr;
        compute::Weights crossOutW;
        const float* crossOutB = nullptr;
        const float* mlpLnW;
        const float* mlpLnB;
        compute::Weights fc1W;
        const float* fc1B;
        compute::Weights fc2W;
        const float* fc2B;
    };

    Layer layer(const std::string& prefix, bool cross) const;
    void encoderBlock(const Layer& w);
    void decoderBlock(const Layer& w, int index, int count, int past);

    std::shared_ptr<const Model> m_model;
    const HParams& m_hp;
    int m_width;
    std::vector<Layer> m_encoderLayers;
    std::vector<Layer> m_decoderLayers;

    std::vector<float> m_encoded;
    std::vector<std::vector<float>> m_crossKeys;
    std::vector<std::vector<float>> m_crossValues;
    std::vector<std::vector<float>> m_selfKeys;
    std::vector<std::vector<float>> m_selfValues;
    int m_cached = 0;
    bool m_haveWindow = false;

    // Work buffers.
    std::vector<float> m_x;
    std::vector<float> m_norm;
    std::vector<float> m_query;
    std::vector<float> m_key;
    std::vector<float> m_value;
    std::vector<float> m_attention;
    std::vector<float> m_hidden;
    std::vector<float> m_scores;
};

} // namespace parlen::whisper
