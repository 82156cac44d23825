#include "support/FakeWebSocketServer.h"

#include "support/Wait.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <utility>

namespace parlen::test {

QByteArray WebSocketConnection::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QList<QJsonObject> WebSocketConnection::jsonTexts() const
{
    QList<QJsonObject> objects;
    for (const QString& text : texts) {
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        if (document.isObject())
            objects.append(document.object());
    }
    return objects;
}

FakeWebSocketServer::FakeWebSocketServer(QObject* parent)
    : QObject(parent), m_listener(new QTcpServer(this)),
      m_server(new QWebSocketServer(QStringLiteral("fake"), QWebSocketServer::NonSecureMode, this))
{
    m_listener->listen(QHostAddress::LocalHost, 0);
    connect(m_listener, &QTcpServer::newConnection, this, &FakeWebSocketServer::onNewTcpConnection);
    connect(m_server, &QWebSocketServer::newConnection, this, &FakeWebSocketServer::onNewConnection);
}

FakeWebSocketServer::~FakeWebSocketServer()
{
    for (auto& entry : m_connections) {
        if (entry->socket) {
            entry->socket->disconnect(this);
            entry->socket->abort();
        }
    }
    for (const QPointer<QTcpSocket>& held : m_held) {
        if (held)
            held->abort();
    }
    m_listener->close();
    m_server->close();
}

quint16 FakeWebSocketServer::port() const
{
    return m_listener->serverPort();
}

void FakeWebSocketServer::onNewTcpConnection()
{
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        if (m_refusing) {
            socket->abort();
            socket->deleteLater();
        } else if (m_upgradesToHold > 0) {
            --m_upgradesToHold;
            m_held.emplace_back(socket);
        } else {
            upgrade(socket);
        }
    }
}

void FakeWebSocketServer::upgrade(QTcpSocket* socket)
{
    m_upgrading.emplace_back(socket);
    m_server->handleConnection(socket);
}

void FakeWebSocketServer::answerHeldUpgrades()
{
    for (const QPointer<QTcpSocket>& held : std::exchange(m_held, {})) {
        if (held)
            upgrade(held);
    }
}

void FakeWebSocketServer::closeHeldUpgrades()
{
    for (const QPointer<QTcpSocket>& held : std::exchange(m_held, {})) {
        if (held) {
            held->abort();
            held->deleteLater();
        }
    }
}

void FakeWebSocketServer::stall(int index)
{
    if (index < 0 || index >= connectionCount())
        return;
    Entry& entry = *m_connections[size_t(index)];
    entry.stalled = true;
    // The WebSocket reads what comes only when told it came: it is told no more.
    if (entry.tcp)
        QObject::disconnect(entry.tcp, &QIODevice::readyRead, nullptr, nullptr);
}

void FakeWebSocketServer::dropAll()
{
    for (int index = 0; index < connectionCount(); ++index) {
        if (m_connections[size_t(index)]->socket)
            drop(index);
    }
}

QUrl FakeWebSocketServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port()).arg(path));
}

const WebSocketConnection* FakeWebSocketServer::connection(int index) const
{
    if (index < 0 || index >= connectionCount())
        return nullptr;
    return &m_connections[size_t(index)]->record;
}

QWebSocket* FakeWebSocketServer::socketAt(int index) const
{
    if (index < 0 || index >= connectionCount() || m_connections[size_t(index)]->stalled)
        return nullptr;
    return m_connections[size_t(index)]->socket.data();
}

void FakeWebSocketServer::onNewConnection()
{
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        const int index = connectionCount();
        auto entry = std::make_unique<Entry>();
        entry->socket = socket;
        const QNetworkRequest request = socket->request();
        entry->record.path = request.url().path();
        entry->record.query = request.url().query(QUrl::FullyEncoded);
        for (const QByteArray& name : request.rawHeaderList())
            entry->record.headers.append({ name, request.rawHeader(name) });
        // The connection it came on.
        for (auto it = m_upgrading.begin(); it != m_upgrading.end();) {
            if (!*it) {
                it = m_upgrading.erase(it);
            } else if ((*it)->peerPort() == socket->peerPort()) {
                entry->tcp = *it;
                it = m_upgrading.erase(it);
            } else {
                ++it;
            }
        }
        Entry* raw = entry.get();
        m_connections.push_back(std::move(entry));

        connect(socket, &QWebSocket::textMessageReceived, this, [this, raw, index](const QString& message) {
            raw->record.texts.append(message);
            raw->record.messages.append({ false, message.toUtf8() });
            emit textReceived(index, message);
            if (m_handler) {
                if (std::optional<QString> reply = m_handler(index, message))
                    sendText(index, *reply);
            }
        });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [raw](const QByteArray& data) {
            raw->record.binaries.append(data);
            raw->record.messages.append({ true, data });
        });
        connect(socket, &QWebSocket::disconnected, this, [raw, socket] {
            raw->record.open = false;
            if (socket->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection)
                raw->record.closeCode = int(socket->closeCode());
            socket->deleteLater();
        });
        if (m_stallingNew)
            stall(index);
        emit connected(index);
    }
}

bool FakeWebSocketServer::waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return test::waitUntil(condition, timeoutMs);
}

bool FakeWebSocketServer::waitForConnection(int count, int timeoutMs)
{
    return waitUntil([&] { return connectionCount() >= count; }, timeoutMs);
}

bool FakeWebSocketServer::waitForText(int index, const std::function<bool(const QJsonObject&)>& predicate, int timeoutMs)
{
    return waitUntil(
        [&] {
            const WebSocketConnection* c = connection(index);
            if (!c)
                return false;
            if (!predicate)
                return !c->texts.isEmpty();
            for (const QJsonObject& object : c->jsonTexts()) {
                if (predicate(object))
                    return true;
            }
            return false;
        },
        timeoutMs);
}

bool FakeWebSocketServer::waitForBinary(int index, int count, int timeoutMs)
{
    return waitUntil(
        [&] {
            const WebSocketConnection* c = connection(index);
            return c && c->binaries.size() >= count;
        },
        timeoutMs);
}

bool FakeWebSocketServer::waitForClosed(int index, int timeoutMs)
{
    return waitUntil(
        [&] {
            const WebSocketConnection* c = connection(index);
            return c && !c->open;
        },
        timeoutMs);
}

void FakeWebSocketServer::sendText(int index, const QString& message)
{
    if (QWebSocket* socket = socketAt(index))
        socket->sendTextMessage(message);
}

void FakeWebSocketServer::sendJson(int index, const QJsonObject& object)
{
    sendText(index, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void FakeWebSocketServer::sendBinary(int index, const QByteArray& data)
{
    if (QWebSocket* socket = socketAt(index))
        socket->sendBinaryMessage(data);
}

void FakeWebSocketServer::close(int index, int code, const QString& reason)
{
    if (QWebSocket* socket = socketAt(index))
        socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void FakeWebSocketServer::drop(int index)
{
    // A stalled connection is cut as well.
    if (index >= 0 && index < connectionCount() && m_connections[size_t(index)]->socket)
        m_connections[size_t(index)]->socket->abort();
}

} // namespace parlen::test
