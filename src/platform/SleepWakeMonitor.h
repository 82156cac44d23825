#pragma once
// Tells when the computer has woken from sleep. On Linux this is logind's
// PrepareForSleep signal on the system bus: true before suspending, false
// after resuming.

#include "base/Registry.h"

#include <QDBusConnection>
#include <QObject>

namespace parlen {

class LogindSleepWakeMonitor;

class SleepWakeMonitor : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = LogindSleepWakeMonitor;
    static SleepWakeMonitor& shared() { return Registry<SleepWakeMonitor>::get(); }

signals:
    // Emitted on the main thread after the system has resumed.
    void didWake();
};

class LogindSleepWakeMonitor : public SleepWakeMonitor {
    Q_OBJECT
public:
    // Listens on the system bus from when it has answered (SystemBus.h): a
    // silent bus holds nothing up, it just means no wake is noticed.
    LogindSleepWakeMonitor();
    // Listens on `bus`. Without a bus nothing is ever reported;
    // `isObserving()` says so.
    explicit LogindSleepWakeMonitor(const QDBusConnection& bus);
    bool isObserving() const { return m_observing; }

private slots:
    void prepareForSleep(bool start);

private:
    void observe(const QDBusConnection& bus);

    QDBusConnection m_bus { QString() };
    bool m_observing = false;
};

// For tests: wakes when told to.
class ManualSleepWakeMonitor : public SleepWakeMonitor {
    Q_OBJECT
public:
    void simulateWake() { emit didWake(); }
};

} // namespace parlen
