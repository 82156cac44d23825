#pragma once
// Cross-subsystem notifications. One hub object on the main thread; each
// notification is a typed signal, and every post is also emitted as `posted`
// with its name and user info for code that listens generically.

#include "base/Registry.h"

#include <QObject>
#include <QVariantMap>

namespace parlen {

namespace Notifications {
inline constexpr const char* DictationStateChanged = "DictationStateChanged";
inline constexpr const char* SonioxStreamingError = "sonioxStreamingError";
inline constexpr const char* OpenAIRealtimeStreamingError = "openAIRealtimeStreamingError";
inline constexpr const char* ShortcutsDidChange = "shortcutsDidChange";
inline constexpr const char* OpenSettings = "OpenSettings";
} // namespace Notifications

class NotificationHub : public QObject {
    Q_OBJECT
public:
    static NotificationHub& shared() { return Registry<NotificationHub>::get(); }

    // Posts `name` with `userInfo`: emits the typed signal for known names and `posted` for all.
    void post(const QString& name, const QVariantMap& userInfo = {});

signals:
    void posted(const QString& name, const QVariantMap& userInfo);
    // user info "state": the new dictation state's raw value.
    void dictationStateChanged(const QString& state);
    // user info "error": the error that ended the stream after reconnecting failed.
    // "stream" (optional): the id of the stream the error belongs to.
    // "message" (optional): a description of the failure for the user.
    void sonioxStreamingError(const QVariantMap& userInfo);
    void openAIRealtimeStreamingError(const QVariantMap& userInfo);
    void shortcutsDidChange();
    // user info "tab" (optional): the raw value of the settings page to show.
    void openSettings(const QString& tab);
};

} // namespace parlen
