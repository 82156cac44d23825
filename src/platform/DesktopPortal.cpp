#include "platform/DesktopPortal.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>
#include <qcoro/qcorodbus.h>
#include <qcoro/qcorosignal.h>

#include <atomic>
#include <memory>

namespace parlen {

namespace {

bool meansMissing(const QString& errorName)
{
    return errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

QString PortalResponse::describe() const
{
    switch (status) {
    case Status::success:
        return QStringLiteral("granted");
    case Status::cancelled:
        return QStringLiteral("refused");
    case Status::failed:
        return error.isEmpty() ? QStringLiteral("failed") : QStringLiteral("failed (%1)").arg(error);
    case Status::missing:
        return error.isEmpty() ? QStringLiteral("not offered") : QStringLiteral("not offered (%1)").arg(error);
    case Status::timedOut:
        return QStringLiteral("no answer");
    }
    return {};
}

void PortalResponseWaiter::respond(uint responseCode, const QVariantMap& responseResults)
{
    if (answered)
        return;
    answered = true;
    code = responseCode;
    results = responseResults;
    emit finished();
}

void PortalResponseWaiter::giveUp()
{
    emit finished();
}

DesktopPortal::DesktopPortal(QDBusConnection bus) : m_bus(std::move(bus)) { }

QString DesktopPortal::newToken(const QString& prefix)
{
    static std::atomic<quint64> counter { 0 };
    return QStringLiteral("%1_%2").arg(prefix).arg(++counter);
}

QCoro::Task<QDBusMessage> DesktopPortal::call(QString interface, QString method, QVariantList arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    if (!m_bus.isConnected())
        co_return message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no session bus"));
    // Awaited calls are statements of their own throughout these files: GCC 12
    // can destroy a temporary of a co_await expression twice.
    QDBusPendingCall pending = m_bus.asyncCall(message);
    const QDBusMessage reply = co_await pending;
    co_return reply;
}

QCoro::Task<uint> DesktopPortal::version(QString interface)
{
    const QVariantList arguments { interface, QStringLiteral("version") };
    QCoro::Task<QDBusMessage> getting = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), arguments);
    const QDBusMessage reply = co_await std::move(getting);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return 0u;
    co_return reply.arguments().first().value<QDBusVariant>().variant().toUInt();
}

QCoro::Task<PortalResponse> DesktopPortal::request(QString interface, QString method, QVariantList arguments,
                                                   QVariantMap options, Milliseconds timeout)
{
    PortalResponse response;
    if (!m_bus.isConnected()) {
        response.status = PortalResponse::Status::missing;
        response.error = QStringLiteral("no session bus");
        co_return response;
    }
    const QString token = newToken(QStringLiteral("parlen"));
    options.insert(QStringLiteral("handle_token"), token);
    const QString sender = m_bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    QString requestPath = QStringLiteral("%1/request/%2/%3").arg(path, sender, token);
    const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
    const QString responseName = QStringLiteral("Response");

    auto waiter = std::make_unique<PortalResponseWaiter>();
    QDBusConnection bus = m_bus;
    bus.connect(service, requestPath, requestInterface, responseName, waiter.get(), SLOT(respond(uint, QVariantMap)));

    arguments.append(options);
    QCoro::Task<QDBusMessage> calling = call(interface, method, arguments);
    const QDBusMessage reply = co_await std::move(calling);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        bus.disconnect(service, requestPath, requestInterface, responseName, waiter.get(), SLOT(respond(uint, QVariantMap)));
        response.status = meansMissing(reply.errorName()) ? PortalResponse::Status::missing : PortalResponse::Status::failed;
        response.error = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
        co_return response;
    }
    // A portal older than the predictable paths answers on the path it returns.
    if (!reply.arguments().isEmpty()) {
        const QString returned = reply.arguments().first().value<QDBusObjectPath>().path();
        if (!returned.isEmpty() && returned != requestPath) {
            bus.disconnect(service, requestPath, requestInterface, responseName, waiter.get(), SLOT(respond(uint, QVariantMap)));
            requestPath = returned;
            bus.connect(service, requestPath, requestInterface, responseName, waiter.get(), SLOT(respond(uint, QVariantMap)));
        }
    }
    if (!waiter->answered) {
        ScopedTimer limit = Clock::shared().singleShot(timeout, waiter.get(), [w = waiter.get()] { w->giveUp(); });
        co_await qCoro(waiter.get(), &PortalResponseWaiter::finished);
    }
    bus.disconnect(service, requestPath, requestInterface, responseName, waiter.get(), SLOT(respond(uint, QVariantMap)));
    if (!waiter->answered) {
        // Withdraw the question, so no dialog stays open for nobody.
        QDBusMessage close = QDBusMessage::createMethodCall(service, requestPath, requestInterface, QStringLiteral("Close"));
        bus.asyncCall(close);
        response.status = PortalResponse::Status::timedOut;
        co_return response;
    }
    switch (waiter->code) {
    case 0:
        response.status = PortalResponse::Status::success;
        break;
    case 1:
        response.status = PortalResponse::Status::cancelled;
        break;
    default:
        response.status = PortalResponse::Status::failed;
        break;
    }
    response.results = waiter->results;
    co_return response;
}

} // namespace parlen
