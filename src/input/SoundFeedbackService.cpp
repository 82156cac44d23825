#include "input/SoundFeedbackService.h"

#include "base/Log.h"
#include "core/store/AppState.h"
#include "platform/SettingsStore.h"
#include "platform/audio/SystemSounds.h"

namespace parlen {

QString SoundFeedbackService::switchKey(FeedbackSound sound)
{
    switch (sound) {
    case FeedbackSound::start:
        return QStringLiteral("soundStartEnabled");
    case FeedbackSound::stop:
        return QStringLiteral("soundStopEnabled");
    case FeedbackSound::success:
        return QStringLiteral("soundSuccessEnabled");
    case FeedbackSound::error:
        return QStringLiteral("soundErrorEnabled");
    case FeedbackSound::presetChanged:
        return QStringLiteral("soundPresetChangedEnabled");
    case FeedbackSound::commandMode:
        return QStringLiteral("soundCommandModeEnabled");
    case FeedbackSound::milestone:
        return QStringLiteral("soundMilestoneEnabled");
    }
    return {};
}

QString SoundFeedbackService::soundName(FeedbackSound sound)
{
    switch (sound) {
    case FeedbackSound::start:
        return QStringLiteral("start");
    case FeedbackSound::stop:
        return QStringLiteral("stop");
    case FeedbackSound::success:
        return QStringLiteral("success");
    case FeedbackSound::error:
        return QStringLiteral("error");
    case FeedbackSound::presetChanged:
        return QStringLiteral("preset-changed");
    case FeedbackSound::commandMode:
        return QStringLiteral("command-mode");
    case FeedbackSound::milestone:
        return QStringLiteral("milestone");
    }
    return {};
}

bool SoundFeedbackService::isSoundEnabled(FeedbackSound sound) const
{
    return SettingsStore::shared().boolean(switchKey(sound), true);
}

double SoundFeedbackService::volume() const
{
    return SettingsStore::shared().real(QStringLiteral("soundFeedbackVolume"), defaultVolume);
}

void SoundFeedbackService::play(FeedbackSound sound)
{
    if (!AppState::shared().soundFeedbackEnabled())
        return;
    if (!isSoundEnabled(sound))
        return;
    const QString name = soundName(sound);
    auto& sounds = SystemSounds::shared();
    if (!sounds.contains(name)) {
        log(QStringLiteral("[SoundFeedback] Sound not found: ") + name);
        return;
    }
    sounds.play(name, float(volume()));
}

} // namespace parlen
