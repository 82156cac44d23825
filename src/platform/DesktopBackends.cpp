#include "platform/DesktopBackends.h"

#include "base/Log.h"
#include "base/Registry.h"
#include "platform/ApplicationWorkspace.h"
#include "platform/BackendChoice.h"
#include "platform/Clipboard.h"
#include "platform/FocusSource.h"
#include "platform/FocusWorkspace.h"
#include "platform/GlobalShortcuts.h"
#include "platform/KeyInjector.h"
#include "platform/ShellOverview.h"
#include "platform/wayland/CompositorIpc.h"
#include "platform/wayland/ForeignToplevelFocus.h"
#include "platform/wayland/WaylandClient.h"

namespace parlen {

namespace {

DesktopBackendNames& names()
{
    static DesktopBackendNames chosen;
    return chosen;
}

template <typename T, typename Fallback>
std::unique_ptr<T> chooseOrFallBack(const DesktopSession& session, const char* service, QString* chosenName)
{
    QString chosen;
    std::unique_ptr<T> made = BackendChoice<T>::choose(session, &chosen);
    *chosenName = chosen;
    if (made) {
        log(QStringLiteral("[DesktopSession] %1: %2").arg(QLatin1String(service), chosen));
        return made;
    }
    log(QStringLiteral("[DesktopSession] ⚠️ %1: nothing in this session works (%2)")
            .arg(QLatin1String(service), session.description()));
    return std::make_unique<Fallback>();
}

} // namespace

void offerWaylandBackends()
{
    // wlroots compositors (and others that offer the protocols): the
    // program's own protocol client.
    BackendChoice<Clipboard>::offer(QStringLiteral("data-control"), 40, [](const DesktopSession& session) -> std::unique_ptr<Clipboard> {
        if (!session.isWayland())
            return nullptr;
        wayland::Connection* connection = wayland::Connection::shared();
        return connection ? DataControlClipboard::create(*connection) : nullptr;
    });
    BackendChoice<KeyInjector>::offer(QStringLiteral("virtual keyboard"), 40, [](const DesktopSession& session) -> std::unique_ptr<KeyInjector> {
        // KWin keeps virtual keyboards to input methods; its keys come from
        // the RemoteDesktop portal.
        if (!session.isWayland() || session.family == CompositorFamily::kde || session.family == CompositorFamily::gnome)
            return nullptr;
        wayland::Connection* connection = wayland::Connection::shared();
        return connection ? VirtualKeyboardInjector::create(*connection) : nullptr;
    });
    // The desktop's own shortcut settings running `parlen --start` and the
    // like: always there, the last resort for the trigger keys.
    BackendChoice<GlobalShortcuts>::offer(QStringLiteral("command line"), 0, [](const DesktopSession&) -> std::unique_ptr<GlobalShortcuts> {
        return std::make_unique<NoGlobalShortcuts>();
    });
    BackendChoice<FocusSource>::offer(QStringLiteral("sway IPC"), 40, [](const DesktopSession& session) -> std::unique_ptr<FocusSource> {
        if (!session.isWayland() || session.swaySocket.isEmpty())
            return nullptr;
        auto source = std::make_unique<SwayFocusSource>(session.swaySocket);
        return source->start() ? std::move(source) : nullptr;
    });
    BackendChoice<FocusSource>::offer(QStringLiteral("Hyprland IPC"), 40, [](const DesktopSession& session) -> std::unique_ptr<FocusSource> {
        if (!session.isWayland() || session.hyprlandInstance.isEmpty())
            return nullptr;
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        const QString requests = hyprland::socketPath(runtime, session.hyprlandInstance, QStringLiteral(".socket.sock"));
        const QString events = hyprland::socketPath(runtime, session.hyprlandInstance, QStringLiteral(".socket2.sock"));
        if (requests.isEmpty() || events.isEmpty())
            return nullptr;
        auto source = std::make_unique<HyprlandFocusSource>(requests, events);
        return source->start() ? std::move(source) : nullptr;
    });
    // Other wlroots compositors (Wayfire, labwc, river), or sway and
    // Hyprland when their IPC cannot be reached: the compositor's list of
    // toplevels. Above the accessibility bus, which names only some programs.
    BackendChoice<FocusSource>::offer(QStringLiteral("foreign-toplevel"), 30, [](const DesktopSession& session) -> std::unique_ptr<FocusSource> {
        if (!session.isWayland())
            return nullptr;
        auto source = std::make_unique<ForeignToplevelFocusSource>();
        return source->start() ? std::move(source) : nullptr;
    });
}

void installDesktopBackends(const DesktopSession& session)
{
    log(QStringLiteral("[DesktopSession] Session: ") + session.description());
    if (!session.isWayland()) {
        // Made now, not at the first dictation: it takes back at once the
        // scratch keys an earlier run may have left mapped.
        KeyInjector::shared();
        return;
    }
    Registry<KeyInjector>::setFactory([session] {
        return chooseOrFallBack<KeyInjector, X11KeyInjector>(session, "Paste keys", &names().keys);
    });
    Registry<Clipboard>::setFactory([session] {
        return chooseOrFallBack<Clipboard, QtClipboard>(session, "Clipboard", &names().clipboard);
    });
    Registry<GlobalShortcuts>::setFactory([session] {
        return chooseOrFallBack<GlobalShortcuts, NoGlobalShortcuts>(session, "Trigger keys", &names().triggers);
    });
    Registry<FocusSource>::setFactory([session] {
        return chooseOrFallBack<FocusSource, NoFocusSource>(session, "Focused application", &names().focus);
    });
    Registry<Workspace>::setFactory([] { return std::make_unique<FocusWorkspace>(); });
    Registry<ApplicationWorkspace>::setFactory([] { return std::make_unique<FocusApplicationWorkspace>(); });
    // GNOME Shell's overview takes the keyboard from the window in front
    // without a word to the accessibility bus's focus or XWayland's; the
    // shell tells it on the session bus.
    if (session.family == CompositorFamily::gnome)
        Registry<ShellOverview>::setFactory([] { return std::make_unique<GnomeShellOverview>(); });
    // Made now, not at the first dictation: a virtual keyboard that joins
    // the seat loses its first key, and the log tells at once what works.
    KeyInjector::shared();
    Clipboard::shared();
    FocusSource::shared().start();
    // Followed from the start: it may be open before the first dictation.
    ShellOverview::shared();
}

void releaseDesktopBackends()
{
    // The workspaces ask the focus source: they go first.
    Registry<ApplicationWorkspace>::reset();
    Registry<Workspace>::reset();
    Registry<FocusSource>::reset();
    Registry<ShellOverview>::reset();
    // Keys typing borrowed go back to the desktop now, not with a timer
    // that would not outlive the program.
    if (Registry<KeyInjector>::exists())
        KeyInjector::shared().giveBackBorrowedKeys();
    Registry<KeyInjector>::reset();
    Registry<Clipboard>::reset();
    if (Registry<GlobalShortcuts>::exists())
        GlobalShortcuts::shared().endBeforeQuit();
}

DesktopBackendNames chosenDesktopBackends()
{
    return names();
}

} // namespace parlen
