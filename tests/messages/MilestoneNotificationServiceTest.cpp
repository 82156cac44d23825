#include "messages/MilestoneNotificationService.h"

#include "core/services/ConfettiManager.h"
#include "input/SoundFeedbackService.h"
#include "messages/FakeNotificationServer.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

using namespace parlen;
using namespace std::chrono_literals;

namespace {

struct RecordingSounds : SoundFeedbackService {
    QList<FeedbackSound> played;
    void play(FeedbackSound sound) override { played.append(sound); }
};

struct RecordingConfetti : ConfettiManager {
    QStringList messages;
    void celebrate(const QString&, const QString& message) override { messages.append(message); }
};

DictationStatistics totals(qint64 words, qint64 records = 0, double seconds = 0)
{
    DictationStatistics statistics;
    statistics.totalWords = words;
    statistics.totalRecords = records;
    statistics.totalDurationSeconds = seconds;
    return statistics;
}

class MilestoneTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    test::FakeNotificationServer notifications;
    RecordingSounds sounds;
    ScopedInstall<SoundFeedbackService> installSounds { sounds };
    RecordingConfetti confetti;
    ScopedInstall<ConfettiManager> installConfetti { confetti };
    std::unique_ptr<MilestoneNotificationService> service;

    void SetUp() override
    {
        ASSERT_TRUE(notifications.isRegistered());
        service = std::make_unique<MilestoneNotificationService>();
        // Set up a second after creation; until then nothing is announced.
        service->checkMilestones(totals(150));
        clock.advance(1s);
        ASSERT_TRUE(test::waitUntil([&] { return service->isNotificationServerAvailable(); }));
        EXPECT_TRUE(logs.contains(QStringLiteral("[NotificationService] Setup complete, status: 2")));
        EXPECT_TRUE(notifications.received.isEmpty());
    }

    qint64 stored(const char* key) { return defaults.integer(QString::fromLatin1(key), 0); }

    void waitForNotifications(int count)
    {
        ASSERT_TRUE(test::waitUntil([&] { return notifications.received.size() >= count; }));
        test::waitUntil([] { return false; }, 100);
    }
};

TEST_F(MilestoneTest, ThresholdsCrossedTogetherAreAnnouncedInOrderEachOnce)
{
    service->checkMilestones(totals(1200, 10, 3600));
    waitForNotifications(5);
    EXPECT_EQ(notifications.summaries(), (QStringList { "🎉 Milestone dosažen!", "🎉 Milestone dosažen!", "🎉 Milestone dosažen!",
                                                        "🎙️ Nový rekord!", "⏱️ Časový milestone!" }));
    EXPECT_EQ(notifications.received[0].body, QStringLiteral("Nadiktoval jsi již 100 slov!"));
    EXPECT_EQ(notifications.received[3].body, QStringLiteral("Máš již 10 nahrávek!"));
    EXPECT_EQ(notifications.received[4].body, QStringLiteral("Strávil jsi již 1 hodin diktováním!"));
    EXPECT_EQ(sounds.played, QList<FeedbackSound>(5, FeedbackSound::milestone));
    // Words and hours are celebrated, recordings not.
    EXPECT_EQ(confetti.messages, (QStringList { "Nadiktoval jsi již 100 slov!", "Nadiktoval jsi již 500 slov!",
                                                "Nadiktoval jsi již 1 000 slov!", "Strávil jsi již 1 hodin diktováním!" }));
    ASSERT_TRUE(test::waitUntil([&] { return stored(MilestoneNotificationService::lastHourMilestoneKey) == 1; }));
    EXPECT_EQ(stored(MilestoneNotificationService::lastWordMilestoneKey), 1000);
    EXPECT_EQ(stored(MilestoneNotificationService::lastRecordingMilestoneKey), 10);
    EXPECT_TRUE(logs.contains(QStringLiteral("[NotificationService] Milestone notification sent: milestone_words_1000")));

    service->checkMilestones(totals(1300, 11, 3599 * 2));
    service->checkMilestones(totals(10, 0, 0)); // the history cleared
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(notifications.received.size(), 5);
}

TEST_F(MilestoneTest, NumbersAndWholeHours)
{
    EXPECT_EQ(MilestoneNotificationService::formatMilestoneNumber(10000), QStringLiteral("10 000"));
    EXPECT_EQ(MilestoneNotificationService::formatMilestoneNumber(100000), QStringLiteral("100 000"));
    EXPECT_EQ(MilestoneNotificationService::formatMilestoneNumber(500), QStringLiteral("500"));
    defaults.setValue(QString::fromLatin1(MilestoneNotificationService::lastWordMilestoneKey), 5000);
    service->checkMilestones(totals(10000, 0, 3599));
    waitForNotifications(1);
    EXPECT_EQ(notifications.received.size(), 1);
    EXPECT_EQ(notifications.received[0].body, QStringLiteral("Nadiktoval jsi již 10 000 slov!"));
}

TEST_F(MilestoneTest, AMilestoneIsStoredOnlyOnceItsNotificationWasShown)
{
    notifications.refuse = true;
    service->checkMilestones(totals(100));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("[NotificationService] Error sending milestone: ")); }));
    EXPECT_EQ(stored(MilestoneNotificationService::lastWordMilestoneKey), 0);
    notifications.refuse = false;
    service->checkMilestones(totals(100));
    waitForNotifications(1);
    ASSERT_TRUE(test::waitUntil([&] { return stored(MilestoneNotificationService::lastWordMilestoneKey) == 100; }));
}

TEST_F(MilestoneTest, SwitchedOffNothingIsAnnouncedOrStoredAndLaterEverythingIs)
{
    service->setShowMilestones(false);
    EXPECT_EQ(defaults.boolean(QStringLiteral("showMilestoneNotifications")), false);
    service->checkMilestones(totals(600));
    service->setShowMilestones(true);
    service->setEnabled(false);
    service->checkMilestones(totals(600));
    test::waitUntil([] { return false; }, 200);
    EXPECT_TRUE(notifications.received.isEmpty());
    EXPECT_EQ(stored(MilestoneNotificationService::lastWordMilestoneKey), 0);
    service->setEnabled(true);
    service->checkMilestones(totals(600));
    waitForNotifications(2);
    EXPECT_EQ(notifications.received.size(), 2);
}

} // namespace
