// The energy gate on generated audio: silence and room noise never open it,
// speech-like bursts do (with the audio just before them), a pause closes
// it, long speech is cut into pieces that overlap, and chunk sizes do not
// matter.
#include "platform/audio/EnergyGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace parlen;

namespace {

constexpr int rate = 16000;

std::vector<float> silence(double seconds)
{
    return std::vector<float>(size_t(seconds * rate), 0.0f);
}

// Steady noise at a root-mean-square `level`.
std::vector<float> noise(double seconds, float level, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, level);
    std::vector<float> samples(size_t(seconds * rate));
    for (float& sample : samples)
        sample = normal(random);
    return samples;
}

// Voiced sound: a 150 Hz tone with harmonics whose loudness rises and falls
// four times a second, as syllables do.
std::vector<float> speech(double seconds, float amplitude = 0.3f)
{
    std::vector<float> samples(size_t(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / rate;
        const double syllables = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
        const double voice = std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 300 * t) + 0.25 * std::sin(2 * M_PI * 450 * t);
        samples[i] = float(amplitude * syllables * voice / 1.75);
    }
    return samples;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::vector<float>> feedAll(EnergyGate& gate, const std::vector<float>& samples, int chunk = 1024)
{
    std::vector<std::vector<float>> ended;
    for (size_t offset = 0; offset < samples.size(); offset += size_t(chunk)) {
        const int count = int(std::min(samples.size() - offset, size_t(chunk)));
        for (auto& utterance : gate.feed(samples.data() + offset, count))
            ended.push_back(std::move(utterance));
    }
    return ended;
}

double seconds(const std::vector<float>& samples)
{
    return double(samples.size()) / rate;
}

} // namespace

TEST(EnergyGate, SilenceAndRoomNoiseNeverOpenIt)
{
    EnergyGate quiet;
    EXPECT_TRUE(feedAll(quiet, silence(5)).empty());
    EXPECT_FALSE(quiet.isOpen());
    // A fan or a street: steady noise well above the minimum level.
    EnergyGate noisy;
    EXPECT_TRUE(feedAll(noisy, noise(10, 0.02f)).empty());
    EXPECT_FALSE(noisy.isOpen());
    EXPECT_NEAR(noisy.noiseFloor(), 0.02f, 0.005f) << "the floor follows the room";
}

TEST(EnergyGate, SpeechBetweenPausesIsOneUtteranceWithTheAudioBeforeIt)
{
    EnergyGate gate;
    const auto ended = feedAll(gate, joined({ silence(1), speech(1.5), silence(1) }));
    ASSERT_EQ(ended.size(), 1u);
    // 0.3 s before, the speech, and the 0.6 s pause that closed the gate.
    EXPECT_NEAR(seconds(ended[0]), 0.3 + 1.5 + 0.6, 0.1);
    EXPECT_FALSE(gate.isOpen());
}

TEST(EnergyGate, SpeechStandsOutOfNoise)
{
    EnergyGate gate;
    auto room = noise(6, 0.01f);
    const auto voice = speech(1.0, 0.25f);
    for (size_t i = 0; i < voice.size(); ++i)
        room[size_t(3 * rate) + i] += voice[i];
    const auto ended = feedAll(gate, room);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(seconds(ended[0]), 0.3 + 1.0 + 0.6, 0.15);
}

TEST(EnergyGate, AClickIsNoSpeech)
{
    EnergyGate gate;
    const auto ended = feedAll(gate, joined({ silence(1), speech(0.02), silence(1) }));
    EXPECT_TRUE(ended.empty());
}

TEST(EnergyGate, ShortPausesInsideSpeechKeepItTogether)
{
    EnergyGate gate;
    const auto ended = feedAll(gate, joined({ silence(0.5), speech(0.8), silence(0.3), speech(0.8), silence(1) }));
    EXPECT_EQ(ended.size(), 1u);
}

TEST(EnergyGate, LongSpeechComesInOverlappingPieces)
{
    EnergyGate gate;
    const auto ended = feedAll(gate, joined({ silence(0.5), speech(9) }));
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_NEAR(seconds(ended[0]), 4.0, 0.05);
    EXPECT_NEAR(seconds(ended[1]), 4.0, 0.05);
    EXPECT_TRUE(gate.isOpen());
    // The next piece starts with the end of the one before.
    const std::vector<float> overlap(ended[0].end() - 4800, ended[0].end());
    EXPECT_TRUE(std::equal(overlap.begin(), overlap.end(), ended[1].begin()));
}

TEST(EnergyGate, NoiseThatStartsLaterStopsCountingAsSpeech)
{
    EnergyGate gate;
    const auto ended = feedAll(gate, joined({ silence(1), noise(30, 0.05f) }));
    EXPECT_FALSE(gate.isOpen()) << "the floor has caught up with the fan";
    EXPECT_LE(ended.size(), 5u) << "a few pieces until then";
}

TEST(EnergyGate, AKnownRoomNeedsNoWarmUp)
{
    EnergyGate::Options options;
    options.initialNoiseFloor = 0.0f;
    EnergyGate gate(options);
    const auto ended = feedAll(gate, joined({ speech(1.0), silence(1) }));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(seconds(ended[0]), 1.6, 0.1) << "the speech from its very start";
}

TEST(EnergyGate, ChunkSizesDoNotChangeWhatItHears)
{
    const auto audio = joined({ silence(0.5), speech(1.2), silence(1), speech(0.7), silence(1) });
    EnergyGate whole;
    const auto expected = feedAll(whole, audio, int(audio.size()));
    for (int chunk : { 1, 100, 479, 480, 481, 4096 }) {
        EnergyGate gate;
        EXPECT_EQ(feedAll(gate, audio, chunk), expected) << "chunks of " << chunk;
    }
    EXPECT_EQ(expected.size(), 2u);
}
