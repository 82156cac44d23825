#include "core/system/UpdateService.h"

#include "base/Clock.h"
#include "platform/SettingsStore.h"

#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace parlen {

namespace {

using test::HttpResponse;

QByteArray feedWith(const char* version)
{
    return QByteArray(R"(<?xml version="1.0"?><rss version="2.0" xmlns:up="http://example.org/u"><channel>)"
                      R"(<item><title>Parlen</title><link>https://example.org/release</link>)"
                      R"(<enclosure url="https://example.org/p.tar.gz" up:version=")")
        + version + R"("/></item></channel></rss>)";
}

class UpdateServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<UpdateService> serviceAt()
    {
        return std::make_unique<UpdateService>(server.baseUrl().resolved(QUrl(QStringLiteral("/appcast.xml"))),
                                               QStringLiteral("0.1.0"));
    }
    // Results the service announced, in order.
    void watch(UpdateService& service)
    {
        QObject::connect(&service, &UpdateService::updateCheckFinished,
                         [this](const UpdateCheckResult& result) { announced << result; });
    }
    bool waitForAnnouncements(int n) { return test::waitUntil([&] { return announced.size() >= n; }); }

    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    test::FakeHttpServer server;
    test::LogCapture logs;
    QList<UpdateCheckResult> announced;
};

} // namespace

TEST_F(UpdateServiceTest, BackgroundChecksRunTenSecondsAfterStartThenDaily)
{
    std::unique_ptr<UpdateService> owned = serviceAt();
    UpdateService& service = *owned;
    watch(service);
    server.setHandler([](const test::RecordedRequest&) { return HttpResponse::text(200, feedWith("0.2.0")); });
    service.startAutomaticUpdateChecks();
    EXPECT_TRUE(logs.contains(QStringLiteral(
        "[UpdateService] Automatic update checks scheduled: initial check in 10s, then every 24 hours")));
    clock.advance(Milliseconds(5'000));
    service.startAutomaticUpdateChecks(); // a second start leaves one daily timer

    clock.advance(Milliseconds(4'999));
    EXPECT_TRUE(server.requests().isEmpty());
    clock.advance(Milliseconds(1));
    ASSERT_TRUE(waitForAnnouncements(1));
    EXPECT_EQ(announced.at(0).kind, UpdateCheckResult::Kind::updateAvailable);
    EXPECT_FALSE(announced.at(0).userInitiated);
    EXPECT_EQ(announced.at(0).update->version, QStringLiteral("0.2.0"));
    EXPECT_EQ(announced.at(0).update->link, QUrl(QStringLiteral("https://example.org/release")));
    // The second start's first check finds the same release: it was announced already.
    clock.advance(Milliseconds(5'000));
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 2; })) << "each start's first check runs";

    // So does the daily check, which runs once.
    clock.advance(UpdateService::automaticCheckInterval - Milliseconds(5'000));
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 3; }));
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(announced.size(), 1);
    EXPECT_EQ(server.requests().at(0).method, QByteArray("GET"));

    // A newer one is.
    server.setHandler([](const test::RecordedRequest&) { return HttpResponse::text(200, feedWith("0.3.0")); });
    clock.advance(UpdateService::automaticCheckInterval);
    ASSERT_TRUE(waitForAnnouncements(2));
    EXPECT_EQ(announced.at(1).update->version, QStringLiteral("0.3.0"));
}

TEST_F(UpdateServiceTest, TheUsersCheckAlwaysAnswers)
{
    struct Case {
        const char* name;
        HttpResponse response;
        UpdateCheckResult::Kind kind;
    };
    const Case cases[] = {
        { "newer release", HttpResponse::text(200, feedWith("1.0")), UpdateCheckResult::Kind::updateAvailable },
        { "same release", HttpResponse::text(200, feedWith("0.1.0")), UpdateCheckResult::Kind::upToDate },
        { "server error", HttpResponse::text(500, "oops"), UpdateCheckResult::Kind::failed },
        { "not a feed", HttpResponse::text(200, "<html>hello</html>"), UpdateCheckResult::Kind::failed },
        { "connection dropped", HttpResponse::dropConnection(), UpdateCheckResult::Kind::failed },
    };
    std::unique_ptr<UpdateService> owned = serviceAt();
    UpdateService& service = *owned;
    watch(service);
    for (const Case& c : cases) {
        server.enqueue(c.response);
        const qsizetype before = announced.size();
        service.checkForUpdates();
        ASSERT_TRUE(waitForAnnouncements(int(before) + 1)) << c.name;
        EXPECT_EQ(announced.last().kind, c.kind) << c.name;
        EXPECT_TRUE(announced.last().userInitiated) << c.name;
        EXPECT_TRUE(service.canCheckForUpdates()) << c.name;
    }
}

TEST_F(UpdateServiceTest, SwitchedOffBackgroundChecksAskNobody)
{
    std::unique_ptr<UpdateService> owned = serviceAt();
    UpdateService& service = *owned;
    service.setAutomaticChecksEnabled(false);
    EXPECT_EQ(defaults.boolean(UpdateService::automaticChecksKey), std::optional<bool>(false));
    service.startAutomaticUpdateChecks();
    clock.advance(UpdateService::initialCheckDelay + UpdateService::automaticCheckInterval);
    test::waitUntil([] { return false; }, 200);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[UpdateService] Automatic update checks are switched off")));
}

TEST_F(UpdateServiceTest, WithoutAFeedOrWithAnInsecureOneThereIsNothingToCheck)
{
    for (const QUrl& feed : { QUrl(), QUrl(QStringLiteral("http://updates.example.org/appcast.xml")) }) {
        UpdateService service(feed, QStringLiteral("0.1.0"));
        watch(service);
        logs.clear();
        EXPECT_FALSE(service.isFeedConfigured());
        EXPECT_FALSE(service.canCheckForUpdates());
        service.performBackgroundCheck();
        EXPECT_TRUE(logs.contains(QStringLiteral("[UpdateService] Cannot check for updates at this time")));
        const int before = int(announced.size());
        service.checkForUpdates();
        ASSERT_TRUE(waitForAnnouncements(before + 1));
        EXPECT_EQ(announced.last().kind, UpdateCheckResult::Kind::notConfigured);
    }
}

TEST_F(UpdateServiceTest, NoSecondCheckWhileOneRuns)
{
    std::unique_ptr<UpdateService> owned = serviceAt();
    UpdateService& service = *owned;
    watch(service);
    server.enqueue(HttpResponse::hold());
    service.checkForUpdates();
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_FALSE(service.canCheckForUpdates());
    service.performBackgroundCheck();
    EXPECT_TRUE(logs.contains(QStringLiteral("[UpdateService] Cannot check for updates at this time")));
    server.releaseHeld(HttpResponse::text(200, feedWith("0.1.0")));
    ASSERT_TRUE(waitForAnnouncements(1));
    EXPECT_EQ(server.requests().size(), 1);
}

} // namespace parlen
