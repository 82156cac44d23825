// Microphone capture on a real sound server: the device list and its
// changes, every sample once and in order, as many as the time recorded, and
// a device that goes away ending its capture.
#include "platform/audio/QtAudioInput.h"

#include "VirtualMicrophone.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cmath>

using namespace parlen;
using namespace parlen::test;

namespace {

bool hasDevice(const QList<AudioInputDevice>& devices, const QString& id)
{
    return std::any_of(devices.begin(), devices.end(), [&](const AudioInputDevice& d) { return d.id == id; });
}

struct Recorded {
    std::vector<float> samples;
    QStringList failures;
    int buffers = 0;
};

void collect(AudioCapture& capture, Recorded& into)
{
    QObject::connect(&capture, &AudioCapture::samplesCaptured, [&into](const QList<float>& mono) {
        into.samples.insert(into.samples.end(), mono.begin(), mono.end());
        ++into.buffers;
    });
    QObject::connect(&capture, &AudioCapture::failed, [&into](const QString& reason) { into.failures << reason; });
}

// Where the signal crosses zero going up, in samples (interpolated).
std::vector<double> upwardCrossings(const std::vector<float>& s, size_t from, size_t to)
{
    std::vector<double> at;
    for (size_t i = from + 1; i < to; ++i)
        if (s[i - 1] < 0 && s[i] >= 0)
            at.push_back(double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]));
    return at;
}

} // namespace

TEST(QtAudioInput, ListsTheVirtualMicrophoneAsTheDefault)
{
    QtAudioInput input;
    const QList<AudioInputDevice> devices = input.devices();
    auto mic = std::find_if(devices.begin(), devices.end(),
                            [](const AudioInputDevice& d) { return d.id == virtualMicrophone(); });
    ASSERT_NE(mic, devices.end());
    EXPECT_FALSE(mic->name.isEmpty());
    EXPECT_TRUE(mic->isDefault);
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const AudioInputDevice& d) { return d.isDefault; }), 1);
}

TEST(QtAudioInput, NoticesDevicesComingAndGoing)
{
    QtAudioInput input;
    int changes = 0;
    QObject::connect(&input, &AudioInput::devicesChanged, [&] { ++changes; });
    ExtraMicrophone extra(QStringLiteral("parlen_extra_mic"));
    ASSERT_TRUE(extra.loaded());
    ASSERT_TRUE(waitUntil([&] { return hasDevice(input.devices(), QStringLiteral("parlen_extra_mic")); }, 15000));
    EXPECT_GE(changes, 1);
    const int afterAdding = changes;
    extra.unplug();
    ASSERT_TRUE(waitUntil([&] { return !hasDevice(input.devices(), QStringLiteral("parlen_extra_mic")); }, 15000));
    EXPECT_GT(changes, afterAdding);
}

TEST(QtAudioInput, DeliversEverySampleOnceInOrderForTheTimeRecorded)
{
    // A rising sweep: a buffer handed on twice, or one left out, shows as a
    // jump in the pitch.
    QTemporaryDir dir;
    const int rate = 16000;
    const double seconds = 4.0;
    std::vector<float> sweep(size_t(rate * seconds));
    double phase = 0;
    for (size_t i = 0; i < sweep.size(); ++i) {
        const double t = double(i) / rate;
        phase += 2 * std::numbers::pi * (200.0 + 100.0 * t) / rate;
        sweep[i] = float(0.5 * std::sin(phase));
    }
    const QString fixture = dir.filePath(QStringLiteral("sweep.wav"));
    ASSERT_TRUE(writeWav(fixture, sweep, rate));

    QtAudioInput input;
    Recorded recorded;
    QElapsedTimer elapsed;
    auto capture = input.startCapture();
    elapsed.start();
    ASSERT_TRUE(capture) << capture.error().toStdString();
    EXPECT_EQ(capture.value()->deviceId(), virtualMicrophone());
    const int captureRate = capture.value()->sampleRate();
    ASSERT_GT(captureRate, 0);
    collect(*capture.value(), recorded);
    {
        Playback playback(fixture);
        ASSERT_TRUE(waitUntil([&] { return !playback.running(); }, 30000));
        waitUntil([] { return false; }, 300);
    }
    capture.value()->stop();
    const double recordedSeconds = double(elapsed.elapsed()) / 1000.0;
    const int buffersAtStop = recorded.buffers;
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(recorded.buffers, buffersAtStop) << "nothing arrives after stop()";
    EXPECT_TRUE(recorded.failures.isEmpty());

    // As many samples as the time recorded (the sound server keeps a few
    // milliseconds on their way).
    const double capturedSeconds = double(recorded.samples.size()) / captureRate;
    EXPECT_NEAR(capturedSeconds, recordedSeconds, 0.02 * recordedSeconds)
        << recorded.samples.size() << " samples in " << recordedSeconds << " s";

    // Find the sweep and check that its pitch only ever rises smoothly.
    size_t first = 0;
    while (first < recorded.samples.size() && std::abs(recorded.samples[first]) < 0.05f)
        ++first;
    ASSERT_LT(first, recorded.samples.size()) << "the sweep was not heard";
    const size_t last = std::min(recorded.samples.size(), first + size_t((seconds - 0.2) * captureRate));
    const std::vector<double> crossings = upwardCrossings(recorded.samples, first + captureRate / 10, last);
    ASSERT_GT(crossings.size(), 500u);
    int jumps = 0;
    for (size_t i = 2; i < crossings.size(); ++i) {
        const double period = crossings[i] - crossings[i - 1];
        const double previous = crossings[i - 1] - crossings[i - 2];
        if (std::abs(period - previous) > 0.1 * previous)
            ++jumps;
    }
    EXPECT_EQ(jumps, 0);
    // Over the whole sweep the pitch went from about 210 Hz to about 590 Hz.
    const double startHz = captureRate / (crossings[1] - crossings[0]);
    const double endHz = captureRate / (crossings.back() - crossings[crossings.size() - 2]);
    EXPECT_NEAR(startHz, 210, 15);
    EXPECT_NEAR(endHz, 200 + 100 * (seconds - 0.2), 20);
}

TEST(QtAudioInput, UnknownDeviceFallsBackToTheDefault)
{
    QtAudioInput input;
    auto capture = input.startCapture(QStringLiteral("unplugged-headset"));
    ASSERT_TRUE(capture) << capture.error().toStdString();
    EXPECT_EQ(capture.value()->deviceId(), virtualMicrophone());
    capture.value()->stop();
    capture.value()->stop(); // idempotent
}

TEST(QtAudioInput, DeviceGoingAwayEndsItsCaptureWithFailed)
{
    ExtraMicrophone extra(QStringLiteral("parlen_unplugged_mic"));
    ASSERT_TRUE(extra.loaded());
    QtAudioInput input;
    ASSERT_TRUE(waitUntil([&] { return hasDevice(input.devices(), QStringLiteral("parlen_unplugged_mic")); }, 15000));
    auto capture = input.startCapture(QStringLiteral("parlen_unplugged_mic"));
    ASSERT_TRUE(capture) << capture.error().toStdString();
    EXPECT_EQ(capture.value()->deviceId(), QStringLiteral("parlen_unplugged_mic"));
    Recorded recorded;
    collect(*capture.value(), recorded);
    ASSERT_TRUE(waitUntil([&] { return recorded.buffers > 0; }, 15000));

    extra.unplug();
    ASSERT_TRUE(waitUntil([&] { return !recorded.failures.isEmpty(); }, 15000));
    EXPECT_EQ(recorded.failures.size(), 1);
    const int buffersAtFailure = recorded.buffers;
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(recorded.buffers, buffersAtFailure);
    capture.value()->stop();
    EXPECT_EQ(recorded.failures.size(), 1);
}
