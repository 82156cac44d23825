#include "messages/MessageFeedService.h"

#include "core/localization/LocalizationManager.h"
#include "messages/FakeNotificationServer.h"
#include "support/Coroutines.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace parlen;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

const QDateTime now(QDate(2026, 12, 10), QTime(12, 0), QTimeZone::utc());

QJsonObject message(const QString& id, const char* type, const QDateTime& date)
{
    return { { "id", id }, { "title", "Titulek " + id }, { "message", "Text <b>" + id + "</b> & spol." },
             { "date", date.toString(Qt::ISODate) }, { "type", QString::fromLatin1(type) } };
}

QByteArray feed(const QList<QJsonObject>& messages)
{
    QJsonArray array;
    for (const QJsonObject& m : messages)
        array.append(m);
    return QJsonDocument(QJsonObject { { "messages", array }, { "lastUpdated", "2026-12-01T08:00:00Z" } }).toJson();
}

class MessageFeedServiceTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    test::FakeNotificationServer notifications;
    std::unique_ptr<MessageFeedService> service;

    void SetUp() override
    {
        ASSERT_TRUE(notifications.isRegistered());
        clock.setNow(now);
    }

    void create(std::optional<QUrl> url = std::nullopt)
    {
        service = std::make_unique<MessageFeedService>(url ? url : std::optional<QUrl>(QUrl(server.baseUrl().toString() + QStringLiteral("/feed.json"))));
    }

    // One fetch answered with `response`, run to its end.
    void fetch(HttpResponse response)
    {
        server.enqueue(std::move(response));
        auto done = test::launch(service->fetchMessages());
        ASSERT_TRUE(test::waitUntil([&] { return *done; }));
    }

    QStringList ids() const
    {
        QStringList list;
        for (const NotificationMessage& m : service->messages())
            list << m.id;
        return list;
    }

    // Lets the notification server's answers arrive.
    void settleBus()
    {
        test::waitUntil([] { return false; }, 200);
    }
};

TEST_F(MessageFeedServiceTest, KeepsRecentMessagesNewestFirstAndWelcomeOnesDatedToTheInstall)
{
    create();
    const QDateTime installed = service->firstInstallDate();
    EXPECT_EQ(installed, now);
    clock.setNow(now.addDays(3));
    fetch(HttpResponse::json(200, feed({
        message("exactly30", "info", now.addDays(3).addSecs(-30 * 24 * 3600)),
        message("tooOld", "info", now.addDays(3).addSecs(-30 * 24 * 3600 - 1)),
        message("tomorrow", "announcement", now.addDays(4)),
        message("sameA", "milestone", now.addDays(1)),
        message("sameB", "milestone", now.addDays(1)),
        message("welcome-2024", "info", now.addYears(-2)),
    })));
    EXPECT_EQ(ids(), (QStringList { "tomorrow", "sameA", "sameB", "welcome-2024", "exactly30" }));
    EXPECT_EQ(service->messages()[3].date, installed);
    EXPECT_EQ(service->unreadCount(), 5);
    EXPECT_FALSE(service->isLoading());
    EXPECT_TRUE(logs.contains(QStringLiteral("[MessageService] Loaded 5 messages, 5 unread")));
}

TEST_F(MessageFeedServiceTest, AFailedFetchKeepsTheEarlierListAndTheNextOneClearsTheError)
{
    create();
    fetch(HttpResponse::json(200, feed({ message("a", "info", now) })));
    const QVariant cache = *defaults.value(QStringLiteral("cachedNotificationMessages"));
    // What the window says, in the interface language, not the parser's or the server's words.
    const std::pair<HttpResponse, QString> failures[] = {
        { HttpResponse::json(204, QByteArray()), L(LocalizedString::downloadErrorServer).arg(204) },
        { HttpResponse::json(200, "garbage"), L(LocalizedString::errorInvalidServerResponse) },
        { HttpResponse::json(200, feed({ message("b", "Info", now) })), L(LocalizedString::errorInvalidServerResponse) },
        { HttpResponse::json(500, "{}"), L(LocalizedString::downloadErrorServer).arg(500) },
    };
    for (const auto& [failure, told] : failures) {
        fetch(failure);
        ASSERT_TRUE(service->lastError().has_value());
        EXPECT_EQ(*service->lastError(), told);
        EXPECT_EQ(ids(), QStringList { "a" });
        EXPECT_EQ(*defaults.value(QStringLiteral("cachedNotificationMessages")), cache);
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("[MessageService] Failed to fetch messages: Server error")));
    server.enqueue(HttpResponse::hold());
    auto done = test::launch(service->fetchMessages());
    EXPECT_TRUE(service->isLoading());
    EXPECT_FALSE(service->lastError().has_value());
    // A second fetch meanwhile returns at once without a request.
    auto second = test::launch(service->fetchMessages());
    EXPECT_TRUE(*second);
    ASSERT_TRUE(server.waitForRequests(6));
    server.releaseHeld(HttpResponse::json(200, feed({ message("a", "info", now) })));
    ASSERT_TRUE(test::waitUntil([&] { return *done; }));
    EXPECT_EQ(server.requests().size(), 6);
}

TEST_F(MessageFeedServiceTest, ReadListsCountAndStayWhenMessagesLeave)
{
    create();
    fetch(HttpResponse::json(200, feed({ message("a", "info", now), message("b", "info", now), message("c", "milestone", now) })));
    service->markAsRead(QStringLiteral("a"));
    service->markAsRead(QStringLiteral("a"));
    service->markAsRead(QStringLiteral("elsewhere"));
    EXPECT_EQ(service->unreadCount(), 2);
    EXPECT_TRUE(service->isRead(QStringLiteral("elsewhere")));
    EXPECT_EQ(defaults.string(QStringLiteral("readNotificationMessages")), QStringLiteral(R"(["a","elsewhere"])"));
    service->markAsUnread(QStringLiteral("a"));
    EXPECT_EQ(service->unreadCount(), 3);
    service->markAllAsRead();
    EXPECT_EQ(service->unreadCount(), 0);
    EXPECT_EQ(defaults.string(QStringLiteral("readNotificationMessages")), QStringLiteral(R"(["a","b","c"])"));
    // A list stored in another form reads as empty.
    defaults.setValue(QStringLiteral("readNotificationMessages"), 5);
    EXPECT_FALSE(service->isRead(QStringLiteral("a")));
}

TEST_F(MessageFeedServiceTest, FeedbackAndUpdatesAreNotifiedOnceEscapedAndOthersNever)
{
    create();
    fetch(HttpResponse::json(200, feed({ message("f", "feedback", now), message("i", "info", now.addSecs(-60)),
                                         message("u", "update", now.addSecs(-120)), message("m", "milestone", now) })));
    ASSERT_TRUE(test::waitUntil([&] { return notifications.received.size() == 2; }));
    EXPECT_EQ(notifications.summaries(), (QStringList { "📬 Titulek f", "📬 Titulek u" }));
    EXPECT_EQ(notifications.received[0].body, QStringLiteral("Text &lt;b&gt;f&lt;/b&gt; &amp; spol."));
    EXPECT_TRUE(logs.contains(QStringLiteral("[MessageService] Showing 2 system notifications")));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("[MessageService] System notification shown for: Titulek u")); }));

    // The next fetch, a read-and-unread round: nothing again.
    fetch(HttpResponse::json(200, feed({ message("f", "feedback", now), message("u", "update", now) })));
    service->markAsRead(QStringLiteral("f"));
    service->markAsUnread(QStringLiteral("f"));
    fetch(HttpResponse::json(200, feed({ message("f", "feedback", now) })));
    settleBus();
    EXPECT_EQ(notifications.received.size(), 2);
}

TEST_F(MessageFeedServiceTest, ARefusedNotificationIsNotTriedAgain)
{
    notifications.refuse = true;
    create();
    fetch(HttpResponse::json(200, feed({ message("f", "feedback", now) })));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("[MessageService] Failed to show system notification: ")); }));
    notifications.refuse = false;
    fetch(HttpResponse::json(200, feed({ message("f", "feedback", now) })));
    settleBus();
    EXPECT_TRUE(notifications.received.isEmpty());
}

TEST_F(MessageFeedServiceTest, ADeletedMessageStaysDeletedWhileTheFeedStillHoldsIt)
{
    create();
    fetch(HttpResponse::json(200, feed({ message("f", "feedback", now), message("i", "info", now) })));
    ASSERT_TRUE(test::waitUntil([&] { return notifications.received.size() == 1; }));
    service->markAsRead(QStringLiteral("f"));
    service->deleteMessage(QStringLiteral("f"));
    EXPECT_EQ(ids(), QStringList { "i" });
    EXPECT_FALSE(service->isRead(QStringLiteral("f")));
    fetch(HttpResponse::json(200, feed({ message("f", "feedback", now), message("i", "info", now) })));
    EXPECT_EQ(ids(), QStringList { "i" });
    settleBus();
    EXPECT_EQ(notifications.received.size(), 1);
}

TEST_F(MessageFeedServiceTest, StartsWithTheCacheAndFetchesAtOnceAndHourly)
{
    create();
    fetch(HttpResponse::json(200, feed({ message("a", "info", now.addDays(-40).addSecs(3600 * 24 * 20)), message("b", "info", now) })));
    service->markAsRead(QStringLiteral("b"));
    service.reset();

    server.enqueue(HttpResponse::hold());
    create();
    // Before any answer: the cached list as stored.
    EXPECT_EQ(ids(), (QStringList { "b", "a" }));
    EXPECT_EQ(service->unreadCount(), 1);
    clock.advance(0ms);
    ASSERT_TRUE(server.waitForRequests(2));
    server.releaseHeld(HttpResponse::json(200, feed({ message("b", "info", now) })));
    ASSERT_TRUE(test::waitUntil([&] { return !service->isLoading(); }));
    clock.advance(MessageFeedService::checkInterval);
    ASSERT_TRUE(server.waitForRequests(3));
}

TEST_F(MessageFeedServiceTest, WithoutAFeedAddressNothingIsFetchedAndTheInboxIsEmpty)
{
    defaults.setValue(QStringLiteral("cachedNotificationMessages"), QByteArray(R"([{"id":"x","title":"t","message":"m","date":1,"type":"info"}])"));
    service = std::make_unique<MessageFeedService>(std::nullopt);
    EXPECT_TRUE(service->messages().isEmpty());
    auto done = test::launch(service->fetchMessages());
    clock.advance(MessageFeedService::checkInterval);
    EXPECT_TRUE(*done);
    EXPECT_EQ(server.requests().size(), 0);
    EXPECT_FALSE(service->lastError().has_value());
}

} // namespace
