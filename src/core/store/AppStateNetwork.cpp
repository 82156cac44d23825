// Network watching and the automatic offline mode. While the network is gone
// and the user's offline mode is off, `isAutoOffline` makes the program work
// on the device; the on-device model is loaded ahead of need. The user's own
// setting is never changed here.
#include "core/store/AppState.h"

#include "base/Log.h"
#include "core/services/LocalWhisperService.h"

#include <QPointer>

namespace parlen {

namespace {

// Awaits the on-device engine's preload and logs the outcome; nobody waits for it.
QCoro::Task<> preloadOfflineModel(QString successMessage)
{
    const Outcome<> outcome = co_await LocalWhisperService::shared().preloadActiveModel();
    if (outcome)
        log(successMessage);
    else
        log(QStringLiteral("[AppState] Failed to preload offline model: ") + outcome.error());
}

} // namespace

void AppState::startNetworkMonitoring()
{
    m_networkMonitor = NetworkMonitorFactory::shared().makeMonitor();
    // Updates are handled on the main thread from the event loop, one at a
    // time, and dropped once the store is gone.
    QPointer<AppState> self(this);
    m_networkMonitor->start([self](const NetworkPath& path) {
        if (!self)
            return;
        QMetaObject::invokeMethod(self.data(), [self, path] {
            if (self)
                self->handleNetworkPathUpdate(path);
        }, Qt::QueuedConnection);
    });
    log(QStringLiteral("[AppState] Network monitoring started"));
}

void AppState::handleNetworkPathUpdate(const NetworkPath& path)
{
    const bool wasAvailable = m_isNetworkAvailable;
    m_isNetworkAvailable = path.isSatisfied;
    emit isNetworkAvailableChanged(); // on every update, changed or not
    if (m_isNetworkAvailable == wasAvailable)
        return;

    log(QStringLiteral("[AppState] Network status changed: ")
        + (m_isNetworkAvailable ? QStringLiteral("ONLINE") : QStringLiteral("OFFLINE")));

    if (m_isNetworkAvailable) {
        if (m_isAutoOffline) {
            m_isAutoOffline = false;
            emit isAutoOfflineChanged();
            log(QStringLiteral("[AppState] Auto-switched back to online mode (network restored)"));
        }
        return;
    }

    if (offlineModeEnabled())
        return;
    m_isAutoOffline = true;
    emit isAutoOfflineChanged();
    log(QStringLiteral("[AppState] Auto-switched to offline mode (no network)"));

    LocalWhisperService& whisper = LocalWhisperService::shared();
    if (!whisper.downloadedModels().isEmpty() && !whisper.isWarmedUp())
        preloadOfflineModel(QStringLiteral("[AppState] Offline model preloaded due to network loss"));
}

void AppState::preloadOfflineModelIfNeeded()
{
    if (!offlineModeEnabled() && !m_isAutoOffline)
        return;
    if (LocalWhisperService::shared().downloadedModels().isEmpty())
        return;
    log(QStringLiteral("[AppState] Preloading offline model for faster first transcription..."));
    preloadOfflineModel(QStringLiteral("[AppState] Offline model preloaded and warmed up"));
}

} // namespace parlen
