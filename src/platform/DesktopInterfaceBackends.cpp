#include "platform/DesktopInterfaceBackends.h"

#include "base/Log.h"
#include "platform/BackendChoice.h"
#include "platform/FocusSource.h"
#include "platform/KWinScriptFocusSource.h"
#include "platform/PortalRemoteDesktop.h"

#include <QPointer>

namespace parlen {

namespace {

// Not awaited by anyone: the desktop may ask the person first.
QCoro::Task<> startSession(QPointer<PortalRemoteDesktop> session)
{
    if (!session)
        co_return;
    QCoro::Task<PortalRemoteDesktop::State> starting = session->start();
    const PortalRemoteDesktop::State state = co_await std::move(starting);
    log(QStringLiteral("[DesktopSession] Paste keys through the RemoteDesktop portal: ") + PortalRemoteDesktop::stateName(state));
}

} // namespace

void offerDesktopInterfaceBackends()
{
    BackendChoice<KeyInjector>::offer(QStringLiteral("RemoteDesktop portal"), 50,
                                      [](const DesktopSession& session) -> std::unique_ptr<KeyInjector> {
        if (!session.isWayland() || (session.family != CompositorFamily::kde && session.family != CompositorFamily::gnome))
            return nullptr;
        auto remoteDesktop = std::make_unique<PortalRemoteDesktop>();
        startSession(remoteDesktop.get());
        return std::make_unique<PortalKeyInjector>(std::move(remoteDesktop));
    });
    BackendChoice<FocusSource>::offer(QStringLiteral("KWin script"), 50,
                                      [](const DesktopSession& session) -> std::unique_ptr<FocusSource> {
        if (!session.isWayland() || session.family != CompositorFamily::kde)
            return nullptr;
        auto source = std::make_unique<KWinScriptFocusSource>();
        return source->start() ? std::move(source) : nullptr;
    });
}

} // namespace parlen
