#pragma once
// The desktop's notification centre: notifications that pop up outside the
// program's windows. On Linux this is the freedesktop notification server
// (org.freedesktop.Notifications on the session bus), which the desktop
// (GNOME Shell, Plasma, dunst, mako, xfce4-notifyd …) provides.
//
// Such servers read a small markup in notification bodies; the text posted
// here is plain and escaped before it is sent. Posting the same identifier
// again replaces the notification the server still shows for it.

#include "base/Registry.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace parlen {

struct DesktopNotification {
    QString identifier; // the program's own name for it, e.g. "milestone_words_100"
    QString title;      // plain text
    QString body;       // plain text
    bool withSound = true;
};

class DBusDesktopNotifications;

class DesktopNotifications {
public:
    using DefaultImplementation = DBusDesktopNotifications;
    virtual ~DesktopNotifications() = default;
    static DesktopNotifications& shared() { return Registry<DesktopNotifications>::get(); }

    // Whether a notification server can be reached; asked once, answered later
    // on the calling thread (`context` ends the wait when it is destroyed).
    virtual void checkAvailable(QObject* context, std::function<void(bool available)> done) = 0;
    // Hands the notification to the server. `done` gets nothing on success,
    // else why it failed, on the calling thread.
    virtual void post(const DesktopNotification& notification, QObject* context,
                      std::function<void(std::optional<QString> error)> done) = 0;
};

// freedesktop notifications over D-Bus.
class DBusDesktopNotifications : public DesktopNotifications {
public:
    void checkAvailable(QObject* context, std::function<void(bool available)> done) override;
    void post(const DesktopNotification& notification, QObject* context,
              std::function<void(std::optional<QString> error)> done) override;

    // `text` with the characters of the servers' markup escaped.
    static QString escapedBody(const QString& text);

private:
    // Server ids of the notifications posted, by identifier, so a repost replaces.
    QHash<QString, uint> m_serverIds;
};

} // namespace parlen
