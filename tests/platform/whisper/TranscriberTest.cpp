// Whole transcriptions on models whose weights force a known token
// sequence: front end, encoder, cached decoder and decoding loop together.
#include "platform/whisper/Transcriber.h"

#include "TestModel.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <numbers>

using namespace parlen::whisper;
using namespace whisper_test;

namespace {

const Ids ids;
const int kHello = 100, kWorld = 101, kAgain = 102, kLa = 103;
const std::map<int, std::string> kText = { { kHello, " Hello" }, { kWorld, " world" }, { kAgain, " again" }, { kLa, " la" } };

class WhisperTranscriber : public ::testing::Test {
protected:
    Transcriber transcriberFor(const std::vector<int>& script)
    {
        Dims dims;
        dims.audioLayers = 1;
        dims.textLayers = 2;
        ModelSpec spec = randomModel(dims, Storage::F16, 17);
        forceScript(spec, script, kText);
        const std::string path = dir.filePath(QStringLiteral("model.bin")).toStdString();
        writeBytes(path, serialize(spec).bytes);
        auto model = Model::load(path);
        if (!model)
            throw std::runtime_error(model.error().message);
        return Transcriber(model.value());
    }

    static std::vector<float> speechLike(double seconds)
    {
        std::vector<float> samples(std::size_t(seconds * 16000));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * double(i) / 16000) * std::sin(double(i) / 3000));
        return samples;
    }

    static DecodeOptions czech()
    {
        DecodeOptions options;
        options.language = "cs";
        return options;
    }

    QTemporaryDir dir;
};

struct Expect {
    std::string text;
    double start, end;
};

void expectSegments(const Transcript& t, const std::vector<Expect>& expected)
{
    ASSERT_EQ(t.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.segments[i].text, expected[i].text);
        EXPECT_NEAR(t.segments[i].start, expected[i].start, 1e-9);
        EXPECT_NEAR(t.segments[i].end, expected[i].end, 1e-9);
        EXPECT_EQ(t.segments[i].temperature, 0.0f);
        EXPECT_GT(t.segments[i].averageLogProb, -0.01f);
    }
}

const std::vector<int> kTimestamped = { ids.timestamp(0), kHello, kWorld, ids.timestamp(1.2), ids.timestamp(1.2),
                                        kAgain, ids.timestamp(2.0), ids.eot() };

} // namespace

TEST_F(WhisperTranscriber, TranscribesIntoTimestampedSegments)
{
    const Transcriber transcriber = transcriberFor(kTimestamped);
    const auto result = transcriber.transcribe(speechLike(3.0), czech());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->language, "cs");
    ASSERT_NO_FATAL_FAILURE(expectSegments(result.value(), { { " Hello world", 0.0, 1.2 }, { " again", 1.2, 2.0 } }));
}

TEST_F(WhisperTranscriber, WalksLongAudioInThirtySecondWindows)
{
    const Transcriber transcriber = transcriberFor(kTimestamped);
    const auto result = transcriber.transcribe(speechLike(40.0), czech());
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(result.value(), { { " Hello world", 0.0, 1.2 },
                                     { " again", 1.2, 2.0 },
                                     { " Hello world", 30.0, 31.2 },
                                     { " again", 31.2, 32.0 } }));
}

TEST_F(WhisperTranscriber, FallsBackThroughTheTemperaturesOnRepetition)
{
    // The model repeats " la" forever: every temperature gives the same
    // repetitive text, so the last one (1.0) is kept.
    const Transcriber transcriber = transcriberFor({ ids.timestamp(0), kLa });
    DecodeOptions options = czech();
    options.sampleLength = 40;
    const auto result = transcriber.transcribe(speechLike(2.0), options);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->segments.size(), 1u);
    std::string la;
    for (int i = 0; i < 39; ++i)
        la += " la";
    EXPECT_EQ(result->segments[0].text, la);
    EXPECT_FLOAT_EQ(result->segments[0].temperature, 1.0f);
    EXPECT_GT(result->segments[0].compressionRatio, 2.4f);
}

TEST_F(WhisperTranscriber, RandomWeightsStillGiveWellFormedSegments)
{
    // Whatever the model writes, the windows advance, the attempts end and
    // the segments' times stay in order and inside the audio's windows.
    Dims dims;
    dims.audioLayers = 1;
    dims.textLayers = 1;
    ModelSpec spec = randomModel(dims, Storage::F32, 23);
    const std::string path = dir.filePath(QStringLiteral("random.bin")).toStdString();
    writeBytes(path, serialize(spec).bytes);
    const Transcriber transcriber(Model::load(path).value());
    DecodeOptions options = czech();
    options.sampleLength = 48;
    const auto result = transcriber.transcribe(speechLike(35.0), options);
    ASSERT_TRUE(result) << result.error().message;
    double previousEnd = 0;
    for (const Segment& segment : result->segments) {
        EXPECT_LE(segment.start, segment.end);
        EXPECT_GE(segment.start, previousEnd - 30.0);
        EXPECT_GE(segment.start, 0.0);
        EXPECT_LE(segment.end, 65.0);
        previousEnd = segment.end;
    }
}

TEST_F(WhisperTranscriber, HandlesEmptyDamagedAndCancelledInput)
{
    const Transcriber transcriber = transcriberFor(kTimestamped);

    const auto empty = transcriber.transcribe({}, czech());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->segments.empty());
    EXPECT_EQ(empty->language, "cs");

    std::vector<float> damaged = speechLike(1.0);
    damaged[100] = NAN;
    damaged[200] = INFINITY;
    const auto repaired = transcriber.transcribe(damaged, czech());
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_EQ(repaired->segments.size(), 2u);

    const std::atomic<bool> cancel { true };
    const auto cancelled = transcriber.transcribe(speechLike(1.0), czech(), &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, ErrorCode::Cancelled);

    DecodeOptions unknown = czech();
    unknown.language = "tlh";
    const auto refused = transcriber.transcribe(speechLike(1.0), unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidOptions);
}

TEST_F(WhisperTranscriber, AModelWithBrokenWeightsGivesAnError)
{
    // Large matrices are not checked at load; a NaN there must end the
    // transcription with an error, not with text.
    Dims dims;
    dims.audioLayers = 1;
    dims.textLayers = 2;
    ModelSpec spec = randomModel(dims, Storage::F16, 17);
    forceScript(spec, kTimestamped, kText);
    Serialized s = serialize(spec);
    const std::string name = "decoder.blocks.1.mlp.0.weight";
    const std::size_t data = s.tensorOffsets.at(name) + 12 + 8 + name.size();
    s.bytes[data + 2 * 77 + 1] = 0x7E; // a NaN
    const std::string path = dir.filePath(QStringLiteral("broken.bin")).toStdString();
    writeBytes(path, s.bytes);
    auto model = Model::load(path);
    ASSERT_TRUE(model) << model.error().message;
    const auto result = Transcriber(model.value()).transcribe(speechLike(2.0), czech());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::InvalidModel);
    EXPECT_NE(result.error().message.find("not finite"), std::string::npos) << result.error().message;
}

TEST_F(WhisperTranscriber, TranscribesAudioFiles)
{
    const Transcriber transcriber = transcriberFor(kTimestamped);
    // The recorder's format: 16 kHz mono 16-bit PCM WAV.
    std::vector<int16_t> samples;
    for (int i = 0; i < 16000; ++i)
        samples.push_back(int16_t(std::lround(8000 * std::sin(i / 10.0))));
    const auto bytes = wavFile(samples, 16000, 1);
    const std::string path = dir.filePath(QStringLiteral("dictation.wav")).toStdString();
    writeBytes(path, bytes);

    const auto result = transcriber.transcribeFile(path, czech());
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_NO_FATAL_FAILURE(expectSegments(result.value(), { { " Hello world", 0.0, 1.2 }, { " again", 1.2, 2.0 } }));

    const auto missing = transcriber.transcribeFile(dir.filePath(QStringLiteral("absent.wav")).toStdString(), czech());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::InvalidAudio);
}
