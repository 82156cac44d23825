#include "base/Json.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace parlen;
using namespace parlen::json;

TEST(Json, DatesSince2001AndIso8601)
{
    const QDateTime t(QDate(2025, 3, 1), QTime(14, 5, 9), Qt::UTC);
    EXPECT_DOUBLE_EQ(toSecondsSince2001(referenceDate()), 0.0);
    EXPECT_DOUBLE_EQ(toSecondsSince2001(QDateTime(QDate(2001, 1, 2), QTime(0, 0), Qt::UTC)), 86400.0);
    EXPECT_EQ(fromSecondsSince2001(toSecondsSince2001(t)), t);
    EXPECT_EQ(toIso8601(t), QStringLiteral("2025-03-01T14:05:09Z"));
    EXPECT_EQ(fromIso8601(QStringLiteral("2025-03-01T15:05:09+01:00")), t);
    EXPECT_FALSE(fromIso8601(QStringLiteral("2025-03-01 garbage")).has_value());
    EXPECT_FALSE(fromIso8601(QStringLiteral("2025-03-01T14:05:09")).has_value()); // no zone
}

TEST(Json, Iso8601DatesAreTheInternetFormWithWholeSeconds)
{
    const QDateTime t(QDate(2025, 3, 1), QTime(8, 30, 0), Qt::UTC);
    for (const char* good : { "2025-03-01T08:30:00Z", "2025-03-01t08:30:00z", "2025-03-01T09:30:00+01:00",
                              "2025-03-01T03:00:00-05:30", "2025-03-01T08:30:00+00:00" })
        EXPECT_EQ(fromIso8601(QString::fromLatin1(good)), t) << good;
    EXPECT_EQ(fromIso8601(QStringLiteral("2024-02-29T23:59:59Z")),
              QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59), Qt::UTC));
    for (const char* bad : { "2025-03-01T08:30:00.000Z", "2025-03-01T08:30:00.5Z", "2025-03-01T08:30:00",
                             "2025-03-01T08:30Z", "2025-03-01", "2025-03-01 08:30:00Z", "2025-02-30T08:30:00Z",
                             "2025-03-01T24:00:00Z", "2025-03-01T08:30:60Z", "2025-03-01T08:30:00+0100",
                             "2025-03-01T08:30:00+24:00", " 2025-03-01T08:30:00Z", "2025-03-01T08:30:00Z ", "2025-03-01T08:30:00Z\n",
                             "+2025-03-01T08:30:00Z", "２０２５-03-01T08:30:00Z", "" })
        EXPECT_FALSE(fromIso8601(QString::fromUtf8(bad)).has_value()) << bad;
    // Written dates drop their milliseconds, so they always read back.
    EXPECT_EQ(toIso8601(t.addMSecs(999)), QStringLiteral("2025-03-01T08:30:00Z"));
}

TEST(Json, UuidsAreUpperCaseAndParsedStrictly)
{
    const QUuid id = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(uuidString(id), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(parseUuid(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")), id);
    for (const char* bad : { "", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8C36C495A93FC0C247A3E6E5F",
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "not a uuid" })
        EXPECT_FALSE(parseUuid(QString::fromLatin1(bad)).has_value()) << bad;
}

TEST(Json, StrictTypesOnDecode)
{
    const auto obj = QJsonDocument::fromJson(R"({"s":"x","b":true,"bs":"true","i":3,"f":3.5,"n":null,
        "big":1e30,"d":0,"u":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})").object();
    struct Case {
        const char* name;
        std::function<void(ObjectReader&)> read;
        bool ok;
    };
    const std::vector<Case> cases = {
        { "string", [](ObjectReader& r) { r.string("s"); }, true },
        { "bool", [](ObjectReader& r) { r.boolean("b"); }, true },
        { "string is not a bool", [](ObjectReader& r) { r.boolean("bs"); }, false },
        { "int", [](ObjectReader& r) { r.integer("i"); }, true },
        { "3.5 is not an int", [](ObjectReader& r) { r.integer("f"); }, false },
        { "1e30 is not an int", [](ObjectReader& r) { r.integer("big"); }, false },
        { "number", [](ObjectReader& r) { r.number("f"); }, true },
        { "missing required", [](ObjectReader& r) { r.string("nope"); }, false },
        { "null required", [](ObjectReader& r) { r.string("n"); }, false },
        { "missing optional", [](ObjectReader& r) { r.optString("nope"); }, true },
        { "null optional", [](ObjectReader& r) { r.optBoolean("n"); }, true },
        { "wrong optional", [](ObjectReader& r) { r.optString("i"); }, false },
        { "date", [](ObjectReader& r) { r.date("d"); }, true },
        { "uuid", [](ObjectReader& r) { r.uuid("u"); }, true },
        { "uuid from garbage", [](ObjectReader& r) { r.uuid("s"); }, false },
    };
    for (const auto& c : cases) {
        ObjectReader reader(obj);
        c.read(reader);
        EXPECT_EQ(reader.ok(), c.ok) << c.name << ": " << reader.error().toStdString();
    }
}

TEST(Json, WriterLeavesOutAbsentOptionals)
{
    const QJsonObject obj = ObjectWriter()
                                .set(QStringLiteral("a"), std::optional<QString>())
                                .set(QStringLiteral("b"), std::optional<QString>(QStringLiteral("x")))
                                .set(QStringLiteral("d"), referenceDate().addSecs(10))
                                .object();
    EXPECT_FALSE(obj.contains(QStringLiteral("a")));
    EXPECT_EQ(obj.value(QStringLiteral("b")).toString(), QStringLiteral("x"));
    EXPECT_EQ(obj.value(QStringLiteral("d")).toDouble(), 10.0);
    const QJsonObject iso = ObjectWriter(DateFormat::Iso8601).set(QStringLiteral("d"), referenceDate()).object();
    EXPECT_EQ(iso.value(QStringLiteral("d")).toString(), QStringLiteral("2001-01-01T00:00:00Z"));
}

TEST(Json, ListsSkipBadElementsAndLogThem)
{
    test::LogCapture logs;
    const auto array = QJsonDocument::fromJson(R"([{"n":1},{"n":"two"},7,{"n":3}])").array();
    ElementDecoder<qint64> decode = [](const QJsonValue& v, QString* error) -> std::optional<qint64> {
        if (!v.isObject()) {
            *error = QStringLiteral("not an object");
            return std::nullopt;
        }
        ObjectReader r(v.toObject());
        const qint64 n = r.integer(QStringLiteral("n"));
        if (!r.ok()) {
            *error = r.error();
            return std::nullopt;
        }
        return n;
    };
    int skipped = 0;
    const auto list = decodeList(array, decode, QStringLiteral("[Test]"), QStringLiteral("number"), &skipped);
    EXPECT_EQ(list, (QList<qint64> { 1, 3 }));
    EXPECT_EQ(skipped, 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("[Test] ⚠️ Skipped invalid number at index 1")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[Test] ⚠️ Skipped invalid number at index 2")));
}

// An escaped half of a surrogate pair without its other half is read as
// U+FFFD, in values and keys alike; pairs, escaped backslashes before a "u"
// and every other escape are read as they always were, and a document that
// is not JSON still fails where it did.
TEST(Json, EscapedLoneSurrogatesAreReadAsReplacementCharacters)
{
    struct Case {
        const char* json;
        const char16_t* text; // the only string in the document
    };
    const Case cases[] = {
        { R"(["Pe\ud800tr"])", u"Pe\uFFFDtr" },
        { R"(["Pe\uDBFFtr"])", u"Pe\uFFFDtr" },
        { R"(["Pe\udc00tr"])", u"Pe\uFFFDtr" },
        { R"(["\ud800"])", u"\uFFFD" },
        { R"(["\udc00\ud800"])", u"\uFFFD\uFFFD" },
        { R"(["\ud800\ud800\udc00"])", u"\uFFFD\U00010000" },
        { R"(["\ud800\n\udc00"])", u"\uFFFD\n\uFFFD" },
        { R"(["\ud800\u0041"])", u"\uFFFDA" },
        { R"(["\ud83d\ude00 a \uD83D\uDE00"])", u"😀 a 😀" },
        { R"(["\\ud800"])", u"\\ud800" },
        { R"(["\\\ud800"])", u"\\\uFFFD" },
        { R"(["\"\ud800"])", u"\"\uFFFD" },
        { R"(["Dvořák \u00e1"])", u"Dvořák á" },
        { R"({"Pe\ud800tr":1})", u"Pe\uFFFDtr" },
    };
    for (const Case& c : cases) {
        QJsonParseError error {};
        const QJsonDocument document = parseDocument(QByteArray(c.json), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << c.json;
        const QString text = document.isArray() ? document.array().at(0).toString() : document.object().keys().value(0);
        EXPECT_EQ(text, QString::fromUtf16(c.text)) << c.json;
        EXPECT_TRUE(QStringView(text).isValidUtf16()) << c.json;
    }
    for (const char* bad : { R"(["\ud800)", R"(["\ud80"])", R"([\ud800])", R"(["a"] \ud800)" }) {
        QJsonParseError error {};
        QJsonParseError qtError {};
        parseDocument(QByteArray(bad), &error);
        QJsonDocument::fromJson(QByteArray(bad), &qtError);
        EXPECT_NE(error.error, QJsonParseError::NoError) << bad;
        EXPECT_EQ(error.offset, qtError.offset) << bad;
    }
}

// A string written piece by piece reads back as it was and is written as QJsonDocument writes it: every character
// that must be escaped, the control characters, text beyond ASCII and characters outside the basic plane.
TEST(Json, StringsAreWrittenAsQJsonDocumentWritesThem)
{
    const char16_t* const texts[] = {
        u"",
        u"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        u"\"1-5f2a\"",
        u"W/\"weak\"",
        u"back\\slash and \"quotes\"",
        u"\b\f\n\r\t\x01\x1f\x7f",
        u"Příliš žluťoučký kůň",
        u"😀 a ž\n\"",
        u"ž\"\\\x02",
    };
    for (const char16_t* text : texts) {
        const QString string = QString::fromUtf16(text);
        QByteArray written = "[";
        appendString(written, string);
        written += ']';
        EXPECT_EQ(written, QJsonDocument(QJsonArray { string }).toJson(QJsonDocument::Compact)) << string.toStdString();
        QJsonParseError error {};
        const QJsonDocument read = QJsonDocument::fromJson(written, &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << written.toStdString();
        EXPECT_EQ(read.array().at(0).toString(), string);
    }
}
