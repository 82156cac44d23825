// Reading model files: every storage type, the hand-checked layouts of the
// quantised blocks, the special-token layout, and refusal of broken files.
#include "platform/whisper/Model.h"

#include "TestModel.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <functional>

using namespace parlen::whisper;
using namespace whisper_test;

namespace {

Dims loaderDims()
{
    Dims d;
    d.width = 32;
    d.heads = 2;
    d.audioLayers = 1;
    d.textLayers = 1;
    d.textCtx = 16;
    return d;
}

class WhisperModelFile : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }

    Expected<std::shared_ptr<const Model>> loadBytes(const std::vector<uint8_t>& bytes) const
    {
        const std::string file = path("model.bin");
        writeBytes(file, bytes);
        return Model::load(file);
    }

    QTemporaryDir dir;
};

void patch32(std::vector<uint8_t>& bytes, std::size_t offset, int64_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + std::size_t(i)) = uint8_t((uint64_t(value) >> (8 * i)) & 0xFF);
}

// Offset of a tensor's data in the file.
std::size_t dataOffset(const Serialized& s, const ModelSpec& spec, const std::string& name)
{
    const TensorSpec& t = spec.tensor(name);
    return s.tensorOffsets.at(name) + 12 + 4 * t.shape.size() + name.size();
}

} // namespace

class WhisperModelStorage : public WhisperModelFile, public ::testing::WithParamInterface<Storage> { };

TEST_P(WhisperModelStorage, LoadsEveryTensorAsTheFileStoresIt)
{
    ModelSpec spec = randomModel(loaderDims(), GetParam(), 11);
    const auto loaded = loadBytes(serialize(spec).bytes);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const Model& model = *loaded.value();

    EXPECT_EQ(model.hparams().nVocab, 51865);
    EXPECT_EQ(model.hparams().nAudioState, 32);
    EXPECT_EQ(model.hparams().nTextCtx, 16);
    EXPECT_EQ(model.melFilters(), spec.filters);
    EXPECT_EQ(model.vocabulary().tokenBytes(220), " ");
    EXPECT_EQ(model.vocabulary().tokenBytes(50256), " w50256");
    for (const TensorSpec& t : spec.tensors) {
        const Tensor* loadedTensor = model.tensor(t.name);
        ASSERT_NE(loadedTensor, nullptr) << t.name;
        EXPECT_EQ(loadedTensor->values(), t.stored) << t.name;
        EXPECT_EQ(loadedTensor->shape, t.shape) << t.name;
    }
    // Matrices stay in the file's form (float32 ones are the loader's own
    // aligned copies); vectors and positional embeddings become float32.
    const auto stored = TensorType(int32_t(GetParam()));
    for (const char* name : { "decoder.token_embedding.weight", "decoder.blocks.0.mlp.2.weight",
                              "decoder.blocks.0.cross_attn.key.weight", "encoder.blocks.0.mlp.0.weight" }) {
        const Matrix m = model.matrix(name);
        EXPECT_EQ(m.type, stored) << name;
        EXPECT_EQ(model.tensor(name)->stored != nullptr, GetParam() != Storage::F32) << name;
        EXPECT_EQ(m.rowBytes, *storedBytes(stored, uint64_t(m.columns))) << name;
    }
    EXPECT_EQ(model.matrix("encoder.conv2.weight").columns, 32 * 3);
    EXPECT_NE(model.weights("decoder.blocks.0.cross_attn.value.bias"), nullptr);
    EXPECT_NE(model.weights("decoder.positional_embedding"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Storage, WhisperModelStorage,
                         ::testing::Values(Storage::F32, Storage::F16, Storage::Q8_0, Storage::Q5_0, Storage::Q5_1),
                         [](const auto& info) {
                             switch (info.param) {
                             case Storage::F32:
                                 return "F32";
                             case Storage::F16:
                                 return "F16";
                             case Storage::Q8_0:
                                 return "Q8_0";
                             case Storage::Q5_0:
                                 return "Q5_0";
                             case Storage::Q5_1:
                                 return "Q5_1";
                             }
                             return "";
                         });

TEST_F(WhisperModelFile, DecodesHandWrittenBlocks)
{
    ModelSpec spec = randomModel(loaderDims(), Storage::F32, 3);
    spec.tensor("encoder.ln_post.weight").storage = Storage::Q5_0;
    spec.tensor("encoder.ln_post.bias").storage = Storage::Q8_0;
    spec.tensor("decoder.blocks.0.mlp.0.weight").storage = Storage::F16;
    Serialized s = serialize(spec);

    // q5_0: scale 2.0; high bits for values 0 and 31; nibbles 8 except for
    // byte 0 (value 0 low 1, value 16 low 2) and byte 15 (value 15 low 0, value 31 low 15).
    std::vector<uint8_t> q5 = { 0x00, 0x40, 0x01, 0x00, 0x00, 0x80 };
    for (int j = 0; j < 16; ++j)
        q5.push_back(j == 0 ? 0x21 : j == 15 ? 0xF0 : 0x88);
    std::vector<float> q5Expected(32, -16.0f);
    q5Expected[0] = 2.0f;   // (1 | 16) - 16 = 1
    q5Expected[16] = -28.0f; // 2 - 16
    q5Expected[15] = -32.0f; // 0 - 16
    q5Expected[31] = 30.0f;  // (15 | 16) - 16
    std::copy(q5.begin(), q5.end(), s.bytes.begin() + long(dataOffset(s, spec, "encoder.ln_post.weight")));

    // q8_0: scale 0.5, then signed bytes.
    std::vector<uint8_t> q8 = { 0x00, 0x38 };
    std::vector<float> q8Expected;
    for (int j = 0; j < 32; ++j) {
        const int8_t q = int8_t(j == 0 ? -128 : j == 1 ? 127 : j - 16);
        q8.push_back(uint8_t(q));
        q8Expected.push_back(0.5f * q);
    }
    std::copy(q8.begin(), q8.end(), s.bytes.begin() + long(dataOffset(s, spec, "encoder.ln_post.bias")));

    // float16 edge values.
    const std::vector<std::pair<uint16_t, float>> halves = {
        { 0x3C00, 1.0f }, { 0xC000, -2.0f }, { 0x7BFF, 65504.0f }, { 0x0001, 5.9604644775390625e-8f },
        { 0x03FF, 6.097555160522461e-5f }, { 0x8000, -0.0f }, { 0x3555, 0.333251953125f }, { 0x7C00, INFINITY },
    };
    std::size_t offset = dataOffset(s, spec, "decoder.blocks.0.mlp.0.weight");
    for (std::size_t i = 0; i < 32; ++i) {
        const uint16_t bits = halves[i % halves.size()].first;
        s.bytes[offset + 2 * i] = uint8_t(bits & 0xFF);
        s.bytes[offset + 2 * i + 1] = uint8_t(bits >> 8);
    }

    const auto loaded = loadBytes(s.bytes);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded.value()->tensor("encoder.ln_post.weight")->data, q5Expected);
    EXPECT_EQ(loaded.value()->tensor("encoder.ln_post.bias")->data, q8Expected);
    const auto halfData = loaded.value()->tensor("decoder.blocks.0.mlp.0.weight")->values();
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(halfData[i], halves[i % halves.size()].second) << i;
    EXPECT_TRUE(std::signbit(halfData[5]));
}

TEST(WhisperVocabulary, DerivesSpecialTokensFromTheVocabularySize)
{
    struct Case {
        int size;
        bool multilingual;
        int eot, sot, english, translate, transcribe, noSpeech, noTimestamps, timestampBegin, languages;
    };
    const Case cases[] = {
        { 51864, false, 50256, 50257, 50258, 50357, 50358, 50361, 50362, 50363, 99 },
        { 51865, true, 50257, 50258, 50259, 50358, 50359, 50362, 50363, 50364, 99 },
        { 51866, true, 50257, 50258, 50259, 50359, 50360, 50363, 50364, 50365, 100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Vocabulary v(c.size, {});
        EXPECT_EQ(v.isMultilingual(), c.multilingual);
        EXPECT_EQ(v.endOfText(), c.eot);
        EXPECT_EQ(v.startOfTranscript(), c.sot);
        EXPECT_EQ(v.languageToken("en"), c.english);
        EXPECT_EQ(v.translate(), c.translate);
        EXPECT_EQ(v.transcribe(), c.transcribe);
        EXPECT_EQ(v.noSpeech(), c.noSpeech);
        EXPECT_EQ(v.noTimestamps(), c.noTimestamps);
        EXPECT_EQ(v.timestampBegin(), c.timestampBegin);
        EXPECT_EQ(v.languageCount(), c.languages);
        EXPECT_EQ(v.languageToken("cs"), c.english + 24);
        EXPECT_EQ(v.languageToken("sk"), c.english + 39);
        EXPECT_EQ(v.languageCode(c.english + 24), "cs");
        EXPECT_EQ(v.languageToken("yue").has_value(), c.languages == 100);
        EXPECT_FALSE(v.languageToken("xx").has_value());
    }
}

TEST(WhisperVocabulary, TextSkipsSpecialTokensAndRepairsBrokenUtf8)
{
    // "č" is C4 8D; split over two tokens it joins up, alone its half is replaced.
    std::vector<std::string> tokens = { " Dobr", "\xC3", "\xBD", " den", "\xC4" };
    const Vocabulary v(51865, tokens);
    const std::vector<int> ids = { 50364, 0, 1, 2, 50258, 3, 50300 };
    EXPECT_EQ(v.text(ids), " Dobrý den");
    EXPECT_EQ(v.text(std::vector<int> { 3, 4 }), " den\xEF\xBF\xBD");
    EXPECT_EQ(toValidUtf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(toValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD"); // overlong
}

TEST_F(WhisperModelFile, RefusesBrokenFiles)
{
    struct Case {
        std::string what;
        std::function<void(ModelSpec&)> changeSpec;
        std::function<void(Serialized&)> changeBytes;
        std::string expected;
    };
    const std::string query = "encoder.blocks.0.attn.query.weight";
    const std::vector<Case> cases = {
        { "bad magic", {}, [](Serialized& s) { patch32(s.bytes, 0, 0x12345678); }, "bad magic" },
        { "tiny vocabulary", {}, [](Serialized& s) { patch32(s.bytes, 4, 1000); }, "vocabulary size" },
        { "audio context", {}, [](Serialized& s) { patch32(s.bytes, 8, 1499); }, "audio context" },
        { "no heads", {}, [](Serialized& s) { patch32(s.bytes, 16, 0); }, "encoder dimensions out of range" },
        { "heads do not divide", {}, [](Serialized& s) { patch32(s.bytes, 16, 3); }, "not divisible" },
        { "negative layers", {}, [](Serialized& s) { patch32(s.bytes, 20, -1); }, "encoder dimensions out of range" },
        { "huge text context", {}, [](Serialized& s) { patch32(s.bytes, 24, 1 << 30); }, "text context" },
        { "widths differ", {}, [](Serialized& s) { patch32(s.bytes, 28, 64); }, "differs" },
        { "mel bins", {}, [](Serialized& s) { patch32(s.bytes, 40, 81); }, "mel bins" },
        { "filter size", {}, [](Serialized& s) { patch32(s.bytes, s.filtersOffset + 4, 200); }, "mel filters" },
        { "vocabulary count", {}, [](Serialized& s) { patch32(s.bytes, s.vocabularyOffset, 60000); },
          "vocabulary entries" },
        { "negative token length", {}, [](Serialized& s) { patch32(s.bytes, s.vocabularyOffset + 4, -5); },
          "invalid length" },
        { "huge token length", {}, [](Serialized& s) { patch32(s.bytes, s.vocabularyOffset + 4, 1 << 30); },
          "invalid length" },
        { "five dimensions", {}, [&](Serialized& s) { patch32(s.bytes, s.tensorOffsets.at(query), 5); },
          "5 dimensions" },
        { "no dimensions", {}, [&](Serialized& s) { patch32(s.bytes, s.tensorOffsets.at(query), 0); },
          "0 dimensions" },
        { "empty name", {}, [&](Serialized& s) { patch32(s.bytes, s.tensorOffsets.at(query) + 4, 0); },
          "name of invalid length" },
        { "huge name", {}, [&](Serialized& s) { patch32(s.bytes, s.tensorOffsets.at(query) + 4, 100000); },
          "name of invalid length" },
        { "unknown type", {}, [&](Serialized& s) { patch32(s.bytes, s.tensorOffsets.at(query) + 8, 5); },
          "unsupported type 5" },
        { "negative dimension", {}, [&](Serialized& s) { patch32(s.bytes, s.tensorOffsets.at(query) + 12, -1); },
          "invalid dimension" },
        { "huge dimension", {}, [&](Serialized& s) { patch32(s.bytes, s.tensorOffsets.at(query) + 16, 1 << 29); },
          "has shape" },
        { "missing tensor", [](ModelSpec& m) { std::erase_if(m.tensors, [](auto& t) { return t.name == "decoder.ln.bias"; }); },
          {}, "missing tensor 'decoder.ln.bias'" },
        { "duplicate tensor", [&](ModelSpec& m) { m.tensors.push_back(m.tensor(query)); }, {}, "twice" },
        { "unexpected tensor", [&](ModelSpec& m) { m.tensors.push_back(m.tensor(query)); m.tensors.back().name = "encoder.blocks.1.attn.query.weight"; },
          {}, "unexpected tensor 'encoder.blocks.1.attn.query.weight'" },
        { "wrong shape", [&](ModelSpec& m) { m.tensor(query).shape = { 16, 64 }; }, {}, "has shape [16, 64], expected [32, 32]" },
        { "quantised rows not whole blocks", [](ModelSpec& m) { m.tensor("encoder.conv1.weight").storage = Storage::Q8_0; },
          {}, "not a multiple of 32" },
        // 16 x 2^30 x 2^30 values: the count overflows 64 bits on the way.
        { "size overflow", {},
          [&](Serialized& s) {
              const std::size_t header = s.tensorOffsets.at(query);
              patch32(s.bytes, header, 3);
              patch32(s.bytes, header + 12, 1 << 30);
              patch32(s.bytes, header + 16, 1 << 30);
              s.bytes.insert(s.bytes.begin() + long(header + 20), { 16, 0, 0, 0 });
          },
          "is too large" },
        // Values that are not numbers, where the loader checks them.
        { "NaN in a bias", [](ModelSpec& m) { m.tensor("decoder.blocks.0.attn.query.bias").values[3] = NAN; }, {},
          "tensor 'decoder.blocks.0.attn.query.bias' holds values that are not finite" },
        { "infinity in a positional embedding", [](ModelSpec& m) { m.tensor("encoder.positional_embedding").values[100] = INFINITY; },
          {}, "tensor 'encoder.positional_embedding' holds values that are not finite" },
        { "infinity in a float16 layer norm",
          [](ModelSpec& m) {
              m.tensor("encoder.ln_post.weight").storage = Storage::F16;
              m.tensor("encoder.ln_post.weight").values[0] = 1e6f;
          },
          {}, "tensor 'encoder.ln_post.weight' holds values that are not finite" },
        { "NaN in the token embedding", {},
          [&](Serialized& s) {
              const std::size_t offset = s.tensorOffsets.at("decoder.token_embedding.weight") + 12 + 8 + 30;
              s.bytes[offset + 2 * 4000 + 1] = 0x7E;
          },
          "tensor 'decoder.token_embedding.weight' holds values that are not finite" },
        { "NaN in the mel filters", [](ModelSpec& m) { m.filters[10] = NAN; }, {}, "mel filters that are not finite" },
    };
    const ModelSpec original = randomModel(loaderDims(), Storage::F16, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelSpec spec = original;
        if (c.changeSpec)
            c.changeSpec(spec);
        Serialized s = serialize(spec);
        if (c.changeBytes)
            c.changeBytes(s);
        const auto loaded = loadBytes(s.bytes);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, ErrorCode::InvalidModel);
        EXPECT_NE(loaded.error().message.find(c.expected), std::string::npos) << loaded.error().message;
    }
}

TEST_F(WhisperModelFile, NamesTheQuantisedFormsItDoesNotRead)
{
    const std::pair<int64_t, const char*> forms[] = { { 2, "q4_0" }, { 3, "q4_1" }, { 12, "q4_K" }, { 14, "q6_K" } };
    const ModelSpec spec = randomModel(loaderDims(), Storage::F16, 4);
    for (const auto& [typeId, form] : forms) {
        SCOPED_TRACE(form);
        ModelSpec copy = spec;
        Serialized s = serialize(copy);
        patch32(s.bytes, s.tensorOffsets.at("decoder.blocks.0.mlp.0.weight") + 8, typeId);
        const auto loaded = loadBytes(s.bytes);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, ErrorCode::UnsupportedForm) << loaded.error().message;
        EXPECT_EQ(loaded.error().form, form);
    }
}

TEST_F(WhisperModelFile, RefusesTruncatedFiles)
{
    ModelSpec spec = randomModel(loaderDims(), Storage::Q5_0, 9);
    const Serialized s = serialize(spec);
    std::vector<std::size_t> cuts = { 0, 3, 4, 20, 47, 48, 52, 100, s.filtersOffset + 8 + 4 * 201 * 80 - 1,
                                      s.vocabularyOffset, s.vocabularyOffset + 2, s.vocabularyOffset + 7, s.bytes.size() - 1 };
    for (const auto& [name, offset] : s.tensorOffsets) {
        for (std::size_t delta : { 1, 5, 12, 17, 40 })
            cuts.push_back(offset + delta);
    }
    for (std::size_t i = 1; i < 40; ++i)
        cuts.push_back(s.bytes.size() * i / 40);
    for (std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.begin() + long(cut));
        const auto loaded = loadBytes(bytes);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, ErrorCode::InvalidModel);
        const std::string& message = loaded.error().message;
        EXPECT_TRUE(message.find("truncated") != std::string::npos || message.find("missing tensor") != std::string::npos
                    || message.find("bad magic") != std::string::npos)
            << message;
    }
}

TEST_F(WhisperModelFile, ReportsMissingFilesAndCancellation)
{
    const auto missing = Model::load(path("absent.bin"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::InvalidModel);
    EXPECT_NE(missing.error().message.find("no model file"), std::string::npos);

    const auto folder = Model::load(dir.path().toStdString());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, ErrorCode::InvalidModel);

    ModelSpec spec = randomModel(loaderDims(), Storage::F32, 1);
    const std::string file = path("model.bin");
    writeBytes(file, serialize(spec).bytes);
    const std::atomic<bool> cancel { true };
    const auto cancelled = Model::load(file, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, ErrorCode::Cancelled);
}
