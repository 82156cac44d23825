// Audio files of any format the FFmpeg libraries recognise, decoded to 16 kHz
// mono as the on-device engine reads a recording.
#include "FuzzSupport.h"

#include "platform/whisper/AudioFile.h"
#include "platform/whisper/TestModel.h"

#include <cmath>

using namespace parlen;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::setUp();
    std::vector<int16_t> tone;
    for (int i = 0; i < 800; ++i)
        tone.push_back(int16_t(8000 * std::sin(i * 0.3)));
    fuzz::writeSeeds({ { "mono-16k.wav", fuzz::bytes(whisper_test::wavFile(tone, 16000, 1)) },
                       { "stereo-44k.wav", fuzz::bytes(whisper_test::wavFile(tone, 44100, 2)) } });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    whisper::loadAudioFile(fuzz::fileWith(data, size, "audio"));
    return 0;
}
