#include "platform/NetworkMonitor.h"

#include "base/Log.h"
#include "platform/SystemBus.h"

#include <QNetworkInformation>

#include <algorithm>

namespace parlen {

namespace {

// Loads the system's backend once for the process; false when there is none.
bool loadBackend()
{
    static bool loaded = [] {
        if (QNetworkInformation::instance() || QNetworkInformation::loadDefaultBackend()
            || QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            return true;
        log(QStringLiteral("[NetworkMonitor] No network information backend available, assuming the network is reachable"));
        return false;
    }();
    return loaded && QNetworkInformation::instance();
}

bool isUsable(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
        return false;
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online:
        return true;
    }
    return true;
}

} // namespace

SystemNetworkMonitor::SystemNetworkMonitor() = default;

void SystemNetworkMonitor::start(UpdateHandler handler)
{
    m_handler = std::move(handler);
    // The first report comes from the event loop, like every later one.
    QMetaObject::invokeMethod(this, &SystemNetworkMonitor::report, Qt::QueuedConnection);
    // NetworkManager is asked over the system bus, whose connection would
    // wait on a silent bus without end: the backend is loaded once the bus
    // has answered, and until then the network counts as available.
    whenSystemBusAnswers(this, [this] {
        m_hasBackend = loadBackend();
        if (!m_hasBackend)
            return;
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this, &SystemNetworkMonitor::report);
        report();
    });
}

void SystemNetworkMonitor::report()
{
    const bool satisfied = !m_hasBackend || !QNetworkInformation::instance()
        || isUsable(QNetworkInformation::instance()->reachability());
    if (m_handler)
        m_handler(NetworkPath { satisfied });
}

// ---- fake ----

class FakeNetworkMonitorFactory::Monitor : public NetworkMonitor {
public:
    Monitor(std::shared_ptr<std::vector<Monitor*>> registry, NetworkPath path)
        : m_registry(std::move(registry)), m_initial(path)
    {
        m_registry->push_back(this);
    }
    ~Monitor() override { std::erase(*m_registry, this); }
    void start(UpdateHandler handler) override
    {
        m_handler = std::move(handler);
        m_handler(m_initial);
    }
    void deliver(const NetworkPath& path)
    {
        if (m_handler)
            m_handler(path);
    }

private:
    std::shared_ptr<std::vector<Monitor*>> m_registry;
    NetworkPath m_initial;
    UpdateHandler m_handler;
};

std::unique_ptr<NetworkMonitor> FakeNetworkMonitorFactory::makeMonitor()
{
    ++m_made;
    return std::make_unique<Monitor>(m_monitors, m_path);
}

void FakeNetworkMonitorFactory::report(const NetworkPath& path)
{
    m_path = path;
    // A handler may destroy monitors: deliver only to those still alive.
    const std::vector<Monitor*> monitors = *m_monitors;
    for (Monitor* monitor : monitors) {
        if (std::find(m_monitors->begin(), m_monitors->end(), monitor) != m_monitors->end())
            monitor->deliver(path);
    }
}

int FakeNetworkMonitorFactory::liveMonitors() const
{
    return int(m_monitors->size());
}

} // namespace parlen
