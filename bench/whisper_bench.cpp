// On-device Whisper engine, on generated models with the dimensions of the
// public "base", "small" and "large-v3-turbo" models, stored as f16 or q5_0
// as the public files are. The decoder of the generated models is made to
// write about a hundred tokens with timestamps, as real speech would.
//
//   decoder_step      one decoding step (one token) after a 30 s window
//   encoder           the encoder on one 30 s window
//   transcription_30s a whole transcription of 30 s of audio; the counter
//                     "rtf" is the time per second of audio
//   load              loading a model file from a warm page cache
//   peak_rss          a separate process loads the model and transcribes
//                     30 s of audio; the counter "peak_MB" is its peak
//                     resident memory (weights, buffers and libraries)
//
// The argument is the number of threads that take part.
#include "platform/whisper/Compute.h"
#include "platform/whisper/ModelRunner.h"
#include "platform/whisper/Transcriber.h"

#include "../tests/platform/whisper/TestModel.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace parlen::whisper;
using namespace whisper_test;

namespace {

struct Variant {
    Dims dims;
    Storage storage;
};

Variant variant(const std::string& name)
{
    Dims d;
    if (name.starts_with("small")) {
        d.width = 768;
        d.heads = 12;
        d.audioLayers = d.textLayers = 12;
    } else if (name.starts_with("turbo")) {
        d.nVocab = 51866;
        d.nMels = 128;
        d.width = 1280;
        d.heads = 20;
        d.audioLayers = 32;
        d.textLayers = 4;
    } else {
        d.width = 512;
        d.heads = 8;
        d.audioLayers = d.textLayers = 6;
    }
    return { d, name.ends_with("q5_0") ? Storage::Q5_0 : Storage::F16 };
}

// Timestamped segments of 12 words each over 27 seconds, then the end.
std::vector<int> script(std::map<int, std::string>& text, int nVocab)
{
    const Ids ids { nVocab };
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

// Model files written once per run, removed at the end.
class ModelFiles {
public:
    ~ModelFiles()
    {
        std::error_code ec;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ec);
    }

    std::string path(const std::string& name)
    {
        if (m_folder.empty()) {
            m_folder = std::filesystem::temp_directory_path() / ("parlen-whisper-bench-" + std::to_string(getpid()));
            std::filesystem::create_directories(m_folder);
        }
        const std::string file = (m_folder / (name + ".bin")).string();
        if (!std::filesystem::exists(file)) {
            const Variant v = variant(name);
            std::map<int, std::string> text;
            const auto tokens = script(text, v.dims.nVocab);
            writeModel(file, v.dims, v.storage, 1, tokens, text);
        }
        return file;
    }

private:
    std::filesystem::path m_folder;
};

ModelFiles& files()
{
    static ModelFiles instance;
    return instance;
}

std::shared_ptr<const Model> model(const std::string& name)
{
    static std::map<std::string, std::shared_ptr<const Model>> cache;
    auto& cached = cache[name];
    if (!cached) {
        auto loaded = Model::load(files().path(name));
        if (!loaded)
            throw std::runtime_error(loaded.error().message);
        cached = loaded.value();
    }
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

std::vector<float> firstWindow(const Model& m)
{
    const auto samples = audio(30.0);
    const LogMel mel = computeLogMel(samples.data(), samples.size(), m.melFilters(), m.hparams().nMels);
    std::vector<float> window(std::size_t(mel.nMels) * kWindowFrames);
    for (int r = 0; r < mel.nMels; ++r)
        std::copy_n(mel.data.begin() + long(r) * mel.nFrames, kWindowFrames, window.begin() + long(r) * kWindowFrames);
    return window;
}

// Sets the thread count for one benchmark and puts it back after.
class Threads {
public:
    explicit Threads(benchmark::State& state)
    {
        compute::initialiseThreads();
        compute::setThreadLimit(int(state.range(0)));
        state.counters["threads"] = double(compute::threadCount());
    }
    ~Threads() { compute::setThreadLimit(0); }
};

void decoderStep(benchmark::State& state, const std::string& name)
{
    const auto m = model(name);
    const Threads threads(state);
    ModelRunner runner(m);
    const auto window = firstWindow(*m);
    if (!runner.encode(window.data(), m->hparams().nMels, nullptr)) {
        state.SkipWithError("encoding failed");
        return;
    }
    const Ids ids { m->hparams().nVocab };
    const int prompt[] = { ids.sot(), ids.language(24), ids.transcribe() };
    std::vector<float> logits(std::size_t(m->hparams().nVocab));
    runner.decode(prompt, 3, 0, logits.data());
    // Positions 3 to 130: the length of a typical window's text.
    int position = 3;
    const int token = 1000;
    for (auto _ : state) {
        if (!runner.decode(&token, 1, position, logits.data())) {
            state.SkipWithError("decoding failed");
            break;
        }
        position = position < 130 ? position + 1 : 3;
    }
}

void encoder(benchmark::State& state, const std::string& name)
{
    const auto m = model(name);
    const Threads threads(state);
    ModelRunner runner(m);
    const auto window = firstWindow(*m);
    for (auto _ : state) {
        if (!runner.encode(window.data(), m->hparams().nMels, nullptr))
            state.SkipWithError("encoding failed");
    }
}

void transcription(benchmark::State& state, const std::string& name)
{
    const Transcriber transcriber(model(name));
    const Threads threads(state);
    const auto samples = audio(30.0);
    DecodeOptions options;
    options.language = "cs";
    std::size_t segments = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto result = transcriber.transcribe(samples, options);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        segments = result->segments.size();
    }
    state.counters["segments"] = double(segments);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["rtf"] = seconds / (30.0 * double(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

void load(benchmark::State& state, const std::string& name)
{
    const std::string path = files().path(name);
    (void)Model::load(path); // into the page cache
    for (auto _ : state) {
        auto loaded = Model::load(path);
        if (!loaded)
            state.SkipWithError(loaded.error().message.c_str());
        benchmark::DoNotOptimize(loaded);
    }
}

// In the child process: load, transcribe 30 s, then write the peak resident
// memory (VmHWM of /proc/self/status, in kB) to `report`.
int transcribeOnce(const char* path, const char* report)
{
    auto loaded = Model::load(path);
    if (!loaded)
        return 2;
    const Transcriber transcriber(loaded.value());
    DecodeOptions options;
    options.language = "cs";
    if (!transcriber.transcribe(audio(30.0), options))
        return 3;
    std::ifstream status("/proc/self/status");
    std::ofstream out(report);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            out << std::stol(line.substr(6)) << "\n";
    }
    return out ? 0 : 4;
}

void peakMemory(benchmark::State& state, const std::string& name)
{
    // The child's own peak: the resource usage that wait4 reports would also
    // count this process's memory, which the child shares until its exec.
    const std::string path = files().path(name);
    const std::string report = path + ".peak";
    double peakBytes = 0;
    for (auto _ : state) {
        char self[] = "/proc/self/exe";
        char mode[] = "--transcribe-once";
        std::vector<char> file(path.begin(), path.end());
        file.push_back('\0');
        std::vector<char> reportFile(report.begin(), report.end());
        reportFile.push_back('\0');
        char* argv[] = { self, mode, file.data(), reportFile.data(), nullptr };
        pid_t child = 0;
        if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the measuring process");
            break;
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the measuring process failed");
            break;
        }
        std::ifstream in(report);
        long kilobytes = 0;
        in >> kilobytes;
        peakBytes = double(kilobytes) * 1024.0;
    }
    state.counters["peak_MB"] = peakBytes / 1e6;
}

int hardwareThreads()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void registerAll()
{
    const std::vector<int64_t> threadCounts = { 2, std::min(8, hardwareThreads()) };
    for (const std::string name : { "base_f16", "base_q5_0", "small_f16", "small_q5_0" }) {
        for (int64_t t : threadCounts) {
            benchmark::RegisterBenchmark(("decoder_step/" + name).c_str(), decoderStep, name)
                ->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    for (const std::string name : { "base_f16", "small_f16" }) {
        for (int64_t t : threadCounts) {
            benchmark::RegisterBenchmark(("encoder/" + name).c_str(), encoder, name)
                ->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    for (const std::string name : { "base_f16", "base_q5_0", "small_f16", "small_q5_0" }) {
        for (int64_t t : threadCounts) {
            benchmark::RegisterBenchmark(("transcription_30s/" + name).c_str(), transcription, name)
                ->Arg(t)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("load/base_f16", load, std::string("base_f16"))->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const std::string name : { "base_f16", "small_f16", "turbo_q5_0" }) {
        benchmark::RegisterBenchmark(("peak_rss/" + name).c_str(), peakMemory, name)
            ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--transcribe-once") == 0)
        return transcribeOnce(argv[2], argv[3]);
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
