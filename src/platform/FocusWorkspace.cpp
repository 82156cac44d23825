#include "platform/FocusWorkspace.h"

#include "platform/ShellOverview.h"
#include "platform/X11ApplicationWorkspace.h"
#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"

#include <QCoreApplication>

#include <xcb/xcb.h>

namespace parlen {

FocusWorkspace::FocusWorkspace() = default;
FocusWorkspace::~FocusWorkspace() = default;

TargetWindow FocusWorkspace::xwaylandActiveWindow()
{
    if (m_xwayland && xcb_connection_has_error(m_xwayland->raw()))
        m_xwayland.reset();
    if (!m_xwayland)
        m_xwayland = x11::Connection::openXWayland();
    return m_xwayland ? X11Workspace::activeWindowOn(*m_xwayland) : TargetWindow {};
}

TargetWindow FocusWorkspace::unknownFocusedWindow()
{
    TargetWindow window;
    window.id = 1;
    return window;
}

TargetWindow FocusWorkspace::activeWindow()
{
    // The desktop's own overview has the keyboard: no window is in front,
    // whatever the source or XWayland named last.
    if (ShellOverview::shared().isOpen())
        return {};
    FocusSource& source = FocusSource::shared();
    if (source.isRunning() && source.namesXWaylandWindows())
        return source.focusedWindow();
    const TargetWindow xwaylandWindow = xwaylandActiveWindow();
    if (xwaylandWindow.isValid())
        return xwaylandWindow;
    if (!source.isRunning())
        return unknownFocusedWindow();
    // A source that names no window has not seen the one in front: it is not
    // on the accessibility bus (a terminal such as foot), or the source has
    // heard of no focus change yet.
    const TargetWindow reported = source.focusedWindow();
    if (!reported.isValid() || reported.pid == QCoreApplication::applicationPid())
        return unknownFocusedWindow();
    return reported;
}

std::optional<bool> FocusWorkspace::keysReach(const TargetWindow& window)
{
    if (ShellOverview::shared().isOpen())
        return false;
    FocusSource& source = FocusSource::shared();
    if (!source.isRunning())
        return std::nullopt;
    return source.keysReach(window);
}

bool FocusApplicationWorkspace::isAvailable()
{
    return FocusSource::shared().isRunning();
}

RunningApplication FocusApplicationWorkspace::applicationOf(const TargetWindow& window)
{
    const QList<DesktopApplication>& applications = m_index.applications(preferredLanguages());
    if (const auto entry = desktop::identify(applications, window, X11ApplicationWorkspace::executablesOf(window.pid)))
        return { entry->id, entry->name, window };
    return { desktop::fallbackId(window), window.className.isEmpty() ? window.instanceName : window.className, window };
}

std::optional<RunningApplication> FocusApplicationWorkspace::activeApplication()
{
    FocusSource& source = FocusSource::shared();
    if (!source.isRunning())
        return std::nullopt;
    const TargetWindow window = source.focusedWindow();
    if (!window.isValid())
        return std::nullopt;
    return applicationOf(window);
}

QList<RunningApplication> FocusApplicationWorkspace::runningApplications()
{
    QList<RunningApplication> result;
    if (const auto frontmost = activeApplication())
        result << *frontmost;
    return result;
}

QList<DesktopApplication> FocusApplicationWorkspace::installedApplications()
{
    QList<DesktopApplication> shown;
    for (const DesktopApplication& application : desktop::scanApplications(desktop::applicationFolders(), preferredLanguages())) {
        if (!application.noDisplay)
            shown << application;
    }
    return shown;
}

bool FocusApplicationWorkspace::startWatching()
{
    FocusSource& source = FocusSource::shared();
    if (!source.start())
        return false;
    if (!m_watching) {
        m_watching = true;
        connect(&source, &FocusSource::focusChanged, this, &ApplicationWorkspace::applicationActivated);
    }
    return true;
}

} // namespace parlen
