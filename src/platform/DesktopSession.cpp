#include "platform/DesktopSession.h"

#include <QStringList>

#include <xcb/xcb.h>

#include <mutex>
#include <optional>

namespace parlen {

namespace {

std::optional<DesktopSession>& storedSession()
{
    static std::optional<DesktopSession> session;
    return session;
}

std::mutex& sessionMutex()
{
    static std::mutex mutex;
    return mutex;
}

CompositorFamily familyFromDesktopNames(const QString& currentDesktop)
{
    for (const QString& name : currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString lower = name.trimmed().toLower();
        if (lower == QLatin1String("kde"))
            return CompositorFamily::kde;
        if (lower == QLatin1String("gnome") || lower == QLatin1String("gnome-classic") || lower == QLatin1String("gnome-flashback"))
            return CompositorFamily::gnome;
        if (lower == QLatin1String("hyprland"))
            return CompositorFamily::hyprland;
        if (lower == QLatin1String("sway") || lower == QLatin1String("river") || lower == QLatin1String("wayfire")
            || lower == QLatin1String("labwc") || lower == QLatin1String("wlroots") || lower == QLatin1String("dwl"))
            return CompositorFamily::wlroots;
    }
    return CompositorFamily::other;
}

// Whether an X server answers at `display` (XWayland starts on the first
// connection where the compositor starts it lazily).
bool xDisplayAnswers(const QString& display)
{
    if (display.isEmpty())
        return false;
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), &screen);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return ok;
}

} // namespace

QString DesktopSession::description() const
{
    switch (type) {
    case SessionType::none:
        return QStringLiteral("no desktop session");
    case SessionType::x11:
        return QStringLiteral("X11");
    case SessionType::wayland:
        break;
    }
    switch (family) {
    case CompositorFamily::wlroots:
        return swaySocket.isEmpty() ? QStringLiteral("Wayland (wlroots)") : QStringLiteral("Wayland (sway/wlroots)");
    case CompositorFamily::kde:
        return QStringLiteral("Wayland (KDE)");
    case CompositorFamily::gnome:
        return QStringLiteral("Wayland (GNOME)");
    case CompositorFamily::hyprland:
        return QStringLiteral("Wayland (Hyprland)");
    case CompositorFamily::none:
    case CompositorFamily::other:
        break;
    }
    return currentDesktop.isEmpty() ? QStringLiteral("Wayland") : QStringLiteral("Wayland (%1)").arg(currentDesktop);
}

DesktopSession DesktopSession::detect(const QProcessEnvironment& environment)
{
    DesktopSession session;
    session.currentDesktop = environment.value(QStringLiteral("XDG_CURRENT_DESKTOP"));
    session.waylandDisplay = environment.value(QStringLiteral("WAYLAND_DISPLAY"));
    session.x11Display = environment.value(QStringLiteral("DISPLAY"));
    session.swaySocket = environment.value(QStringLiteral("SWAYSOCK"));
    session.hyprlandInstance = environment.value(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE"));
    const QString sessionType = environment.value(QStringLiteral("XDG_SESSION_TYPE")).toLower();

    // A compositor always names its socket for its clients; XDG_SESSION_TYPE
    // alone can be inherited by a program started elsewhere.
    if (!session.waylandDisplay.isEmpty()) {
        session.type = SessionType::wayland;
    } else if (!session.x11Display.isEmpty()) {
        session.type = SessionType::x11;
    } else if (sessionType == QLatin1String("wayland")) {
        session.type = SessionType::wayland;
        session.waylandDisplay = QStringLiteral("wayland-0"); // what libwayland tries without the variable
    } else if (sessionType == QLatin1String("x11")) {
        session.type = SessionType::x11;
    }
    if (session.type != SessionType::wayland)
        return session;

    if (!session.hyprlandInstance.isEmpty())
        session.family = CompositorFamily::hyprland;
    else if (!session.swaySocket.isEmpty())
        session.family = CompositorFamily::wlroots;
    else
        session.family = familyFromDesktopNames(session.currentDesktop);
    return session;
}

const DesktopSession& DesktopSession::current()
{
    std::lock_guard lock(sessionMutex());
    std::optional<DesktopSession>& session = storedSession();
    if (!session)
        session = detect();
    return *session;
}

void DesktopSession::setCurrent(const DesktopSession& session)
{
    std::lock_guard lock(sessionMutex());
    storedSession() = session;
}

QtPlatformChoice chooseQtPlatform(const DesktopSession& session, const QString& requestedPlatform, bool xwaylandReachable)
{
    QtPlatformChoice choice;
    if (!session.isWayland())
        return choice;
    // QT_QPA_PLATFORM may be a list ("wayland;xcb"): Qt takes the first that loads.
    const QString first = requestedPlatform.split(QLatin1Char(';'), Qt::SkipEmptyParts).value(0).trimmed().toLower();
    const bool wantsNative = first.isEmpty() || first.startsWith(QLatin1String("wayland"));
    if (!wantsNative) {
        if (first != QLatin1String("xcb"))
            choice.logLine = QStringLiteral("[AppDelegate] %1: the windows use the requested Qt platform \"%2\"")
                                 .arg(session.description(), requestedPlatform);
        return choice;
    }
    if (xwaylandReachable) {
        choice.platform = QByteArrayLiteral("xcb");
        choice.logLine = QStringLiteral("[AppDelegate] %1: the windows run on XWayland (%2)")
                             .arg(session.description(), session.x11Display);
        return choice;
    }
    choice.platform = QByteArrayLiteral("wayland");
    choice.floatingWindowsHidden = true;
    choice.logLine = QStringLiteral("[AppDelegate] ⚠️ %1 without XWayland: the windows run as native Wayland windows, "
                                    "and the floating windows (status overlay, preview, notices) stay hidden because "
                                    "they would take the focus from the application being dictated into")
                         .arg(session.description());
    return choice;
}

QtPlatformChoice prepareQtPlatform()
{
    DesktopSession session = DesktopSession::detect();
    const QString requested = qEnvironmentVariable("QT_QPA_PLATFORM");
    const bool xwayland = session.isWayland() && xDisplayAnswers(session.x11Display);
    const QtPlatformChoice choice = chooseQtPlatform(session, requested, xwayland);
    if (!choice.platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", choice.platform);
    session.floatingWindowsHidden = choice.floatingWindowsHidden;
    DesktopSession::setCurrent(session);
    return choice;
}

} // namespace parlen
