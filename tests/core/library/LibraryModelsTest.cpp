// Dictionary entries and text expansions: JSON forms with their legacy keys,
// record forms, equality, and the filling of placeholders.
#include "base/Clock.h"
#include "core/library/DictionaryEntry.h"
#include "core/library/TextExpansion.h"
#include "core/store/AppState.h"
#include "platform/Clipboard.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

using namespace parlen;

namespace {

const QString someId = QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QDateTime utc(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC);
}

class LibraryModelsTest : public ::testing::Test {
protected:
    VirtualClock clock { utc(2025, 3, 1, 12, 0) };
    ScopedInstall<Clock> installClock { clock };
    MemoryClipboard clipboard;
    ScopedInstall<Clipboard> installClipboard { clipboard };
};

} // namespace

TEST_F(LibraryModelsTest, DictionaryEntryReadsLegacyAndDamagedWords)
{
    struct Case {
        const char* json;
        bool decodes;
        const char* word;
        bool enabled;
    };
    for (const Case& c : std::vector<Case> {
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","correctWord":"Praha","wrongWord":"praha"})", true, "Praha", true },
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":"Brno","correctWord":"Praha"})", true, "Brno", true },
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":7,"correctWord":"Praha"})", true, "Praha", true },
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":null})", true, "", true },
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})", true, "", true },
             { R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","word":"x","isEnabled":false})", true, "x", false },
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":"x","isEnabled":"true"})", false, "", true },
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":"x","note":3})", false, "", true },
             { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":"x","modifiedAt":"yesterday"})", false, "", true },
             { R"({"id":"not-a-uuid","word":"x"})", false, "", true },
             { R"({"word":"x"})", false, "", true },
         }) {
        QString error;
        const std::optional<DictionaryEntry> entry = DictionaryEntry::fromJson(object(c.json), json::DateFormat::SecondsSince2001, &error);
        ASSERT_EQ(entry.has_value(), c.decodes) << c.json;
        if (!entry) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(entry->word, QString::fromUtf8(c.word)) << c.json;
        EXPECT_EQ(entry->isEnabled, c.enabled) << c.json;
        EXPECT_TRUE(entry->note.isEmpty());
        EXPECT_FALSE(entry->modifiedAt) << "decoding does not stamp the date";
    }

    // Written again, a legacy entry takes the current form.
    const auto legacy = DictionaryEntry::fromJson(object(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","correctWord":"Praha"})"));
    EXPECT_EQ(QJsonDocument(legacy->toJson()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","isEnabled":true,"note":"","word":"Praha"})"));
}

TEST_F(LibraryModelsTest, DictionaryEntryDatesEqualityAndRecords)
{
    const QUuid id = *json::parseUuid(someId);
    const DictionaryEntry made(id, QStringLiteral("Praha"));
    EXPECT_EQ(made.modifiedAt, clock.now()) << "the initializer stamps now";
    DictionaryEntry later = made;
    later.modifiedAt = clock.now().addSecs(1);
    EXPECT_NE(made, later);
    EXPECT_EQ(made, DictionaryEntry::fromJson(made.toJson()));
    EXPECT_EQ(made, DictionaryEntry::fromJson(made.toJson(json::DateFormat::Iso8601), json::DateFormat::Iso8601));

    // Record form: booleans are integers; odd values fall back to the defaults.
    const CloudRecord record = made.toRecord({});
    EXPECT_EQ(record.recordType(), QStringLiteral("DictionaryEntry"));
    EXPECT_EQ(record.recordName(), someId);
    EXPECT_EQ(record.int64(QStringLiteral("isEnabled")), 1);
    EXPECT_EQ(DictionaryEntry::fromRecord(record), made);

    struct Case {
        QVariant isEnabled;
        bool expected;
    };
    for (const Case& c : std::vector<Case> { { QVariant(), true }, { QVariant::fromValue<qint64>(0), false },
                                             { QVariant::fromValue<qint64>(2), false }, { QStringLiteral("0"), true } }) {
        CloudRecord odd(DictionaryEntry::recordType, someId);
        odd.setString(QStringLiteral("word"), QStringLiteral("x"));
        if (c.isEnabled.isValid())
            odd.setRaw(QStringLiteral("isEnabled"), c.isEnabled);
        EXPECT_EQ(DictionaryEntry::fromRecord(odd)->isEnabled, c.expected) << c.isEnabled.toString().toStdString();
    }
    CloudRecord undated(DictionaryEntry::recordType, someId);
    undated.setString(QStringLiteral("word"), QStringLiteral("x"));
    clock.advanceSeconds(60);
    EXPECT_EQ(DictionaryEntry::fromRecord(undated)->modifiedAt, clock.now()) << "dated at the time of reading";
    DictionaryEntry dateless = made;
    dateless.modifiedAt.reset();
    EXPECT_EQ(dateless.toRecord({}).date(QStringLiteral("modifiedAt")), clock.now());
    EXPECT_FALSE(DictionaryEntry::fromRecord(CloudRecord(DictionaryEntry::recordType, QStringLiteral("x"))));
    EXPECT_FALSE(DictionaryEntry::fromRecord(CloudRecord(DictionaryEntry::recordType, someId))) << "no word";
}

TEST_F(LibraryModelsTest, TextExpansionJsonAndRecords)
{
    const auto minimal = TextExpansion::fromJson(
        object(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","triggerPhrase":"podpis","expandedText":"S pozdravem"})"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->isEnabled);
    EXPECT_FALSE(minimal->isDefault);
    EXPECT_TRUE(minimal->note.isEmpty());
    EXPECT_FALSE(minimal->defaultKey);
    EXPECT_FALSE(minimal->modifiedAt);
    for (const char* bad : { R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","triggerPhrase":"p"})",
                             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","triggerPhrase":"p","expandedText":"t","isDefault":1})",
                             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","triggerPhrase":"p","expandedText":"t","defaultKey":false})" })
        EXPECT_FALSE(TextExpansion::fromJson(object(bad))) << bad;

    const TextExpansion full(*json::parseUuid(someId), QStringLiteral("dnešní datum"), QStringLiteral("{datum}"), false,
                             QStringLiteral("poznámka"), true, QStringLiteral("date"));
    EXPECT_EQ(TextExpansion::fromJson(full.toJson()), full);
    EXPECT_EQ(TextExpansion::fromRecord(full.toRecord({})), full);

    TextExpansion user = full;
    user.isDefault = false;
    user.defaultKey.reset();
    EXPECT_FALSE(user.toRecord({}).has(QStringLiteral("defaultKey")));
    EXPECT_FALSE(user.toJson().contains(QStringLiteral("defaultKey")));

    CloudRecord sparse(TextExpansion::recordType, someId);
    sparse.setString(QStringLiteral("triggerPhrase"), QStringLiteral("p"));
    sparse.setString(QStringLiteral("expandedText"), QStringLiteral("t"));
    sparse.setRaw(QStringLiteral("isDefault"), QVariant::fromValue<qint64>(2));
    const auto read = TextExpansion::fromRecord(sparse);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->isEnabled);
    EXPECT_FALSE(read->isDefault);
    EXPECT_EQ(read->modifiedAt, clock.now());
    sparse.remove(QStringLiteral("expandedText"));
    EXPECT_FALSE(TextExpansion::fromRecord(sparse));
}

TEST_F(LibraryModelsTest, PlaceholdersUseCzechNamesAndLocalTime)
{
    struct Case {
        QDateTime now;
        const char* text;
        const char* expected;
    };
    const QDateTime saturday = utc(2025, 3, 1, 12, 0);         // 13:00 in Prague
    const QDateTime afterSpringForward = utc(2025, 3, 30, 1, 30); // 03:30 summer time
    const QDateTime lastOfMarch = utc(2025, 3, 31, 22, 30);       // already 1 April in Prague
    const QDateTime newYear = utc(2024, 12, 31, 23, 30);
    for (const Case& c : std::vector<Case> {
             { saturday, "{DEN}, {datum}", "sobota, 1. března 2025" },
             { saturday, "{datum} = {dátum} = {Dátum}", "1. března 2025 = 1. března 2025 = 1. března 2025" },
             { saturday, "{date} {time} {čas} {cas}", "01.03.2025 13:00 13:00 13:00" },
             { saturday, "[{datetime}]", "[01.03.2025 13:00]" },
             { saturday, "{měsíc} {mesic} {MESIAC} {month}", "březen březen březen březen" },
             { saturday, "{den} {deň} {day}", "sobota sobota sobota" },
             { saturday, "{rok}/{year}", "2025/2025" },
             { saturday, "{datum} {dátum}", "1. března 2025 1. března 2025" },
             { saturday, "{dateTime} a {dAtE}", "01.03.2025 13:00 a 01.03.2025" },
             { saturday, "{cás}", "{cás}" }, // diacritics are not ignored
             { afterSpringForward, "{den} {date} {time}", "neděle 30.03.2025 03:30" },
             { lastOfMarch, "{datum}, {měsíc}, {den}, {datetime}", "1. dubna 2025, duben, úterý, 01.04.2025 00:30" },
             { newYear, "{rok} {datum}", "2025 1. ledna 2025" },
             { saturday, "bez zástupných znaků", "bez zástupných znaků" },
         }) {
        clock.setNow(c.now);
        TextExpansion expansion;
        expansion.expandedText = QString::fromUtf8(c.text);
        EXPECT_EQ(expansion.expandPlaceholders(), QString::fromUtf8(c.expected)) << c.text;
    }
    EXPECT_EQ(clipboard.textReads, 0) << "no clipboard placeholder, no clipboard read";
}

TEST_F(LibraryModelsTest, ClipboardPlaceholdersComeLast)
{
    struct Case {
        std::optional<const char*> clipboard;
        const char* text;
        const char* expected;
    };
    for (const Case& c : std::vector<Case> {
             { "Jan", "Ahoj {clipboard}!", "Ahoj Jan!" },
             { "Jan", "{CLIPBOARD} {Schránka} {schranka}", "Jan Jan Jan" },
             { std::nullopt, "Viz {clipboard}", "Viz " },
             { "", "Viz {schránka}", "Viz " },
             { "dne {date}", "{clipboard}", "dne {date}" },        // placeholders in the clipboard stay
             { "a{schranka}b", "{clipboard}", "aa{schranka}bb" }, // one later pass, no deeper nesting
         }) {
        clipboard.contents = {};
        if (c.clipboard)
            clipboard.setText(QString::fromUtf8(*c.clipboard));
        clipboard.textReads = 0;
        TextExpansion expansion;
        expansion.expandedText = QString::fromUtf8(c.text);
        EXPECT_EQ(expansion.expandPlaceholders(), QString::fromUtf8(c.expected)) << c.text;
        EXPECT_EQ(clipboard.textReads, 1) << "read once per filling";
    }
}

TEST_F(LibraryModelsTest, AWorkerCleansUpASnapshotAsTheStoreWould)
{
    AppState state;
    DictionaryEntry name;
    name.word = QStringLiteral("Novotný");
    DictionaryEntry city;
    city.word = QStringLiteral("New York");
    state.setDictionary({ name, city });
    TextExpansion pasted;
    pasted.triggerPhrase = QStringLiteral("vlož schránku");
    pasted.expandedText = QStringLiteral("Viz {clipboard} ({datum})");
    state.setTextExpansions({ pasted });
    clipboard.setText(QStringLiteral("odkaz"));
    const QString text = QStringLiteral("Pan Nowotny byl v new york. Vlož schránku.");
    const QString corrected = state.applyDictionaryCorrections(text);
    const QString expected = state.applyTextExpansions(corrected);
    ASSERT_EQ(expected, QStringLiteral("Pan Novotný byl v New York. Viz odkaz (1. března 2025)."));

    const AppState::CleanUp snapshot = state.cleanUpSnapshot();
    state.setDictionary({}); // later edits do not reach a snapshot
    const auto [result, correctedOnly] = QtConcurrent::run([snapshot, text] {
                                             QString between;
                                             QString out = snapshot.run(text, &between);
                                             return std::pair { out, between };
                                         }).result();
    EXPECT_EQ(result, expected);
    EXPECT_EQ(correctedOnly, corrected);
}
