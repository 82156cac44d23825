#include "platform/AtspiFocusSource.h"

#include "base/Log.h"
#include "platform/AccessibilityBus.h"

#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>
#include <QUuid>
#include <qcoro/qcorodbus.h>

namespace parlen {

namespace {

const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString registryPath = QStringLiteral("/org/a11y/atspi/registry");
const QString registryInterface = QStringLiteral("org.a11y.atspi.Registry");
const QString objectEvents = QStringLiteral("org.a11y.atspi.Event.Object");
const QString windowEvents = QStringLiteral("org.a11y.atspi.Event.Window");
const QString stateChanged = QStringLiteral("StateChanged");
const QString activate = QStringLiteral("Activate");
const QString deactivate = QStringLiteral("Deactivate");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// The accessibility bus's address, from the session bus; empty when there is none.
QString accessibilityBusAddress()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return {};
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                             QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusMessage reply = session.call(call, QDBus::Block, AtspiFocusSource::callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().toString();
}

// A number for the application's connection, never 0.
quint32 idOf(const QString& sender)
{
    const quint32 folded = quint32(qHash(sender));
    return folded ? folded : 1u;
}

} // namespace

AtspiFocusSource::AtspiFocusSource() : m_connectionName(QStringLiteral("parlen-atspi-focus-") + QUuid::createUuid().toString(QUuid::Id128)) { }

AtspiFocusSource::~AtspiFocusSource()
{
    if (m_bus) {
        m_bus->disconnect(QString(), QString(), objectEvents, stateChanged, this, SLOT(onStateChanged(QDBusMessage)));
        m_bus->disconnect(QString(), QString(), windowEvents, activate, this, SLOT(onWindowActivated(QDBusMessage)));
        m_bus->disconnect(QString(), QString(), windowEvents, deactivate, this, SLOT(onWindowDeactivated(QDBusMessage)));
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
}

bool AtspiFocusSource::start()
{
    if (m_running)
        return true;
    if (AccessibilityBus::shared().isEnabled() != std::optional<bool>(true)) {
        log(QStringLiteral("[AT-SPI] The desktop's assistive technologies are off: the focused application is not known"));
        return false;
    }
    const QString address = accessibilityBusAddress();
    if (address.isEmpty()) {
        log(QStringLiteral("[AT-SPI] ⚠️ No accessibility bus"));
        return false;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address, m_connectionName);
    if (!bus.isConnected()) {
        log(QStringLiteral("[AT-SPI] ⚠️ The accessibility bus cannot be reached: ") + bus.lastError().message());
        QDBusConnection::disconnectFromBus(m_connectionName);
        return false;
    }
    m_bus = bus;
    bus.connect(QString(), QString(), objectEvents, stateChanged, this, SLOT(onStateChanged(QDBusMessage)));
    bus.connect(QString(), QString(), windowEvents, activate, this, SLOT(onWindowActivated(QDBusMessage)));
    bus.connect(QString(), QString(), windowEvents, deactivate, this, SLOT(onWindowDeactivated(QDBusMessage)));
    // Programs send events only once someone has registered for them.
    for (const QString& event : { QStringLiteral("object:state-changed:focused"), QStringLiteral("object:state-changed:active"),
                                  QStringLiteral("window:activate"), QStringLiteral("window:deactivate") }) {
        QDBusMessage call = QDBusMessage::createMethodCall(registryService, registryPath, registryInterface, QStringLiteral("RegisterEvent"));
        call << event;
        bus.asyncCall(call, callTimeoutMs);
    }
    m_running = true;
    log(QStringLiteral("[AT-SPI] Following the focus on the accessibility bus"));
    return true;
}

void AtspiFocusSource::onStateChanged(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    // (s "focused" or "active", i gained, i, v, …)
    if (arguments.size() < 2)
        return;
    const QString state = arguments.at(0).toString();
    const bool gained = arguments.at(1).toInt() == 1;
    if (state == QLatin1String("focused") && gained) {
        activated(message.service(), true);
    } else if (state == QLatin1String("active") && !gained) {
        // GTK 3 tells a window that is no longer active only so.
        deactivated(message.service());
    }
}

void AtspiFocusSource::onWindowActivated(const QDBusMessage& message)
{
    activated(message.service(), false);
}

void AtspiFocusSource::onWindowDeactivated(const QDBusMessage& message)
{
    deactivated(message.service());
}

void AtspiFocusSource::activated(const QString& sender, bool focused)
{
    if (!m_bus || sender.isEmpty())
        return;
    m_active.insert(sender);
    if (sender == m_front) {
        m_frontFocused = m_frontFocused || focused;
        return;
    }
    m_previous = m_front;
    m_front = sender;
    m_frontFocused = focused;
    frontChanged(QString());
}

void AtspiFocusSource::deactivated(const QString& sender)
{
    m_active.remove(sender);
    if (sender.isEmpty() || sender != m_front)
        return;
    // Qt tells a window that loses the focus activated first, then
    // deactivated, with no focus in between: where that came after the
    // activation of the application that took the focus from it, that one
    // is in front again. An application that had the focus leaves none in
    // front (one whose window closed may never have said it is inactive).
    const bool backInFront = !m_frontFocused && m_active.contains(m_previous);
    m_front = backInFront ? m_previous : QString();
    m_frontFocused = backInFront;
    m_previous.clear();
    frontChanged(sender);
}

void AtspiFocusSource::frontChanged(const QString& deactivatedSender)
{
    if (m_front.isEmpty()) {
        const auto gone = m_described.constFind(deactivatedSender);
        if (gone != m_described.cend())
            log(QStringLiteral("[AT-SPI] %1 is no longer in front; the window in front now is not on the accessibility bus")
                    .arg(gone->description()));
        emit focusChanged();
        return;
    }
    const auto known = m_described.constFind(m_front);
    if (known != m_described.cend()) {
        log(QStringLiteral("[AT-SPI] In front: ") + known->description());
        emit focusChanged();
        return;
    }
    describe(m_front);
}

TargetWindow AtspiFocusSource::focusedWindow()
{
    return m_described.value(m_front);
}

void AtspiFocusSource::describe(const QString& sender)
{
    if (m_asking.contains(sender))
        return;
    m_asking.insert(sender);
    QPointer<AtspiFocusSource> self(this);
    QDBusConnection bus = *m_bus;
    // The process and the application's name, asked at the same time.
    QDBusMessage pidCall = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("GetConnectionUnixProcessID"));
    pidCall << sender;
    QDBusMessage nameCall = QDBusMessage::createMethodCall(sender, rootPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
    nameCall << QStringLiteral("org.a11y.atspi.Accessible") << QStringLiteral("Name");
    QDBusPendingCall pidPending = bus.asyncCall(pidCall, callTimeoutMs);
    QDBusPendingCall namePending = bus.asyncCall(nameCall, callTimeoutMs);
    auto finish = [](QPointer<AtspiFocusSource> self, QString sender, QDBusPendingCall pidPending,
                     QDBusPendingCall namePending) -> QCoro::Task<> {
        const QDBusMessage pidReply = co_await pidPending;
        const QDBusMessage nameReply = co_await namePending;
        if (!self)
            co_return;
        self->m_asking.remove(sender);
        const qint64 pid = pidReply.type() == QDBusMessage::ReplyMessage && !pidReply.arguments().isEmpty()
            ? pidReply.arguments().constFirst().toLongLong()
            : 0;
        const QString name = nameReply.type() == QDBusMessage::ReplyMessage && !nameReply.arguments().isEmpty()
            ? nameReply.arguments().constFirst().value<QDBusVariant>().variant().toString()
            : QString();
        if (pid <= 0 && name.isEmpty())
            co_return; // gone already
        TargetWindow window;
        window.id = idOf(sender);
        window.pid = pid;
        window.className = name;
        window.instanceName = name;
        self->m_described.insert(sender, window);
        if (sender != self->m_front)
            co_return;
        log(QStringLiteral("[AT-SPI] In front: ") + window.description());
        emit self->focusChanged();
    };
    finish(self, sender, pidPending, namePending);
}

} // namespace parlen
