#include "messages/FakeNotificationServer.h"

#include <QDBusConnection>

namespace parlen::test {

namespace {
const QString serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

FakeNotificationServer::FakeNotificationServer()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    m_registered = bus.isConnected() && bus.registerObject(objectPath, this, QDBusConnection::ExportAllSlots)
        && bus.registerService(serviceName);
}

FakeNotificationServer::~FakeNotificationServer()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(serviceName);
    bus.unregisterObject(objectPath);
}

QStringList FakeNotificationServer::summaries() const
{
    QStringList list;
    for (const ReceivedNotification& n : received)
        list << n.summary;
    return list;
}

uint FakeNotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                    const QString& body, const QStringList&, const QVariantMap& hints, int)
{
    if (refuse) {
        sendErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Refused"), QStringLiteral("notifications are off"));
        return 0;
    }
    received.append({ appName, replacesId, summary, body, hints });
    return replacesId ? replacesId : m_nextId++;
}

QString FakeNotificationServer::GetServerInformation()
{
    return QStringLiteral("fake");
}

QStringList FakeNotificationServer::GetCapabilities()
{
    return { QStringLiteral("body"), QStringLiteral("body-markup") };
}

} // namespace parlen::test
