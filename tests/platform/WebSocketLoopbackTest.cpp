// The loopback WebSocket server the streaming tests rely on: what a real
// client sends is recorded as sent, and the server's answers arrive.

#include "platform/WebSocketOpen.h"
#include "support/Coroutines.h"
#include "support/FakeWebSocketServer.h"
#include "support/Wait.h"

#include <QNetworkRequest>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace parlen;

TEST(WebSocketLoopbackTest, RecordsTheHandshakeAndMessagesAndCarriesAnswers)
{
    test::FakeWebSocketServer server;
    QWebSocket client;
    QStringList received;
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& m) { received.append(m); });
    QNetworkRequest request(server.url(QStringLiteral("/transcribe?intent=x")));
    request.setRawHeader("Authorization", "Bearer key");
    client.open(request);
    ASSERT_TRUE(server.waitForConnection());
    ASSERT_TRUE(test::waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));

    client.sendTextMessage(QStringLiteral(R"({"type":"hello"})"));
    client.sendBinaryMessage(QByteArray("\x01\x02", 2));
    client.sendBinaryMessage(QByteArray());
    ASSERT_TRUE(server.waitForText(0, [](const QJsonObject& o) { return o.value("type") == "hello"; }));
    ASSERT_TRUE(server.waitForBinary(0, 2));

    const test::WebSocketConnection* c = server.connection(0);
    EXPECT_EQ(c->path, QStringLiteral("/transcribe"));
    EXPECT_EQ(c->query, QStringLiteral("intent=x"));
    EXPECT_EQ(c->header("authorization"), QByteArray("Bearer key"));
    EXPECT_EQ(c->binaries.at(0), QByteArray("\x01\x02", 2));
    EXPECT_TRUE(c->binaries.at(1).isEmpty());
    ASSERT_EQ(c->messages.size(), 3);
    EXPECT_FALSE(c->messages.at(0).first);

    server.sendText(0, QStringLiteral("answer"));
    ASSERT_TRUE(test::waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.first(), QStringLiteral("answer"));

    client.close(QWebSocketProtocol::CloseCodeNormal);
    ASSERT_TRUE(server.waitForClosed(0));
    EXPECT_EQ(server.connection(0)->closeCode, 1000);
}

TEST(WebSocketLoopbackTest, ServerCloseAndDropReachTheClient)
{
    test::FakeWebSocketServer server;
    QWebSocket first;
    QWebSocket second;
    first.open(server.url(QStringLiteral("/a")));
    second.open(server.url(QStringLiteral("/b")));
    ASSERT_TRUE(server.waitForConnection(2));
    ASSERT_TRUE(test::waitUntil([&] {
        return first.state() == QAbstractSocket::ConnectedState && second.state() == QAbstractSocket::ConnectedState;
    }));
    const int a = server.connection(0)->path == QStringLiteral("/a") ? 0 : 1;

    server.close(a, 4000, QStringLiteral("go away"));
    ASSERT_TRUE(test::waitUntil([&] { return first.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(int(first.closeCode()), 4000);
    EXPECT_EQ(first.closeReason(), QStringLiteral("go away"));

    server.drop(1 - a);
    ASSERT_TRUE(test::waitUntil([&] { return second.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(second.closeReason().isEmpty());
}

TEST(WebSocketLoopbackTest, AHandshakeHeaderWithALineBreakIsNeverSent)
{
    // A key pasted with a line break would end the handshake's header block early.
    test::FakeWebSocketServer server;
    QWebSocket client;
    QNetworkRequest request(server.url(QStringLiteral("/transcribe")));
    request.setRawHeader("Authorization", "Bearer sk-a\r\nX-Injected: 1");
    auto opened = test::launch(openWebSocket(&client, request, std::chrono::seconds(10)));
    ASSERT_TRUE(opened->has_value()) << "refused before anything is sent";
    EXPECT_FALSE((*opened)->ok());
    EXPECT_TRUE((*opened)->error().contains(QStringLiteral("Authorization")));
    EXPECT_FALSE((*opened)->error().contains(QStringLiteral("sk-a")));
    EXPECT_FALSE(test::waitUntil([&] { return server.connectionCount() > 0; }, 200));
}
