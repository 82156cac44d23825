// The recorder, the sounds and the playback of saved recordings on a real
// sound server: what is played into the virtual microphone ends up in the
// recording at the right length and level; what Parlen plays reaches the
// sound server's output (which the virtual microphone hears).
#include "input/AudioRecorder.h"
#include "platform/SettingsStore.h"
#include "platform/audio/AudioFilePlayer.h"
#include "platform/audio/QtAudioInput.h"
#include "platform/audio/SystemSounds.h"
#include "platform/whisper/AudioFile.h"

#include "VirtualMicrophone.h"
#include "support/AudioFileFacts.h"
#include "support/Coroutines.h"
#include "support/FakeAudioInput.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cmath>

using namespace parlen;
using namespace parlen::test;

namespace {

// Everything the virtual microphone hears while `action` runs and for
// `afterMs` after it says it is done.
std::vector<float> listen(const std::function<bool()>& action, int afterMs)
{
    QtAudioInput input;
    auto capture = input.startCapture();
    EXPECT_TRUE(capture) << capture.error().toStdString();
    if (!capture)
        return {};
    std::vector<float> heard;
    QObject::connect(capture.value().get(), &AudioCapture::samplesCaptured,
                     [&](const QList<float>& mono) { heard.insert(heard.end(), mono.begin(), mono.end()); });
    EXPECT_TRUE(action());
    waitUntil([] { return false; }, afterMs);
    capture.value()->stop();
    return heard;
}

// The highest average power over `window` samples, as an RMS amplitude.
double loudestRms(const std::vector<float>& samples, size_t window)
{
    double best = 0;
    double sum = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        sum += double(samples[i]) * samples[i];
        if (i >= window)
            sum -= double(samples[i - window]) * samples[i - window];
        if (i + 1 >= window)
            best = std::max(best, sum / double(window));
    }
    return std::sqrt(std::max(best, 0.0));
}

float loudest(const std::vector<float>& samples)
{
    float peak = 0;
    for (float v : samples)
        peak = std::max(peak, std::abs(v));
    return peak;
}

class OnTheSoundServer : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    QtAudioInput input;
    ScopedInstall<AudioInput> installInput { input };
    QTemporaryDir dir;
};

} // namespace

TEST_F(OnTheSoundServer, RecordingHasTheLengthAndLevelOfWhatWasHeard)
{
    // 2 s of silence around a 2 s tone at -9 dB (amplitude 0.5).
    std::vector<float> fixture(16000, 0.0f);
    const QList<float> sine = tone(440, 2.0, 16000, 0.5);
    fixture.insert(fixture.end(), sine.begin(), sine.end());
    fixture.insert(fixture.end(), 16000, 0.0f);
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(writeWav(wav, fixture, 16000));

    MicrophoneRecorder recorder;
    auto started = launch(recorder.startRecording());
    ASSERT_TRUE(waitUntil([&] { return started->has_value(); }));
    ASSERT_TRUE(**started) << (*started)->error().toStdString();
    QElapsedTimer elapsed;
    elapsed.start();
    {
        Playback playback(wav);
        ASSERT_TRUE(waitUntil([&] { return !playback.running(); }, 30000));
    }
    waitUntil([] { return false; }, 300);
    const std::optional<QUrl> file = recorder.stopRecording();
    const double recordedSeconds = double(elapsed.elapsed()) / 1000.0;
    ASSERT_TRUE(file);
    // The recording is the test's to remove: the private temporary folder
    // outlives the case, and later ones look at what is left there.
    const auto removeRecording = qScopeGuard([&] { QFile::remove(file->toLocalFile()); });

    // The file holds all 4 s that were played and is no longer than the
    // recording ran (the sound server may hand over its last buffer late on a
    // busy machine, so the end is not measured to the millisecond). AAC, 16 kHz, mono.
    const AudioFileFacts facts = audioFileFacts(file->toLocalFile());
    ASSERT_TRUE(facts.readable);
    EXPECT_EQ(facts.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(facts.sampleRate, 16000);
    EXPECT_EQ(facts.channels, 1);
    EXPECT_GE(facts.seconds, 4.0 - 0.05);
    EXPECT_LE(facts.seconds, recordedSeconds + 0.25);

    // The meter saw the tone: about -9 dB, level 0.82; the silence reads 0.
    EXPECT_NEAR(recorder.peakAudioLevel(), 0.82, 0.04);
    EXPECT_GT(recorder.averageAudioLevel(), 0.2);
    EXPECT_LT(recorder.averageAudioLevel(), 0.6);
    // Ten readings a second over about 4.3 s; the last ones are the silence.
    EXPECT_GE(recorder.waveformSamples().size(), 38);
    EXPECT_LT(recorder.waveformSamples().last(), 0.05f);

    // And the file holds it: the tone's level comes back from the decoded audio.
    auto decoded = whisper::loadAudioFile(QFile::encodeName(file->toLocalFile()).toStdString());
    ASSERT_TRUE(decoded);
    EXPECT_NEAR(loudestRms(decoded.value(), 16000), 0.5 / std::sqrt(2.0), 0.03);
    recorder.deleteRecording();
}

TEST_F(OnTheSoundServer, FeedbackSoundsReachTheOutput)
{
    BundledSystemSounds sounds;
    const std::vector<float> heard = listen([&] { return sounds.play(QStringLiteral("success"), 0.7f); }, 1500);
    EXPECT_GT(loudest(heard), 0.1f);

    const std::vector<float> quiet = listen([&] { return sounds.play(QStringLiteral("stop"), 0.0f); }, 800);
    EXPECT_LT(loudest(quiet), 0.01f);
}

TEST_F(OnTheSoundServer, SavedRecordingPlaysToTheEndAndReportsIt)
{
    const QString wav = dir.filePath(QStringLiteral("saved.wav"));
    const QList<float> sine = tone(660, 0.6, 16000, 0.4);
    ASSERT_TRUE(writeWav(wav, std::span<const float>(sine.constData(), size_t(sine.size())), 16000));
    QtAudioFilePlayer player;
    std::unique_ptr<AudioPlayback> playback;
    std::optional<QString> finished;
    const std::vector<float> heard = listen(
        [&] {
            auto started = player.play(wav);
            if (!started)
                return false;
            playback = std::move(started).value();
            QObject::connect(playback.get(), &AudioPlayback::finished, [&](const QString& error) { finished = error; });
            return waitUntil([&] { return finished.has_value(); }, 15000);
        },
        200);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->isEmpty()) << finished->toStdString();
    EXPECT_NEAR(loudest(heard), 0.4, 0.08);

    // A file that is not audio ends with a reason.
    const QString notAudio = dir.filePath(QStringLiteral("notes.m4a"));
    QFile file(notAudio);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not audio at all");
    file.close();
    auto started = player.play(notAudio);
    ASSERT_TRUE(started);
    std::optional<QString> failure;
    QObject::connect(started.value().get(), &AudioPlayback::finished, [&](const QString& error) { failure = error; });
    ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }, 15000));
    EXPECT_FALSE(failure->isEmpty());
}
