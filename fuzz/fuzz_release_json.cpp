// The release description of the local model runner (from the release API):
// an asset is chosen only with a permitted address and a SHA-256 digest.
#include "FuzzSupport.h"

#include "processing/ModelDownloadService.h"

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    fuzz::writeSeeds({ { "release.json", R"({"tag_name":"b6000","assets":[{"name":"llama-b6000-bin-ubuntu-x64.zip",)"
                                         R"("browser_download_url":"https://github.com/ggml-org/llama.cpp/releases/download/b6000/llama-b6000-bin-ubuntu-x64.zip",)"
                                         R"("digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}]})" } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto asset = ModelDownloadService::chooseRunnerAsset(input, QStringLiteral("x64"));
    if (asset && asset.value().sha256.size() != 64)
        std::abort();
    return 0;
}
