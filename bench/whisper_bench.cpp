// On-device Whisper engine: the encoder on one 30-second window, and a whole
// transcription of 30 s of audio, on generated models with the dimensions of
// the public "base" and "small" models (f16 weights, as the public files).
// The decoder of the generated models is made to write about a hundred
// tokens with timestamps, as real speech would.
#include "platform/whisper/Compute.h"
#include "platform/whisper/ModelRunner.h"
#include "platform/whisper/Transcriber.h"

#include "../tests/platform/whisper/TestModel.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <numbers>
#include <unistd.h>

using namespace parlen::whisper;
using namespace whisper_test;

namespace {

Dims dimensions(const std::string& name)
{
    Dims d;
    d.width = name == "small" ? 768 : 512;
    d.heads = name == "small" ? 12 : 8;
    d.audioLayers = d.textLayers = name == "small" ? 12 : 6;
    return d;
}

// Timestamped segments of 12 words each over 27 seconds, then the end.
std::vector<int> script(std::map<int, std::string>& text)
{
    const Ids ids;
    Random random(99);
    std::vector<int> tokens = { ids.timestamp(0) };
    int word = 1000;
    for (int segment = 0; segment < 9; ++segment) {
        for (int i = 0; i < 12; ++i) {
            std::string bytes = " ";
            const int length = 3 + int(random.next() % 5);
            for (int c = 0; c < length; ++c)
                bytes += char('a' + random.next() % 26);
            text[word] = bytes;
            tokens.push_back(word++);
        }
        tokens.push_back(ids.timestamp(3.0 * (segment + 1)));
        if (segment < 8)
            tokens.push_back(ids.timestamp(3.0 * (segment + 1)));
    }
    tokens.push_back(ids.eot());
    return tokens;
}

std::shared_ptr<const Model> model(const std::string& name)
{
    static std::map<std::string, std::shared_ptr<const Model>> cache;
    auto& cached = cache[name];
    if (cached)
        return cached;
    const auto path = std::filesystem::temp_directory_path()
        / ("parlen-whisper-bench-" + name + "-" + std::to_string(getpid()) + ".bin");
    {
        ModelSpec spec = randomModel(dimensions(name), Storage::F16, 1);
        std::map<int, std::string> text;
        forceScript(spec, script(text), text);
        writeBytes(path.string(), serialize(spec).bytes);
    }
    auto loaded = Model::load(path.string());
    std::filesystem::remove(path);
    if (!loaded)
        throw std::runtime_error(loaded.error().message);
    cached = loaded.value();
    return cached;
}

std::vector<float> audio(double seconds)
{
    Random random(5);
    std::vector<float> samples(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        samples[i] = float(0.2 * std::sin(2 * std::numbers::pi * 180 * t) * (1 + std::sin(2 * t))
                           + 0.05 * std::sin(2 * std::numbers::pi * 1200 * t) + 0.01 * random.symmetric());
    }
    return samples;
}

void encoder(benchmark::State& state, const std::string& name)
{
    const auto m = model(name);
    const auto samples = audio(30.0);
    const LogMel mel = computeLogMel(samples.data(), samples.size(), m->melFilters(), m->hparams().nMels);
    std::vector<float> window(std::size_t(mel.nMels) * kWindowFrames);
    for (int r = 0; r < mel.nMels; ++r)
        std::copy_n(mel.data.begin() + long(r) * mel.nFrames, kWindowFrames, window.begin() + long(r) * kWindowFrames);
    ModelRunner runner(m);
    for (auto _ : state) {
        if (!runner.encode(window.data(), mel.nMels, nullptr))
            state.SkipWithError("encoding failed");
    }
    state.counters["threads"] = double(parlen::whisper::compute::threadCount());
}

void transcription(benchmark::State& state, const std::string& name)
{
    const Transcriber transcriber(model(name));
    const auto samples = audio(30.0);
    DecodeOptions options;
    options.language = "cs";
    std::size_t segments = 0;
    for (auto _ : state) {
        const auto result = transcriber.transcribe(samples, options);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        segments = result->segments.size();
    }
    state.counters["segments"] = double(segments);
    state.counters["threads"] = double(parlen::whisper::compute::threadCount());
}

} // namespace

BENCHMARK_CAPTURE(encoder, base, std::string("base"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(transcription, base_30s, std::string("base"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encoder, small, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(transcription, small_30s, std::string("small"))->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
