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
    ++m_generation;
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
    if (state == QLatin1String("focused") && gained)
        report(message.service());
    // GTK 3 tells a window that is no longer active only so.
    else if (state == QLatin1String("active") && !gained)
        deactivated(message.service());
}

void AtspiFocusSource::onWindowActivated(const QDBusMessage& message)
{
    report(message.service());
}

void AtspiFocusSource::onWindowDeactivated(const QDBusMessage& message)
{
    deactivated(message.service());
}

void AtspiFocusSource::deactivated(const QString& sender)
{
    // Another program took the focus and is being looked up: it is in front.
    if (!m_pendingSender.isEmpty() && m_pendingSender != sender)
        return;
    if (m_pendingSender == sender) {
        ++m_generation; // its look-up no longer counts
        m_pendingSender.clear();
    } else if (sender != m_focusedSender) {
        return;
    }
    if (m_focused.isValid())
        log(QStringLiteral("[AT-SPI] %1 is no longer in front; the window in front now is not on the accessibility bus")
                .arg(m_focused.description()));
    m_focused = {};
    m_focusedSender.clear();
    emit focusChanged();
}

void AtspiFocusSource::report(const QString& sender)
{
    // Qt tells a window that loses the focus activated first, then
    // deactivated: an activation of the application named does not end the
    // look-up of the one that took the focus from it.
    if (!m_bus || sender.isEmpty() || sender == m_pendingSender || sender == m_focusedSender)
        return;
    const quint64 generation = ++m_generation;
    m_pendingSender = sender;
    QPointer<AtspiFocusSource> self(this);
    QDBusConnection bus = *m_bus;
    // The process and the application's name, asked at the same time; the
    // answer counts only while no later focus change came in.
    QDBusMessage pidCall = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("GetConnectionUnixProcessID"));
    pidCall << sender;
    QDBusMessage nameCall = QDBusMessage::createMethodCall(sender, rootPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
    nameCall << QStringLiteral("org.a11y.atspi.Accessible") << QStringLiteral("Name");
    QDBusPendingCall pidPending = bus.asyncCall(pidCall, callTimeoutMs);
    QDBusPendingCall namePending = bus.asyncCall(nameCall, callTimeoutMs);
    auto finish = [](QPointer<AtspiFocusSource> self, quint64 generation, QString sender, QDBusPendingCall pidPending,
                     QDBusPendingCall namePending) -> QCoro::Task<> {
        const QDBusMessage pidReply = co_await pidPending;
        const QDBusMessage nameReply = co_await namePending;
        if (!self || self->m_generation != generation)
            co_return;
        self->m_pendingSender.clear();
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
        self->m_focused = window;
        self->m_focusedSender = sender;
        log(QStringLiteral("[AT-SPI] In front: ") + window.description());
        emit self->focusChanged();
    };
    finish(self, generation, sender, pidPending, namePending);
}

} // namespace parlen
