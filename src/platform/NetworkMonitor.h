#pragma once
// Watching whether the machine has a usable network path.
//
// A monitor reports the current path once soon after it has been started and
// then every change, always on the main thread, until it is destroyed. The
// Linux monitor asks the system through QNetworkInformation (NetworkManager);
// where the system offers no backend, and while the system bus has not
// answered, the network counts as available.

#include "base/Registry.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace parlen {

struct NetworkPath {
    // A usable path exists.
    bool isSatisfied = true;
    bool operator==(const NetworkPath&) const = default;
};

class NetworkMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;
    virtual ~NetworkMonitor() = default;
    // Starts reporting to `handler`. Call once.
    virtual void start(UpdateHandler handler) = 0;
};

class SystemNetworkMonitorFactory;

// Makes the monitors; tests install a fake factory.
class NetworkMonitorFactory {
public:
    using DefaultImplementation = SystemNetworkMonitorFactory;
    virtual ~NetworkMonitorFactory() = default;
    static NetworkMonitorFactory& shared() { return Registry<NetworkMonitorFactory>::get(); }
    virtual std::unique_ptr<NetworkMonitor> makeMonitor() = 0;
};

// QNetworkInformation: a path counts as usable when the system reports the
// internet or a site network reachable, or cannot tell; not when it reports
// no network or only the local link.
class SystemNetworkMonitor : public QObject, public NetworkMonitor {
    Q_OBJECT
public:
    SystemNetworkMonitor();
    void start(UpdateHandler handler) override;

private:
    void report();
    UpdateHandler m_handler;
    bool m_hasBackend = false;
};

class SystemNetworkMonitorFactory : public NetworkMonitorFactory {
public:
    std::unique_ptr<NetworkMonitor> makeMonitor() override { return std::make_unique<SystemNetworkMonitor>(); }
};

// For tests: every monitor it made reports what the test sets. Main thread.
class FakeNetworkMonitorFactory : public NetworkMonitorFactory {
public:
    std::unique_ptr<NetworkMonitor> makeMonitor() override;

    // Reports `path` to every started monitor (also when it did not change).
    void report(const NetworkPath& path);
    void setSatisfied(bool satisfied) { report({ satisfied }); }
    const NetworkPath& currentPath() const { return m_path; }
    // Monitors made so far, and those still alive.
    int monitorsMade() const { return m_made; }
    int liveMonitors() const;

private:
    class Monitor;
    NetworkPath m_path;
    int m_made = 0;
    std::shared_ptr<std::vector<Monitor*>> m_monitors = std::make_shared<std::vector<Monitor*>>();
};

} // namespace parlen
