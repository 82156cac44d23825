#pragma once
// A freedesktop notification server on the test's private session bus: it
// records every notification it is sent and can be told to refuse them.

#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace parlen::test {

struct ReceivedNotification {
    QString appName;
    uint replacesId = 0;
    QString summary;
    QString body;
    QVariantMap hints;
};

class FakeNotificationServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    FakeNotificationServer();
    ~FakeNotificationServer() override;
    // Whether the name and object could be registered on the session bus.
    bool isRegistered() const { return m_registered; }

    QList<ReceivedNotification> received;
    bool refuse = false;

    QStringList summaries() const;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QString GetServerInformation();
    QStringList GetCapabilities();

private:
    bool m_registered = false;
    uint m_nextId = 1;
};

} // namespace parlen::test
