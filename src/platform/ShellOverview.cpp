#include "platform/ShellOverview.h"

#include "base/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <qcoro/qcorodbus.h>

namespace parlen {

namespace {

// The answer's value; none for an error or an answer that is no boolean.
std::optional<bool> overviewActiveOf(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (value.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return value.toBool();
}

} // namespace

QCoro::Task<std::optional<bool>> GnomeShellOverview::isOpen()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        co_return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.gnome.Shell") << QStringLiteral("OverviewActive");
    // Plain statements around the wait: GCC 12 can destroy a temporary of a
    // conditional expression in a coroutine twice.
    const QDBusMessage reply = co_await session.asyncCall(call, callTimeoutMs);
    const std::optional<bool> open = overviewActiveOf(reply);
    // Said once (nothing of this object is touched after the wait: it may be
    // gone by then, at the quit): a shell that never answers would be
    // mentioned at every paste.
    static bool silenceTold = false;
    if (!open && !silenceTold) {
        silenceTold = true;
        QString why = QStringLiteral("no answer");
        if (reply.type() == QDBusMessage::ErrorMessage)
            why = reply.errorMessage();
        log(QStringLiteral("[DesktopSession] ⚠️ GNOME Shell did not say whether its overview is open: ") + why);
    }
    co_return open;
}

} // namespace parlen
