#include "platform/whisper/Model.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "the model reader assumes a little-endian machine");

namespace parlen::whisper {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kMaxNameLength = 256;
constexpr int32_t kMaxTokenLength = 1024;
constexpr int64_t kMaxDimension = int64_t(1) << 30;
constexpr uint64_t kMaxElements = uint64_t(1) << 34;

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

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}


// Reads the mapped file front to back; every read is checked against its end.
class Reader {
public:
    Reader(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) { }

    uint64_t remaining() const { return m_size - m_position; }
    uint64_t position() const { return m_position; }

    // The next `count` bytes, or null when the file ends before them.
    const uint8_t* take(uint64_t count)
    {
        if (count > remaining())
            return nullptr;
        const uint8_t* bytes = m_data + m_position;
        m_position += count;
        return bytes;
    }

    bool read(void* destination, uint64_t count)
    {
        const uint8_t* bytes = take(count);
        if (!bytes)
            return false;
        if (count)
            std::memcpy(destination, bytes, count);
        return true;
    }

    bool readInt(int32_t& value) { return read(&value, sizeof value); }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
};

// Tensors the engine reads as float32 vectors: norms, biases and the
// positional embeddings. These, the token embedding and the mel filters must
// hold finite values only.
bool keptAsFloats(std::string_view name, const std::vector<int64_t>& shape)
{
    return shape.size() == 1 || (shape.size() == 2 && shape[1] == 1) || name.ends_with("positional_embedding");
}

bool checkedForFiniteValues(std::string_view name, const std::vector<int64_t>& shape)
{
    return keptAsFloats(name, shape) || name == "decoder.token_embedding.weight";
}

} // namespace

struct Model::Mapping {
    void* address = nullptr;
    std::size_t length = 0;

    ~Mapping()
    {
        if (address)
            munmap(address, length);
    }
};

Model::Model(HParams hparams, std::vector<float> melFilters, Vocabulary vocabulary,
             std::map<std::string, Tensor, std::less<>> tensors, std::unique_ptr<Mapping> mapping)
    : m_hparams(hparams)
    , m_melFilters(std::move(melFilters))
    , m_vocabulary(std::move(vocabulary))
    , m_tensors(std::move(tensors))
    , m_mapping(std::move(mapping))
{
}

Model::~Model() = default;

const Tensor* Model::tensor(std::string_view name) const
{
    const auto it = m_tensors.find(name);
    return it == m_tensors.end() ? nullptr : &it->second;
}

const float* Model::weights(std::string_view name) const
{
    const Tensor* t = tensor(name);
    return t && !t->data.empty() ? t->data.data() : nullptr;
}

Matrix Model::matrix(std::string_view name) const
{
    const Tensor* t = tensor(name);
    return t ? t->matrix() : Matrix {};
}

std::size_t Model::parameterCount() const
{
    std::size_t count = 0;
    for (const auto& [name, t] : m_tensors)
        count += t.size();
    return count;
}

std::size_t Tensor::size() const
{
    std::size_t count = 1;
    for (int64_t d : shape)
        count *= std::size_t(d);
    return count;
}

std::vector<float> Tensor::values() const
{
    if (!stored)
        return data;
    std::vector<float> result(size());
    kernels::toFloat(type, stored, result.data(), result.size());
    return result;
}

Matrix Tensor::matrix() const
{
    const int rows = int(shape.front());
    const int columns = int(size() / std::size_t(rows));
    if (!stored)
        return Matrix::ofFloats(data.data(), rows, columns);
    return { type, stored, rows, columns, std::size_t(*storedBytes(type, uint64_t(columns))) };
}

Expected<std::shared_ptr<const Model>> Model::load(const std::string& path, const std::atomic<bool>* cancel)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return invalid("no model file at " + path);
    auto mapping = std::make_unique<Mapping>();
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return invalid("cannot open model file " + path + ": " + std::strerror(errno));
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return invalid("cannot read model file " + path);
        }
        mapping->length = std::size_t(info.st_size);
        if (mapping->length > 0) {
            void* address = mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd, 0);
            if (address == MAP_FAILED) {
                const int error = errno;
                ::close(fd);
                return invalid("cannot map model file " + path + ": " + std::strerror(error));
            }
            mapping->address = address;
        }
        ::close(fd);
    }
    Reader file(static_cast<const uint8_t*>(mapping->address), mapping->length);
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
    if (!std::all_of(filters.begin(), filters.end(), [](float v) { return std::isfinite(v); }))
        return invalid("model file has mel filters that are not finite numbers");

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
        const uint8_t* bytes = file.take(uint64_t(length));
        if (!bytes)
            return truncated("the vocabulary");
        tokens.emplace_back(reinterpret_cast<const char*>(bytes), std::size_t(length));
    }

    Architecture expected = architecture(hp);
    std::map<std::string, Tensor, std::less<>> tensors;
    while (file.remaining() > 0) {
        if (cancelled(cancel))
            return Error { ErrorCode::Cancelled, "model loading was cancelled" };
        int32_t dimensionCount = 0;
        int32_t nameLength = 0;
        int32_t typeId = 0;
        if (!file.readInt(dimensionCount) || !file.readInt(nameLength) || !file.readInt(typeId))
            return truncated("a tensor header");
        if (dimensionCount < 1 || dimensionCount > 4)
            return invalid("model file has a tensor with " + std::to_string(dimensionCount) + " dimensions");
        if (nameLength < 1 || nameLength > kMaxNameLength)
            return invalid("model file has a tensor name of invalid length " + std::to_string(nameLength));
        const std::optional<TensorType> type = tensorType(typeId);
        if (!type) {
            // A real Whisper model, quantised in a form this engine has no kernels for.
            if (std::optional<std::string> form = unreadFormName(typeId))
                return Error { ErrorCode::UnsupportedForm,
                               "model file is stored as " + *form + " (tensor type " + std::to_string(typeId)
                                   + "), which this engine does not read",
                               *form };
            return invalid("model file has a tensor of unsupported type " + std::to_string(typeId));
        }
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
        tensor.type = *type;
        uint64_t elements = 1;
        for (int32_t i = dimensionCount - 1; i >= 0; --i) {
            if (dims[i] < 1 || dims[i] > kMaxDimension)
                return invalid("tensor '" + name + "' has an invalid dimension " + std::to_string(dims[i]));
            tensor.shape.push_back(dims[i]);
            if (__builtin_mul_overflow(elements, uint64_t(dims[i]), &elements) || elements > kMaxElements)
                return invalid("tensor '" + name + "' is too large");
        }
        if (tensor.shape != expectation->second.shape && tensor.shape != expectation->second.alternative)
            return invalid("tensor '" + name + "' has shape " + shapeText(tensor.shape) + ", expected "
                           + shapeText(expectation->second.shape));
        if (isQuantized(tensor.type) && dims[0] % kQuantBlock != 0)
            return invalid("quantized tensor '" + name + "' has rows of " + std::to_string(dims[0])
                           + " values, not a multiple of " + std::to_string(kQuantBlock));

        const std::optional<uint64_t> bytes = storedBytes(tensor.type, elements);
        const uint8_t* data = bytes ? file.take(*bytes) : nullptr;
        if (!data)
            return truncated("the data of tensor '" + name + "'");
        if (checkedForFiniteValues(name, tensor.shape) && !kernels::allFinite(tensor.type, data, std::size_t(elements)))
            return invalid("tensor '" + name + "' holds values that are not finite numbers");
        if (tensor.type == TensorType::F32 || keptAsFloats(name, tensor.shape)) {
            tensor.data.resize(std::size_t(elements));
            kernels::toFloat(tensor.type, data, tensor.data.data(), tensor.data.size());
        } else {
            tensor.stored = data;
        }
        tensors.emplace(std::move(name), std::move(tensor));
    }

    for (const auto& [name, expectation] : expected) {
        if (!expectation.seen)
            return invalid("model file is missing tensor '" + name + "'");
    }

    // Read the mapping in once, in stretches, so a cancel still ends the load soon.
    if (mapping->length > 0) {
        auto* bytes = static_cast<const volatile uint8_t*>(mapping->address);
        madvise(mapping->address, mapping->length, MADV_WILLNEED);
        const std::size_t page = std::size_t(std::max(4096L, sysconf(_SC_PAGESIZE)));
        constexpr std::size_t kStretch = std::size_t(32) << 20;
        uint8_t sink = 0;
        for (std::size_t begin = 0; begin < mapping->length; begin += kStretch) {
            if (cancelled(cancel))
                return Error { ErrorCode::Cancelled, "model loading was cancelled" };
            const std::size_t end = std::min(mapping->length, begin + kStretch);
            for (std::size_t offset = begin; offset < end; offset += page)
                sink ^= bytes[offset];
        }
        (void)sink;
    }

    Vocabulary vocabulary(hp.nVocab, std::move(tokens));
    return std::shared_ptr<const Model>(
        new Model(hp, std::move(filters), std::move(vocabulary), std::move(tensors), std::move(mapping)));
}

} // namespace parlen::whisper
