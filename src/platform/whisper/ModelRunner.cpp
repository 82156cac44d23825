#include "platform/whisper/ModelRunner.h"

#include "platform/whisper/Compute.h"

#include <algorithm>

namespace parlen::whisper {

namespace {

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

std::size_t sz(int v)
{
    return static_cast<std::size_t>(v);
}

} // namespace

ModelRunner::ModelRunner(std::shared_ptr<const Model> model)
    : m_model(std::move(model))
    , m_hp(m_model->hparams())
    , m_width(m_hp.nAudioState)
{
    compute::initialiseThreads();
    for (int i = 0; i < m_hp.nAudioLayer; ++i)
        m_encoderLayers.push_back(layer("encoder.blocks." + std::to_string(i), false));
    for (int i = 0; i < m_hp.nTextLayer; ++i)
        m_decoderLayers.push_back(layer("decoder.blocks." + std::to_string(i), true));

    const std::size_t width = sz(m_width);
    const std::size_t rows = sz(std::max(Model::kAudioContext, m_hp.nTextCtx));
    m_encoded.resize(sz(Model::kAudioContext) * width);
    m_crossKeys.assign(sz(m_hp.nTextLayer), std::vector<float>(sz(Model::kAudioContext) * width));
    m_crossValues.assign(sz(m_hp.nTextLayer), std::vector<float>(sz(Model::kAudioContext) * width));
    m_selfKeys.assign(sz(m_hp.nTextLayer), std::vector<float>(sz(m_hp.nTextCtx) * width));
    m_selfValues.assign(sz(m_hp.nTextLayer), std::vector<float>(sz(m_hp.nTextCtx) * width));
    for (auto* buffer : { &m_x, &m_norm, &m_query, &m_key, &m_value, &m_attention })
        buffer->resize(rows * width);
    m_hidden.resize(rows * width * 4);
}

ModelRunner::Layer ModelRunner::layer(const std::string& prefix, bool cross) const
{
    auto w = [&](const std::string& name) { return m_model->weights(prefix + "." + name); };
    auto matrix = [&](const std::string& name) {
        return compute::Weights(m_model->weights(prefix + "." + name), m_model->halfWeights(prefix + "." + name));
    };
    Layer l;
    l.attnLnW = w("attn_ln.weight");
    l.attnLnB = w("attn_ln.bias");
    l.queryW = matrix("attn.query.weight");
    l.queryB = w("attn.query.bias");
    l.keyW = matrix("attn.key.weight");
    l.valueW = matrix("attn.value.weight");
    l.valueB = w("attn.value.bias");
    l.outW = matrix("attn.out.weight");
    l.outB = w("attn.out.bias");
    if (cross) {
        l.crossLnW = w("cross_attn_ln.weight");
        l.crossLnB = w("cross_attn_ln.bias");
        l.crossQueryW = matrix("cross_attn.query.weight");
        l.crossQueryB = w("cross_attn.query.bias");
        l.crossKeyW = w("cross_attn.key.weight");
        l.crossValueW = w("cross_attn.value.weight");
        l.crossValueB = w("cross_attn.value.bias");
        l.crossOutW = matrix("cross_attn.out.weight");
        l.crossOutB = w("cross_attn.out.bias");
    }
    l.mlpLnW = w("mlp_ln.weight");
    l.mlpLnB = w("mlp_ln.bias");
    l.fc1W = matrix("mlp.0.weight");
    l.fc1B = w("mlp.0.bias");
    l.fc2W = matrix("mlp.2.weight");
    l.fc2B = w("mlp.2.bias");
    return l;
}

int ModelRunner::vocabularySize() const
{
    return m_hp.nVocab;
}

int ModelRunner::textContextSize() const
{
    return m_hp.nTextCtx;
}

bool ModelRunner::encode(const float* mel, int nMels, const std::atomic<bool>* cancel)
{
    if (nMels != m_hp.nMels)
        return false;
    m_haveWindow = false;
    m_cached = 0;
    const int frames = kWindowFrames;
    const int positions = Model::kAudioContext;
    const int d = m_width;

    // conv1: kernel 3, padding 1, by im2col and one matrix product.
    std::vector<float> columns(sz(frames) * sz(nMels) * 3);
    compute::parallelFor(sz(frames), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = columns.data() + t * sz(nMels) * 3;
            for (int c = 0; c < nMels; ++c) {
                for (int k = 0; k < 3; ++k) {
                    const int source = int(t) + k - 1;
                    row[c * 3 + k] = source >= 0 && source < frames ? mel[sz(c) * sz(frames) + sz(source)] : 0.0f;
                }
            }
        }
    });
    std::vector<float> conv1(sz(frames) * sz(d));
    compute::linear(columns.data(), frames, nMels * 3, m_model->weights("encoder.conv1.weight"),
                    m_model->weights("encoder.conv1.bias"), d, conv1.data());
    compute::gelu(conv1.data(), conv1.size());
    if (cancelled(cancel))
        return false;

    // conv2: kernel 3, stride 2, padding 1.
    columns.assign(sz(positions) * sz(d) * 3, 0.0f);
    compute::parallelFor(sz(positions), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = columns.data() + t * sz(d) * 3;
            for (int k = 0; k < 3; ++k) {
                const int source = 2 * int(t) + k - 1;
                if (source < 0 || source >= frames)
                    continue;
                const float* in = conv1.data() + sz(source) * sz(d);
                for (int c = 0; c < d; ++c)
                    row[c * 3 + k] = in[c];
            }
        }
    });
    conv1 = {};
    compute::linear(columns.data(), positions, d * 3, m_model->weights("encoder.conv2.weight"),
                    m_model->weights("encoder.conv2.bias"), d, m_x.data());
    columns = {};
    compute::gelu(m_x.data(), sz(positions) * sz(d));
    const float* position = m_model->weights("encoder.positional_embedding");
    for (std::size_t i = 0; i < sz(positions) * sz(d); ++i)
        m_x[i] += position[i];

    for (const Layer& w : m_encoderLayers) {
        if (cancelled(cancel))
            return false;
        encoderBlock(w);
    }
    compute::layerNorm(m_x.data(), positions, d, m_model->weights("encoder.ln_post.weight"),
                       m_model->weights("encoder.ln_post.bias"), m_encoded.data());

    for (std::size_t l = 0; l < m_decoderLayers.size(); ++l) {
        const Layer& w = m_decoderLayers[l];
        compute::linear(m_encoded.data(), positions, d, w.crossKeyW, nullptr, d, m_crossKeys[l].data());
        compute::linear(m_encoded.data(), positions, d, w.crossValueW, w.crossValueB, d, m_crossValues[l].data());
    }
    if (cancelled(cancel))
        return false;
    m_haveWindow = true;
    return true;
}

void ModelRunner::encoderBlock(const Layer& w)
{
    const int n = Model::kAudioContext;
    const int d = m_width;
    const int heads = m_hp.nAudioHead;
    compute::layerNorm(m_x.data(), n, d, w.attnLnW, w.attnLnB, m_norm.data());
    compute::linear(m_norm.data(), n, d, w.queryW, w.queryB, d, m_query.data());
    compute::linear(m_norm.data(), n, d, w.keyW, nullptr, d, m_key.data());
    compute::linear(m_norm.data(), n, d, w.valueW, w.valueB, d, m_value.data());
    compute::attention(m_query.data(), n, m_key.data(), m_value.data(), n, d, heads, d / heads, -1,
                       m_attention.data(), m_scores);
    compute::linearAccumulate(m_attention.data(), n, d, w.outW, w.outB, d, m_x.data());

    compute::layerNorm(m_x.data(), n, d, w.mlpLnW, w.mlpLnB, m_norm.data());
    compute::linear(m_norm.data(), n, d, w.fc1W, w.fc1B, 4 * d, m_hidden.data());
    compute::gelu(m_hidden.data(), sz(n) * sz(4 * d));
    compute::linearAccumulate(m_hidden.data(), n, 4 * d, w.fc2W, w.fc2B, d, m_x.data());
}

void ModelRunner::decoderBlock(const Layer& w, int index, int count, int past)
{
    const int d = m_width;
    const int heads = m_hp.nTextHead;
    const std::size_t layer = sz(index);
    float* keys = m_selfKeys[layer].data();
    float* values = m_selfValues[layer].data();

    compute::layerNorm(m_x.data(), count, d, w.attnLnW, w.attnLnB, m_norm.data());
    compute::linear(m_norm.data(), count, d, w.queryW, w.queryB, d, m_query.data());
    compute::linear(m_norm.data(), count, d, w.keyW, nullptr, d, keys + sz(past) * sz(d));
    compute::linear(m_norm.data(), count, d, w.valueW, w.valueB, d, values + sz(past) * sz(d));
    compute::attention(m_query.data(), count, keys, values, past + count, d, heads, d / heads, past,
                       m_attention.data(), m_scores);
    compute::linearAccumulate(m_attention.data(), count, d, w.outW, w.outB, d, m_x.data());

    compute::layerNorm(m_x.data(), count, d, w.crossLnW, w.crossLnB, m_norm.data());
    compute::linear(m_norm.data(), count, d, w.crossQueryW, w.crossQueryB, d, m_query.data());
    compute::attention(m_query.data(), count, m_crossKeys[layer].data(), m_crossValues[layer].data(),
                       Model::kAudioContext, d, heads, d / heads, -1, m_attention.data(), m_scores);
    compute::linearAccumulate(m_attention.data(), count, d, w.crossOutW, w.crossOutB, d, m_x.data());

    compute::layerNorm(m_x.data(), count, d, w.mlpLnW, w.mlpLnB, m_norm.data());
    compute::linear(m_norm.data(), count, d, w.fc1W, w.fc1B, 4 * d, m_hidden.data());
    compute::gelu(m_hidden.data(), sz(count) * sz(4 * d));
    compute::linearAccumulate(m_hidden.data(), count, 4 * d, w.fc2W, w.fc2B, d, m_x.data());
}

bool ModelRunner::decode(const int* tokens, int count, int past, float* logits)
{
    if (!m_haveWindow || count < 1 || past < 0 || past > m_cached || past + count > m_hp.nTextCtx)
        return false;
    for (int i = 0; i < count; ++i) {
        if (tokens[i] < 0 || tokens[i] >= m_hp.nVocab)
            return false;
    }
    const int d = m_width;
    const compute::Weights embedding(m_model->weights("decoder.token_embedding.weight"),
                                     m_model->halfWeights("decoder.token_embedding.weight"));
    const float* position = m_model->weights("decoder.positional_embedding");
    for (int i = 0; i < count; ++i) {
        const std::size_t row = sz(tokens[i]) * sz(d);
        const float* p = position + sz(past + i) * sz(d);
        float* x = m_x.data() + sz(i) * sz(d);
        for (int j = 0; j < d; ++j)
            x[j] = (embedding.f16 ? halfToFloat(embedding.f16[row + sz(j)]) : embedding.f32[row + sz(j)]) + p[j];
    }
    for (std::size_t l = 0; l < m_decoderLayers.size(); ++l)
        decoderBlock(m_decoderLayers[l], int(l), count, past);
    m_cached = past + count;

    compute::layerNorm(m_x.data() + sz(count - 1) * sz(d), 1, d, m_model->weights("decoder.ln.weight"),
                       m_model->weights("decoder.ln.bias"), m_norm.data());
    compute::linear(m_norm.data(), 1, d, embedding, nullptr, m_hp.nVocab, logits);
    return true;
}

} // namespace parlen::whisper
