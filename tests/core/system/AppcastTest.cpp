#include "core/system/Appcast.h"

#include <gtest/gtest.h>

namespace parlen {

TEST(Appcast, VersionsCompareNumberByNumber)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        { "1.10", "1.9", 1 },  { "1.2", "1.2.0", 0 }, { "0.1.0", "0.1.1", -1 }, { "2", "10", -1 },
        { "1.2-beta", "1.2", 0 }, { "1.3b", "1.2.9", 1 }, { "", "0", 0 },       { "x", "1", -1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(Appcast, ItemsGiveVersionTitleAndSecureLinksOnly)
{
    const QByteArray feed = R"xml(<?xml version="1.0"?>
<rss version="2.0" xmlns:up="http://example.org/updates">
 <channel><title>Parlen</title>
  <item><title>Parlen 0.3</title><link>https://example.org/releases/0.3</link>
   <up:releaseNotesLink>http://example.org/notes/0.3</up:releaseNotesLink>
   <enclosure url="https://example.org/parlen-0.3.tar.gz" up:version="0.3.0" up:shortVersionString="0.3" length="1" type="application/octet-stream"/>
  </item>
  <item><title>Parlen 0.2</title><up:version>0.2.0</up:version>
   <enclosure url="javascript:alert(1)"/></item>
  <item><title>No version at all</title><link>https://example.org/x</link></item>
 </channel>
</rss>)xml";
    const Outcome<QList<AppcastItem>> items = parseAppcast(feed);
    ASSERT_TRUE(items) << items.error().toStdString();
    ASSERT_EQ(items.value().size(), 2);
    const AppcastItem& first = items.value().at(0);
    EXPECT_EQ(first.title, QStringLiteral("Parlen 0.3"));
    EXPECT_EQ(first.version, QStringLiteral("0.3.0"));
    EXPECT_EQ(first.displayVersion, QStringLiteral("0.3"));
    EXPECT_EQ(first.link, QUrl(QStringLiteral("https://example.org/releases/0.3")));
    EXPECT_TRUE(first.releaseNotes.isEmpty()) << "plain http is never offered";
    const AppcastItem& second = items.value().at(1);
    EXPECT_EQ(second.displayVersion, QStringLiteral("0.2.0"));
    EXPECT_TRUE(second.link.isEmpty()) << "a script address is not a link";
}

TEST(Appcast, TheNewestReleaseAboveTheRunningOneIsTheUpdate)
{
    const QList<AppcastItem> items = {
        { QStringLiteral("a"), QStringLiteral("0.9.0"), QStringLiteral("0.9"), {}, {} },
        { QStringLiteral("b"), QStringLiteral("0.11.0"), QStringLiteral("0.11"), {}, {} },
        { QStringLiteral("c"), QStringLiteral("0.10.2"), QStringLiteral("0.10.2"), {}, {} },
    };
    EXPECT_EQ(newestUpdate(items, QStringLiteral("0.10.0"))->title, QStringLiteral("b"));
    EXPECT_FALSE(newestUpdate(items, QStringLiteral("0.11")));
    EXPECT_FALSE(newestUpdate({}, QStringLiteral("0.1")));
}

TEST(Appcast, SomethingThatIsNotAFeedIsRefused)
{
    for (const QByteArray& body : { QByteArray("<html><body>Not found</body></html>"), QByteArray(""),
                                    QByteArray("<rss><channel><item><title>cut"), QByteArray("{\"json\": true}") })
        EXPECT_FALSE(parseAppcast(body)) << body.constData();
}

} // namespace parlen
