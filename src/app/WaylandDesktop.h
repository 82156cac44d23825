#pragma once
// In a Wayland session of KDE Plasma or GNOME, what X11 gives elsewhere comes
// from the desktop's own interfaces: the paste chord through the
// RemoteDesktop portal (asked for once, then restored), and on KDE the active
// window from a KWin script. Each is put in place only once it works; until
// then, or where it never does, the X11 versions stay (they reach XWayland
// windows only). Lives for the program's life.

#include "base/Registry.h"
#include "platform/KWinScriptWorkspace.h"
#include "platform/PortalRemoteDesktop.h"

#include <QObject>

#include <memory>
#include <optional>

namespace parlen {

class WaylandDesktop : public QObject {
    Q_OBJECT
public:
    enum class Desktop { other, kde, gnome };
    // From XDG_SESSION_TYPE / WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP.
    static Desktop detect();

    explicit WaylandDesktop(QObject* parent = nullptr);
    ~WaylandDesktop() override;
    // Starts what `desktop` offers; nothing for other desktops.
    void start(Desktop desktop);

private:
    void remoteDesktopChanged();

    PortalRemoteDesktop m_remoteDesktop;
    PortalKeyInjector m_keys { m_remoteDesktop };
    std::optional<ScopedInstall<KeyInjector>> m_installKeys;
    std::unique_ptr<KWinScriptWorkspace> m_workspace;
    std::optional<ScopedInstall<Workspace>> m_installWorkspace;
};

} // namespace parlen
