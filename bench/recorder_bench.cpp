// The recorder's cost per second of microphone audio: taking the captured
// buffers (48 kHz float, 20 ms each, as the sound server hands them over),
// metering, resampling to 16 kHz and AAC encoding into the file.
// Goal: at most 2 % of one core, i.e. 20 ms of CPU time per iteration.
#include "base/Clock.h"
#include "input/AudioRecorder.h"
#include "platform/SettingsStore.h"
#include "platform/audio/AudioInput.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cmath>
#include <cstring>
#include <numbers>

using namespace parlen;

namespace {

constexpr int deviceRate = 48000;
constexpr int bufferFrames = deviceRate / 50;

// A microphone whose buffers come from the benchmark, converted from the
// sound server's bytes as the real capture converts them.
class BenchCapture : public AudioCapture {
public:
    int sampleRate() const override { return deviceRate; }
    QString deviceId() const override { return QStringLiteral("bench"); }
    void stop() override { }
    void deliver(const QByteArray& bytes)
    {
        QList<float> samples(bytes.size() / qsizetype(sizeof(float)));
        std::memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * sizeof(float));
        emit samplesCaptured(samples);
    }
};

class BenchInput : public AudioInput {
public:
    QList<AudioInputDevice> devices() const override { return { { QStringLiteral("bench"), QStringLiteral("Bench"), true } }; }
    Outcome<std::unique_ptr<AudioCapture>> startCapture(const QString&) override
    {
        auto capture = std::make_unique<BenchCapture>();
        last = capture.get();
        return Outcome<std::unique_ptr<AudioCapture>>(std::unique_ptr<AudioCapture>(std::move(capture)));
    }
    BenchCapture* last = nullptr;
};

} // namespace

static void BM_RecordOneSecondOfMicrophoneAudio(benchmark::State& state)
{
    VirtualClock clock;
    ScopedInstall<Clock> installClock(clock);
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults(defaults);
    BenchInput input;
    ScopedInstall<AudioInput> installInput(input);
    MicrophoneRecorder recorder;
    bool started = false;
    [&]() -> QCoro::Task<> { started = bool(co_await recorder.startRecording()); }();
    VirtualClock::settle();
    if (!started || !input.last) {
        state.SkipWithError("the recording did not start");
        return;
    }
    // One second of speech-like sound (two tones), as 50 buffers of bytes.
    std::vector<QByteArray> second;
    for (int b = 0; b < 50; ++b) {
        QByteArray bytes(qsizetype(bufferFrames * sizeof(float)), Qt::Uninitialized);
        auto* out = reinterpret_cast<float*>(bytes.data());
        for (int i = 0; i < bufferFrames; ++i) {
            const double t = double(b * bufferFrames + i) / deviceRate;
            out[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1870 * t));
        }
        second.push_back(bytes);
    }
    for (auto _ : state) {
        for (const QByteArray& buffer : second) {
            input.last->deliver(buffer);
            clock.advance(Milliseconds(20)); // the meter reads every 100 ms
        }
    }
    recorder.stopRecording();
    recorder.deleteRecording();
    state.counters["cpu_per_audio_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordOneSecondOfMicrophoneAudio)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
