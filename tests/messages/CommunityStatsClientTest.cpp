#include "messages/CommunityStatsClient.h"

#include "support/LoopbackServiceEnvironment.h"
#include "support/Wait.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace parlen;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

const QByteArray signingKey = "0123456789abcdefghijklmno";

class CommunityStatsTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    std::unique_ptr<CommunityStatsClient> client;

    void SetUp() override
    {
        clock.setNow(QDateTime::fromSecsSinceEpoch(1'800'000'000));
        // Sharing starts off for a new user; these cases are about a user who switched it on.
        state.setCommunityStatsEnabled(true);
        client = std::make_unique<CommunityStatsClient>(
            CommunityStatsClient::Endpoint { QUrl(server.baseUrl().toString() + "/api/community-stats"), signingKey });
    }

    // A history of `records` records holding `words` words and `seconds` of dictation.
    void history(qint64 words, int records, double seconds)
    {
        QList<DictationRecord> list;
        for (int i = 0; i < records; ++i) {
            DictationRecord record;
            record.wordCount = i == 0 ? words : 0;
            record.durationSeconds = i == 0 ? seconds : 0;
            list.append(record);
        }
        state.setHistory(list);
    }

    double stored(const char* key) { return defaults.real(QString::fromLatin1(key), -1); }

    void sendAnswered(HttpResponse response, int requestsSoFar)
    {
        server.enqueue(std::move(response));
        client->sendStatsIfNeeded();
        ASSERT_TRUE(server.waitForRequests(requestsSoFar));
        ASSERT_TRUE(test::waitUntil([&] { return !client->isSending(); }));
    }
};

TEST(CommunityStatsParts, SignatureAndRounding)
{
    // RFC 4231-style check against a known HMAC-SHA256.
    EXPECT_EQ(CommunityStatsClient::signature("key", "The quick brown fox jumps over the lazy dog"),
              QByteArray("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"));
    EXPECT_DOUBLE_EQ(CommunityStatsClient::roundedHours(0.25), 0.3);
    EXPECT_DOUBLE_EQ(CommunityStatsClient::roundedHours(-0.25), -0.3);
    EXPECT_DOUBLE_EQ(CommunityStatsClient::roundedHours(0.04), 0.0);
}

TEST_F(CommunityStatsTest, AReportIsSignedAndItsBaselineStoredOnlyOn200)
{
    history(120, 2, 900);
    sendAnswered(HttpResponse::json(201, "{}"), 1);
    const test::RecordedRequest first = server.requests().at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.body, QByteArray(R"({"hours":0.3,"recordings":2,"words":120})"));
    EXPECT_EQ(first.header("x-signature"), QByteArray("108e3ab5d24f59a77d927af17b04575e88b2a555c31558e1f7b4cef88fd59257"));
    EXPECT_EQ(first.header("content-type"), QByteArray("application/json"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] POST response: 201")));
    EXPECT_EQ(stored(CommunityStatsClient::lastSentKey), -1);

    // After a failure the next report waits a minute, then still counts from nothing.
    client->sendStatsIfNeeded();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] Backing off after 1 failed reports, 60s remaining")));
    clock.advance(60s);
    sendAnswered(HttpResponse::json(200, "ok"), 2);
    EXPECT_EQ(server.requests().at(1).body, first.body);
    EXPECT_EQ(stored(CommunityStatsClient::lastSentKey), 1'800'000'060.0);
    EXPECT_EQ(stored(CommunityStatsClient::lastSentWordsKey), 120);
    EXPECT_EQ(stored(CommunityStatsClient::lastSentRecordingsKey), 2);
    EXPECT_DOUBLE_EQ(stored(CommunityStatsClient::lastSentHoursKey), 0.25);
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] Sent delta: +120 words, +2 recordings")));

    // Counted from the report's start, not from its answer.
    history(150, 1, 900);
    clock.setNow(QDateTime::fromSecsSinceEpoch(1'800'000'060 + 1800));
    client->sendStatsIfNeeded();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] Rate limited, 1800s remaining")));
    clock.setNow(QDateTime::fromSecsSinceEpoch(1'800'000'060 + 3600));
    sendAnswered(HttpResponse::json(200, "ok"), 3);
    EXPECT_EQ(server.requests().at(2).body, QByteArray(R"({"hours":0,"recordings":-1,"words":30})"));
}

TEST_F(CommunityStatsTest, NothingIsSentWhenSwitchedOffEmptyOrAlreadyOnItsWay)
{
    history(0, 0, 0);
    client->sendStatsIfNeeded();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] No new data, skipping")));
    state.setCommunityStatsEnabled(false);
    history(10, 1, 10);
    client->sendStatsIfNeeded();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] Disabled, skipping")));
    state.setCommunityStatsEnabled(true);
    server.enqueue(HttpResponse::hold());
    client->sendStatsIfNeeded();
    client->sendStatsIfNeeded();
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] A report is on its way, skipping")));
    ASSERT_TRUE(server.waitForRequests(1));
    server.releaseHeld(HttpResponse::json(200, "ok"));
    ASSERT_TRUE(test::waitUntil([&] { return !client->isSending(); }));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(CommunityStatsTest, TheCommunityTotalsAreFetchedAndKeptOnFailure)
{
    int changes = 0;
    QObject::connect(client.get(), &CommunityStatsClient::communityStatsChanged, [&] { ++changes; });
    server.enqueue(HttpResponse::json(200, R"({"words":1200,"hours":3,"recordings":44,"other":true})"));
    client->fetchCommunityStats();
    ASSERT_TRUE(test::waitUntil([&] { return changes == 1; }));
    EXPECT_EQ(client->communityWords(), 1200);
    EXPECT_EQ(client->communityHours(), 3.0);
    EXPECT_EQ(client->communityRecordings(), 44);
    for (HttpResponse failure : { HttpResponse::json(204, ""), HttpResponse::json(200, "garbage"), HttpResponse::json(200, "[1]") }) {
        server.enqueue(failure);
        client->fetchCommunityStats();
    }
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("[CommunityStats] Failed to parse JSON")); }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[CommunityStats] Bad status: 204")));
    EXPECT_EQ(client->communityWords(), 1200);
    server.enqueue(HttpResponse::json(200, R"({"words":"many","hours":1.5,"recordings":2.5})"));
    client->fetchCommunityStats();
    ASSERT_TRUE(test::waitUntil([&] { return changes == 2; }));
    EXPECT_EQ(client->communityWords(), 0);
    EXPECT_EQ(client->communityHours(), 1.5);
    EXPECT_EQ(client->communityRecordings(), 0);
}

} // namespace
