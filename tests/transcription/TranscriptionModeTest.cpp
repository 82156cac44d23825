#include "transcription/TranscriptionMode.h"

#include <gtest/gtest.h>

using namespace parlen;

TEST(TranscriptionMode, RawValuesAndTheSonioxFallback)
{
    EXPECT_EQ(allTranscriptionModes(),
              (QList<TranscriptionMode> { TranscriptionMode::standard, TranscriptionMode::soniox, TranscriptionMode::openaiRealtime }));
    for (TranscriptionMode mode : allTranscriptionModes())
        EXPECT_EQ(transcriptionModeFromRawValue(transcriptionModeRawValue(mode)), mode);
    EXPECT_EQ(transcriptionModeFromSetting(QStringLiteral("standard")), TranscriptionMode::standard);
    EXPECT_EQ(transcriptionModeFromSetting(QStringLiteral("openaiRealtime")), TranscriptionMode::openaiRealtime);
    for (const char* stored : { "", "Soniox", "OPENAIREALTIME", "whisper" }) {
        EXPECT_EQ(transcriptionModeFromRawValue(QString::fromLatin1(stored)), std::nullopt) << stored;
        EXPECT_EQ(transcriptionModeFromSetting(QString::fromLatin1(stored)), TranscriptionMode::soniox) << stored;
    }
}

TEST(TranscriptionMode, JsonFormIsTheRawValue)
{
    EXPECT_EQ(transcriptionModeToJson(TranscriptionMode::openaiRealtime), QJsonValue(QStringLiteral("openaiRealtime")));
    EXPECT_EQ(transcriptionModeFromJson(QJsonValue(QStringLiteral("standard"))), TranscriptionMode::standard);
    EXPECT_EQ(transcriptionModeFromJson(QJsonValue(3)), std::nullopt);
}

TEST(TranscriptionMode, PickerOffersTheStreamingModesOnly)
{
    EXPECT_EQ(pickerTranscriptionModes(), (QList<TranscriptionMode> { TranscriptionMode::soniox, TranscriptionMode::openaiRealtime }));
    EXPECT_EQ(transcriptionModeLabelKey(TranscriptionMode::soniox), LocalizedString::transcriptionModeSoniox);
    EXPECT_EQ(transcriptionModeLabelKey(TranscriptionMode::openaiRealtime), LocalizedString::transcriptionModeOpenAI);
    EXPECT_EQ(transcriptionModeLabelKey(TranscriptionMode::standard), std::nullopt);
}
