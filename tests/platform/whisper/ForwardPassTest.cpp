// The engine's encoder and cached decoder against the plain reference, on
// the same weights, for every storage type.
#include "platform/whisper/ModelRunner.h"

#include "Reference.h"
#include "TestModel.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace parlen::whisper;
using namespace whisper_test;

namespace {

std::shared_ptr<const Model> writeAndLoad(ModelSpec& spec, const QTemporaryDir& dir)
{
    const std::string path = dir.filePath(QStringLiteral("model.bin")).toStdString();
    writeBytes(path, serialize(spec).bytes);
    auto model = Model::load(path);
    if (!model)
        throw std::runtime_error(model.error().message);
    return model.value();
}

std::vector<float> randomMel(int nMels, uint64_t seed)
{
    Random random(seed);
    std::vector<float> mel(std::size_t(nMels) * kWindowFrames);
    for (auto& v : mel)
        v = 0.25f + random.spread(0.5f);
    return mel;
}

double largestDifference(const float* actual, const std::vector<double>& expected)
{
    double worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::fabs(double(actual[i]) - expected[i]));
    return worst;
}

} // namespace

// Each storage type, with the AVX2 kernels (where the processor has them) and the portable ones.
class WhisperForwardPass : public ::testing::TestWithParam<std::tuple<Storage, bool>> {
protected:
    void SetUp() override { kernels::usePortableKernels(std::get<1>(GetParam())); }
    void TearDown() override { kernels::usePortableKernels(false); }
};

TEST_P(WhisperForwardPass, MatchesTheReferenceImplementation)
{
    QTemporaryDir dir;
    ModelSpec spec = randomModel(Dims {}, std::get<0>(GetParam()), 21);
    const auto model = writeAndLoad(spec, dir);
    const Reference reference(spec);
    ModelRunner runner(model);

    const auto mel = randomMel(80, 4);
    ASSERT_TRUE(runner.encode(mel.data(), 80, nullptr));
    const auto encoded = reference.encode(mel);
    ASSERT_EQ(encoded.size(), std::size_t(Model::kAudioContext) * 64);
    EXPECT_LT(largestDifference(runner.encoderOutput(), encoded), 2e-4);

    // With quantised weights a decoding step rounds its activations to 8 bits;
    // the reference rounds the same way, but a value that lies on a rounding
    // boundary can round the other way in one of them (float against double),
    // which moves the logits (about 0.8 in magnitude here) by a few hundredths.
    const Storage storage = std::get<0>(GetParam());
    const bool quantized = storage == Storage::Q8_0 || storage == Storage::Q5_0 || storage == Storage::Q5_1;
    const double tolerance = quantized ? 0.1 : 2e-4;
    const Ids ids;
    const std::vector<int> tokens = { ids.sot(), ids.language(24), ids.transcribe(), ids.timestamp(0.0), 1234, 777 };
    const auto expected = reference.decode(encoded, tokens);
    std::vector<float> logits(51865);
    // The prompt in one call, then one token, then two: each call's logits follow its last token.
    ASSERT_TRUE(runner.decode(tokens.data(), 3, 0, logits.data()));
    EXPECT_LT(largestDifference(logits.data(), expected[2]), tolerance);
    ASSERT_TRUE(runner.decode(tokens.data() + 3, 1, 3, logits.data()));
    EXPECT_LT(largestDifference(logits.data(), expected[3]), tolerance);
    ASSERT_TRUE(runner.decode(tokens.data() + 4, 2, 4, logits.data()));
    EXPECT_LT(largestDifference(logits.data(), expected[5]), tolerance);

    // Going back to position 4 forgets what followed.
    const int other = 999;
    ASSERT_TRUE(runner.decode(&other, 1, 4, logits.data()));
    const auto branched = reference.decode(encoded, { tokens[0], tokens[1], tokens[2], tokens[3], other });
    EXPECT_LT(largestDifference(logits.data(), branched[4]), tolerance);
}

INSTANTIATE_TEST_SUITE_P(Storage, WhisperForwardPass,
                         ::testing::Combine(::testing::Values(Storage::F32, Storage::F16, Storage::Q8_0, Storage::Q5_0,
                                                              Storage::Q5_1),
                                            ::testing::Bool()));

TEST(WhisperModelRunner, RefusesInvalidDecoderCalls)
{
    QTemporaryDir dir;
    Dims dims;
    dims.audioLayers = 1;
    dims.textLayers = 1;
    dims.textCtx = 8;
    ModelSpec spec = randomModel(dims, Storage::F32, 2);
    ModelRunner runner(writeAndLoad(spec, dir));
    std::vector<float> logits(51865);
    const int token = 50258;
    EXPECT_FALSE(runner.decode(&token, 1, 0, logits.data())) << "no window encoded yet";

    const auto mel = randomMel(80, 1);
    EXPECT_FALSE(runner.encode(mel.data(), 128, nullptr)) << "wrong number of mel bins";
    ASSERT_TRUE(runner.encode(mel.data(), 80, nullptr));
    EXPECT_FALSE(runner.decode(&token, 1, 1, logits.data())) << "skips a position";
    const int outOfRange[] = { -1, 51865 };
    for (int bad : outOfRange)
        EXPECT_FALSE(runner.decode(&bad, 1, 0, logits.data()));
    const std::vector<int> many(9, token);
    EXPECT_FALSE(runner.decode(many.data(), 9, 0, logits.data())) << "beyond the text context";
    EXPECT_TRUE(runner.decode(many.data(), 8, 0, logits.data()));

    const std::atomic<bool> cancel { true };
    EXPECT_FALSE(runner.encode(mel.data(), 80, &cancel));
    EXPECT_FALSE(runner.decode(&token, 1, 0, logits.data())) << "a cancelled window cannot be decoded";
}
