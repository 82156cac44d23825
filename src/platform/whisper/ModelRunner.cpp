#include "platform/whisper/ModelRunner.h"

#include "platform/whisper/Compute.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace parlen::whisper {

namespace {

// Encoder positions handled at a time by the convolution and the
// feed-forward layers, which keeps their work buffers small.
constexpr int kStretch = 256;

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
    , m_rows(sz(std::max(Model::kAudioContext, m_hp.nTextCtx)))
{
    compute::initialiseThreads();
    for (int i = 0; i < m_hp.nAudioLayer; ++i)
        m_encoderLayers.push_back(layer("encoder.blocks." + std::to_string(i), false));
    for (int i = 0; i < m_hp.nTextLayer; ++i)
        m_decoderLayers.push_back(layer("decoder.blocks." + std::to_string(i), true));

    const std::size_t width = sz(m_width);
    const std::size_t layers = sz(m_hp.nTextLayer);
    m_crossCache.reset(new uint16_t[layers * 2 * sz(Model::kAudioContext) * width]);
    m_selfCache.reset(new uint16_t[layers * 2 * sz(m_hp.nTextCtx) * width]);
    m_x.resize(m_rows * width);
    m_norm.resize(std::max(m_rows * width, sz(kStretch) * width * 3));
    m_queryKey.resize(2 * m_rows * width);
    m_value.resize(std::max(m_rows * width, sz(kWindowFrames) * sz(m_hp.nMels) * 3));
    m_hidden.resize(sz(kStretch) * width * 4);
}

ModelRunner::Layer ModelRunner::layer(const std::string& prefix, bool cross) const
{
    auto w = [&](const std::string& name) { return m_model->weights(prefix + "." + name); };
    auto matrix = [&](const std::string& name) { return m_model->matrix(prefix + "." + name); };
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
        l.crossKeyW = matrix("cross_attn.key.weight");
        l.crossValueW = matrix("cross_attn.value.weight");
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

compute::HalfCache ModelRunner::crossCache(int layer) const
{
    const std::size_t size = sz(Model::kAudioContext) * sz(m_width);
    uint16_t* keys = m_crossCache.get() + 2 * sz(layer) * size;
    return { keys, keys + size, m_hp.nTextHead, m_width / m_hp.nTextHead, Model::kAudioContext };
}

compute::HalfCache ModelRunner::selfCache(int layer) const
{
    const std::size_t size = sz(m_hp.nTextCtx) * sz(m_width);
    uint16_t* keys = m_selfCache.get() + 2 * sz(layer) * size;
    return { keys, keys + size, m_hp.nTextHead, m_width / m_hp.nTextHead, m_hp.nTextCtx };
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
    const int positions = Model::kAudioContext;
    const int d = m_width;

    convolutions(mel, nMels);
    for (const Layer& w : m_encoderLayers) {
        if (cancelled(cancel))
            return false;
        encoderBlock(w);
    }
    compute::layerNorm(m_x.data(), positions, d, m_model->weights("encoder.ln_post.weight"),
                       m_model->weights("encoder.ln_post.bias"), m_norm.data());

    for (std::size_t l = 0; l < m_decoderLayers.size(); ++l) {
        const Layer& w = m_decoderLayers[l];
        compute::linear(m_norm.data(), positions, w.crossKeyW, nullptr, query());
        compute::linear(m_norm.data(), positions, w.crossValueW, w.crossValueB, key());
        compute::storeInCache(crossCache(int(l)), 0, positions, query(), key());
    }
    if (cancelled(cancel))
        return false;
    m_haveWindow = true;
    return true;
}

void ModelRunner::convolutions(const float* mel, int nMels)
{
    const int frames = kWindowFrames;
    const int positions = Model::kAudioContext;
    const int d = m_width;

    // conv1: kernel 3, padding 1, by im2col and one matrix product.
    float* columns = m_value.data();
    static_assert(kWindowFrames <= 2 * Model::kAudioContext, "the first convolution's rows fit in queries and keys");
    compute::parallelFor(sz(frames), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = columns + t * sz(nMels) * 3;
            for (int c = 0; c < nMels; ++c) {
                for (int k = 0; k < 3; ++k) {
                    const int source = int(t) + k - 1;
                    row[c * 3 + k] = source >= 0 && source < frames ? mel[sz(c) * sz(frames) + sz(source)] : 0.0f;
                }
            }
        }
    });
    float* conv1 = query();
    compute::linear(columns, frames, m_model->matrix("encoder.conv1.weight"), m_model->weights("encoder.conv1.bias"),
                    conv1);
    compute::gelu(conv1, sz(frames) * sz(d));

    // conv2: kernel 3, stride 2, padding 1, a stretch of positions at a time.
    const Matrix conv2 = m_model->matrix("encoder.conv2.weight");
    const float* conv2Bias = m_model->weights("encoder.conv2.bias");
    columns = m_norm.data();
    for (int first = 0; first < positions; first += kStretch) {
        const int count = std::min(kStretch, positions - first);
        compute::parallelFor(sz(count), 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                float* row = columns + i * sz(d) * 3;
                for (int k = 0; k < 3; ++k) {
                    const int source = 2 * (first + int(i)) + k - 1;
                    const bool inside = source >= 0 && source < frames;
                    const float* in = conv1 + sz(std::max(source, 0)) * sz(d);
                    for (int c = 0; c < d; ++c)
                        row[c * 3 + k] = inside ? in[c] : 0.0f;
                }
            }
        });
        compute::linear(columns, count, conv2, conv2Bias, m_x.data() + sz(first) * sz(d));
    }
    compute::gelu(m_x.data(), sz(positions) * sz(d));
    const float* position = m_model->weights("encoder.positional_embedding");
    for (std::size_t i = 0; i < sz(positions) * sz(d); ++i)
        m_x[i] += position[i];
}

void ModelRunner::encoderBlock(const Layer& w)
{
    const int n = Model::kAudioContext;
    const int d = m_width;
    const int heads = m_hp.nAudioHead;
    compute::layerNorm(m_x.data(), n, d, w.attnLnW, w.attnLnB, m_norm.data());
    compute::linear(m_norm.data(), n, w.queryW, w.queryB, query());
    compute::linear(m_norm.data(), n, w.keyW, nullptr, key());
    compute::linear(m_norm.data(), n, w.valueW, w.valueB, m_value.data());
    compute::attention(query(), n, key(), m_value.data(), n, d, heads, d / heads, -1, m_norm.data());
    compute::linearAccumulate(m_norm.data(), n, w.outW, w.outB, m_x.data());
    feedForward(w, n);
}

void ModelRunner::feedForward(const Layer& w, int rows)
{
    const int d = m_width;
    compute::layerNorm(m_x.data(), rows, d, w.mlpLnW, w.mlpLnB, m_norm.data());
    for (int first = 0; first < rows; first += kStretch) {
        const int count = std::min(kStretch, rows - first);
        const compute::Projection up { w.fc1W, w.fc1B, m_hidden.data(), false, true };
        compute::project(m_norm.data() + sz(first) * sz(d), count, std::span(&up, 1));
        compute::linearAccumulate(m_hidden.data(), count, w.fc2W, w.fc2B, m_x.data() + sz(first) * sz(d));
    }
}

void ModelRunner::decoderBlock(const Layer& w, int index, int count, int past)
{
    const int d = m_width;
    const compute::HalfCache self = selfCache(index);
    const compute::HalfCache cross = crossCache(index);

    compute::layerNorm(m_x.data(), count, d, w.attnLnW, w.attnLnB, m_norm.data());
    const std::array<compute::Projection, 3> queryKeyValue { {
        { w.queryW, w.queryB, query(), false, false },
        { w.keyW, nullptr, key(), false, false },
        { w.valueW, w.valueB, m_value.data(), false, false },
    } };
    compute::project(m_norm.data(), count, queryKeyValue);
    compute::storeInCache(self, past, count, key(), m_value.data());
    compute::attendCached(query(), count, d, self, past + 1, 1, m_norm.data());
    compute::linearAccumulate(m_norm.data(), count, w.outW, w.outB, m_x.data());

    compute::layerNorm(m_x.data(), count, d, w.crossLnW, w.crossLnB, m_norm.data());
    compute::linear(m_norm.data(), count, w.crossQueryW, w.crossQueryB, query());
    compute::attendCached(query(), count, d, cross, Model::kAudioContext, 0, m_norm.data());
    compute::linearAccumulate(m_norm.data(), count, w.crossOutW, w.crossOutB, m_x.data());

    feedForward(w, count);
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
    const Matrix embedding = m_model->matrix("decoder.token_embedding.weight");
    const float* position = m_model->weights("decoder.positional_embedding");
    for (int i = 0; i < count; ++i) {
        float* x = m_x.data() + sz(i) * sz(d);
        kernels::toFloat(embedding.type, embedding.row(tokens[i]), x, sz(d));
        const float* p = position + sz(past + i) * sz(d);
        for (int j = 0; j < d; ++j)
            x[j] += p[j];
    }
    for (std::size_t l = 0; l < m_decoderLayers.size(); ++l)
        decoderBlock(m_decoderLayers[l], int(l), count, past);
    m_cached = past + count;

    compute::layerNorm(m_x.data() + sz(count - 1) * sz(d), 1, d, m_model->weights("decoder.ln.weight"),
                       m_model->weights("decoder.ln.bias"), m_norm.data());
    compute::linear(m_norm.data(), 1, embedding, nullptr, logits);
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int t = 0; t < m_hp.nVocab; ++t)
        sum += logits[t];
    return std::isfinite(sum);
}

} // namespace parlen::whisper
