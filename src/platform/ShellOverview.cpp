#include "platform/ShellOverview.h"

#include "base/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <optional>

namespace parlen {

namespace {

const QString shellService = QStringLiteral("org.gnome.Shell");
const QString shellPath = QStringLiteral("/org/gnome/Shell");
const QString shellInterface = QStringLiteral("org.gnome.Shell");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString overviewActive = QStringLiteral("OverviewActive");
// How long the shell has to answer the question about its overview.
constexpr int callTimeoutMs = 5000;

// A boolean as the bus hands it over, inside a variant or not; none for anything else.
std::optional<bool> booleanOf(QVariant value)
{
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    if (value.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return value.toBool();
}

} // namespace

GnomeShellOverview::GnomeShellOverview()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return;
    session.connect(shellService, shellPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    // A shell that starts again (GNOME on X11 restarts it in place) is asked anew.
    m_watcher = new QDBusServiceWatcher(shellService, session, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { ask(); });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { setOpen(false); });
    ask();
}

GnomeShellOverview::~GnomeShellOverview()
{
    QDBusConnection::sessionBus().disconnect(shellService, shellPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                                             this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

void GnomeShellOverview::ask()
{
    QDBusMessage call = QDBusMessage::createMethodCall(shellService, shellPath, propertiesInterface, QStringLiteral("Get"));
    call << shellInterface << overviewActive;
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, callTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusMessage reply = finished->reply();
        // Answers and changes come in the order the shell sent them: this
        // answer is newer than any change handled before it.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            if (const std::optional<bool> open = booleanOf(reply.arguments().constFirst())) {
                setOpen(*open);
                return;
            }
        }
        log(QStringLiteral("[DesktopSession] ⚠️ GNOME Shell does not say whether its overview is open: ")
            + (reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QStringLiteral("no answer")));
    });
}

void GnomeShellOverview::propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
{
    if (interface != shellInterface)
        return;
    if (const auto value = changed.constFind(overviewActive); value != changed.constEnd()) {
        if (const std::optional<bool> open = booleanOf(*value))
            setOpen(*open);
    } else if (invalidated.contains(overviewActive)) {
        ask();
    }
}

void GnomeShellOverview::setOpen(bool open)
{
    if (open == m_open)
        return;
    m_open = open;
    log(open ? QStringLiteral("[DesktopSession] GNOME Shell's overview is open: it has the keyboard")
             : QStringLiteral("[DesktopSession] GNOME Shell's overview is closed"));
}

} // namespace parlen
