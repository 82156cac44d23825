#pragma once
// A plain, slow reference of the Whisper forward pass in double precision,
// straight from the architecture: no BLAS, no cache, no threads. It reads the
// values a test model's file holds, and rounds where the engine's decoding
// steps round by design: attention keys and values held as float16, and the
// activations that meet quantised weights held as 8 bits per value (a scale
// per 32 values).

#include "TestModel.h"

#include <cmath>
#include <string>
#include <vector>

namespace whisper_test {

class Reference {
public:
    explicit Reference(const ModelSpec& spec) : m_spec(spec), m_width(spec.dims.width) { }

    // `mel`: nMels rows of 3000 frames. Returns 1500 rows of the model width.
    std::vector<double> encode(const std::vector<float>& mel) const
    {
        const int frames = 3000, positions = 1500, d = m_width, mels = m_spec.dims.nMels;
        const auto& w1 = weights("encoder.conv1.weight");
        const auto& b1 = weights("encoder.conv1.bias");
        std::vector<double> h1(std::size_t(frames) * d);
        for (int t = 0; t < frames; ++t) {
            for (int o = 0; o < d; ++o) {
                double sum = b1[std::size_t(o)];
                for (int c = 0; c < mels; ++c) {
                    for (int k = 0; k < 3; ++k) {
                        const int s = t + k - 1;
                        if (s >= 0 && s < frames)
                            sum += double(w1[(std::size_t(o) * mels + c) * 3 + k]) * mel[std::size_t(c) * frames + s];
                    }
                }
                h1[std::size_t(t) * d + o] = gelu(sum);
            }
        }
        const auto& w2 = weights("encoder.conv2.weight");
        const auto& b2 = weights("encoder.conv2.bias");
        const auto& position = weights("encoder.positional_embedding");
        std::vector<double> x(std::size_t(positions) * d);
        for (int t = 0; t < positions; ++t) {
            for (int o = 0; o < d; ++o) {
                double sum = b2[std::size_t(o)];
                for (int c = 0; c < d; ++c) {
                    for (int k = 0; k < 3; ++k) {
                        const int s = 2 * t + k - 1;
                        if (s >= 0 && s < frames)
                            sum += double(w2[(std::size_t(o) * d + c) * 3 + k]) * h1[std::size_t(s) * d + c];
                    }
                }
                x[std::size_t(t) * d + o] = gelu(sum) + position[std::size_t(t) * d + o];
            }
        }
        for (int l = 0; l < m_spec.dims.audioLayers; ++l) {
            const std::string p = "encoder.blocks." + std::to_string(l);
            const auto h = layerNorm(x, positions, p + ".attn_ln");
            const auto a = attention(linear(h, positions, p + ".attn.query"), positions,
                                     linear(h, positions, p + ".attn.key"), linear(h, positions, p + ".attn.value"),
                                     positions, false);
            add(x, linear(a, positions, p + ".attn.out"));
            mlp(x, positions, p);
        }
        return layerNorm(x, positions, "encoder.ln_post");
    }

    // Logits after every token of `tokens` (fed from position 0), given the
    // encoder output.
    std::vector<std::vector<double>> decode(const std::vector<double>& encoded, const std::vector<int>& tokens) const
    {
        const int n = int(tokens.size()), d = m_width;
        const auto& embedding = weights("decoder.token_embedding.weight");
        const auto& position = weights("decoder.positional_embedding");
        std::vector<double> x(std::size_t(n) * d);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < d; ++j)
                x[std::size_t(i) * d + j] = double(embedding[std::size_t(tokens[std::size_t(i)]) * d + j])
                    + position[std::size_t(i) * d + j];
        }
        for (int l = 0; l < m_spec.dims.textLayers; ++l) {
            const std::string p = "decoder.blocks." + std::to_string(l);
            auto h = layerNorm(x, n, p + ".attn_ln");
            auto a = attention(stepLinear(h, n, p + ".attn.query"), n, halves(stepLinear(h, n, p + ".attn.key")),
                               halves(stepLinear(h, n, p + ".attn.value")), n, true);
            add(x, stepLinear(a, n, p + ".attn.out"));
            h = layerNorm(x, n, p + ".cross_attn_ln");
            a = attention(stepLinear(h, n, p + ".cross_attn.query"), n, halves(linear(encoded, 1500, p + ".cross_attn.key")),
                          halves(linear(encoded, 1500, p + ".cross_attn.value")), 1500, false);
            add(x, stepLinear(a, n, p + ".cross_attn.out"));
            mlp(x, n, p, true);
        }
        const auto h = layerNorm(x, n, "decoder.ln");
        const auto all = stepProduct(h, n, m_spec.tensor("decoder.token_embedding.weight"), nullptr);
        const std::size_t vocabulary = std::size_t(m_spec.dims.nVocab);
        std::vector<std::vector<double>> logits;
        for (int i = 0; i < n; ++i)
            logits.emplace_back(all.begin() + long(std::size_t(i) * vocabulary), all.begin() + long(std::size_t(i + 1) * vocabulary));
        return logits;
    }

private:
    static double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

    const std::vector<float>& weights(const std::string& name) const { return m_spec.stored(name); }

    static void add(std::vector<double>& x, const std::vector<double>& y)
    {
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += y[i];
    }

    std::vector<double> layerNorm(const std::vector<double>& x, int rows, const std::string& prefix) const
    {
        const int d = m_width;
        const auto& gamma = weights(prefix + ".weight");
        const auto& beta = weights(prefix + ".bias");
        std::vector<double> y(x.size());
        for (int r = 0; r < rows; ++r) {
            double mean = 0, variance = 0;
            for (int j = 0; j < d; ++j)
                mean += x[std::size_t(r) * d + j];
            mean /= d;
            for (int j = 0; j < d; ++j)
                variance += std::pow(x[std::size_t(r) * d + j] - mean, 2);
            variance /= d;
            for (int j = 0; j < d; ++j)
                y[std::size_t(r) * d + j]
                    = (x[std::size_t(r) * d + j] - mean) / std::sqrt(variance + 1e-5) * gamma[std::size_t(j)]
                    + beta[std::size_t(j)];
        }
        return y;
    }

    // The values as the float16 cache holds them.
    static std::vector<double> halves(std::vector<double> x)
    {
        for (auto& v : x)
            v = halfValue(floatToHalf(float(v)));
        return x;
    }

    // The values as a decoding step multiplies them with quantised weights:
    // per 32 values, whole multiples of their largest magnitude / 127.
    static std::vector<double> quantizedActivations(std::vector<double> x)
    {
        for (std::size_t b = 0; b + 32 <= x.size(); b += 32) {
            double amax = 0;
            for (std::size_t j = 0; j < 32; ++j)
                amax = std::max(amax, std::fabs(x[b + j]));
            const double d = amax / 127.0;
            for (std::size_t j = 0; j < 32; ++j)
                x[b + j] = d == 0 ? 0.0 : std::nearbyint(x[b + j] / d) * d;
        }
        return x;
    }

    const std::vector<float>* bias(const std::string& prefix) const
    {
        for (const auto& t : m_spec.tensors) {
            if (t.name == prefix + ".bias")
                return &t.stored;
        }
        return nullptr;
    }

    // `prefix`.weight (and `prefix`.bias when the model has one).
    std::vector<double> linear(const std::vector<double>& x, int rows, const std::string& prefix) const
    {
        return product(x, rows, m_spec.tensor(prefix + ".weight"), bias(prefix));
    }

    // A linear layer of a decoding step.
    std::vector<double> stepLinear(const std::vector<double>& x, int rows, const std::string& prefix) const
    {
        return stepProduct(x, rows, m_spec.tensor(prefix + ".weight"), bias(prefix));
    }

    static std::vector<double> product(const std::vector<double>& x, int rows, const TensorSpec& w,
                                       const std::vector<float>* bias)
    {
        const int out = int(w.shape[0]), in = int(w.shape[1]);
        std::vector<double> y(std::size_t(rows) * out);
        for (int r = 0; r < rows; ++r) {
            for (int o = 0; o < out; ++o) {
                double sum = bias ? (*bias)[std::size_t(o)] : 0.0;
                for (int i = 0; i < in; ++i)
                    sum += double(w.stored[std::size_t(o) * in + i]) * x[std::size_t(r) * in + i];
                y[std::size_t(r) * out + o] = sum;
            }
        }
        return y;
    }

    // Quantised weights meet quantised activations; a q5_1 block's minimum
    // multiplies the exact sum of its 32 activations.
    static std::vector<double> stepProduct(const std::vector<double>& x, int rows, const TensorSpec& w,
                                           const std::vector<float>* bias)
    {
        if (w.storage != Storage::Q8_0 && w.storage != Storage::Q5_0 && w.storage != Storage::Q5_1)
            return product(x, rows, w, bias);
        const auto q = quantizedActivations(x);
        auto y = product(q, rows, w, bias);
        if (w.storage != Storage::Q5_1)
            return y;
        const int out = int(w.shape[0]), in = int(w.shape[1]);
        for (int r = 0; r < rows; ++r) {
            for (int o = 0; o < out; ++o) {
                for (int b = 0; b < in / 32; ++b) {
                    double error = 0;
                    for (int j = 32 * b; j < 32 * (b + 1); ++j)
                        error += x[std::size_t(r) * in + j] - q[std::size_t(r) * in + j];
                    y[std::size_t(r) * out + o] += double(w.minimums[std::size_t(o) * (in / 32) + b]) * error;
                }
            }
        }
        return y;
    }

    void mlp(std::vector<double>& x, int rows, const std::string& prefix, bool step = false) const
    {
        const auto n = layerNorm(x, rows, prefix + ".mlp_ln");
        auto h = step ? stepLinear(n, rows, prefix + ".mlp.0") : linear(n, rows, prefix + ".mlp.0");
        for (auto& v : h)
            v = gelu(v);
        add(x, step ? stepLinear(h, rows, prefix + ".mlp.2") : linear(h, rows, prefix + ".mlp.2"));
    }

    std::vector<double> attention(const std::vector<double>& q, int nq, const std::vector<double>& k,
                                  const std::vector<double>& v, int nk, bool causal) const
    {
        const int d = m_width, heads = m_spec.dims.heads, hd = d / heads;
        std::vector<double> out(std::size_t(nq) * d, 0.0);
        std::vector<double> scores(static_cast<std::size_t>(nk));
        for (int h = 0; h < heads; ++h) {
            for (int i = 0; i < nq; ++i) {
                const int visible = causal ? i + 1 : nk;
                double maximum = -INFINITY;
                for (int j = 0; j < visible; ++j) {
                    double dot = 0;
                    for (int e = 0; e < hd; ++e)
                        dot += q[std::size_t(i) * d + h * hd + e] * k[std::size_t(j) * d + h * hd + e];
                    scores[std::size_t(j)] = dot / std::sqrt(double(hd));
                    maximum = std::max(maximum, scores[std::size_t(j)]);
                }
                double sum = 0;
                for (int j = 0; j < visible; ++j)
                    sum += scores[std::size_t(j)] = std::exp(scores[std::size_t(j)] - maximum);
                for (int j = 0; j < visible; ++j) {
                    for (int e = 0; e < hd; ++e)
                        out[std::size_t(i) * d + h * hd + e] += scores[std::size_t(j)] / sum * v[std::size_t(j) * d + h * hd + e];
                }
            }
        }
        return out;
    }

    const ModelSpec& m_spec;
    int m_width;
};

} // namespace whisper_test
