#include "platform/DesktopSession.h"

#include <QStringList>

#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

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

// The first platform a QT_QPA_PLATFORM value names ("wayland;xcb": Qt takes the first that loads).
QString firstPlatform(const QString& requested)
{
    return requested.split(QLatin1Char(';'), Qt::SkipEmptyParts).value(0).trimmed().toLower();
}

bool requestsWayland(const QString& requested)
{
    const QString first = firstPlatform(requested);
    return first.isEmpty() || first.startsWith(QLatin1String("wayland"));
}

enum class XDisplayAnswer { answers, silent, compositorGone };

// The compositor's process, to be told when it ends (-1: not known). Its end
// of the connection does not tell: a process it forked meanwhile (the one
// that starts XWayland) holds that open after the compositor has gone.
int compositorProcess(wl_display* compositor)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(wl_display_get_fd(compositor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
        return -1;
    return int(::syscall(SYS_pidfd_open, peer.pid, 0));
}

// Whether an X server answers at `display`. A compositor that starts
// XWayland only on the first connection (as this one may be) and goes away
// meanwhile leaves XWayland half started, and a connection to it waits for
// ever: the compositor, when given, is watched while the connection is made
// on a thread of its own, which is left behind if it went.
XDisplayAnswer xDisplayAnswers(const QString& display, wl_display* compositor)
{
    if (display.isEmpty())
        return XDisplayAnswer::silent;
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0)
        return XDisplayAnswer::silent;
    std::thread([name = display.toLocal8Bit(), answer = done[1]] {
        int screen = 0;
        xcb_connection_t* connection = xcb_connect(name.constData(), &screen);
        const char ok = connection && xcb_connection_has_error(connection) == 0;
        if (connection)
            xcb_disconnect(connection);
        [[maybe_unused]] const auto written = ::write(answer, &ok, 1);
        ::close(answer);
    }).detach();
    const int process = compositor ? compositorProcess(compositor) : -1;
    pollfd watched[3] = { { done[0], POLLIN, 0 },
                          { process, POLLIN, 0 },
                          { compositor ? wl_display_get_fd(compositor) : -1, POLLIN, 0 } };
    XDisplayAnswer answer = XDisplayAnswer::silent;
    while (true) {
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (watched[0].revents) {
            char ok = 0;
            if (::read(done[0], &ok, 1) == 1 && ok)
                answer = XDisplayAnswer::answers;
            ::close(done[0]);
            break;
        }
        if (watched[1].revents) {
            answer = XDisplayAnswer::compositorGone;
            break;
        }
        if (watched[2].revents) {
            // The compositor says nothing unasked: what is there is its end.
            char byte = 0;
            const ssize_t peeked = ::recv(watched[2].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) {
                answer = XDisplayAnswer::compositorGone;
                break;
            }
            if (peeked > 0)
                watched[2].fd = -1;
        }
    }
    // A thread left behind keeps its pipe: it may still write its answer.
    if (process >= 0)
        ::close(process);
    return answer;
}

// A connection to the session's compositor, or none when it is not there.
wl_display* connectToCompositor(const DesktopSession& session)
{
    return wl_display_connect(session.waylandDisplay.isEmpty() ? nullptr : session.waylandDisplay.toLocal8Bit().constData());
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
    if (!requestsWayland(requestedPlatform)) {
        if (firstPlatform(requestedPlatform) != QLatin1String("xcb"))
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
    bool xwayland = false;
    if (session.isWayland() && requestsWayland(requested)) {
        // Both ways the windows can go need the compositor.
        wl_display* compositor = connectToCompositor(session);
        const XDisplayAnswer answer = compositor ? xDisplayAnswers(session.x11Display, compositor)
                                                 : XDisplayAnswer::compositorGone;
        if (compositor)
            wl_display_disconnect(compositor);
        if (answer == XDisplayAnswer::compositorGone) {
            DesktopSession::setCurrent(session);
            QtPlatformChoice lost;
            lost.displayLost = true;
            return lost;
        }
        xwayland = answer == XDisplayAnswer::answers;
    }
    const QtPlatformChoice choice = chooseQtPlatform(session, requested, xwayland);
    if (!choice.platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", choice.platform);
    session.floatingWindowsHidden = choice.floatingWindowsHidden;
    DesktopSession::setCurrent(session);
    return choice;
}

namespace {

// What a crash during the set-up looks at; filled in before the handler is
// in place, so that the handler only reads it.
struct DisplaySetup {
    void (*lost)() = nullptr;
    int compositorProcess = -1;
    sockaddr_un xServer {};
    socklen_t xServerSize = 0;
    struct sigaction previous[2] {};
};
DisplaySetup displaySetup;
constexpr int crashSignals[2] = { SIGSEGV, SIGBUS };

// Async-signal-safe: the compositor's process has ended, or the X server's
// socket takes no connection.
bool displayGoneDuringSetup()
{
    if (displaySetup.compositorProcess >= 0) {
        pollfd ended { displaySetup.compositorProcess, POLLIN, 0 };
        if (::poll(&ended, 1, 0) > 0)
            return true;
    }
    if (displaySetup.xServerSize > 0) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&displaySetup.xServer),
                                           displaySetup.xServerSize)
                    != 0
                && (errno == ECONNREFUSED || errno == ENOENT);
            ::close(probe);
            if (refused)
                return true;
        }
    }
    return false;
}

void onCrashDuringSetup(int signal)
{
    if (displaySetup.lost && displayGoneDuringSetup())
        displaySetup.lost();
    // Anything else crashes as it would have: the fault comes again with the
    // earlier handling in place.
    for (size_t i = 0; i < std::size(crashSignals); ++i)
        if (crashSignals[i] == signal)
            ::sigaction(signal, &displaySetup.previous[i], nullptr);
}

} // namespace

DisplaySetupGuard::DisplaySetupGuard(void (*lost)())
{
    const DesktopSession& session = DesktopSession::current();
    if (session.isWayland()) {
        if (wl_display* compositor = connectToCompositor(session)) {
            displaySetup.compositorProcess = compositorProcess(compositor);
            wl_display_disconnect(compositor);
        }
    }
    char* host = nullptr;
    int number = 0;
    const QByteArray display = session.x11Display.toLocal8Bit();
    if (!display.isEmpty() && xcb_parse_display(display.constData(), &host, &number, nullptr) && host && !*host) {
        displaySetup.xServer.sun_family = AF_UNIX;
        const int written = std::snprintf(displaySetup.xServer.sun_path, sizeof displaySetup.xServer.sun_path,
                                          "/tmp/.X11-unix/X%d", number);
        if (written > 0 && size_t(written) < sizeof displaySetup.xServer.sun_path)
            displaySetup.xServerSize = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(written) + 1);
    }
    std::free(host);
    displaySetup.lost = lost;
    struct sigaction action { };
    action.sa_handler = onCrashDuringSetup;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(crashSignals); ++i)
        ::sigaction(crashSignals[i], &action, &displaySetup.previous[i]);
}

DisplaySetupGuard::~DisplaySetupGuard()
{
    for (size_t i = 0; i < std::size(crashSignals); ++i)
        ::sigaction(crashSignals[i], &displaySetup.previous[i], nullptr);
    displaySetup.lost = nullptr;
    if (displaySetup.compositorProcess >= 0)
        ::close(displaySetup.compositorProcess);
    displaySetup.compositorProcess = -1;
    displaySetup.xServerSize = 0;
}

bool displayReachable()
{
    const DesktopSession& session = DesktopSession::current();
    const QString platform = firstPlatform(qEnvironmentVariable("QT_QPA_PLATFORM"));
    const bool onX = platform == QLatin1String("xcb") || (platform.isEmpty() && !session.isWayland());
    if (!onX && !(session.isWayland() && requestsWayland(platform)))
        return true;
    wl_display* compositor = session.isWayland() ? connectToCompositor(session) : nullptr;
    if (session.isWayland() && !compositor)
        return false;
    const bool reachable = !onX || xDisplayAnswers(session.x11Display, compositor) == XDisplayAnswer::answers;
    if (compositor)
        wl_display_disconnect(compositor);
    return reachable;
}

} // namespace parlen

// Xlib's names (None, Bool, Status…) are macros: kept below everything else.
#include <X11/Xlib.h>

namespace parlen {

namespace {

void (*xlibLostTheDisplay)() = nullptr;

int onXlibConnectionLost(Display*)
{
    if (xlibLostTheDisplay)
        xlibLostTheDisplay();
    return 0;
}

} // namespace

void callWhenXlibLosesTheDisplay(void (*lost)())
{
    xlibLostTheDisplay = lost;
    XSetIOErrorHandler(onXlibConnectionLost);
}

void callWhenTheXServerGoes(void (*lost)())
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    // Nothing is asked for: the wait ends only when the connection does.
    // The thread lives as long as the program.
    std::thread([connection, lost] {
        while (xcb_generic_event_t* event = xcb_wait_for_event(connection))
            std::free(event);
        lost();
    }).detach();
}

} // namespace parlen
