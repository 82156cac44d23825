// Sound feedback: the master switch, the seven event switches and the volume
// decide what plays; an unknown sound is logged and skipped.
#include "input/SoundFeedbackService.h"

#include "core/services/AudioHistoryService.h"
#include "core/store/AppState.h"
#include "platform/SettingsStore.h"
#include "platform/audio/SystemSounds.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QSet>

using namespace parlen;

namespace {

struct FakeSystemSounds : SystemSounds {
    struct Played {
        QString name;
        float volume;
    };
    QSet<QString> missing;
    std::vector<Played> played;
    bool contains(const QString& name) const override { return !missing.contains(name); }
    bool play(const QString& name, float volume) override
    {
        played.push_back({ name, volume });
        return true;
    }
};

struct QuietAudioHistory : AudioHistoryService {
    void cleanupOldFiles() override { }
};

constexpr FeedbackSound allSounds[] = { FeedbackSound::start,         FeedbackSound::stop,
                                        FeedbackSound::success,       FeedbackSound::error,
                                        FeedbackSound::presetChanged, FeedbackSound::commandMode,
                                        FeedbackSound::milestone };

class SoundFeedback : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    QuietAudioHistory audioHistory;
    ScopedInstall<AudioHistoryService> installAudioHistory { audioHistory };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    FakeSystemSounds sounds;
    ScopedInstall<SystemSounds> installSounds { sounds };
    SoundFeedbackService service;
};

} // namespace

TEST_F(SoundFeedback, EveryEventPlaysItsOwnSoundAtTheDefaultVolume)
{
    for (FeedbackSound sound : allSounds)
        service.play(sound);
    ASSERT_EQ(sounds.played.size(), 7u);
    const QStringList expected = { QStringLiteral("start"),          QStringLiteral("stop"),
                                   QStringLiteral("success"),        QStringLiteral("error"),
                                   QStringLiteral("preset-changed"), QStringLiteral("command-mode"),
                                   QStringLiteral("milestone") };
    for (size_t i = 0; i < sounds.played.size(); ++i) {
        EXPECT_EQ(sounds.played[i].name, expected[int(i)]);
        EXPECT_FLOAT_EQ(sounds.played[i].volume, 0.7f);
    }
}

TEST_F(SoundFeedback, MasterSwitchSilencesEverything)
{
    defaults.setValue(QStringLiteral("soundFeedbackEnabled"), false);
    for (FeedbackSound sound : allSounds)
        service.play(sound);
    EXPECT_TRUE(sounds.played.empty());
}

TEST_F(SoundFeedback, EventSwitchSilencesOnlyItsEvent)
{
    defaults.setValue(QStringLiteral("soundErrorEnabled"), false);
    EXPECT_FALSE(service.isSoundEnabled(FeedbackSound::error));
    EXPECT_TRUE(service.isSoundEnabled(FeedbackSound::success));
    service.play(FeedbackSound::error);
    service.play(FeedbackSound::success);
    ASSERT_EQ(sounds.played.size(), 1u);
    EXPECT_EQ(sounds.played[0].name, QStringLiteral("success"));

    const QStringList keys = { QStringLiteral("soundStartEnabled"),         QStringLiteral("soundStopEnabled"),
                               QStringLiteral("soundSuccessEnabled"),       QStringLiteral("soundErrorEnabled"),
                               QStringLiteral("soundPresetChangedEnabled"), QStringLiteral("soundCommandModeEnabled"),
                               QStringLiteral("soundMilestoneEnabled") };
    for (size_t i = 0; i < std::size(allSounds); ++i)
        EXPECT_EQ(SoundFeedbackService::switchKey(allSounds[i]), keys[int(i)]);
}

TEST_F(SoundFeedback, StoredVolumeIsUsed)
{
    defaults.setValue(QStringLiteral("soundFeedbackVolume"), 0.25);
    service.play(FeedbackSound::milestone);
    ASSERT_EQ(sounds.played.size(), 1u);
    EXPECT_FLOAT_EQ(sounds.played[0].volume, 0.25f);
}

TEST_F(SoundFeedback, MissingSoundIsLoggedAndSkipped)
{
    sounds.missing.insert(QStringLiteral("preset-changed"));
    test::LogCapture logs;
    service.play(FeedbackSound::presetChanged);
    EXPECT_TRUE(sounds.played.empty());
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[SoundFeedback]")),
              QStringList { QStringLiteral("[SoundFeedback] Sound not found: preset-changed") });
}

TEST(BundledSounds, AllSevenSoundsAreBundled)
{
    BundledSystemSounds bundled;
    for (FeedbackSound sound : allSounds)
        EXPECT_TRUE(bundled.contains(SoundFeedbackService::soundName(sound)));
    EXPECT_FALSE(bundled.contains(QStringLiteral("Tink")));
    EXPECT_FALSE(bundled.play(QStringLiteral("../strings/en"), 0.5f));
}
