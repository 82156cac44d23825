#include "app/WaylandDesktop.h"

#include "base/Log.h"
#include "platform/X11Connection.h"

#include <QPointer>

namespace parlen {

WaylandDesktop::Desktop WaylandDesktop::detect()
{
    if (!x11::isWaylandSession())
        return Desktop::other;
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& name : desktops) {
        if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return Desktop::kde;
        if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0)
            return Desktop::gnome;
    }
    return Desktop::other;
}

WaylandDesktop::WaylandDesktop(QObject* parent) : QObject(parent)
{
    connect(&m_remoteDesktop, &PortalRemoteDesktop::stateChanged, this, &WaylandDesktop::remoteDesktopChanged);
}

WaylandDesktop::~WaylandDesktop()
{
    // The session ends with its members; this object hears no more of it.
    disconnect(&m_remoteDesktop, nullptr, this, nullptr);
    m_installKeys.reset();
    m_installWorkspace.reset();
}

void WaylandDesktop::start(Desktop desktop)
{
    if (desktop == Desktop::other)
        return;
    if (desktop == Desktop::kde) {
        m_workspace = std::make_unique<KWinScriptWorkspace>();
        if (m_workspace->start())
            m_installWorkspace.emplace(*m_workspace);
        else
            m_workspace.reset();
    }
    // Not awaited: the desktop may ask the person first.
    [](QPointer<WaylandDesktop> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        QCoro::Task<PortalRemoteDesktop::State> starting = self->m_remoteDesktop.start();
        const PortalRemoteDesktop::State state = co_await std::move(starting);
        log(QStringLiteral("[AppDelegate] Paste chord through the desktop's portal: ") + PortalRemoteDesktop::stateName(state));
    }(this);
}

void WaylandDesktop::remoteDesktopChanged()
{
    const bool active = m_remoteDesktop.state() == PortalRemoteDesktop::State::active;
    if (active && !m_installKeys)
        m_installKeys.emplace(m_keys);
    else if (!active)
        m_installKeys.reset();
}

} // namespace parlen
