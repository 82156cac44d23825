#include "platform/PortalGlobalShortcuts.h"

#include "base/Log.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QPointer>

namespace parlen {

namespace {

// One entry of the portal's a(sa{sv}) lists of shortcuts.
struct ShortcutEntry {
    QString id;
    QVariantMap properties;
};

} // namespace
} // namespace parlen

Q_DECLARE_METATYPE(parlen::ShortcutEntry)

namespace parlen {

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const ShortcutEntry& entry)
{
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ShortcutEntry& entry)
{
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<ShortcutEntry>();
        qDBusRegisterMetaType<QList<ShortcutEntry>>();
        return true;
    }();
    Q_UNUSED(registered);
}

QList<ShortcutEntry> entriesOf(const QList<GlobalShortcut>& shortcuts)
{
    QList<ShortcutEntry> entries;
    for (const GlobalShortcut& shortcut : shortcuts) {
        QVariantMap properties { { QStringLiteral("description"), shortcut.description } };
        if (!shortcut.preferredTrigger.isEmpty())
            properties.insert(QStringLiteral("preferred_trigger"), shortcut.preferredTrigger);
        entries.append({ shortcut.id, properties });
    }
    return entries;
}

// The list in a reply or signal; an argument of another shape gives none.
QList<BoundShortcut> boundFrom(const QVariant& value)
{
    QList<BoundShortcut> bound;
    if (!value.canConvert<QDBusArgument>())
        return bound;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(sa{sv})"))
        return bound;
    QList<ShortcutEntry> entries;
    argument >> entries;
    for (const ShortcutEntry& entry : entries) {
        bound.append({ entry.id, entry.properties.value(QStringLiteral("description")).toString(),
                       entry.properties.value(QStringLiteral("trigger_description")).toString() });
    }
    return bound;
}

QString pathText(const QVariant& value)
{
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

PortalGlobalShortcuts::PortalGlobalShortcuts(DesktopPortal portal) : m_portal(std::move(portal))
{
    registerTypes();
}

PortalGlobalShortcuts::~PortalGlobalShortcuts()
{
    closeSession(false);
}

void PortalGlobalShortcuts::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged();
}

void PortalGlobalShortcuts::setBound(const QVariant& shortcuts)
{
    const QList<BoundShortcut> bound = boundFrom(shortcuts);
    if (bound == m_bound)
        return;
    m_bound = bound;
    for (const BoundShortcut& shortcut : m_bound) {
        log(QStringLiteral("[GlobalShortcuts] %1 is bound to %2")
                .arg(shortcut.id, shortcut.trigger.isEmpty() ? QStringLiteral("no key") : shortcut.trigger));
    }
    emit boundShortcutsChanged();
}

QCoro::Task<GlobalShortcuts::State> PortalGlobalShortcuts::start(QList<GlobalShortcut> shortcuts)
{
    if (m_state == State::active || m_state == State::starting)
        co_return state();
    const quint64 generation = ++m_generation;
    QPointer<PortalGlobalShortcuts> self(this);
    setState(State::starting);
    QCoro::Task<uint> asking = m_portal.version(interface);
    const uint version = co_await std::move(asking);
    if (!self || m_generation != generation)
        co_return State::idle;
    m_version = version;

    const QVariant entries = QVariant::fromValue(entriesOf(shortcuts));
    QVariantMap options { { QStringLiteral("session_handle_token"), sessionToken },
                          { QStringLiteral("shortcuts"), entries } };
    QCoro::Task<PortalResponse> creating
        = m_portal.request(interface, QStringLiteral("CreateSession"), QVariantList(), options, answerLimit);
    const PortalResponse created = co_await std::move(creating);
    if (!self || m_generation != generation)
        co_return State::idle;
    const QString session = pathText(created.results.value(QStringLiteral("session_handle")));
    if (!created.ok() || session.isEmpty()) {
        log(QStringLiteral("[GlobalShortcuts] The desktop's global shortcuts: %1").arg(created.describe()));
        setState(created.status == PortalResponse::Status::missing ? State::unavailable : State::refused);
        co_return state();
    }
    m_session = session;
    subscribe(true);

    const QVariantList bindArguments { QVariant::fromValue(QDBusObjectPath(session)), entries, QString() };
    QCoro::Task<PortalResponse> binding
        = m_portal.request(interface, QStringLiteral("BindShortcuts"), bindArguments, QVariantMap(), dialogLimit);
    const PortalResponse bound = co_await std::move(binding);
    if (!self || m_generation != generation)
        co_return State::idle;
    if (!bound.ok()) {
        log(QStringLiteral("[GlobalShortcuts] Binding the shortcuts: %1").arg(bound.describe()));
        stop();
        setState(State::refused);
        co_return state();
    }
    setBound(bound.results.value(QStringLiteral("shortcuts")));
    log(QStringLiteral("[GlobalShortcuts] Session started (interface version %1)").arg(m_version));
    setState(State::active);
    co_return state();
}

void PortalGlobalShortcuts::stop()
{
    end(false);
}

void PortalGlobalShortcuts::endBeforeQuit()
{
    end(true);
}

void PortalGlobalShortcuts::end(bool waitForTheDesktop)
{
    ++m_generation;
    releaseAll();
    closeSession(waitForTheDesktop);
    setState(State::idle);
}

void PortalGlobalShortcuts::closeSession(bool waitForTheDesktop)
{
    if (m_session.isEmpty())
        return;
    subscribe(false);
    QDBusMessage close = QDBusMessage::createMethodCall(DesktopPortal::service, m_session, DesktopPortal::sessionInterface,
                                                        QStringLiteral("Close"));
    m_session.clear();
    // KDE keeps the keys of every session under the same name; when an
    // ended session goes, its keys go dead for whichever session holds
    // them by then. The portal answers Close once the desktop has let the
    // session go, so a program started right after this one finds it gone.
    if (!waitForTheDesktop) {
        m_portal.bus().asyncCall(close);
        return;
    }
    const QDBusMessage reply = m_portal.bus().call(close, QDBus::Block, int(quitCloseLimit.count()));
    if (reply.type() != QDBusMessage::ReplyMessage)
        log(QStringLiteral("[GlobalShortcuts] ⚠️ The desktop did not confirm the end of the shortcuts session: ") + reply.errorName());
}

QCoro::Task<bool> PortalGlobalShortcuts::configure()
{
    if (!canConfigure())
        co_return false;
    const QVariantList arguments { QVariant::fromValue(QDBusObjectPath(m_session)), QString(), QVariantMap() };
    QCoro::Task<QDBusMessage> opening = m_portal.call(interface, QStringLiteral("ConfigureShortcuts"), arguments);
    const QDBusMessage reply = co_await std::move(opening);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        log(QStringLiteral("[GlobalShortcuts] ⚠️ The desktop's shortcut settings did not open: ") + reply.errorName());
        co_return false;
    }
    co_return true;
}

void PortalGlobalShortcuts::subscribe(bool on)
{
    QDBusConnection bus = m_portal.bus();
    const QString service = DesktopPortal::service;
    const QString path = DesktopPortal::path;
    auto apply = [&](const QString& objectPath, const QString& iface, const QString& name, const char* slot) {
        if (on)
            bus.connect(service, objectPath, iface, name, this, slot);
        else
            bus.disconnect(service, objectPath, iface, name, this, slot);
    };
    apply(path, interface, QStringLiteral("Activated"), SLOT(onActivated(QDBusMessage)));
    apply(path, interface, QStringLiteral("Deactivated"), SLOT(onDeactivated(QDBusMessage)));
    apply(path, interface, QStringLiteral("ShortcutsChanged"), SLOT(onShortcutsChanged(QDBusMessage)));
    apply(m_session, DesktopPortal::sessionInterface, QStringLiteral("Closed"), SLOT(onClosed(QDBusMessage)));
}

bool PortalGlobalShortcuts::isOurs(const QDBusMessage& message) const
{
    const QVariantList arguments = message.arguments();
    return !m_session.isEmpty() && !arguments.isEmpty() && pathText(arguments.first()) == m_session;
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (!isOurs(message) || arguments.size() < 2)
        return;
    const QString id = arguments.at(1).toString();
    m_held.insert(id);
    emit activated(id);
}

void PortalGlobalShortcuts::onDeactivated(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (!isOurs(message) || arguments.size() < 2)
        return;
    const QString id = arguments.at(1).toString();
    m_held.remove(id);
    emit deactivated(id);
}

void PortalGlobalShortcuts::onShortcutsChanged(const QDBusMessage& message)
{
    const QVariantList arguments = message.arguments();
    if (!isOurs(message) || arguments.size() < 2)
        return;
    setBound(arguments.at(1));
}

void PortalGlobalShortcuts::onClosed(const QDBusMessage&)
{
    if (m_session.isEmpty())
        return;
    log(QStringLiteral("[GlobalShortcuts] ⚠️ The desktop closed the shortcuts session"));
    ++m_generation;
    releaseAll();
    subscribe(false);
    m_session.clear();
    setState(State::closed);
}

// A shortcut held when the session ends would otherwise never be released.
void PortalGlobalShortcuts::releaseAll()
{
    const QSet<QString> held = std::exchange(m_held, {});
    for (const QString& id : held)
        emit deactivated(id);
}

} // namespace parlen
