#include "platform/X11Workspace.h"

#include "platform/X11Connection.h"

#include <QList>
#include <QSet>

#include <xcb/xcb.h>

#include <cstring>

namespace parlen {

namespace {

// WM_CLASS names (lower case) of terminal emulators.
const QSet<QString>& terminalClasses()
{
    static const QSet<QString> names {
        QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"), QStringLiteral("org.gnome.console"),
        QStringLiteral("kgx"), QStringLiteral("org.gnome.ptyxis"), QStringLiteral("ptyxis"), QStringLiteral("konsole"),
        QStringLiteral("org.kde.konsole"), QStringLiteral("yakuake"), QStringLiteral("xfce4-terminal"),
        QStringLiteral("mate-terminal"), QStringLiteral("lxterminal"), QStringLiteral("qterminal"),
        QStringLiteral("terminator"), QStringLiteral("tilix"), QStringLiteral("com.gexperts.tilix"), QStringLiteral("guake"),
        QStringLiteral("tilda"), QStringLiteral("sakura"), QStringLiteral("terminology"), QStringLiteral("kitty"),
        QStringLiteral("alacritty"), QStringLiteral("wezterm"), QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("foot"), QStringLiteral("footclient"), QStringLiteral("xterm"), QStringLiteral("uxterm"),
        QStringLiteral("urxvt"), QStringLiteral("rxvt"), QStringLiteral("st"), QStringLiteral("st-256color"),
        QStringLiteral("cool-retro-term"), QStringLiteral("deepin-terminal"), QStringLiteral("io.elementary.terminal"),
        QStringLiteral("blackbox"), QStringLiteral("com.raggesilver.blackbox"), QStringLiteral("contour"),
        QStringLiteral("hyper"), QStringLiteral("tabby"), QStringLiteral("termite"), QStringLiteral("eterm"),
        QStringLiteral("aterm"), QStringLiteral("roxterm"), QStringLiteral("cosmic-term"), QStringLiteral("ghostty"),
        QStringLiteral("com.mitchellh.ghostty"), QStringLiteral("rio"),
    };
    return names;
}

bool isTerminalName(const QString& name)
{
    const QString lower = name.toLower();
    return terminalClasses().contains(lower) || lower.contains(QLatin1String("terminal"));
}

} // namespace

bool TargetWindow::isTerminal() const
{
    return isTerminalName(instanceName) || isTerminalName(className);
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
    int format = 0;
    const auto value = connection->property(connection->root(), connection->atom("_NET_ACTIVE_WINDOW"), &format, 4);
    if (!value || format != 32 || value->size() < 4)
        return {};
    quint32 window = 0;
    memcpy(&window, value->constData(), 4);
    if (!window)
        return {};
    return describe(window);
}

bool X11Workspace::activate(const TargetWindow& window)
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || !window.isValid())
        return false;
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window.id;
    event.type = connection->atom("_NET_ACTIVE_WINDOW");
    // Source 2: a pager or task bar, which window managers obey without the
    // focus-stealing checks they apply to applications.
    event.data.data32[0] = 2;
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = 0;
    if (!event.type)
        return false;
    xcb_send_event(connection->raw(), 0, connection->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    return connection->sync();
}

TargetWindow X11Workspace::describe(quint32 window)
{
    x11::Connection* connection = x11::Connection::shared();
    if (!connection || !window)
        return {};
    TargetWindow target;
    int format = 0;
    const auto pid = connection->property(window, connection->atom("_NET_WM_PID"), &format, 4);
    if (pid && format == 32 && pid->size() >= 4) {
        quint32 value = 0;
        memcpy(&value, pid->constData(), 4);
        target.pid = value;
    }
    // The window may be gone already; its id alone is not worth returning then.
    const auto wmClass = connection->property(window, connection->atom("WM_CLASS"));
    if (!wmClass && !pid && !connection->property(window, connection->atom("WM_NAME")))
        return {};
    target.id = window;
    if (wmClass) {
        const QList<QByteArray> parts = wmClass->split('\0');
        if (!parts.isEmpty())
            target.instanceName = QString::fromLocal8Bit(parts.value(0));
        if (parts.size() > 1)
            target.className = QString::fromLocal8Bit(parts.value(1));
    }
    if (const auto name = connection->property(window, connection->atom("_NET_WM_NAME")))
        target.title = QString::fromUtf8(*name);
    else if (const auto legacy = connection->property(window, connection->atom("WM_NAME")))
        target.title = QString::fromLocal8Bit(*legacy);
    return target;
}

} // namespace parlen
