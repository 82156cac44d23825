#pragma once
// A WebSocket server on 127.0.0.1 (random port) for tests of the streaming
// clients. It records every connection's handshake and the messages it
// receives, and lets the test answer, close or drop each connection.
//
//   test::FakeWebSocketServer server;
//   SettingsStore::shared().setValue("sonioxBaseURL", server.url().toString());
//   … start the client …
//   ASSERT_TRUE(server.waitForConnection());
//   auto* c = server.connection(0);
//   EXPECT_EQ(c->header("authorization"), "Bearer key");
//   ASSERT_TRUE(server.waitForText(0, [](const QJsonObject& o) { return o.contains("model"); }));
//   server.sendText(0, R"({"tokens": []})");
//
// A handshake the client must see refused (401, 403 …) is better served by
// FakeHttpServer, which answers the upgrade request with any HTTP status.
//
// Lives on the thread that created it (the test's main thread); the wait
// helpers run that thread's event loop with a real-time guard.

#include "support/Wait.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace parlen::test {

struct WebSocketConnection {
    QString path;                                   // handshake path
    QString query;                                  // handshake query, without "?"
    QList<QPair<QByteArray, QByteArray>> headers;   // handshake headers as received
    QList<QString> texts;                           // text messages, in order
    QList<QByteArray> binaries;                     // binary frames, in order (empty ones too)
    QList<QPair<bool, QByteArray>> messages;        // all messages in order: (isBinary, payload)
    bool open = true;
    std::optional<int> closeCode;                   // the code of the close frame the client sent

    QByteArray header(const QByteArray& name) const; // first of that name, case-insensitive; empty when absent
    // Text messages parsed as JSON objects (those that are not are skipped).
    QList<QJsonObject> jsonTexts() const;
};

class FakeWebSocketServer : public QObject {
    Q_OBJECT
public:
    // Called for each text message; what it returns (if anything) is sent back.
    using TextHandler = std::function<std::optional<QString>(int connection, const QString& message)>;

    explicit FakeWebSocketServer(QObject* parent = nullptr);
    ~FakeWebSocketServer() override;

    quint16 port() const;
    // "ws://127.0.0.1:<port>" + `path`.
    QUrl url(const QString& path = {}) const;

    int connectionCount() const { return int(m_connections.size()); }
    const WebSocketConnection* connection(int index) const;

    bool waitForConnection(int count = 1, int timeoutMs = eventWaitLimitMs);
    // Until connection `index` has received a text message (any, or one whose
    // JSON object satisfies `predicate`).
    bool waitForText(int index, const std::function<bool(const QJsonObject&)>& predicate = {}, int timeoutMs = eventWaitLimitMs);
    bool waitForBinary(int index, int count, int timeoutMs = eventWaitLimitMs);
    bool waitForClosed(int index, int timeoutMs = eventWaitLimitMs);
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = eventWaitLimitMs);

    void sendText(int index, const QString& message);
    void sendJson(int index, const QJsonObject& object);
    void sendBinary(int index, const QByteArray& data);
    // Sends a close frame with `code` and `reason`.
    void close(int index, int code = 1000, const QString& reason = {});
    // Aborts the TCP connection without a close frame.
    void drop(int index);

    void setTextHandler(TextHandler handler) { m_handler = std::move(handler); }

    // The next `count` connections are taken in, but their upgrade is not
    // answered until `answerHeldUpgrades` (a slow network or service): the
    // client waits for its handshake meanwhile. Held ones get their index
    // when they are answered.
    void holdUpgrades(int count) { m_upgradesToHold = count; }
    // How many upgrades wait for their answer.
    int heldUpgrades() const { return int(m_held.size()); }
    void answerHeldUpgrades();
    // Closes the held upgrades without an answer (a service that gave up on them).
    void closeHeldUpgrades();
    // While set, a new connection is closed the moment it comes (the
    // network refuses it); held and open ones are not touched.
    void refuseConnections(bool refuse) { m_refusing = refuse; }
    // Aborts every open connection without a close frame (the network cut them).
    void dropAll();
    // The network stops carrying connection `index` without closing it (a
    // stalled NAT, proxy or Wi-Fi): nothing the client sends reaches the
    // server any more, not even a ping, and nothing goes back.
    void stall(int index);
    // While set, a new connection stalls the moment its upgrade is answered.
    void stallNewConnections(bool stall) { m_stallingNew = stall; }

signals:
    void connected(int index);
    void textReceived(int index, const QString& message);

private:
    struct Entry {
        WebSocketConnection record;
        QPointer<QWebSocket> socket;
        // The connection under the WebSocket.
        QPointer<QTcpSocket> tcp;
        bool stalled = false;
    };
    // Hands a connection to the WebSocket server, which answers its upgrade.
    void upgrade(QTcpSocket* socket);
    void onNewConnection();
    void onNewTcpConnection();
    QWebSocket* socketAt(int index) const;

    // Takes the connections in; the WebSocket server answers their upgrades.
    QTcpServer* m_listener;
    QWebSocketServer* m_server;
    int m_upgradesToHold = 0;
    bool m_refusing = false;
    bool m_stallingNew = false;
    // Connections whose upgrade the WebSocket server answers now.
    std::vector<QPointer<QTcpSocket>> m_upgrading;
    std::vector<QPointer<QTcpSocket>> m_held;
    std::vector<std::unique_ptr<Entry>> m_connections;
    TextHandler m_handler;
};

} // namespace parlen::test
