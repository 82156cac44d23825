#include "core/services/LocalWhisperService.h"
#include "platform/MachineFacts.h"

#include <gtest/gtest.h>

using namespace parlen;

TEST(WhisperModelSize, RecommendationByMachine)
{
    constexpr quint64 GiB = 1ull << 30;
    struct Case {
        bool capable;
        quint64 memory;
        WhisperModelSize expected;
    };
    const Case cases[] = {
        { false, 64 * GiB, WhisperModelSize::small },
        { true, 12 * GiB, WhisperModelSize::largev3turbo },
        { true, 12 * GiB - 1, WhisperModelSize::medium },
        { true, 8 * GiB, WhisperModelSize::medium },
        { true, 8 * GiB - 1, WhisperModelSize::small },
        { true, 0, WhisperModelSize::small },
    };
    for (const Case& c : cases)
        EXPECT_EQ(WhisperModelSize::recommendedFor({ c.capable, c.memory }), c.expected) << c.capable << " " << c.memory;
}

TEST(WhisperModelSize, RawValues)
{
    EXPECT_EQ(WhisperModelSize(WhisperModelSize::largev3turbo).rawValue(), QStringLiteral("openai_whisper-large-v3_turbo"));
    for (WhisperModelSize::Value size : WhisperModelSize::allCases)
        EXPECT_EQ(WhisperModelSize::fromRawValue(WhisperModelSize(size).rawValue()), size);
    EXPECT_FALSE(WhisperModelSize::fromRawValue(QStringLiteral("openai_whisper-tiny")));
}
