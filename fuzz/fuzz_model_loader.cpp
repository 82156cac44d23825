// On-device Whisper model files (the ggml single-file format), read from a
// file as the engine loads them.
#include "FuzzSupport.h"

#include "platform/whisper/Model.h"
#include "platform/whisper/TestModel.h"

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    whisper_test::Dims dims;
    dims.width = 8;
    dims.heads = 2;
    dims.audioLayers = 1;
    dims.textLayers = 1;
    dims.textCtx = 16;
    whisper_test::ModelSpec spec = whisper_test::randomModel(dims, whisper_test::Storage::F16, 1);
    fuzz::writeSeeds({ { "tiny-f16.bin", fuzz::bytes(whisper_test::serialize(spec).bytes) } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    whisper::Model::load(fuzz::fileWith(data, size, "model.bin"));
    return 0;
}
