// The logind wake monitor against a fake login1 on a private bus daemon.
#include "platform/SleepWakeMonitor.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>

using namespace parlen;

namespace {

class PrivateBus {
public:
    ~PrivateBus()
    {
        for (const QString& name : m_connections)
            QDBusConnection::disconnectFromBus(name);
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            m_daemon.waitForFinished(5000);
        }
    }

    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return false;
        m_daemon.start(QStringLiteral("dbus-daemon"), { QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                        QStringLiteral("--print-address") });
        if (!m_daemon.waitForStarted(5000))
            return false;
        while (!m_daemon.canReadLine())
            if (!m_daemon.waitForReadyRead(5000))
                return false;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        return !m_address.isEmpty();
    }

    QDBusConnection connect(const QString& name)
    {
        m_connections << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

QDBusMessage prepareForSleep(bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << start;
    return signal;
}

// Returns once everything `connection` sent before has reached the daemon.
void roundTrip(QDBusConnection& connection)
{
    connection.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                   QStringLiteral("/org/freedesktop/DBus"),
                                                   QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
}

} // namespace

TEST(SleepWakeMonitorTest, OnlyLogindsResumeSignalIsAWake)
{
    PrivateBus bus;
    if (!bus.start())
        GTEST_SKIP() << "dbus-daemon is not available";
    QDBusConnection listener = bus.connect(QStringLiteral("wake-listener"));
    QDBusConnection logind = bus.connect(QStringLiteral("wake-logind"));
    QDBusConnection impostor = bus.connect(QStringLiteral("wake-impostor"));
    ASSERT_TRUE(listener.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    LogindSleepWakeMonitor monitor(listener);
    ASSERT_TRUE(monitor.isObserving());
    int wakes = 0;
    QObject::connect(&monitor, &SleepWakeMonitor::didWake, [&] { ++wakes; });
    roundTrip(listener); // the match rule is in place

    // A peer that is not logind is not listened to.
    impostor.send(prepareForSleep(false));
    roundTrip(impostor);
    // Going to sleep is not a wake; resuming is.
    logind.send(prepareForSleep(true));
    logind.send(prepareForSleep(false));
    ASSERT_TRUE(test::waitUntil([&] { return wakes >= 1; }));
    roundTrip(listener);
    QCoreApplication::processEvents();
    EXPECT_EQ(wakes, 1);
}

TEST(SleepWakeMonitorTest, WithoutABusNothingIsObserved)
{
    LogindSleepWakeMonitor monitor(QDBusConnection(QStringLiteral("no-such-connection")));
    EXPECT_FALSE(monitor.isObserving());
}
