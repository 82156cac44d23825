// Audio files through FFmpeg: exact samples for the app's own 16 kHz WAV
// recordings, resampling and down-mixing for other files, clear errors for
// anything else.
#include "platform/whisper/AudioFile.h"

#include "TestModel.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <numbers>

using namespace parlen::whisper;

namespace {

std::vector<int16_t> tone(double hz, int rate, int channels, double seconds)
{
    std::vector<int16_t> samples;
    for (int i = 0; i < int(rate * seconds); ++i) {
        const auto v = int16_t(std::lround(12000 * std::sin(2 * std::numbers::pi * hz * i / rate)));
        for (int c = 0; c < channels; ++c)
            samples.push_back(v);
    }
    return samples;
}

int zeroCrossings(const std::vector<float>& samples)
{
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return crossings;
}

class WhisperAudioFile : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
        whisper_test::writeBytes(path, bytes);
        return path;
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(WhisperAudioFile, ReadsSixteenKilohertzMonoExactly)
{
    const std::vector<int16_t> samples = { 0, 1, -1, 32767, -32768, 16384, -8192, 100 };
    const auto loaded = loadAudioFile(write("exact.wav", whisper_test::wavFile(samples, 16000, 1)));
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(loaded.value()[i], float(samples[i]) / 32768.0f) << i;

    // The warm-up file: half a second of silence.
    const auto warmUp = loadAudioFile(write("warmup.wav", whisper_test::wavFile(std::vector<int16_t>(8000, 0), 16000, 1)));
    ASSERT_TRUE(warmUp) << warmUp.error().message;
    EXPECT_EQ(warmUp.value(), std::vector<float>(8000, 0.0f));
}

TEST_F(WhisperAudioFile, ResamplesAndMixesDownOtherFormats)
{
    struct Case {
        int rate;
        int channels;
    };
    for (const Case c : { Case { 44100, 2 }, Case { 8000, 1 }, Case { 48000, 6 } }) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const auto loaded = loadAudioFile(write("tone.wav", whisper_test::wavFile(tone(440, c.rate, c.channels, 1.0), c.rate, c.channels)));
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_NEAR(double(loaded->size()), 16000.0, 64.0);
        EXPECT_NEAR(zeroCrossings(loaded.value()), 880, 4); // still 440 Hz
        double energy = 0;
        for (float v : loaded.value())
            energy += double(v) * v;
        EXPECT_GT(std::sqrt(energy / double(loaded->size())), 0.1);
    }
}

TEST_F(WhisperAudioFile, RefusesWhatIsNotAudio)
{
    std::vector<uint8_t> noise;
    whisper_test::Random random(3);
    for (int i = 0; i < 4096; ++i)
        noise.push_back(uint8_t(random.next()));
    const std::string text = "Dobrý den, this is not audio.\n";
    const std::vector<std::string> paths = {
        write("noise.wav", noise),
        write("notes.txt", std::vector<uint8_t>(text.begin(), text.end())),
        write("empty.wav", {}),
        dir.filePath(QStringLiteral("absent.wav")).toStdString(),
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto loaded = loadAudioFile(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, ErrorCode::InvalidAudio);
        EXPECT_FALSE(loaded.error().message.empty());
    }
}

TEST_F(WhisperAudioFile, StopsWhenCancelled)
{
    const std::atomic<bool> cancel { true };
    const auto loaded = loadAudioFile(write("tone.wav", whisper_test::wavFile(tone(440, 16000, 1, 1.0), 16000, 1)), &cancel);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::Cancelled);
}

TEST_F(WhisperAudioFile, RefusesForgedSampleRates)
{
    struct Case {
        const char* name;
        std::size_t samples;
        uint32_t rate;
    };
    // A 20 KB file claiming 1 Hz used to decode to 2.8 GB in 42 s; a 3 KB one
    // claiming about 2 GHz took 65 s and 2.1 GB to report success with no
    // samples (how fast they are refused now: bench/audio_file_bench.cpp).
    for (const Case c : { Case { "1 Hz", 10000, 1 }, Case { "2 GHz", 1500, 2000000000 }, Case { "just below", 4000, 7999 },
                          Case { "just above", 4000, 384001 } }) {
        SCOPED_TRACE(c.name);
        const auto loaded = loadAudioFile(write("forged.wav", whisper_test::wavClaimingRate(c.samples, c.rate)));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, ErrorCode::InvalidAudio);
        EXPECT_NE(loaded.error().message.find("sample rate"), std::string::npos) << loaded.error().message;
    }
    // The ends of the accepted range.
    for (const uint32_t rate : { 8000u, 384000u }) {
        const auto loaded = loadAudioFile(write("edge.wav", whisper_test::wavClaimingRate(std::size_t(rate) / 10, rate)));
        ASSERT_TRUE(loaded) << rate << ": " << loaded.error().message;
        EXPECT_NEAR(double(loaded->size()), 1600.0, 64.0) << rate;
    }
}

TEST_F(WhisperAudioFile, AFileWithoutSamplesIsAnError)
{
    const auto loaded = loadAudioFile(write("silent.wav", whisper_test::wavFile({}, 16000, 1)));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::InvalidAudio);
    EXPECT_NE(loaded.error().message.find("no audio"), std::string::npos) << loaded.error().message;
}

TEST_F(WhisperAudioFile, APlaylistOfOtherFilesIsNoAudioFile)
{
    // Twenty MPEG-1 layer III frames of silence (128 kbit/s, 44.1 kHz).
    std::vector<uint8_t> mp3;
    for (int i = 0; i < 20; ++i) {
        const uint8_t header[] = { 0xFF, 0xFB, 0x90, 0x64 };
        mp3.insert(mp3.end(), std::begin(header), std::end(header));
        mp3.resize(mp3.size() + 413, 0);
    }
    ASSERT_TRUE(loadAudioFile(write("segment.mp3", mp3)));
    // A playlist naming it: the demuxers must not go and read it.
    const std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsegment.mp3\n#EXT-X-ENDLIST\n";
    const auto loaded = loadAudioFile(write("list.wav", std::vector<uint8_t>(list.begin(), list.end())));
    ASSERT_FALSE(loaded) << "read the file the playlist names";
    EXPECT_EQ(loaded.error().code, ErrorCode::InvalidAudio);
}
