#include "platform/DesktopEnvironment.h"

#include "base/Log.h"
#include "platform/DesktopSession.h"
#include "platform/X11Connection.h"

#include <QCursor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/xcb.h>

#include <cstdlib>

namespace parlen {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString gnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString gnomeAnimations = QStringLiteral("enable-animations");
const QString kdeGlobals = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kdeAnimationFactor = QStringLiteral("AnimationDurationFactor");

// The portal wraps values in variants, sometimes twice (the older "Read").
QVariant unwrap(QVariant value)
{
    for (int i = 0; i < 3; ++i) {
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        else if (value.userType() == qMetaTypeId<QDBusArgument>()) {
            QDBusVariant inner;
            value.value<QDBusArgument>() >> inner;
            value = inner.variant();
        } else
            break;
    }
    return value;
}
} // namespace

// Reads the two settings from the portal and follows their changes.
class LinuxDesktopEnvironment::PortalWatch : public QObject {
    Q_OBJECT
public:
    PortalWatch()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(settingChanged(QString, QString, QDBusVariant)));
        read(gnomeInterface, gnomeAnimations);
        read(kdeGlobals, kdeAnimationFactor);
    }

    bool reduced() const { return m_gnomeReduced.value_or(false) || m_kdeReduced.value_or(false); }

public slots:
    void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value)
    {
        apply(nameSpace, key, value.variant());
    }

private:
    void read(const QString& nameSpace, const QString& key)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                           QStringLiteral("Read"));
        call << nameSpace << key;
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, nameSpace, key] {
            watcher->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *watcher;
            if (!reply.isError())
                apply(nameSpace, key, reply.value().variant());
        });
    }

    void apply(const QString& nameSpace, const QString& key, const QVariant& value)
    {
        const std::optional<bool> reduced = reducedMotionFromSetting(nameSpace, key, unwrap(value));
        if (!reduced)
            return;
        const bool before = this->reduced();
        (nameSpace == gnomeInterface ? m_gnomeReduced : m_kdeReduced) = *reduced;
        if (before != this->reduced())
            log(QStringLiteral("[DesktopEnvironment] Reduced motion: %1")
                    .arg(this->reduced() ? QStringLiteral("true") : QStringLiteral("false")));
    }

    std::optional<bool> m_gnomeReduced;
    std::optional<bool> m_kdeReduced;
};

LinuxDesktopEnvironment::LinuxDesktopEnvironment() : m_portal(std::make_unique<PortalWatch>()) { }

LinuxDesktopEnvironment::~LinuxDesktopEnvironment() = default;

std::optional<bool> LinuxDesktopEnvironment::reducedMotionFromSetting(const QString& nameSpace, const QString& key,
                                                                      const QVariant& value)
{
    if (nameSpace == gnomeInterface && key == gnomeAnimations && value.canConvert<bool>())
        return !value.toBool();
    if (nameSpace == kdeGlobals && key == kdeAnimationFactor) {
        bool ok = false;
        const double factor = value.toDouble(&ok);
        if (ok)
            return factor <= 0.0;
    }
    return std::nullopt;
}

bool LinuxDesktopEnvironment::hasCompositor() const
{
    if (x11::isWaylandSession())
        return true;
    x11::Connection* connection = x11::Connection::shared();
    if (!connection)
        return false;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(connection->screenNumber());
    const quint32 selection = connection->atom(name.constData());
    if (!selection)
        return false;
    xcb_connection_t* c = connection->raw();
    xcb_get_selection_owner_reply_t* reply
        = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

bool LinuxDesktopEnvironment::reducedMotion() const
{
    return m_portal->reduced();
}

std::optional<ScreenArea> LinuxDesktopEnvironment::pointerScreen() const
{
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return ScreenArea { screen->geometry(), screen->availableGeometry() };
}

bool LinuxDesktopEnvironment::hidesFloatingWindows() const
{
    return DesktopSession::current().floatingWindowsHidden;
}

PointerState LinuxDesktopEnvironment::pointer() const
{
    PointerState state { QCursor::pos(), false };
    // Qt knows only the buttons pressed on its own windows; the X server
    // knows them all.
    if (x11::Connection* x = x11::Connection::shared()) {
        const xcb_query_pointer_cookie_t cookie = xcb_query_pointer(x->raw(), x->root());
        if (xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(x->raw(), cookie, nullptr)) {
            constexpr uint16_t buttons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;
            state.buttonHeld = (reply->mask & buttons) != 0;
            std::free(reply);
        }
    } else {
        state.buttonHeld = QGuiApplication::mouseButtons() != Qt::NoButton;
    }
    return state;
}

} // namespace parlen

#include "DesktopEnvironment.moc"
