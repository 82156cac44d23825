#pragma once
// Writes Whisper models in the single-file ggml layout for tests and
// benchmarks: random weights of any size, stored as f32, f16, q8_0 or q5_0,
// and models whose weights force a chosen token sequence. Written here from
// the format description, independently of the engine's reader. Large models
// are written tensor by tensor (`writeModel`), so generating one costs
// memory for its largest tensor only.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace whisper_test {

enum class Storage : int32_t { F32 = 0, F16 = 1, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8 };

struct Dims {
    int nVocab = 51865;
    int nMels = 80;
    int width = 64;
    int heads = 2;
    int audioLayers = 2;
    int textLayers = 2;
    int textCtx = 448;
    int audioCtx = 1500;
};

struct TensorSpec {
    std::string name;
    std::vector<int64_t> shape; // outermost first
    std::vector<float> values;  // as given; `stored` holds what the file carries
    Storage storage = Storage::F32;
    std::vector<float> stored;
    std::vector<float> minimums; // q5_1: each block's stored minimum
};

struct ModelSpec {
    Dims dims;
    int32_t ftype = 0;
    std::vector<float> filters; // nMels x 201
    std::vector<std::string> tokens;
    std::vector<TensorSpec> tensors;

    TensorSpec& tensor(const std::string& name)
    {
        for (auto& t : tensors) {
            if (t.name == name)
                return t;
        }
        throw std::runtime_error("no tensor " + name);
    }
    const TensorSpec& tensor(const std::string& name) const { return const_cast<ModelSpec*>(this)->tensor(name); }
    // The values the file holds for a tensor (after rounding or quantisation).
    const std::vector<float>& stored(const std::string& name) const { return tensor(name).stored; }
};

// splitmix64: fast and reproducible everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) { }
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float symmetric() { return float(double(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0); }
    // Zero mean, standard deviation `sigma` (uniform distribution).
    float spread(float sigma) { return symmetric() * sigma * 1.7320508f; }

private:
    uint64_t m_state;
};

inline uint16_t floatToHalf(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = int((bits >> 23) & 0xFF) - 127 + 15;
    uint32_t mantissa = bits & 0x7FFFFFu;
    if (((bits >> 23) & 0xFF) == 0xFF)
        return uint16_t(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
    if (exponent >= 31)
        return uint16_t(sign | 0x7C00u);
    if (exponent <= 0) {
        if (exponent < -10)
            return uint16_t(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u)))
            ++half;
        return uint16_t(sign | half);
    }
    uint32_t half = (uint32_t(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half;
    return uint16_t(sign | half);
}

inline float halfValue(uint16_t h)
{
    const uint32_t sign = h & 0x8000u;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    double v;
    if (exponent == 0)
        v = std::ldexp(double(mantissa), -24);
    else if (exponent == 31)
        v = mantissa ? NAN : INFINITY;
    else
        v = std::ldexp(double(mantissa | 0x400), exponent - 25);
    return float(sign ? -v : v);
}

inline void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t(v >> 8));
}

inline void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t((v >> (8 * i)) & 0xFF));
}

inline void putFloat(std::vector<uint8_t>& out, float v)
{
    put32(out, std::bit_cast<uint32_t>(v));
}

// q8_0: blocks of 32 values, a float16 scale then 32 signed bytes.
inline void quantizeQ8(const std::vector<float>& values, std::vector<uint8_t>& out, std::vector<float>& stored)
{
    for (std::size_t b = 0; b < values.size(); b += 32) {
        float amax = 0;
        for (int j = 0; j < 32; ++j)
            amax = std::max(amax, std::fabs(values[b + j]));
        const uint16_t scale = floatToHalf(amax / 127.0f);
        const float d = halfValue(scale);
        put16(out, scale);
        for (int j = 0; j < 32; ++j) {
            const int q = d == 0 ? 0 : std::clamp(int(std::lround(values[b + j] / d)), -127, 127);
            out.push_back(uint8_t(int8_t(q)));
            stored.push_back(d * float(q));
        }
    }
}

// q5_0: blocks of 32 values, a float16 scale, 32 high bits (bit j for value j),
// then 16 bytes of low nibbles (value j low, value j + 16 high); value = d * (q - 16).
inline void quantizeQ5(const std::vector<float>& values, std::vector<uint8_t>& out, std::vector<float>& stored)
{
    for (std::size_t b = 0; b < values.size(); b += 32) {
        float extreme = 0;
        for (int j = 0; j < 32; ++j) {
            if (std::fabs(values[b + j]) > std::fabs(extreme))
                extreme = values[b + j];
        }
        const uint16_t scale = floatToHalf(extreme / -16.0f);
        const float d = halfValue(scale);
        int q[32];
        for (int j = 0; j < 32; ++j)
            q[j] = d == 0 ? 16 : std::clamp(int(std::lround(values[b + j] / d)) + 16, 0, 31);
        uint32_t high = 0;
        for (int j = 0; j < 32; ++j)
            high |= uint32_t((q[j] >> 4) & 1) << j;
        put16(out, scale);
        put32(out, high);
        for (int j = 0; j < 16; ++j)
            out.push_back(uint8_t((q[j] & 0x0F) | ((q[j + 16] & 0x0F) << 4)));
        for (int j = 0; j < 32; ++j)
            stored.push_back(d * float(q[j] - 16));
    }
}

// q5_1: blocks of 32 values, a float16 scale and a float16 minimum, 32 high
// bits, then the nibbles as in q5_0; value = d * q + m with q in 0..31.
inline void quantizeQ5_1(const std::vector<float>& values, std::vector<uint8_t>& out, std::vector<float>& stored,
                         std::vector<float>& minimums)
{
    for (std::size_t b = 0; b < values.size(); b += 32) {
        const auto [lowest, highest] = std::minmax_element(values.begin() + long(b), values.begin() + long(b) + 32);
        const uint16_t minimum = floatToHalf(*lowest);
        const uint16_t scale = floatToHalf((*highest - *lowest) / 31.0f);
        const float d = halfValue(scale);
        const float m = halfValue(minimum);
        int q[32];
        for (int j = 0; j < 32; ++j)
            q[j] = d == 0 ? 0 : std::clamp(int(std::lround((values[b + j] - m) / d)), 0, 31);
        uint32_t high = 0;
        for (int j = 0; j < 32; ++j)
            high |= uint32_t((q[j] >> 4) & 1) << j;
        put16(out, scale);
        put16(out, minimum);
        put32(out, high);
        for (int j = 0; j < 16; ++j)
            out.push_back(uint8_t((q[j] & 0x0F) | ((q[j + 16] & 0x0F) << 4)));
        for (int j = 0; j < 32; ++j)
            stored.push_back(d * float(q[j]) + m);
        minimums.push_back(m);
    }
}

struct Serialized {
    std::vector<uint8_t> bytes;
    std::size_t filtersOffset = 0;
    std::size_t vocabularyOffset = 0;
    std::map<std::string, std::size_t> tensorOffsets; // start of each tensor's header
};

// Everything before the tensors: magic, header, mel filters, vocabulary.
inline Serialized serializeHeader(const ModelSpec& spec)
{
    Serialized s;
    auto& out = s.bytes;
    const Dims& d = spec.dims;
    put32(out, 0x67676d6c);
    for (int v : { d.nVocab, d.audioCtx, d.width, d.heads, d.audioLayers, d.textCtx, d.width, d.heads, d.textLayers,
                   d.nMels, int(spec.ftype) })
        put32(out, uint32_t(v));
    s.filtersOffset = out.size();
    put32(out, uint32_t(d.nMels));
    put32(out, 201);
    for (float f : spec.filters)
        putFloat(out, f);
    s.vocabularyOffset = out.size();
    put32(out, uint32_t(spec.tokens.size()));
    for (const auto& token : spec.tokens) {
        put32(out, uint32_t(token.size()));
        out.insert(out.end(), token.begin(), token.end());
    }
    return s;
}

// Appends one tensor (header, name, data) and fills its `stored` values.
inline void appendTensor(std::vector<uint8_t>& out, TensorSpec& t)
{
    put32(out, uint32_t(t.shape.size()));
    put32(out, uint32_t(t.name.size()));
    put32(out, uint32_t(t.storage));
    for (auto it = t.shape.rbegin(); it != t.shape.rend(); ++it)
        put32(out, uint32_t(*it));
    out.insert(out.end(), t.name.begin(), t.name.end());
    t.stored.clear();
    t.minimums.clear();
    switch (t.storage) {
    case Storage::F32:
        for (float v : t.values)
            putFloat(out, v);
        t.stored = t.values;
        break;
    case Storage::F16:
        for (float v : t.values) {
            const uint16_t h = floatToHalf(v);
            put16(out, h);
            t.stored.push_back(halfValue(h));
        }
        break;
    case Storage::Q8_0:
        quantizeQ8(t.values, out, t.stored);
        break;
    case Storage::Q5_0:
        quantizeQ5(t.values, out, t.stored);
        break;
    case Storage::Q5_1:
        quantizeQ5_1(t.values, out, t.stored, t.minimums);
        break;
    }
}

// Encodes the model; fills every tensor's `stored` values.
inline Serialized serialize(ModelSpec& spec)
{
    Serialized s = serializeHeader(spec);
    for (auto& t : spec.tensors) {
        s.tensorOffsets[t.name] = s.bytes.size();
        appendTensor(s.bytes, t);
    }
    return s;
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// A PCM WAV file: 16-bit little-endian, interleaved channels.
inline std::vector<uint8_t> wavFile(const std::vector<int16_t>& samples, int rate, int channels)
{
    std::vector<uint8_t> out;
    auto text = [&](const char* s) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(s[i]));
    };
    const uint32_t dataBytes = uint32_t(samples.size() * 2);
    text("RIFF");
    put32(out, 36 + dataBytes);
    text("WAVE");
    text("fmt ");
    put32(out, 16);
    put16(out, 1);
    put16(out, uint16_t(channels));
    put32(out, uint32_t(rate));
    put32(out, uint32_t(rate * channels * 2));
    put16(out, uint16_t(channels * 2));
    put16(out, 16);
    text("data");
    put32(out, dataBytes);
    for (int16_t v : samples)
        put16(out, uint16_t(v));
    return out;
}

// A 16-bit mono WAV whose header claims `rate` (any 32-bit value).
inline std::vector<uint8_t> wavClaimingRate(std::size_t samples, uint32_t rate)
{
    std::vector<uint8_t> bytes = wavFile(std::vector<int16_t>(samples, 1000), 16000, 1);
    auto put32At = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = uint8_t(v >> (8 * i));
    };
    put32At(24, rate);
    put32At(28, uint32_t(uint64_t(rate) * 2));
    return bytes;
}

// Triangular filters over the 201 bins, spaced evenly on the mel scale.
inline std::vector<float> melFilterBank(int nMels)
{
    auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto toHz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
    std::vector<double> edges(std::size_t(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i] = toHz(toMel(8000.0) * double(i) / double(nMels + 1));
    std::vector<float> filters(std::size_t(nMels) * 201, 0.0f);
    for (int m = 0; m < nMels; ++m) {
        for (int k = 0; k < 201; ++k) {
            const double hz = k * 8000.0 / 200.0;
            const double lo = edges[std::size_t(m)], mid = edges[std::size_t(m) + 1], hi = edges[std::size_t(m) + 2];
            double w = 0;
            if (hz > lo && hz <= mid)
                w = (hz - lo) / (mid - lo);
            else if (hz > mid && hz < hi)
                w = (hi - hz) / (hi - mid);
            filters[std::size_t(m) * 201 + std::size_t(k)] = float(w * 2.0 / (hi - lo) * 100.0);
        }
    }
    return filters;
}

// Ordinary tokens: 50257 of them (the multilingual count) as short byte strings.
inline std::vector<std::string> testTokens(int nVocab)
{
    const int count = nVocab >= 51865 ? 50257 : 50256;
    std::vector<std::string> tokens(static_cast<std::size_t>(count), std::string());
    for (int i = 0; i < count; ++i)
        tokens[std::size_t(i)] = " w" + std::to_string(i);
    tokens[220] = " ";
    return tokens;
}

// The file type the converters write for models whose matrices are `matrices`.
inline int32_t fileType(Storage matrices)
{
    switch (matrices) {
    case Storage::F32:
        return 0;
    case Storage::F16:
        return 1;
    case Storage::Q8_0:
        return 2007;
    case Storage::Q5_0:
        return 2008;
    case Storage::Q5_1:
        return 2009;
    }
    return 0;
}

// A model's header fields (dims, file type, filters, tokens) without tensors.
inline ModelSpec modelHeader(const Dims& d, Storage matrices)
{
    ModelSpec spec;
    spec.dims = d;
    spec.ftype = fileType(matrices);
    spec.filters = melFilterBank(d.nMels);
    spec.tokens = testTokens(d.nVocab);
    return spec;
}

// Makes the tensors of a model with random weights one at a time, in file
// order, and hands each to `sink`. Matrices use `matrices`; conv weights are
// f16 whenever matrices are not f32; vectors and positional embeddings stay
// f32 (as the public converters store them).
template <typename Sink>
void forEachRandomTensor(const Dims& d, Storage matrices, uint64_t seed, Sink&& sink)
{
    Random random(seed);
    auto add = [&](const std::string& name, std::vector<int64_t> shape, Storage storage, float sigma, float mean = 0) {
        TensorSpec t;
        t.name = name;
        t.shape = std::move(shape);
        t.storage = storage;
        int64_t n = 1;
        for (int64_t v : t.shape)
            n *= v;
        t.values.resize(std::size_t(n));
        for (auto& v : t.values)
            v = mean + random.spread(sigma);
        sink(t);
    };
    const int64_t w = d.width;
    const Storage conv = matrices == Storage::F32 ? Storage::F32 : Storage::F16;
    auto matrix = [&](const std::string& name, int64_t out, int64_t in) {
        add(name, { out, in }, matrices, 1.0f / std::sqrt(float(in)));
    };
    auto vector = [&](const std::string& name, int64_t n, float sigma, float mean = 0) {
        add(name, { n }, Storage::F32, sigma, mean);
    };
    auto attention = [&](const std::string& p) {
        matrix(p + ".query.weight", w, w);
        vector(p + ".query.bias", w, 0.1f);
        matrix(p + ".key.weight", w, w);
        matrix(p + ".value.weight", w, w);
        vector(p + ".value.bias", w, 0.1f);
        matrix(p + ".out.weight", w, w);
        vector(p + ".out.bias", w, 0.1f);
    };
    auto layerNorm = [&](const std::string& p) {
        vector(p + ".weight", w, 0.1f, 1.0f);
        vector(p + ".bias", w, 0.1f);
    };
    auto mlp = [&](const std::string& p) {
        matrix(p + ".mlp.0.weight", 4 * w, w);
        vector(p + ".mlp.0.bias", 4 * w, 0.1f);
        matrix(p + ".mlp.2.weight", w, 4 * w);
        vector(p + ".mlp.2.bias", w, 0.1f);
    };

    add("decoder.positional_embedding", { d.textCtx, w }, Storage::F32, 0.3f);
    add("encoder.positional_embedding", { d.audioCtx, w }, Storage::F32, 0.3f);
    matrix("decoder.token_embedding.weight", d.nVocab, w);
    for (int i = 0; i < d.textLayers; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        layerNorm(p + ".attn_ln");
        attention(p + ".attn");
        layerNorm(p + ".cross_attn_ln");
        attention(p + ".cross_attn");
        layerNorm(p + ".mlp_ln");
        mlp(p);
    }
    layerNorm("decoder.ln");
    add("encoder.conv1.weight", { w, d.nMels, 3 }, conv, 1.0f / std::sqrt(float(d.nMels * 3)));
    add("encoder.conv1.bias", { w, 1 }, Storage::F32, 0.1f);
    add("encoder.conv2.weight", { w, w, 3 }, conv, 1.0f / std::sqrt(float(w * 3)));
    add("encoder.conv2.bias", { w, 1 }, Storage::F32, 0.1f);
    for (int i = 0; i < d.audioLayers; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        layerNorm(p + ".attn_ln");
        attention(p + ".attn");
        layerNorm(p + ".mlp_ln");
        mlp(p);
    }
    layerNorm("encoder.ln_post");
}

// A model with random weights (see forEachRandomTensor).
inline ModelSpec randomModel(const Dims& d, Storage matrices, uint64_t seed)
{
    ModelSpec spec = modelHeader(d, matrices);
    forEachRandomTensor(d, matrices, seed, [&](TensorSpec& t) { spec.tensors.push_back(std::move(t)); });
    return spec;
}

// Token ids of the multilingual layout (51865 tokens).
struct Ids {
    int nVocab = 51865;
    int eot() const { return nVocab >= 51865 ? 50257 : 50256; }
    int sot() const { return eot() + 1; }
    int timestampBegin() const { return nVocab - 1501; }
    int transcribe() const { return timestampBegin() - 5; }
    int noSpeech() const { return timestampBegin() - 2; }
    int noTimestamps() const { return timestampBegin() - 1; }
    int timestamp(double seconds) const { return timestampBegin() + int(std::lround(seconds / 0.02)); }
    int language(int index) const { return sot() + 1 + index; }
};

// Turns a random model into one whose decoder writes `script` (the sampled
// tokens after the prompt "start of transcript, language, transcribe")
// whatever the audio: the decoder blocks add nothing, every token of the
// script gets its own direction in the embedding, and each position's
// embedding points strongly at the token expected there. Positions after the
// script keep asking for its last token. Applied tensor by tensor.
class ScriptForcing {
public:
    ScriptForcing(const Dims& d, std::vector<int> script, bool noSpeech)
        : m_dims(d)
        , m_script(std::move(script))
        , m_noSpeech(noSpeech)
    {
        for (int token : m_script)
            directionOf(token);
        if (noSpeech)
            directionOf(Ids { d.nVocab }.noSpeech());
    }

    void apply(TensorSpec& t) const
    {
        const Dims& d = m_dims;
        const float gain = 1.0f;
        const float pull = 10.0f;
        const bool silent = t.name.starts_with("decoder.blocks.")
            && (t.name.find(".out.") != std::string::npos || t.name.find(".mlp.2.") != std::string::npos);
        if (silent) {
            std::fill(t.values.begin(), t.values.end(), 0.0f);
        } else if (t.name == "decoder.token_embedding.weight") {
            std::fill(t.values.begin(), t.values.end(), 0.0f);
            for (const auto& [token, dim] : m_direction)
                t.values[std::size_t(token) * std::size_t(d.width) + std::size_t(dim)] = gain;
        } else if (t.name == "decoder.positional_embedding") {
            std::fill(t.values.begin(), t.values.end(), 0.0f);
            const int prompt = 3;
            for (int p = prompt - 1; p < d.textCtx; ++p) {
                const std::size_t i = std::min(std::size_t(p - (prompt - 1)), m_script.size() - 1);
                t.values[std::size_t(p) * std::size_t(d.width) + std::size_t(m_direction.at(m_script[i]))] = pull;
            }
            if (m_noSpeech)
                t.values[std::size_t(m_direction.at(Ids { d.nVocab }.noSpeech()))] = pull;
        } else if (t.name == "decoder.ln.weight") {
            std::fill(t.values.begin(), t.values.end(), 4.0f);
        } else if (t.name == "decoder.ln.bias") {
            std::fill(t.values.begin(), t.values.end(), 0.0f);
        }
    }

private:
    void directionOf(int token)
    {
        if (m_direction.count(token))
            return;
        if (int(m_direction.size()) >= m_dims.width)
            throw std::runtime_error("script has more distinct tokens than the model has dimensions");
        m_direction.emplace(token, int(m_direction.size()));
    }

    Dims m_dims;
    std::vector<int> m_script;
    bool m_noSpeech;
    std::map<int, int> m_direction;
};

// Ids in `text` get byte strings.
inline void forceScript(ModelSpec& spec, const std::vector<int>& script,
                        const std::map<int, std::string>& text = {}, bool noSpeech = false)
{
    for (const auto& [id, bytes] : text)
        spec.tokens.at(std::size_t(id)) = bytes;
    const ScriptForcing forcing(spec.dims, script, noSpeech);
    for (auto& t : spec.tensors)
        forcing.apply(t);
}

// Writes a random model forced to `script` (see ScriptForcing) straight to
// `path`, one tensor at a time.
inline void writeModel(const std::string& path, const Dims& d, Storage matrices, uint64_t seed,
                       const std::vector<int>& script, const std::map<int, std::string>& text = {})
{
    ModelSpec header = modelHeader(d, matrices);
    for (const auto& [id, bytes] : text)
        header.tokens.at(std::size_t(id)) = bytes;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    auto write = [&](const std::vector<uint8_t>& bytes) {
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    write(serializeHeader(header).bytes);
    const ScriptForcing forcing(d, script, false);
    forEachRandomTensor(d, matrices, seed, [&](TensorSpec& t) {
        forcing.apply(t);
        std::vector<uint8_t> bytes;
        appendTensor(bytes, t);
        write(bytes);
    });
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

} // namespace whisper_test
