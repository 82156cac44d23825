// CPU use of the wake-phrase recogniser, as a share of one core per second of
// microphone audio: in a silent room (goal ≤ 3 %), in room noise, and while
// someone speaks now and then. The recogniser runs a generated base-size
// model (74 M parameters, f16) that always writes the wake phrase. Audio is
// fed faster than real time; all the recogniser's work is driven by the audio
// (no timers), so CPU seconds per audio second is its load when listening.
#include "platform/WhisperSpeechRecognizer.h"

#include "../tests/platform/whisper/TestModel.h"
#include "support/FakeAudioInput.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cmath>
#include <filesystem>
#include <random>

#include <sys/resource.h>
#include <unistd.h>

using namespace parlen;
using namespace whisper_test;

namespace {

constexpr int rate = 16000;

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop until the process has stopped using the CPU (the
// workers are done), at most `limitMs`.
void settle(int limitMs = 120000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    double last = cpuSeconds();
    while (elapsed.elapsed() < limitMs) {
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(20);
        }
        const double now = cpuSeconds();
        if (now - last < 0.01)
            return;
        last = now;
    }
}

const std::string& baseModel()
{
    static const std::string path = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("parlen-wake-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        const std::string file = (folder / "ggml-base.bin").string();
        Dims d;
        d.width = 512;
        d.heads = 8;
        d.audioLayers = d.textLayers = 6;
        const Ids ids;
        writeModel(file, d, Storage::F16, 1, { 100, 100, 101, ids.eot() }, { { 100, " spusť" }, { 101, " diktování" } });
        return file;
    }();
    return path;
}

void removeModel()
{
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(baseModel()).parent_path(), ec);
}

// One minute of audio: silence, steady room noise, or speech of 1.5 s every 10 s in light noise.
QList<float> audio(int kind)
{
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, kind == 0 ? 0.0f : 0.01f);
    QList<float> samples(60 * rate);
    for (qsizetype i = 0; i < samples.size(); ++i) {
        float value = kind == 0 ? 0.0f : noise(random);
        const double t = double(i) / rate;
        if (kind == 2 && std::fmod(t, 10.0) >= 4.0 && std::fmod(t, 10.0) < 5.5)
            value += float(0.25 * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) * std::sin(2 * M_PI * 150 * t));
        samples[i] = value;
    }
    return samples;
}

void BM_WakeListenerCpu(benchmark::State& state)
{
    const int kind = int(state.range(0));
    test::FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    WhisperSpeechRecognizer recognizer;
    int results = 0;
    QObject::connect(&recognizer, &SpeechRecognizer::resultReported, [&](quint64, const QString&, bool isFinal) {
        if (isFinal)
            ++results;
    });
    RecognitionRequest request;
    request.modelPath = QString::fromStdString(baseModel());
    // Load the model before measuring: that happens once, not per second of listening.
    if (!recognizer.start(request).ok()) {
        state.SkipWithError("the recogniser did not start");
        return;
    }
    mic.lastCapture()->feed(QList<float>(rate / 2, 0.0f));
    settle();

    const QList<float> minute = audio(kind);
    double cpu = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        for (qsizetype offset = 0; offset < minute.size(); offset += rate / 10) {
            // A final result ends a session: the listener would start the next one.
            if (!mic.lastCapture() || mic.lastCapture()->isStopped())
                static_cast<void>(recognizer.start(request));
            mic.lastCapture()->feed(minute.mid(offset, rate / 10));
            QCoreApplication::processEvents();
            // Every ten seconds of audio, the transcriptions they started
            // finish, as they would while the next seconds are spoken.
            if ((offset + rate / 10) % (10 * rate) == 0)
                settle();
        }
        settle();
        cpu += cpuSeconds() - before;
        audioSeconds += 60;
    }
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / audioSeconds;
    state.counters["final_results"] = results;
    static const char* labels[] = { "silent room", "room noise", "speech every 10 s" };
    state.SetLabel(labels[kind]);
}
BENCHMARK(BM_WakeListenerCpu)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeModel();
    return 0;
}
