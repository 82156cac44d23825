#include "platform/X11Workspace.h"

#include "platform/X11Connection.h"
#include "platform/TerminalFamily.h"

#include <QList>
#include <QSet>

#include <xcb/xcb.h>

#include <cstring>

namespace parlen {

bool TargetWindow::isTerminal() const
{
    return terminalFamily() != TerminalFamily::none;
}

TerminalFamily TargetWindow::terminalFamily() const
{
    return parlen::terminalFamily(instanceName, className);
}

bool TargetWindow::isProgramKnown() const
{
    return (!className.isEmpty() || !instanceName.isEmpty()) && !isRemoteDesktopViewer(instanceName, className);
}

bool TargetWindow::pastesWithoutControlV() const
{
    return parlen::pastesWithoutControlV(instanceName, className);
}

QString TargetWindow::description() const
{
    const QString name = className.isEmpty() ? instanceName : className;
    return QStringLiteral("%1 (0x%2)").arg(name.isEmpty() ? QStringLiteral("?") : name).arg(id, 0, 16);
}

bool X11Workspace::isAvailable()
{
    return x11::Connection::shared() != nullptr;
}

TargetWindow X11Workspace::activeWindow()
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return {};
    return activeWindowOn(*connection);
}

TargetWindow X11Workspace::activeWindowOn(x11::Connection& connection)
{
    int format = 0;
    const auto value = connection.property(connection.root(), connection.atom("_NET_ACTIVE_WINDOW"), &format, 4);
    if (!value || format != 32 || value->size() < 4)
        return {};
    quint32 window = 0;
    memcpy(&window, value->constData(), 4);
    if (!window)
        return {};
    return describeOn(connection, window);
}

bool X11Workspace::activateWindow(const TargetWindow& window)
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || !window.isValid())
        return false;
    // A window that has gone (or whose id now belongs to another program) is not raised.
    const TargetWindow current = describe(window.id);
    if (!current.isSameWindow(window))
        return false;
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window.id;
    message.type = connection->atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2; // source: a pager
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = 0;
    xcb_send_event(connection->raw(), 0, connection->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    return connection->sync();
}

TargetWindow X11Workspace::describe(quint32 window)
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return {};
    return describeOn(*connection, window);
}

TargetWindow X11Workspace::describeOn(x11::Connection& connection, quint32 window)
{
    if (!window)
        return {};
    TargetWindow target;
    int format = 0;
    const auto pid = connection.property(window, connection.atom("_NET_WM_PID"), &format, 4);
    if (pid && format == 32 && pid->size() >= 4) {
        quint32 value = 0;
        memcpy(&value, pid->constData(), 4);
        target.pid = value;
    }
    // The window may be gone already; its id alone is not worth returning then.
    const auto wmClass = connection.property(window, connection.atom("WM_CLASS"));
    if (!wmClass && !pid && !connection.property(window, connection.atom("WM_NAME")))
        return {};
    target.id = window;
    if (wmClass) {
        const QList<QByteArray> parts = wmClass->split('\0');
        if (!parts.isEmpty())
            target.instanceName = QString::fromLocal8Bit(parts.value(0));
        if (parts.size() > 1)
            target.className = QString::fromLocal8Bit(parts.value(1));
    }
    if (const auto name = connection.property(window, connection.atom("_NET_WM_NAME")))
        target.title = QString::fromUtf8(*name);
    else if (const auto legacy = connection.property(window, connection.atom("WM_NAME")))
        target.title = QString::fromLocal8Bit(*legacy);
    return target;
}

} // namespace parlen
