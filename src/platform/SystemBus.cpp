#include "platform/SystemBus.h"

#include <QLocalSocket>
#include <QPointer>
#include <QUrl>

#include <optional>
#include <unistd.h>

namespace parlen {

namespace {

struct SocketAddress {
    QString name;
    bool abstract = false;
};

// The first address of the list when it is a Unix socket a client can reach;
// nothing for any other transport.
std::optional<SocketAddress> firstSocket(const QString& addresses)
{
    for (const QString& entry : addresses.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (entry.section(QLatin1Char(':'), 0, 0) != QLatin1String("unix"))
            return std::nullopt;
        for (const QString& pair : entry.section(QLatin1Char(':'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString key = pair.section(QLatin1Char('='), 0, 0);
            const QString value = QUrl::fromPercentEncoding(pair.section(QLatin1Char('='), 1).toUtf8());
            if (key == QLatin1String("path"))
                return SocketAddress { value, false };
            if (key == QLatin1String("abstract"))
                return SocketAddress { value, true };
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// One greeting of a bus: the D-Bus handshake's first line, and whatever the
// bus says to it (a refusal too) counts as an answer.
class BusGreeting : public QObject {
public:
    BusGreeting(QObject* context, std::function<void()> answered) : QObject(context), m_answered(std::move(answered))
    {
        connect(&m_socket, &QLocalSocket::connected, this, [this] {
            QByteArray greeting("\0AUTH EXTERNAL ", 15);
            greeting += QByteArray::number(qulonglong(::getuid())).toHex() + "\r\n";
            m_socket.write(greeting);
        });
        // Queued: the socket is closed in finish(), which it must not be in
        // the middle of its own connectToServer() (a missing socket reports
        // its error from there).
        connect(&m_socket, &QLocalSocket::readyRead, this, &BusGreeting::finish, Qt::QueuedConnection);
        // A socket that is missing, refuses or closes: Qt's connection fails at once as well.
        connect(&m_socket, &QLocalSocket::errorOccurred, this, &BusGreeting::finish, Qt::QueuedConnection);
        connect(&m_socket, &QLocalSocket::disconnected, this, &BusGreeting::finish, Qt::QueuedConnection);
    }

    // Closing the socket says it disconnected: not to this half-gone greeting.
    ~BusGreeting() override { m_socket.disconnect(this); }

    void start(const SocketAddress& address)
    {
        if (address.abstract)
            m_socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        m_socket.connectToServer(address.name);
    }

private:
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_socket.disconnect(this);
        m_socket.abort();
        deleteLater();
        m_answered();
    }

    QLocalSocket m_socket;
    std::function<void()> m_answered;
    bool m_finished = false;
};

void runLater(QObject* context, std::function<void()> ready)
{
    QMetaObject::invokeMethod(context, std::move(ready), Qt::QueuedConnection);
}

} // namespace

QString systemBusAddress()
{
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return address.isEmpty() ? QStringLiteral("unix:path=/var/run/dbus/system_bus_socket") : address;
}

void whenBusAnswers(const QString& address, QObject* context, std::function<void()> ready)
{
    const std::optional<SocketAddress> socket = firstSocket(address);
    if (!socket) {
        runLater(context, std::move(ready));
        return;
    }
    auto* greeting = new BusGreeting(context, [context = QPointer<QObject>(context), ready = std::move(ready)] {
        if (context)
            runLater(context, ready);
    });
    greeting->start(*socket);
}

void whenSystemBusAnswers(QObject* context, std::function<void()> ready)
{
    // Main thread only, like the connection it guards.
    static bool answered = false;
    if (answered) {
        runLater(context, std::move(ready));
        return;
    }
    whenBusAnswers(systemBusAddress(), context, [ready = std::move(ready)] {
        answered = true;
        ready();
    });
}

} // namespace parlen
