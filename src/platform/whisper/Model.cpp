#include "platform/whisper/Model.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

static_assert(std::endian::native == std::endian::little, "the model reader assumes a little-endian machine");

namespace parlen::whisper {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;
constexpr int kQuantBlock = 32;
constexpr uint64_t kQ8BlockBytes = 2 + 32;
constexpr uint64_t kQ5BlockBytes = 2 + 4 + 16;
constexpr int32_t kMaxNameLength = 256;
constexpr int32_t kMaxTokenLength = 1024;
constexpr int64_t kMaxDimension = int64_t(1) << 30;
constexpr int64_t kMaxElements = int64_t(1) << 34;

Error invalid(std::string message)
{
    return { ErrorCode::InvalidModel, std::move(message) };
}

std::string shapeText(const std::vector<int64_t>& shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i)
            text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// Shapes every tensor of the architecture must have; a second shape is an
// accepted alternative (the converters store conv biases as {n, 1}).
struct Expectation {
    std::vector<int64_t> shape;
    std::vector<int64_t> alternative;
    bool seen = false;
};

using Architecture = std::map<std::string, Expectation, std::less<>>;

Architecture architecture(const HParams& hp)
{
    Architecture tensors;
    auto add = [&](const std::string& name, std::vector<int64_t> shape, std::vector<int64_t> alternative = {}) {
        tensors[name] = Expectation { std::move(shape), std::move(alternative), false };
    };
    auto layerNorm = [&](const std::string& prefix, int64_t n) {
        add(prefix + ".weight", { n });
        add(prefix + ".bias", { n });
    };
    auto attention = [&](const std::string& prefix, int64_t n) {
        add(prefix + ".query.weight", { n, n });
        add(prefix + ".query.bias", { n });
        add(prefix + ".key.weight", { n, n });
        add(prefix + ".value.weight", { n, n });
        add(prefix + ".value.bias", { n });
        add(prefix + ".out.weight", { n, n });
        add(prefix + ".out.bias", { n });
    };
    auto mlp = [&](const std::string& prefix, int64_t n) {
        add(prefix + ".mlp.0.weight", { 4 * n, n });
        add(prefix + ".mlp.0.bias", { 4 * n });
        add(prefix + ".mlp.2.weight", { n, 4 * n });
        add(prefix + ".mlp.2.bias", { n });
    };

    const int64_t audio = hp.nAudioState;
    const int64_t text = hp.nTextState;
    add("encoder.positional_embedding", { hp.nAudioCtx, audio });
    add("encoder.conv1.weight", { audio, hp.nMels, 3 });
    add("encoder.conv1.bias", { audio }, { audio, 1 });
    add("encoder.conv2.weight", { audio, audio, 3 });
    add("encoder.conv2.bias", { audio }, { audio, 1 });
    for (int i = 0; i < hp.nAudioLayer; ++i) {
        const std::string prefix = "encoder.blocks." + std::to_string(i);
        layerNorm(prefix + ".attn_ln", audio);
        attention(prefix + ".attn", audio);
        layerNorm(prefix + ".mlp_ln", audio);
        mlp(prefix, audio);
    }
    layerNorm("encoder.ln_post", audio);

    add("decoder.token_embedding.weight", { hp.nVocab, text });
    add("decoder.positional_embedding", { hp.nTextCtx, text });
    for (int i = 0; i < hp.nTextLayer; ++i) {
        const std::string prefix = "decoder.blocks." + std::to_string(i);
        layerNorm(prefix + ".attn_ln", text);
        attention(prefix + ".attn", text);
        layerNorm(prefix + ".cross_attn_ln", text);
        attention(prefix + ".cross_attn", text);
        layerNorm(prefix + ".mlp_ln", text);
        mlp(prefix, text);
    }
    layerNorm("decoder.ln", text);
    return tensors;
}

std::optional<std::string> checkHParams(const HParams& hp)
{
    auto inRange = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    if (!inRange(hp.nVocab, Vocabulary::kMinimumSize, Vocabulary::kMaximumSize))
        return "vocabulary size " + std::to_string(hp.nVocab) + " does not fit the Whisper token layout";
    if (hp.nAudioCtx != Model::kAudioContext)
        return "audio context " + std::to_string(hp.nAudioCtx) + " is not " + std::to_string(Model::kAudioContext);
    if (hp.nMels != 80 && hp.nMels != 128)
        return "unsupported number of mel bins " + std::to_string(hp.nMels) + " (expected 80 or 128)";
    if (!inRange(hp.nTextCtx, 8, 4096))
        return "text context " + std::to_string(hp.nTextCtx) + " out of range";
    const struct {
        const char* what;
        int32_t state, heads, layers;
    } stacks[] = { { "encoder", hp.nAudioState, hp.nAudioHead, hp.nAudioLayer },
                   { "decoder", hp.nTextState, hp.nTextHead, hp.nTextLayer } };
    for (const auto& s : stacks) {
        if (!inRange(s.state, 1, 8192) || !inRange(s.heads, 1, 256) || !inRange(s.layers, 1, 256))
            return std::string(s.what) + " dimensions out of range";
        if (s.state % s.heads != 0)
            return std::string(s.what) + " width " + std::to_string(s.state) + " is not divisible by its "
                + std::to_string(s.heads) + " heads";
    }
    if (hp.nAudioState != hp.nTextState)
        return "encoder width " + std::to_string(hp.nAudioState) + " differs from decoder width "
            + std::to_string(hp.nTextState);
    return std::nullopt;
}

class FileReader {
public:
    ~FileReader()
    {
        if (m_file)
            std::fclose(m_file);
    }

    std::optional<std::string> open(const std::string& path)
    {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            return "no model file at " + path;
        m_file = std::fopen(path.c_str(), "rb");
        if (!m_file)
            return "cannot open model file " + path + ": " + std::strerror(errno);
        if (fseeko(m_file, 0, SEEK_END) != 0)
            return "cannot read model file " + path;
        const off_t end = ftello(m_file);
        if (end < 0 || fseeko(m_file, 0, SEEK_SET) != 0)
            return "cannot read model file " + path;
        m_size = static_cast<uint64_t>(end);
        return std::nullopt;
    }

    uint64_t remaining() const { return m_size - m_position; }
    uint64_t position() const { return m_position; }

    bool read(void* destination, uint64_t count)
    {
        if (count > remaining())
            return false;
        if (count && std::fread(destination, 1, count, m_file) != count)
            return false;
        m_position += count;
        return true;
    }

    bool readInt(int32_t& value) { return read(&value, sizeof value); }

private:
    std::FILE* m_file = nullptr;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
};

uint16_t loadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t loadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void dequantizeQ8(const uint8_t* blocks, std::size_t count, float* out)
{
    for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
        const uint8_t* block = blocks + b * kQ8BlockBytes;
        const float d = halfToFloat(loadU16(block));
        const auto* qs = reinterpret_cast<const int8_t*>(block + 2);
        for (int j = 0; j < kQuantBlock; ++j)
            out[b * kQuantBlock + j] = d * float(qs[j]);
    }
}

void dequantizeQ5(const uint8_t* blocks, std::size_t count, float* out)
{
    for (std::size_t b = 0; b < count / kQuantBlock; ++b) {
        const uint8_t* block = blocks + b * kQ5BlockBytes;
        const float d = halfToFloat(loadU16(block));
        const uint32_t qh = loadU32(block + 2);
        const uint8_t* qs = block + 6;
        float* y = out + b * kQuantBlock;
        for (int j = 0; j < kQuantBlock / 2; ++j) {
            const int low = (qs[j] & 0x0F) | int(((qh >> j) & 1u) << 4);
            const int high = (qs[j] >> 4) | int(((qh >> (j + 16)) & 1u) << 4);
            y[j] = d * float(low - 16);
            y[j + kQuantBlock / 2] = d * float(high - 16);
        }
    }
}

bool isKnownType(int32_t type)
{
    switch (static_cast<TensorType>(type)) {
    case TensorType::F32:
    case TensorType::F16:
    case TensorType::Q5_0:
    case TensorType::Q8_0:
        return true;
    }
    return false;
}

bool isQuantized(TensorType type)
{
    return type == TensorType::Q5_0 || type == TensorType::Q8_0;
}

uint64_t storedBytes(TensorType type, uint64_t elements)
{
    switch (type) {
    case TensorType::F32:
        return elements * 4;
    case TensorType::F16:
        return elements * 2;
    case TensorType::Q5_0:
        return elements / kQuantBlock * kQ5BlockBytes;
    case TensorType::Q8_0:
        return elements / kQuantBlock * kQ8BlockBytes;
    }
    return 0;
}

// The matrices that only single-token decoder steps multiply with (the
// cross-attention keys and values are computed once per window instead).
bool readByDecoderStepsOnly(std::string_view name)
{
    if (name == "decoder.token_embedding.weight")
        return true;
    if (!name.starts_with("decoder.blocks."))
        return false;
    for (std::string_view suffix : { ".attn.query.weight", ".attn.key.weight", ".attn.value.weight", ".attn.out.weight",
                                     ".cross_attn.query.weight", ".cross_attn.out.weight", ".mlp.0.weight",
                                     ".mlp.2.weight" }) {
        if (name.ends_with(suffix)) // ".attn." never matches inside "cross_attn."
            return true;
    }
    return false;
}

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

} // namespace

float halfToFloat(uint16_t bits)
{
    const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1Fu;
    const uint32_t mantissa = bits & 0x3FFu;
    if (exponent == 0) {
        const float magnitude = float(mantissa) * 5.9604644775390625e-8f; // 2^-24
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

Model::Model(HParams hparams, std::vector<float> melFilters, Vocabulary vocabulary,
             std::map<std::string, Tensor, std::less<>> tensors)
    : m_hparams(hparams)
    , m_melFilters(std::move(melFilters))
    , m_vocabulary(std::move(vocabulary))
    , m_tensors(std::move(tensors))
{
}

const Tensor* Model::tensor(std::string_view name) const
{
    const auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : &it->second;
}

const float* Model::weights(const std::string& name) const
{
    const Tensor* t = tensor(name);
    return t && !t->data.empty() ? t->data.data() : nullptr;
}

const uint16_t* Model::halfWeights(const std::string& name) const
{
    const Tensor* t = tensor(name);
    return t && !t->half.empty() ? t->half.data() : nullptr;
}

std::size_t Model::parameterCount() const
{
    std::size_t count = 0;
    for (const auto& [name, t] : m_tensors)
        count += t.size();
    return count;
}

std::vector<float> Tensor::values() const
{
    if (half.empty())
        return data;
    std::vector<float> result(half.size());
    for (std::size_t i = 0; i < half.size(); ++i)
        result[i] = halfToFloat(half[i]);
    return result;
}

Expected<std::shared_ptr<const Model>> Model::load(const std::string& path, const std::atomic<bool>* cancel)
{
    FileReader file;
    if (auto problem = file.open(path))
        return invalid(*problem);
    auto truncated = [&](const std::string& what) {
        return invalid("model file is truncated or malformed: cannot read " + what + " at byte "
                       + std::to_string(file.position()));
    };

    uint32_t magic = 0;
    if (!file.read(&magic, sizeof magic) || magic != kMagic)
        return invalid("not a Whisper model file in the ggml format (bad magic number)");

    HParams hp;
    for (int32_t* field : { &hp.nVocab, &hp.nAudioCtx, &hp.nAudioState, &hp.nAudioHead, &hp.nAudioLayer,
                            &hp.nTextCtx, &hp.nTextState, &hp.nTextHead, &hp.nTextLayer, &hp.nMels, &hp.ftype }) {
        if (!file.readInt(*field))
            return truncated("the header");
    }
    if (auto problem = checkHParams(hp))
        return invalid("model file has an invalid header: " + *problem);

    int32_t filterRows = 0;
    int32_t filterColumns = 0;
    if (!file.readInt(filterRows) || !file.readInt(filterColumns))
        return truncated("the mel filters");
    if (filterRows != hp.nMels || filterColumns != kFrequencyBins)
        return invalid("model file has mel filters of " + std::to_string(filterRows) + " x "
                       + std::to_string(filterColumns) + ", expected " + std::to_string(hp.nMels) + " x "
                       + std::to_string(kFrequencyBins));
    std::vector<float> filters(std::size_t(filterRows) * std::size_t(filterColumns));
    if (!file.read(filters.data(), filters.size() * sizeof(float)))
        return truncated("the mel filters");

    int32_t tokenCount = 0;
    if (!file.readInt(tokenCount))
        return truncated("the vocabulary");
    if (tokenCount < 0 || tokenCount > hp.nVocab)
        return invalid("model file has " + std::to_string(tokenCount) + " vocabulary entries for a vocabulary of "
                       + std::to_string(hp.nVocab));
    std::vector<std::string> tokens;
    tokens.reserve(std::size_t(tokenCount));
    for (int32_t i = 0; i < tokenCount; ++i) {
        int32_t length = 0;
        if (!file.readInt(length))
            return truncated("the vocabulary");
        if (length < 0 || length > kMaxTokenLength)
            return invalid("model file has a vocabulary entry of invalid length " + std::to_string(length));
        std::string token(std::size_t(length), '\0');
        if (!file.read(token.data(), token.size()))
            return truncated("the vocabulary");
        tokens.push_back(std::move(token));
    }

    Architecture expected = architecture(hp);
    std::map<std::string, Tensor, std::less<>> tensors;
    std::vector<uint8_t> raw;
    while (file.remaining() > 0) {
        if (cancelled(cancel))
            return Error { ErrorCode::Cancelled, "model loading was cancelled" };
        int32_t dimensionCount = 0;
        int32_t nameLength = 0;
        int32_t type = 0;
        if (!file.readInt(dimensionCount) || !file.readInt(nameLength) || !file.readInt(type))
            return truncated("a tensor header");
        if (dimensionCount < 1 || dimensionCount > 4)
            return invalid("model file has a tensor with " + std::to_string(dimensionCount) + " dimensions");
        if (nameLength < 1 || nameLength > kMaxNameLength)
            return invalid("model file has a tensor name of invalid length " + std::to_string(nameLength));
        if (!isKnownType(type))
            return invalid("model file has a tensor of unsupported type " + std::to_string(type));
        int32_t dims[4] = {};
        for (int32_t i = 0; i < dimensionCount; ++i) {
            if (!file.readInt(dims[i]))
                return truncated("a tensor header");
        }
        std::string name(std::size_t(nameLength), '\0');
        if (!file.read(name.data(), name.size()))
            return truncated("a tensor name");

        const auto expectation = expected.find(name);
        if (expectation == expected.end())
            return invalid("model file has an unexpected tensor '" + toValidUtf8(name) + "'");
        if (expectation->second.seen)
            return invalid("model file has tensor '" + name + "' twice");
        expectation->second.seen = true;

        Tensor tensor;
        tensor.fileType = static_cast<TensorType>(type);
        int64_t elements = 1;
        for (int32_t i = dimensionCount - 1; i >= 0; --i) {
            if (dims[i] < 1 || dims[i] > kMaxDimension)
                return invalid("tensor '" + name + "' has an invalid dimension " + std::to_string(dims[i]));
            tensor.shape.push_back(dims[i]);
            elements *= dims[i];
            if (elements > kMaxElements)
                return invalid("tensor '" + name + "' is too large");
        }
        if (tensor.shape != expectation->second.shape && tensor.shape != expectation->second.alternative)
            return invalid("tensor '" + name + "' has shape " + shapeText(tensor.shape) + ", expected "
                           + shapeText(expectation->second.shape));
        if (isQuantized(tensor.fileType) && dims[0] % kQuantBlock != 0)
            return invalid("quantized tensor '" + name + "' has rows of " + std::to_string(dims[0])
                           + " values, not a multiple of " + std::to_string(kQuantBlock));

        const uint64_t bytes = storedBytes(tensor.fileType, uint64_t(elements));
        if (bytes > file.remaining())
            return truncated("the data of tensor '" + name + "'");
        if (tensor.fileType == TensorType::F16 && readByDecoderStepsOnly(name)) {
            tensor.half.resize(std::size_t(elements));
            if (!file.read(tensor.half.data(), bytes))
                return truncated("the data of tensor '" + name + "'");
            tensors.emplace(std::move(name), std::move(tensor));
            continue;
        }
        tensor.data.resize(std::size_t(elements));
        if (tensor.fileType == TensorType::F32) {
            if (!file.read(tensor.data.data(), bytes))
                return truncated("the data of tensor '" + name + "'");
        } else {
            raw.resize(bytes);
            if (!file.read(raw.data(), bytes))
                return truncated("the data of tensor '" + name + "'");
            if (tensor.fileType == TensorType::F16) {
                for (std::size_t i = 0; i < tensor.data.size(); ++i)
                    tensor.data[i] = halfToFloat(loadU16(raw.data() + 2 * i));
            } else if (tensor.fileType == TensorType::Q8_0) {
                dequantizeQ8(raw.data(), tensor.data.size(), tensor.data.data());
            } else {
                dequantizeQ5(raw.data(), tensor.data.size(), tensor.data.data());
            }
        }
        tensors.emplace(std::move(name), std::move(tensor));
    }

    for (const auto& [name, expectation] : expected) {
        if (!expectation.seen)
            return invalid("model file is missing tensor '" + name + "'");
    }

    Vocabulary vocabulary(hp.nVocab, std::move(tokens));
    return std::shared_ptr<const Model>(new Model(hp, std::move(filters), std::move(vocabulary), std::move(tensors)));
}

} // namespace parlen::whisper
