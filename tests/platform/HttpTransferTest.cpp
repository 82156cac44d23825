#include "platform/HttpTransfer.h"

#include "base/Clock.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>

using namespace parlen;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

class HttpTransferTest : public ::testing::Test {
protected:
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    test::FakeHttpServer server;
    QNetworkAccessManager network;

    std::shared_ptr<std::optional<HttpResult>> send(HttpOptions options, QByteArray path = "/v1/x")
    {
        QNetworkRequest request(QUrl(server.baseUrl().toString() + QString::fromLatin1(path)));
        request.setRawHeader("Authorization", "Bearer sk-secret");
        return test::launch(sendHttp(network, request, "POST", "{}", options));
    }
};

TEST_F(HttpTransferTest, ASilentServerEndsAtTheFirstTimeOutThatFires)
{
    struct Case {
        Milliseconds idle;
        std::optional<Milliseconds> total;
        Milliseconds firesAfter;
    };
    for (const Case& c : { Case { 30s, std::nullopt, 30s }, Case { 30s, 10s, 10s }, Case { 5s, 60s, 5s } }) {
        SCOPED_TRACE(c.firesAfter.count());
        server.clearRequests();
        server.enqueue(HttpResponse::hold());
        HttpOptions options;
        options.idleTimeout = c.idle;
        options.totalTimeout = c.total;
        auto result = send(options);
        ASSERT_TRUE(server.waitForRequests(1));
        clock.advance(c.firesAfter - 1ms);
        VirtualClock::settle();
        EXPECT_FALSE(result->has_value());
        clock.advance(1ms);
        ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        EXPECT_EQ((*result)->outcome, HttpResult::Outcome::timedOut);
        server.closeAllConnections();
    }
}

TEST_F(HttpTransferTest, ARedirectIsNotFollowed)
{
    // Following it would carry the Authorization header to another address.
    HttpResponse redirect = HttpResponse::text(307, "moved");
    redirect.headers.append({ "Location", server.baseUrl().toString().toLatin1() + "/elsewhere" });
    server.enqueue(redirect);
    auto result = send(HttpOptions {});
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->outcome, HttpResult::Outcome::response);
    EXPECT_EQ((*result)->statusCode, 307);
    VirtualClock::settle();
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(HttpTransferTest, CancellingEndsAWaitingExchange)
{
    server.enqueue(HttpResponse::hold());
    CancelSource cancel;
    HttpOptions options;
    options.cancel = cancel.token();
    auto result = send(options);
    ASSERT_TRUE(server.waitForRequests(1));
    cancel.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->outcome, HttpResult::Outcome::cancelled);

    // Cancelled before it starts: nothing is sent.
    auto early = send(options);
    ASSERT_TRUE(early->has_value());
    EXPECT_EQ((*early)->outcome, HttpResult::Outcome::cancelled);
    VirtualClock::settle();
    EXPECT_EQ(server.requestCount(), 1);
}

} // namespace
