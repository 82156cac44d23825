// A fuzz target without libFuzzer: the seeds the target writes when it starts,
// then every file named on the command line, each go through it once. The
// normal build makes every target this way and runs it on its seeds, so a
// target that no longer builds, or that its own seeds crash, is seen by the
// tests rather than at the next fuzzing run (`make fuzz` builds the real ones).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/OwnThread.h"

#include <QThreadPool>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<char> contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "parlen-fuzz-seeds-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("fuzz: cannot make a folder for the seeds");
        return 1;
    }
    const fs::path seeds = pattern;
    setenv("PARLEN_FUZZ_SEEDS", seeds.c_str(), 1);
    LLVMFuzzerInitialize(&argc, &argv);

    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(seeds))
        inputs.push_back(entry.path());
    for (int i = 1; i < argc; ++i)
        inputs.emplace_back(argv[i]);

    // An empty input first: every parser meets one sooner or later.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (const auto& input : inputs) {
        const std::vector<char> bytes = contents(input);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Work a target started on the program's workers (the store's history read)
    // ends before the process's own objects go at the exit.
    parlen::workerPool().waitForDone();
    std::error_code ignored;
    fs::remove_all(seeds, ignored);
    std::fprintf(stderr, "fuzz: %zu inputs ran through the target\n", inputs.size() + 1);
    return 0;
}
