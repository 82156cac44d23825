// Application and website rules: their JSON and record forms and the test of
// an address against a website rule's pattern.
#include "core/library/PresetRules.h"

#include "base/Clock.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace parlen;

namespace {

QUuid uuid(int n)
{
    return *json::parseUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

QJsonValue parsed(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

class PresetRulesTest : public ::testing::Test {
protected:
    VirtualClock clock { QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
};

TEST_F(PresetRulesTest, ARuleMadeByTheProgramIsStampedAndOneReadFromJsonMayLackAStamp)
{
    const AppPresetRule made = AppPresetRule::make(QStringLiteral("org.gnome.Evolution"), QStringLiteral("Evolution"), uuid(7));
    EXPECT_EQ(made.modifiedAt, clock.now());
    EXPECT_TRUE(made.isEnabled);
    EXPECT_FALSE(made.id.isNull());

    const auto read = AppPresetRule::fromJson(parsed(R"({"id":"00000000-0000-0000-0000-000000000001",
        "appBundleId":"org.gnome.Evolution","appName":"Evolution",
        "presetId":"00000000-0000-0000-0000-000000000007","isEnabled":false,"extra":1})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, uuid(1));
    EXPECT_EQ(read->presetId, uuid(7));
    EXPECT_FALSE(read->isEnabled);
    EXPECT_FALSE(read->modifiedAt) << "no stamp is invented on reading";
    const QJsonObject written = read->toJson();
    EXPECT_FALSE(written.contains(QStringLiteral("modifiedAt"))) << "and none is written back";
    EXPECT_FALSE(written.contains(QStringLiteral("extra")));
    EXPECT_EQ(written.value(QStringLiteral("id")).toString(), QStringLiteral("00000000-0000-0000-0000-000000000001"));
    // The record gets the current time all the same.
    EXPECT_EQ(read->toRecord({}).date(QStringLiteral("modifiedAt")), clock.now());
}

TEST_F(PresetRulesTest, JsonFormRoundTripsWithDatesAsSecondsSince2001)
{
    const WebPresetRule rule(uuid(3), QStringLiteral("mail.google.com"), QStringLiteral("Gmail"), uuid(4), true,
                             QDateTime(QDate(2001, 1, 1), QTime(0, 1, 0, 500), Qt::UTC));
    const QJsonObject json = rule.toJson();
    EXPECT_DOUBLE_EQ(json.value(QStringLiteral("modifiedAt")).toDouble(), 60.5);
    EXPECT_EQ(json.value(QStringLiteral("presetId")).toString(), QStringLiteral("00000000-0000-0000-0000-000000000004"));
    EXPECT_EQ(WebPresetRule::fromJson(json), rule);
    EXPECT_EQ(WebPresetRule::fromJson(rule.toJson(json::DateFormat::Iso8601), json::DateFormat::Iso8601)->urlPattern,
              rule.urlPattern);
    const QByteArray list = WebPresetRule::encodeList({ rule, rule });
    EXPECT_FALSE(list.contains('\n'));
    EXPECT_EQ(QJsonDocument::fromJson(list).array().size(), 2);
}

TEST_F(PresetRulesTest, JsonReadingIsStrict)
{
    const char* cases[] = {
        R"({"id":"00000000-0000-0000-0000-000000000001","appName":"A","presetId":"00000000-0000-0000-0000-000000000002","isEnabled":true})",
        R"({"id":"00000000-0000-0000-0000-000000000001","appBundleId":"a","appName":"A","isEnabled":true})",
        R"({"id":"00000000-0000-0000-0000-000000000001","appBundleId":"a","appName":"A","presetId":"not-a-uuid","isEnabled":true})",
        R"({"id":"00000000-0000-0000-0000-000000000001","appBundleId":"a","appName":"A","presetId":"00000000-0000-0000-0000-000000000002"})",
        R"({"id":"00000000-0000-0000-0000-000000000001","appBundleId":"a","appName":"A","presetId":"00000000-0000-0000-0000-000000000002","isEnabled":1})",
        R"({"id":"00000000-0000-0000-0000-000000000001","appBundleId":"a","appName":"A","presetId":"00000000-0000-0000-0000-000000000002","isEnabled":true,"modifiedAt":"yesterday"})",
        R"("a rule")",
    };
    for (const char* json : cases) {
        QString error;
        EXPECT_FALSE(AppPresetRule::fromJson(parsed(json), json::DateFormat::SecondsSince2001, &error)) << json;
        EXPECT_FALSE(error.isEmpty()) << json;
    }
}

TEST_F(PresetRulesTest, RecordFormReadsEnabledOnlyFromOne)
{
    const AppPresetRule rule(uuid(1), QStringLiteral("slack"), QStringLiteral("Slack"), uuid(2), false,
                             QDateTime(QDate(2024, 5, 1), QTime(8, 0), Qt::UTC));
    const CloudRecord record = rule.toRecord({});
    EXPECT_EQ(record.recordType(), QStringLiteral("AppPresetRule"));
    EXPECT_EQ(record.recordName(), QStringLiteral("00000000-0000-0000-0000-000000000001"));
    EXPECT_EQ(record.string(QStringLiteral("presetId")), QStringLiteral("00000000-0000-0000-0000-000000000002"));
    EXPECT_EQ(record.int64(QStringLiteral("isEnabled")), 0);
    EXPECT_EQ(AppPresetRule::fromRecord(record), rule);

    struct Case {
        std::optional<QVariant> isEnabled;
        bool expected;
    };
    const Case cases[] = {
        { QVariant::fromValue<qint64>(0), false },
        { QVariant::fromValue<qint64>(1), true },
        { QVariant::fromValue<qint64>(2), false },
        { std::nullopt, true },
        { QVariant(QStringLiteral("1")), true },
    };
    for (const Case& c : cases) {
        CloudRecord copy = record;
        copy.remove(QStringLiteral("isEnabled"));
        if (c.isEnabled)
            copy.setRaw(QStringLiteral("isEnabled"), *c.isEnabled);
        ASSERT_TRUE(AppPresetRule::fromRecord(copy));
        EXPECT_EQ(AppPresetRule::fromRecord(copy)->isEnabled, c.expected) << (c.isEnabled ? c.isEnabled->toString() : "none").toStdString();
    }
}

TEST_F(PresetRulesTest, UnreadableRecordsGiveNoRule)
{
    const WebPresetRule rule(uuid(1), QStringLiteral("claude.ai"), QStringLiteral("Claude"), uuid(2));
    CloudRecord noStamp = rule.toRecord({});
    noStamp.remove(QStringLiteral("modifiedAt"));
    clock.advanceSeconds(30);
    EXPECT_EQ(WebPresetRule::fromRecord(noStamp)->modifiedAt, clock.now()) << "a record without a stamp reads as new";

    CloudRecord badName(WebPresetRule::recordType, QStringLiteral("rule-1"));
    badName.setString(QStringLiteral("urlPattern"), QStringLiteral("a"));
    badName.setString(QStringLiteral("displayName"), QStringLiteral("A"));
    badName.setString(QStringLiteral("presetId"), json::uuidString(uuid(2)));
    EXPECT_FALSE(WebPresetRule::fromRecord(badName));

    for (const char* field : { "urlPattern", "displayName", "presetId" }) {
        CloudRecord missing = rule.toRecord({});
        missing.remove(QString::fromLatin1(field));
        EXPECT_FALSE(WebPresetRule::fromRecord(missing)) << field;
    }
    CloudRecord badPreset = rule.toRecord({});
    badPreset.setString(QStringLiteral("presetId"), QStringLiteral("preset"));
    EXPECT_FALSE(WebPresetRule::fromRecord(badPreset));
}

TEST(WebPatternTest, PatternsAreGlobsMatchedAnywhereWithoutLetterCase)
{
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        // Without an asterisk: contained anywhere, in any letter case.
        { "chatgpt.com", "https://chatgpt.com/c/123", true },
        { "ChatGPT.com", "HTTPS://CHATGPT.COM/", true },
        { "mail.google.com", "https://calendar.google.com/", false },
        { "google.com/mail", "https://google.com/maps", false },
        // A dot stands for a dot.
        { "*.google.com", "https://mailxgoogle.com", false },
        { "*.google.com", "https://mail.google.com/u/0", true },
        // An asterisk stands for any run, none included.
        { "*", "https://anything.example/", true },
        { "github.com/*/pulls", "https://github.com/parlen/pulls", true },
        { "github.com/*/pulls", "https://github.com/pulls", false },
        { "docs.*.com", "https://docs.google.com/d/1", true },
        { "a*b*c", "xxaxxbxxcxx", true },
        { "a*b*c", "xxcxxbxxaxx", false },
        // Other characters stand for themselves, also next to an asterisk.
        { "youtube.com/watch?v=*", "https://www.youtube.com/watch?v=abc", true },
        { "youtube.com/watch?v=*", "https://www.youtube.com/watchv=abc", false },
        { "(*", "https://example.com/(x", true },
        { "(*", "https://example.com/x", false },
        { "a+*", "https://aa.example/", false },
        { "[a-z]*", "https://example.com/[a-z]", true },
        // An empty pattern is no rule for every site.
        { "", "https://example.com/", false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebPresetRule::patternMatches(QString::fromUtf8(c.pattern), QString::fromUtf8(c.url)), c.matches)
            << c.pattern << " ~ " << c.url;
    }
}

TEST(WebPatternTest, ALongPatternOfAsterisksIsQuick)
{
    // A pattern that makes a backtracking regular expression take forever.
    const QString pattern = QStringLiteral("*a").repeated(40) + QStringLiteral("*b");
    const QString url = QStringLiteral("a").repeated(5000);
    EXPECT_FALSE(WebPresetRule::patternMatches(pattern, url));
}

} // namespace
