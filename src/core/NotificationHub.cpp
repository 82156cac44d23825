#include "core/NotificationHub.h"

namespace parlen {

void NotificationHub::post(const QString& name, const QVariantMap& userInfo)
{
    if (name == QLatin1String(Notifications::DictationStateChanged))
        emit dictationStateChanged(userInfo.value(QStringLiteral("state")).toString());
    else if (name == QLatin1String(Notifications::SonioxStreamingError))
        emit sonioxStreamingError(userInfo);
    else if (name == QLatin1String(Notifications::OpenAIRealtimeStreamingError))
        emit openAIRealtimeStreamingError(userInfo);
    else if (name == QLatin1String(Notifications::ShortcutsDidChange))
        emit shortcutsDidChange();
    else if (name == QLatin1String(Notifications::OpenSettings))
        emit openSettings(userInfo.value(QStringLiteral("tab")).toString());
    emit posted(name, userInfo);
}

} // namespace parlen
