#include "platform/InstanceChannel.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Log.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace parlen {

namespace {

const QByteArray activateRequest = "activate\n";
const QByteArray confirmation = "ok\n";
// A request never needs more; a peer that sends more is not one of ours.
constexpr qint64 maximumRequest = 64;
constexpr Milliseconds requestTimeLimit { 2000 };
// How far a request's time may lie ahead of this program's reading of the
// same clock. Sender and receiver read one clock of one machine, so a request
// from further ahead is no honest one; taken, it would make every later
// request look older and be dropped.
constexpr qint64 futureAllowanceMs = 1000;

// "<name> <milliseconds>\n", as `parlen-trigger` writes it.
std::optional<TriggerRequest> parseTriggerLine(const QByteArray& line)
{
    if (!line.endsWith('\n'))
        return std::nullopt;
    const QList<QByteArray> words = line.chopped(1).split(' ');
    if (words.size() != 2)
        return std::nullopt;
    std::optional<TriggerRequest> request = TriggerRequest::fromName(QString::fromLatin1(words[0]));
    bool isNumber = false;
    const qint64 sentAt = words[1].toLongLong(&isNumber);
    if (!request || !isNumber || sentAt < 0)
        return std::nullopt;
    if (sentAt > systemMonotonicMilliseconds() + futureAllowanceMs) {
        log(QStringLiteral("[AppDelegate] ⚠️ Refused a trigger request stamped in the future"));
        return std::nullopt;
    }
    request->sentAt = sentAt;
    return request;
}

bool peerIsThisUser(const QLocalSocket& socket)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

} // namespace

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) { }

InstanceChannel::~InstanceChannel()
{
    if (m_server)
        m_server->close();
}

QString InstanceChannel::defaultPath()
{
    const QString folder = files::privateTemporaryDirectory();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/parlen.socket");
}

bool InstanceChannel::listen(const QString& path)
{
    if (path.isEmpty()) {
        m_error = QStringLiteral("no private folder for the socket");
        return false;
    }
    delete m_server;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left behind by a run that crashed; the caller holds the lock,
    // so no other instance listens there.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        m_error = m_server->errorString();
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::accept);
    return true;
}

void InstanceChannel::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            log(QStringLiteral("[AppDelegate] ⚠️ Refused a connection from another user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        QPointer<QLocalSocket> guard(socket);
        Clock::shared().singleShot(requestTimeLimit, socket, [guard] {
            if (guard)
                guard->abort();
        });
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void InstanceChannel::read(QLocalSocket* socket)
{
    if (socket->bytesAvailable() > maximumRequest) {
        socket->abort();
        return;
    }
    if (!socket->canReadLine())
        return;
    const QByteArray line = socket->readLine(maximumRequest);
    std::optional<TriggerRequest> trigger;
    if (line != activateRequest) {
        trigger = parseTriggerLine(line);
        if (!trigger) {
            socket->abort();
            return;
        }
    }
    socket->write(confirmation);
    socket->flush();
    socket->disconnectFromServer();
    if (trigger)
        emit triggerRequested(*trigger);
    else
        emit activationRequested();
}

bool InstanceChannel::requestActivation(const QString& path, int timeoutMs)
{
    return send(activateRequest, path, timeoutMs);
}

bool InstanceChannel::send(const QByteArray& request, const QString& path, int timeoutMs)
{
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(request);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < maximumRequest) {
        if (!socket.waitForReadyRead(timeoutMs))
            break;
        answer += socket.readAll();
    }
    return answer == confirmation;
}

} // namespace parlen
