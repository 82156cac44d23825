#include "platform/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace parlen {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// Calls `method` and hands the reply to `done` on the calling thread, unless
// `context` is gone by then.
void callAsync(const QDBusMessage& call, QObject* context, std::function<void(const QDBusMessage&)> done)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDBusMessage error = call.createErrorReply(QDBusError::Disconnected, QStringLiteral("no session bus"));
        QMetaObject::invokeMethod(context, [done, error] { done(error); }, Qt::QueuedConnection);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
        watcher->deleteLater();
        done(watcher->reply());
    });
}
} // namespace

QString DBusDesktopNotifications::escapedBody(const QString& text)
{
    return text.toHtmlEscaped();
}

void DBusDesktopNotifications::checkAvailable(QObject* context, std::function<void(bool)> done)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetServerInformation"));
    callAsync(call, context, [done](const QDBusMessage& reply) { done(reply.type() == QDBusMessage::ReplyMessage); });
}

void DBusDesktopNotifications::post(const DesktopNotification& notification, QObject* context,
                                    std::function<void(std::optional<QString>)> done)
{
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("parlen"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    if (notification.withSound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    else
        hints.insert(QStringLiteral("suppress-sound"), true);
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    call << QCoreApplication::applicationName() << m_serverIds.value(notification.identifier, 0u) << QString()
         << notification.title << escapedBody(notification.body) << QStringList() << hints << qint32(-1);
    const QString identifier = notification.identifier;
    callAsync(call, context, [this, identifier, done](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            done(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
            return;
        }
        if (!reply.arguments().isEmpty())
            m_serverIds.insert(identifier, reply.arguments().first().toUInt());
        done(std::nullopt);
    });
}

} // namespace parlen
