#include "messages/NotificationFeed.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace parlen;
using namespace parlen::notification_feed;

namespace {

QByteArray feedWith(const QString& message, const QString& top = QStringLiteral(R"("lastUpdated":"2026-12-01T08:00:00Z")"))
{
    return QStringLiteral(R"({"messages":[%1],%2})").arg(message, top).toUtf8();
}

const QString valid = QStringLiteral(
    R"({"id":"m1","title":"Ahoj","message":"Text","date":"2026-12-01T08:00:00Z","type":"update"})");

QString validWith(const QString& replaceFrom, const QString& replaceTo)
{
    return QString(valid).replace(replaceFrom, replaceTo);
}

struct FeedCase {
    const char* name;
    QByteArray body;
    bool accepted;
};

class FeedDocuments : public ::testing::TestWithParam<FeedCase> { };

TEST_P(FeedDocuments, AreAcceptedOrRefusedWhole)
{
    const Outcome<NotificationResponse> feed = readFeed(GetParam().body);
    EXPECT_EQ(feed.ok(), GetParam().accepted) << feed.error().toStdString();
    if (!feed.ok()) {
        EXPECT_FALSE(feed.error().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FeedDocuments,
    ::testing::Values(
        FeedCase { "Valid", feedWith(valid), true },
        FeedCase { "EmptyList", feedWith(QString()), true },
        FeedCase { "UnknownKeysIgnored", feedWith(validWith(R"("type")", R"("extra":5,"type")"), R"("lastUpdated":"2026-12-01T08:00:00Z","x":[])"), true },
        FeedCase { "NullOptionalAction", feedWith(validWith(R"("type")", R"("actionURL":null,"type")")), true },
        FeedCase { "OffsetDate", feedWith(validWith("08:00:00Z", "09:00:00+01:00")), true },
        FeedCase { "CapitalisedTypeRefusesAll", feedWith(valid + "," + validWith(R"("update")", R"("Update")")), false },
        FeedCase { "UnknownType", feedWith(validWith(R"("update")", R"("promo")")), false },
        FeedCase { "NumberAction", feedWith(validWith(R"("type")", R"("actionURL":5,"type")")), false },
        FeedCase { "MissingTitle", feedWith(validWith(R"("title":"Ahoj",)", "")), false },
        FeedCase { "NullTitle", feedWith(validWith(R"("Ahoj")", "null")), false },
        FeedCase { "NoLastUpdated", QStringLiteral(R"({"messages":[%1]})").arg(valid).toUtf8(), false },
        FeedCase { "NoMessages", QByteArray(R"({"lastUpdated":"2026-12-01T08:00:00Z"})"), false },
        FeedCase { "FractionalSeconds", feedWith(validWith("08:00:00Z", "08:00:00.5Z")), false },
        FeedCase { "NoZone", feedWith(validWith("08:00:00Z", "08:00:00")), false },
        FeedCase { "DateOnly", feedWith(validWith("2026-12-01T08:00:00Z", "2026-12-01")), false },
        FeedCase { "NumberDate", feedWith(validWith(R"("2026-12-01T08:00:00Z")", "820483200")), false },
        FeedCase { "ImpossibleDate", feedWith(validWith("2026-12-01", "2026-02-30")), false },
        FeedCase { "WelcomeStillNeedsADate", feedWith(validWith(R"("id":"m1")", R"("id":"welcome")").replace("2026-12-01T08:00:00Z", "")), false },
        FeedCase { "NotJson", QByteArray("<html>502</html>"), false },
        FeedCase { "TopLevelArray", QByteArray("[]"), false }),
    [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

TEST(NotificationFeed, ReadsEveryFieldAndTheSameInstantInAnyZone)
{
    const Outcome<NotificationResponse> feed = readFeed(feedWith(
        validWith(R"("type")", R"("actionURL":"https://example.org/a","actionLabel":"Otevřít","actionLabel2":"Jen popisek","type")")
        + "," + validWith(R"("m1")", R"("m2")").replace("08:00:00Z", "09:00:00+01:00")));
    ASSERT_TRUE(feed.ok()) << feed.error().toStdString();
    const QList<NotificationMessage>& messages = feed.value().messages;
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].type, NotificationMessage::Type::update);
    EXPECT_EQ(messages[0].actionURL, QStringLiteral("https://example.org/a"));
    EXPECT_EQ(messages[0].actionLabel, QStringLiteral("Otevřít"));
    EXPECT_EQ(messages[0].actionURL2, std::nullopt);
    EXPECT_EQ(messages[0].actionLabel2, QStringLiteral("Jen popisek"));
    EXPECT_EQ(messages[0].date, messages[1].date);
    EXPECT_EQ(messages[0].date, QDateTime(QDate(2026, 12, 1), QTime(8, 0), QTimeZone::utc()));
}

TEST(NotificationFeed, TheCacheReadsBackWhatWasWritten)
{
    NotificationMessage withActions { QStringLiteral("a"), QStringLiteral("Titulek"), QStringLiteral("Tělo <b>"),
                                      QDateTime(QDate(2026, 12, 1), QTime(8, 0, 1, 250), QTimeZone::utc()),
                                      NotificationMessage::Type::feedback, QStringLiteral("https://example.org"),
                                      QStringLiteral("Web"), std::nullopt, std::nullopt };
    NotificationMessage plain = withActions;
    plain.id = QStringLiteral("b");
    plain.actionURL.reset();
    plain.actionLabel.reset();
    plain.date = QDateTime(QDate(1999, 3, 1), QTime(0, 0), QTimeZone::utc());
    const QByteArray cache = writeCache({ withActions, plain });
    EXPECT_FALSE(cache.contains('\n'));
    EXPECT_FALSE(cache.contains("actionURL2"));
    EXPECT_TRUE(cache.startsWith('['));
    const Outcome<QList<NotificationMessage>> back = readCache(cache);
    ASSERT_TRUE(back.ok()) << back.error().toStdString();
    EXPECT_EQ(back.value(), (QList<NotificationMessage> { withActions, plain }));
    // The cache's dates are seconds since 2001 and refuse the feed's form.
    EXPECT_TRUE(cache.contains(R"("date":817804801.25)"));
    EXPECT_FALSE(readCache(writeCache({ withActions }).replace("817804801.25", "\"2026-12-01T08:00:01Z\"")).ok());
}

} // namespace
