#include "platform/DesktopInterfaceBackends.h"

#include "base/Log.h"
#include "platform/AtspiFocusSource.h"
#include "platform/BackendChoice.h"
#include "platform/FocusSource.h"
#include "platform/KWinScriptFocusSource.h"
#include "platform/PortalClipboard.h"
#include "platform/PortalGlobalShortcuts.h"
#include "platform/PortalRemoteDesktop.h"

#include <QPointer>
#include <QTimer>

#include <memory>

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

bool hasRemoteDesktop(const DesktopSession& session)
{
    return session.isWayland() && (session.family == CompositorFamily::kde || session.family == CompositorFamily::gnome);
}

// The one RemoteDesktop session of the program, shared by the paste keys and
// the clipboard: closing it would empty the clipboard. Made by whichever
// of them is chosen first, started once the event loop runs, so the
// clipboard is asked for before the session starts.
std::shared_ptr<PortalRemoteDesktop> remoteDesktopSession()
{
    static std::weak_ptr<PortalRemoteDesktop> shared;
    if (std::shared_ptr<PortalRemoteDesktop> existing = shared.lock())
        return existing;
    auto session = std::make_shared<PortalRemoteDesktop>();
    shared = session;
    QTimer::singleShot(0, session.get(), [s = QPointer<PortalRemoteDesktop>(session.get())] { startSession(s); });
    return session;
}

} // namespace

void offerDesktopInterfaceBackends()
{
    BackendChoice<KeyInjector>::offer(QStringLiteral("RemoteDesktop portal"), 50,
                                      [](const DesktopSession& session) -> std::unique_ptr<KeyInjector> {
        if (!hasRemoteDesktop(session))
            return nullptr;
        return std::make_unique<PortalKeyInjector>(remoteDesktopSession());
    });
    // Whether the desktop binds them is found when the trigger keys start
    // (the desktop may ask the person); without them the command line serves.
    BackendChoice<GlobalShortcuts>::offer(QStringLiteral("GlobalShortcuts portal"), 50,
                                          [](const DesktopSession& session) -> std::unique_ptr<GlobalShortcuts> {
        if (!session.isWayland())
            return nullptr;
        return std::make_unique<PortalGlobalShortcuts>();
    });
    // Below data-control (KDE Plasma, wlroots), which needs no session;
    // GNOME has no data-control. Where the desktop has no Clipboard portal
    // (GNOME before 45) or refuses it, Qt's clipboard serves.
    BackendChoice<Clipboard>::offer(QStringLiteral("Clipboard portal"), 30,
                                    [](const DesktopSession& session) -> std::unique_ptr<Clipboard> {
        if (!hasRemoteDesktop(session))
            return nullptr;
        return std::make_unique<PortalClipboard>(remoteDesktopSession(), std::make_unique<QtClipboard>());
    });
    BackendChoice<FocusSource>::offer(QStringLiteral("KWin script"), 50,
                                      [](const DesktopSession& session) -> std::unique_ptr<FocusSource> {
        if (!session.isWayland() || session.family != CompositorFamily::kde)
            return nullptr;
        auto source = std::make_unique<KWinScriptFocusSource>();
        return source->start() ? std::move(source) : nullptr;
    });
    // Where the compositor tells nothing (GNOME), or its own source fails:
    // the programs' own reports on the accessibility bus.
    BackendChoice<FocusSource>::offer(QStringLiteral("AT-SPI"), 20, [](const DesktopSession& session) -> std::unique_ptr<FocusSource> {
        if (!session.isWayland())
            return nullptr;
        auto source = std::make_unique<AtspiFocusSource>();
        return source->start() ? std::move(source) : nullptr;
    });
}

} // namespace parlen
