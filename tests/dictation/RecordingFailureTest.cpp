// A file recording whose microphone goes away ends with the error card, not
// a recording that never ends.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

namespace parlen::test {

TEST_F(DictationTest, MicrophoneLostDuringAFileRecordingShowsTheErrorAndReturnsToIdle)
{
    startFileRecording();
    const QString description = L(LocalizedString::errorMicrophoneDisconnected);
    const int deletionsBefore = recorder.deleteCalls;
    emit recorder.recordingFailed(description);
    settle();

    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] ⚠️ Recording failed: ") + description));
    EXPECT_EQ(engine->state(), S::error);
    EXPECT_EQ(engine->errorMessage(), description);
    ASSERT_EQ(panel.shown.size(), 1u);
    EXPECT_EQ(panel.shown[0].message, description);
    EXPECT_EQ(sounds.played.back(), FeedbackSound::error);
    EXPECT_FALSE(store.isRecording());
    EXPECT_EQ(recorder.deleteCalls, deletionsBefore) << "what was recorded stays for the card's retry";
    EXPECT_EQ(engine->keptRecording(), recorder.file);

    advance(6.1);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(panel.visible);
}

TEST_F(DictationTest, RecorderFailureOutsideAFileRecordingIsOnlyLogged)
{
    emit recorder.recordingFailed(QStringLiteral("late"));
    settle();
    EXPECT_EQ(engine->state(), S::idle);

    setMode(QStringLiteral("soniox"));
    withKeys(true, true);
    start();
    ASSERT_EQ(engine->state(), S::recording);
    emit recorder.recordingFailed(QStringLiteral("late"));
    settle();
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_TRUE(panel.shown.empty());
}

} // namespace parlen::test
