// Refusing audio files whose header claims an impossible sample rate: a
// 20 KB WAV claiming 1 Hz (it once decoded to 2.8 GB in 42 s) and a 3 KB one
// claiming about 2 GHz (65 s and 2.1 GB to report success with no samples).
// Goal: each refused within 50 ms.
#include "platform/whisper/AudioFile.h"

#include "../tests/platform/whisper/TestModel.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

using namespace parlen::whisper;

namespace {

void BM_RefuseForgedSampleRate(benchmark::State& state)
{
    const auto rate = uint32_t(state.range(0));
    const std::size_t samples = rate < 8000 ? 10000 : 1500;
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("forged.wav")).toStdString();
    whisper_test::writeBytes(path, whisper_test::wavClaimingRate(samples, rate));
    for (auto _ : state) {
        const auto loaded = loadAudioFile(path);
        if (loaded) {
            state.SkipWithError("a forged sample rate was accepted");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_RefuseForgedSampleRate)->Arg(1)->Arg(2000000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
