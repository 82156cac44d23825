#include "platform/X11ApplicationWorkspace.h"

#include "base/Log.h"
#include "platform/X11Connection.h"
#include "platform/X11Workspace.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>

#include <xcb/xcb.h>

#include <cstring>
#include <vector>

namespace parlen {

namespace {

std::vector<quint32> windowList(x11::Connection& connection, quint32 window, const char* property)
{
    int format = 0;
    const auto value = connection.property(window, connection.atom(property), &format, 64 * 1024);
    std::vector<quint32> ids;
    if (!value || format != 32)
        return ids;
    ids.resize(size_t(value->size()) / 4);
    // An empty list has no storage to copy into.
    if (!ids.empty())
        memcpy(ids.data(), value->constData(), ids.size() * 4);
    return ids;
}

// A window with a taskbar entry: a normal window (or one that says no type)
// that does not ask to be left out of the taskbar.
bool isTaskbarWindow(x11::Connection& connection, quint32 window)
{
    const std::vector<quint32> types = windowList(connection, window, "_NET_WM_WINDOW_TYPE");
    if (!types.empty() && types.front() != connection.atom("_NET_WM_WINDOW_TYPE_NORMAL"))
        return false;
    const std::vector<quint32> states = windowList(connection, window, "_NET_WM_STATE");
    const quint32 skip = connection.atom("_NET_WM_STATE_SKIP_TASKBAR");
    return std::find(states.begin(), states.end(), skip) == states.end();
}

} // namespace

QStringList ApplicationWorkspace::preferredLanguages() const
{
    return m_languages.isEmpty() ? QLocale::system().uiLanguages() : m_languages;
}

X11ApplicationWorkspace::X11ApplicationWorkspace() = default;
X11ApplicationWorkspace::~X11ApplicationWorkspace()
{
    m_notifier.reset();
}

bool X11ApplicationWorkspace::isAvailable()
{
    return x11::Connection::shared() != nullptr;
}

QStringList X11ApplicationWorkspace::executablesOf(qint64 pid)
{
    QStringList names;
    if (pid <= 0)
        return names;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    const QString exe = QFileInfo(proc + QStringLiteral("exe")).symLinkTarget();
    if (!exe.isEmpty())
        names << QFileInfo(exe).fileName();
    QFile cmdline(proc + QStringLiteral("cmdline"));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QByteArray first = cmdline.read(4096).split('\0').value(0);
        const QString started = QFileInfo(QString::fromLocal8Bit(first)).fileName();
        if (!started.isEmpty() && !names.contains(started))
            names << started;
    }
    return names;
}

RunningApplication X11ApplicationWorkspace::applicationOf(const TargetWindow& window)
{
    const QList<DesktopApplication>& applications = m_index.applications(preferredLanguages());
    if (const auto entry = desktop::identify(applications, window, executablesOf(window.pid)))
        return { entry->id, entry->name, window };
    return { desktop::fallbackId(window), window.className.isEmpty() ? window.instanceName : window.className, window };
}

std::optional<RunningApplication> X11ApplicationWorkspace::activeApplication()
{
    const TargetWindow window = X11Workspace().activeWindow();
    if (!window.isValid())
        return std::nullopt;
    return applicationOf(window);
}

QList<RunningApplication> X11ApplicationWorkspace::runningApplications()
{
    QList<RunningApplication> result;
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return result;
    QSet<QString> seen;
    for (quint32 id : windowList(*connection, connection->root(), "_NET_CLIENT_LIST")) {
        if (!isTaskbarWindow(*connection, id))
            continue;
        const TargetWindow window = X11Workspace::describe(id);
        if (!window.isValid())
            continue;
        RunningApplication application = applicationOf(window);
        if (application.desktopId.isEmpty() || seen.contains(application.desktopId))
            continue;
        seen.insert(application.desktopId);
        result << application;
    }
    return result;
}

QList<DesktopApplication> X11ApplicationWorkspace::installedApplications()
{
    QList<DesktopApplication> shown;
    for (const DesktopApplication& application : desktop::scanApplications(desktop::applicationFolders(), preferredLanguages())) {
        if (!application.noDisplay)
            shown << application;
    }
    return shown;
}

bool X11ApplicationWorkspace::startWatching()
{
    if (m_connection)
        return true;
    std::unique_ptr<x11::Connection> connection = x11::Connection::openOwn();
    if (!connection)
        return false;
    xcb_connection_t* c = connection->raw();
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_void_cookie_t cookie = xcb_change_window_attributes_checked(c, connection->root(), XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        free(error);
        return false;
    }
    m_activeAtom = connection->atom("_NET_ACTIVE_WINDOW");
    m_connection = std::move(connection);
    m_lastActive = activeWindowId();
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11ApplicationWorkspace::readEvents);
    return true;
}

quint32 X11ApplicationWorkspace::activeWindowId()
{
    int format = 0;
    const auto value = m_connection->property(m_connection->root(), m_activeAtom, &format, 4);
    quint32 window = 0;
    if (value && format == 32 && value->size() >= 4)
        memcpy(&window, value->constData(), 4);
    return window;
}

void X11ApplicationWorkspace::readEvents()
{
    if (!m_connection)
        return;
    xcb_connection_t* c = m_connection->raw();
    bool changed = false;
    // Reading the property can bring more events into the connection's
    // queue, where the socket notifier would not see them: drain until quiet.
    for (;;) {
        bool activeNotified = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (notify->atom == m_activeAtom)
                    activeNotified = true;
            }
            free(event);
        }
        if (xcb_connection_has_error(c)) {
            log(QStringLiteral("[Workspace] ⚠️ The connection to the X server was lost; the active window is no longer followed"));
            // This runs inside the notifier's own signal.
            m_notifier->setEnabled(false);
            m_notifier.release()->deleteLater();
            m_connection.reset();
            return;
        }
        if (!activeNotified)
            break;
        // Window managers rewrite the property with the same value now and then.
        const quint32 active = activeWindowId();
        if (active != m_lastActive) {
            m_lastActive = active;
            changed = true;
        }
    }
    if (changed)
        emit applicationActivated();
}

} // namespace parlen
