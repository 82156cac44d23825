// Speech availability on Linux: the on-device recogniser is our Whisper
// engine, available exactly while a model is downloaded.
#include "transcription/SpeechAvailability.h"

#include "support/FakeLocalWhisperService.h"

#include <gtest/gtest.h>

using namespace parlen;

TEST(SpeechAvailabilityTest, FollowsTheDownloadedModels)
{
    test::FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> install(whisper);
    DownloadedModelSpeechAvailability availability;
    EXPECT_FALSE(availability.isAvailable());
    whisper.setDownloadedModels({ WhisperModelSize::medium });
    EXPECT_TRUE(availability.isAvailable()) << "a downloaded model is enough; none needs to be loaded";
    whisper.setDownloadedModels({});
    EXPECT_FALSE(availability.isAvailable());
}
