#include "platform/SleepWakeMonitor.h"

#include "platform/SystemBus.h"

namespace parlen {

LogindSleepWakeMonitor::LogindSleepWakeMonitor()
{
    whenSystemBusAnswers(this, [this] { observe(QDBusConnection::systemBus()); });
}

LogindSleepWakeMonitor::LogindSleepWakeMonitor(const QDBusConnection& bus)
{
    observe(bus);
}

void LogindSleepWakeMonitor::observe(const QDBusConnection& bus)
{
    m_bus = bus;
    if (!m_bus.isConnected())
        return;
    // Matching on the well-known name also covers a logind that starts (or
    // restarts) after us.
    m_observing = m_bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                this, SLOT(prepareForSleep(bool)));
}

void LogindSleepWakeMonitor::prepareForSleep(bool start)
{
    if (!start)
        emit didWake();
}

} // namespace parlen
