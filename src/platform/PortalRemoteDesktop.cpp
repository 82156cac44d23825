#include "platform/PortalRemoteDesktop.h"

#include "base/Log.h"
#include "platform/SecretStore.h"

#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QPointer>

namespace parlen {

namespace {

// X key symbols of the chords' keys.
constexpr int keysymControl = 0xffe3; // Control_L
constexpr int keysymShift = 0xffe1;   // Shift_L
constexpr uint keyboardDevice = 1;
constexpr uint persistUntilRevoked = 2;

int keysymOf(SyntheticKey key)
{
    switch (key) {
    case SyntheticKey::v:
        return 0x76;
    case SyntheticKey::c:
        return 0x63;
    case SyntheticKey::backspace:
        return 0xff08;
    case SyntheticKey::left:
        return 0xff51;
    case SyntheticKey::insert:
        return 0xff63;
    }
    return 0;
}

QString pathText(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QCoro::Task<QString> storedToken()
{
    // The keyring may take a while: awaited, the main thread goes on meanwhile.
    QCoro::Task<SecretResult> reading = SecretStore::shared().readAwaited(PortalRemoteDesktop::tokenService,
                                                                          PortalRemoteDesktop::tokenAccount);
    const SecretResult stored = co_await std::move(reading);
    if (stored.status == SecretStatus::ok)
        co_return QString::fromUtf8(stored.data);
    if (stored.status != SecretStatus::notFound)
        log(QStringLiteral("[RemoteDesktop] ⚠️ Keyring unavailable, the desktop will ask again: ") + stored.errorText);
    co_return QString();
}

QCoro::Task<> storeToken(QString token)
{
    QCoro::Task<SecretResult> writing = SecretStore::shared().writeAwaited(PortalRemoteDesktop::tokenService,
                                                                           PortalRemoteDesktop::tokenAccount, token.toUtf8());
    const SecretResult written = co_await std::move(writing);
    if (written.status != SecretStatus::ok)
        log(QStringLiteral("[RemoteDesktop] ⚠️ Could not keep the permission in the keyring: ") + written.errorText);
}

} // namespace

PortalRemoteDesktop::PortalRemoteDesktop(DesktopPortal portal, QObject* parent) : QObject(parent), m_portal(std::move(portal)) { }

PortalRemoteDesktop::~PortalRemoteDesktop()
{
    stop();
}

void PortalRemoteDesktop::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged();
}

QCoro::Task<PortalRemoteDesktop::State> PortalRemoteDesktop::start()
{
    if (m_state == State::active || m_state == State::starting)
        co_return state();
    const quint64 generation = ++m_generation;
    QPointer<PortalRemoteDesktop> self(this);
    auto stale = [&] { return !self || m_generation != generation; };
    setState(State::starting);

    QCoro::Task<uint> asking = m_portal.version(interface);
    const uint version = co_await std::move(asking);
    if (stale())
        co_return State::idle;
    const QVariantMap createOptions { { QStringLiteral("session_handle_token"), DesktopPortal::newToken(QStringLiteral("parlen")) } };
    QCoro::Task<PortalResponse> creating
        = m_portal.request(interface, QStringLiteral("CreateSession"), QVariantList(), createOptions, answerLimit);
    const PortalResponse created = co_await std::move(creating);
    if (stale())
        co_return State::idle;
    const QString session = pathText(created.results.value(QStringLiteral("session_handle")));
    if (!created.ok() || session.isEmpty()) {
        log(QStringLiteral("[RemoteDesktop] Session: %1").arg(created.describe()));
        setState(created.status == PortalResponse::Status::cancelled ? State::refused : State::unavailable);
        co_return state();
    }
    m_session = session;
    m_portal.bus().connect(DesktopPortal::service, m_session, DesktopPortal::sessionInterface, QStringLiteral("Closed"), this,
                           SLOT(onClosed(QDBusMessage)));

    QVariantMap devices { { QStringLiteral("types"), QVariant::fromValue(keyboardDevice) } };
    if (version >= 2) {
        devices.insert(QStringLiteral("persist_mode"), QVariant::fromValue(persistUntilRevoked));
        QCoro::Task<QString> reading = storedToken();
        const QString token = co_await std::move(reading);
        if (stale())
            co_return State::idle;
        if (!token.isEmpty())
            devices.insert(QStringLiteral("restore_token"), token);
    }
    const QVariantList sessionArgument { QVariant::fromValue(QDBusObjectPath(m_session)) };
    QCoro::Task<PortalResponse> selecting
        = m_portal.request(interface, QStringLiteral("SelectDevices"), sessionArgument, devices, answerLimit);
    const PortalResponse selected = co_await std::move(selecting);
    if (stale())
        co_return State::idle;
    if (!selected.ok()) {
        log(QStringLiteral("[RemoteDesktop] Keyboard: %1").arg(selected.describe()));
        stop();
        setState(selected.status == PortalResponse::Status::cancelled ? State::refused : State::unavailable);
        co_return state();
    }

    m_clipboardEnabled = false;
    bool clipboardAsked = false;
    if (m_clipboardWanted) {
        // A plain call (no Request object); a desktop without the interface
        // (GNOME before 45) still gives the keyboard.
        const QVariantList clipboardArguments { QVariant::fromValue(QDBusObjectPath(m_session)), QVariantMap() };
        QCoro::Task<QDBusMessage> asking = m_portal.call(clipboardInterface, QStringLiteral("RequestClipboard"), clipboardArguments);
        const QDBusMessage asked = co_await std::move(asking);
        if (stale())
            co_return State::idle;
        clipboardAsked = asked.type() == QDBusMessage::ReplyMessage;
        if (!clipboardAsked)
            log(QStringLiteral("[RemoteDesktop] No clipboard through the portal: %1").arg(asked.errorName()));
    }

    const QVariantList startArguments { QVariant::fromValue(QDBusObjectPath(m_session)), QString() };
    QCoro::Task<PortalResponse> starting
        = m_portal.request(interface, QStringLiteral("Start"), startArguments, QVariantMap(), dialogLimit);
    const PortalResponse started = co_await std::move(starting);
    if (stale())
        co_return State::idle;
    const uint granted = started.results.value(QStringLiteral("devices")).toUInt();
    if (!started.ok() || !(granted & keyboardDevice)) {
        log(QStringLiteral("[RemoteDesktop] Start: %1").arg(started.ok() ? QStringLiteral("no keyboard granted") : started.describe()));
        stop();
        setState(started.status == PortalResponse::Status::cancelled || started.ok() ? State::refused : State::unavailable);
        co_return state();
    }
    const QString restoreToken = started.results.value(QStringLiteral("restore_token")).toString();
    if (!restoreToken.isEmpty()) {
        QCoro::Task<> keeping = storeToken(restoreToken);
        co_await std::move(keeping);
    }
    if (stale())
        co_return State::idle;
    m_clipboardEnabled = clipboardAsked && started.results.value(QStringLiteral("clipboard_enabled")).toBool();
    if (clipboardAsked && !m_clipboardEnabled)
        log(QStringLiteral("[RemoteDesktop] The desktop did not grant the clipboard"));
    log(QStringLiteral("[RemoteDesktop] Keyboard session started (interface version %1%2)")
            .arg(version)
            .arg(m_clipboardEnabled ? QStringLiteral(", with the clipboard") : QString()));
    setState(State::active);
    co_return state();
}

void PortalRemoteDesktop::stop()
{
    ++m_generation;
    m_keys.clear();
    m_keyInFlight = false;
    if (!m_session.isEmpty()) {
        QDBusConnection bus = m_portal.bus();
        // Calls on one connection reach the portal in the order they were
        // made: the releases come before the close.
        while (!m_held.isEmpty())
            bus.asyncCall(keyCall(m_held.takeLast(), false));
        bus.disconnect(DesktopPortal::service, m_session, DesktopPortal::sessionInterface, QStringLiteral("Closed"), this,
                       SLOT(onClosed(QDBusMessage)));
        bus.asyncCall(QDBusMessage::createMethodCall(DesktopPortal::service, m_session, DesktopPortal::sessionInterface,
                                                     QStringLiteral("Close")));
        m_session.clear();
    }
    setState(State::idle);
}

void PortalRemoteDesktop::onClosed(const QDBusMessage&)
{
    if (m_session.isEmpty())
        return;
    log(QStringLiteral("[RemoteDesktop] ⚠️ The desktop closed the keyboard session"));
    ++m_generation;
    m_keys.clear();
    m_keyInFlight = false;
    m_held.clear();
    m_portal.bus().disconnect(DesktopPortal::service, m_session, DesktopPortal::sessionInterface, QStringLiteral("Closed"), this,
                              SLOT(onClosed(QDBusMessage)));
    m_session.clear();
    setState(State::closed);
}

QDBusMessage PortalRemoteDesktop::keyCall(int keysym, bool down) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(DesktopPortal::service, DesktopPortal::path, interface,
                                                       QStringLiteral("NotifyKeyboardKeysym"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap() << keysym << uint(down ? 1 : 0);
    return call;
}

void PortalRemoteDesktop::sendKeysym(int keysym, bool down)
{
    m_keys.append({ keysym, down });
    sendNextKey();
}

void PortalRemoteDesktop::sendNextKey()
{
    if (m_keyInFlight || m_keys.isEmpty() || m_session.isEmpty())
        return;
    const auto [keysym, down] = m_keys.takeFirst();
    if (down)
        m_held.append(keysym);
    else
        m_held.removeOne(keysym);
    m_keyInFlight = true;
    auto* watcher = new QDBusPendingCallWatcher(m_portal.bus().asyncCall(keyCall(keysym, down), int(keyAnswerLimit.count())),
                                                this);
    const quint64 generation = m_generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != m_generation)
            return;
        // An error or no answer still lets the next key go: a modifier
        // left down would spoil every later key of the session.
        m_keyInFlight = false;
        sendNextKey();
    });
}

bool PortalRemoteDesktop::sendChord(SyntheticKey key, KeyModifiers modifiers)
{
    if (m_state != State::active || m_session.isEmpty())
        return false;
    const int keysym = keysymOf(key);
    if (modifiers.testFlag(KeyModifier::control))
        sendKeysym(keysymControl, true);
    if (modifiers.testFlag(KeyModifier::shift))
        sendKeysym(keysymShift, true);
    sendKeysym(keysym, true);
    sendKeysym(keysym, false);
    if (modifiers.testFlag(KeyModifier::shift))
        sendKeysym(keysymShift, false);
    if (modifiers.testFlag(KeyModifier::control))
        sendKeysym(keysymControl, false);
    return true;
}

} // namespace parlen
