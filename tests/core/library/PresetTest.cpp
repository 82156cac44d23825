#include "core/library/Preset.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

using namespace parlen;

namespace {

const QDateTime testNow(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);

class PresetTest : public ::testing::Test {
protected:
    VirtualClock clock { testNow };
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
};

QJsonValue parse(const char* text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

Preset fullPreset()
{
    return Preset {
        .id = QUuid(QStringLiteral("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}")),
        .name = QStringLiteral("Překlad do němčiny"),
        .shortName = QStringLiteral("Němčina"),
        .description = QStringLiteral("Přeloží text"),
        .systemPrompt = QStringLiteral("Translate:\n- keep \"quotes\" — and → arrows"),
        .icon = QStringLiteral("globe"),
        .isDefault = false,
        .isEnabled = false,
        .translationTargetLanguage = QStringLiteral("de"),
        .storeId = QStringLiteral("custom"),
        .modifiedAt = QDateTime(QDate(2024, 6, 30), QTime(8, 15, 30, 250), Qt::UTC),
    };
}

} // namespace

// ---- JSON form ----

TEST_F(PresetTest, JsonRoundTripsInTheStoredFormat)
{
    Preset minimal = fullPreset();
    minimal.translationTargetLanguage.reset();
    minimal.storeId.reset();
    minimal.modifiedAt.reset();

    for (const Preset& preset : { fullPreset(), minimal }) {
        const QJsonObject object = preset.toJson();
        EXPECT_EQ(Preset::fromJson(object), preset);
        EXPECT_EQ(object.value("id").toString(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
        EXPECT_EQ(object.contains("translationTargetLanguage"), preset.translationTargetLanguage.has_value());
        EXPECT_EQ(object.contains("storeId"), preset.storeId.has_value());
        EXPECT_EQ(object.contains("modifiedAt"), preset.modifiedAt.has_value());
        for (const char* always : { "name", "shortName", "description", "systemPrompt", "icon", "isDefault", "isEnabled" })
            EXPECT_TRUE(object.contains(always)) << always;
        // Through text as well (the stored collection is a JSON string).
        const QByteArray text = QJsonDocument(Preset::toJsonArray({ preset })).toJson(QJsonDocument::Compact);
        EXPECT_EQ(Preset::fromJson(QJsonDocument::fromJson(text).array().at(0)), preset);
    }
    EXPECT_DOUBLE_EQ(fullPreset().toJson().value("modifiedAt").toDouble(), 741428130.25);
    EXPECT_EQ(fullPreset().toJson(json::DateFormat::Iso8601).value("modifiedAt").toString(),
              QStringLiteral("2024-06-30T08:15:30Z"));
}

TEST_F(PresetTest, DecodingStoredForms)
{
    const QString id = QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    struct Case {
        const char* what;
        const char* json;
        bool decodes;
        std::function<void(const Preset&)> check = {};
    };
    const Case cases[] = {
        { "older form without shortName and isEnabled",
          R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","name":"N","description":"","systemPrompt":"","icon":"waveform","isDefault":true})",
          true,
          [&](const Preset& p) {
              EXPECT_EQ(p.shortName, QString());
              EXPECT_TRUE(p.isEnabled);
              EXPECT_FALSE(p.modifiedAt);
              EXPECT_FALSE(p.storeId);
              EXPECT_EQ(json::uuidString(p.id), id);
          } },
        { "a long short name is kept",
          R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","shortName":"twenty characters!!!","description":"d","systemPrompt":"p","icon":"i","isDefault":false,"isEnabled":false,"modifiedAt":0})",
          true,
          [](const Preset& p) {
              EXPECT_EQ(p.shortName, QStringLiteral("twenty characters!!!"));
              EXPECT_FALSE(p.isEnabled);
              EXPECT_EQ(p.modifiedAt, json::referenceDate());
          } },
        { "null optionals count as absent",
          R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","description":"d","systemPrompt":"p","icon":"i","isDefault":false,"storeId":null,"modifiedAt":null})",
          true, [](const Preset& p) { EXPECT_FALSE(p.storeId); EXPECT_FALSE(p.modifiedAt); } },
        { "missing name", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","description":"d","systemPrompt":"p","icon":"i","isDefault":false})", false },
        { "missing description", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","systemPrompt":"p","icon":"i","isDefault":false})", false },
        { "missing isDefault", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","description":"d","systemPrompt":"p","icon":"i"})", false },
        { "not a UUID", R"({"id":"built-in-1","name":"N","description":"d","systemPrompt":"p","icon":"i","isDefault":false})", false },
        { "isEnabled as text", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","description":"d","systemPrompt":"p","icon":"i","isDefault":false,"isEnabled":"true"})", false },
        { "isDefault as a number", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","description":"d","systemPrompt":"p","icon":"i","isDefault":1})", false },
        { "shortName as a number", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","shortName":5,"description":"d","systemPrompt":"p","icon":"i","isDefault":false})", false },
        { "modifiedAt as text", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","description":"d","systemPrompt":"p","icon":"i","isDefault":false,"modifiedAt":"2025-01-01T00:00:00Z"})", false },
        { "storeId as a list", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"N","description":"d","systemPrompt":"p","icon":"i","isDefault":false,"storeId":[]})", false },
        { "not an object", R"(["N"])", false },
    };
    for (const Case& c : cases) {
        QString error;
        const QJsonValue value = parse(c.json);
        const std::optional<Preset> preset = Preset::fromJson(value.isArray() ? value.toArray().at(0) : value,
                                                              json::DateFormat::SecondsSince2001, &error);
        ASSERT_EQ(preset.has_value(), c.decodes) << c.what << ": " << error.toStdString();
        if (preset && c.check)
            c.check(*preset);
        if (!preset) {
            EXPECT_FALSE(error.isEmpty()) << c.what;
        }
    }
}

TEST_F(PresetTest, ABadElementOfTheStoredListIsSkippedNotTheList)
{
    test::LogCapture logs;
    const QJsonValue stored = parse(R"([
        {"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"First","description":"","systemPrompt":"","icon":"i","isDefault":true},
        {"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E60","name":"Broken","description":"","systemPrompt":"","icon":"i","isDefault":"yes"},
        42,
        {"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E61","name":"Third","description":"","systemPrompt":"p","icon":"i","isDefault":false}
    ])");
    int skipped = 0;
    const QList<Preset> presets = json::decodeList<Preset>(
        stored.toArray(),
        [](const QJsonValue& element, QString* error) { return Preset::fromJson(element, json::DateFormat::SecondsSince2001, error); },
        QStringLiteral("[AppState]"), QStringLiteral("preset"), &skipped);
    ASSERT_EQ(presets.size(), 2);
    EXPECT_EQ(presets.at(0).name, QStringLiteral("First"));
    EXPECT_EQ(presets.at(1).name, QStringLiteral("Third"));
    EXPECT_EQ(skipped, 2);
}

// ---- the initializer and the short name ----

TEST_F(PresetTest, TheInitializerCutsTheShortNameAndStampsTheDate)
{
    struct Case {
        const char* name;
        const char* shortName;
        const char* stored;
    };
    const Case cases[] = {
        { "Formátování", "twenty characters!!!", "twenty chara" },
        { "Formátování textu a odstavců", "", "Formátování " },
        { "E-mail", "", "E-mail" },
        // Twelve user-perceived characters, each a letter with a combining accent.
        { "x", "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
          "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301" },
        { "x", "🇨🇿🇸🇰🇬🇧🇨🇿🇸🇰🇬🇧🇨🇿🇸🇰🇬🇧🇨🇿🇸🇰🇬🇧🇨🇿", "🇨🇿🇸🇰🇬🇧🇨🇿🇸🇰🇬🇧🇨🇿🇸🇰🇬🇧🇨🇿🇸🇰🇬🇧" },
    };
    for (const Case& c : cases) {
        const Preset preset = Preset::make({ .name = QString::fromUtf8(c.name), .shortName = QString::fromUtf8(c.shortName) });
        EXPECT_EQ(preset.shortName, QString::fromUtf8(c.stored)) << c.name << " / " << c.shortName;
        EXPECT_EQ(preset.modifiedAt, testNow);
    }
    const QDateTime given(QDate(2020, 1, 2), QTime(3, 4), Qt::UTC);
    EXPECT_EQ(Preset::make({ .name = QStringLiteral("n"), .modifiedAt = given }).modifiedAt, given);
    EXPECT_NE(Preset::make({}).id, Preset::make({}).id);
}

TEST_F(PresetTest, DisplayShortName)
{
    struct Case {
        const char* name;
        const char* shortName;
        const char* shown;
    };
    const Case cases[] = {
        { "Thirteen char", "", "Thirteen cha…" },
        { "Twelve chars", "", "Twelve chars" },
        { "Name", "A short name longer than twelve", "A short name longer than twelve" },
        { "Přepis řeči bez úprav", "", "Přepis řeči …" },
        { "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", "",
          "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301" },
        { "", "", "" },
    };
    for (const Case& c : cases) {
        Preset preset;
        preset.name = QString::fromUtf8(c.name);
        preset.shortName = QString::fromUtf8(c.shortName);
        EXPECT_EQ(preset.displayShortName(), QString::fromUtf8(c.shown)) << c.name;
    }
}

// ---- record form ----

TEST_F(PresetTest, RecordFormRoundTripsAndLeavesAbsentOptionalsOff)
{
    const CloudRecordZone zone { QStringLiteral("ParlenData"), QStringLiteral("owner") };
    const CloudRecord full = fullPreset().toRecord(zone);
    EXPECT_EQ(full.recordType(), QStringLiteral("Preset"));
    EXPECT_EQ(full.recordName(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(full.zone(), zone);
    EXPECT_EQ(full.string("presetDescription"), QStringLiteral("Přeloží text"));
    EXPECT_FALSE(full.has("description"));
    EXPECT_EQ(full.int64("isDefault"), 0);
    EXPECT_EQ(full.int64("isEnabled"), 0);
    EXPECT_EQ(Preset::fromRecord(full), fullPreset());

    Preset bare = fullPreset();
    bare.translationTargetLanguage.reset();
    bare.storeId.reset();
    bare.modifiedAt.reset();
    bare.isDefault = true;
    const CloudRecord record = bare.toRecord(zone);
    EXPECT_FALSE(record.has("translationTargetLanguage"));
    EXPECT_FALSE(record.has("storeId"));
    EXPECT_EQ(record.date("modifiedAt"), testNow);
    EXPECT_EQ(record.int64("isDefault"), 1);
}

TEST_F(PresetTest, ReadingRecords)
{
    const auto base = [] {
        CloudRecord record(QStringLiteral("Preset"), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
        record.setString(QStringLiteral("name"), QStringLiteral("Formátování textu"));
        record.setString(QStringLiteral("systemPrompt"), QStringLiteral("p"));
        return record;
    };
    struct Case {
        const char* what;
        std::function<void(CloudRecord&)> change;
        std::function<void(const Preset&)> check;
    };
    const Case cases[] = {
        { "only the required fields", [](CloudRecord&) {},
          [](const Preset& p) {
              EXPECT_TRUE(p.isEnabled);
              EXPECT_FALSE(p.isDefault);
              EXPECT_EQ(p.icon, QStringLiteral("text.bubble"));
              EXPECT_EQ(p.description, QString());
              EXPECT_EQ(p.shortName, QStringLiteral("Formátování "));
              EXPECT_EQ(p.modifiedAt, testNow);
          } },
        { "isEnabled 0", [](CloudRecord& r) { r.setInt64(QStringLiteral("isEnabled"), 0); }, [](const Preset& p) { EXPECT_FALSE(p.isEnabled); } },
        { "isEnabled 2", [](CloudRecord& r) { r.setInt64(QStringLiteral("isEnabled"), 2); }, [](const Preset& p) { EXPECT_FALSE(p.isEnabled); } },
        { "isEnabled as text", [](CloudRecord& r) { r.setString(QStringLiteral("isEnabled"), QStringLiteral("0")); }, [](const Preset& p) { EXPECT_TRUE(p.isEnabled); } },
        { "isDefault 1", [](CloudRecord& r) { r.setInt64(QStringLiteral("isDefault"), 1); }, [](const Preset& p) { EXPECT_TRUE(p.isDefault); } },
        { "isDefault 1.0", [](CloudRecord& r) { r.setDouble(QStringLiteral("isDefault"), 1.0); }, [](const Preset& p) { EXPECT_FALSE(p.isDefault); } },
        { "icon not text", [](CloudRecord& r) { r.setInt64(QStringLiteral("icon"), 3); }, [](const Preset& p) { EXPECT_EQ(p.icon, QStringLiteral("text.bubble")); } },
        { "storeId not text", [](CloudRecord& r) { r.setInt64(QStringLiteral("storeId"), 3); }, [](const Preset& p) { EXPECT_FALSE(p.storeId); } },
        { "long short name", [](CloudRecord& r) { r.setString(QStringLiteral("shortName"), QStringLiteral("twenty characters!!!")); },
          [](const Preset& p) { EXPECT_EQ(p.shortName, QStringLiteral("twenty chara")); } },
    };
    for (const Case& c : cases) {
        CloudRecord record = base();
        c.change(record);
        const std::optional<Preset> preset = Preset::fromRecord(record);
        ASSERT_TRUE(preset) << c.what;
        c.check(*preset);
    }

    test::LogCapture logs;
    CloudRecord noName = base();
    noName.remove(QStringLiteral("name"));
    CloudRecord promptNotText = base();
    promptNotText.setInt64(QStringLiteral("systemPrompt"), 1);
    CloudRecord badName(QStringLiteral("Preset"), QStringLiteral("not-a-uuid"));
    badName.setString(QStringLiteral("name"), QStringLiteral("n"));
    badName.setString(QStringLiteral("systemPrompt"), QString());
    for (const CloudRecord& record : { noName, promptNotText, badName })
        EXPECT_FALSE(Preset::fromRecord(record)) << record.recordName().toStdString();
    EXPECT_EQ(logs.messages().count(QStringLiteral("[CloudSync] Failed to parse Preset from record E621E1F8-C36C-495A-93FC-0C247A3E6E5F")), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("[CloudSync] Failed to parse Preset from record not-a-uuid")));
}

// ---- built-in presets ----

TEST_F(PresetTest, TheBuiltInPresets)
{
    using Table = LocalizationManager::StringTable;
    const Table czech { { "presetTranscriptionName", "Přepis" },        { "presetTranscriptionShort", "" },
                        { "presetTranscriptionDesc", "Čistý přepis" },  { "presetCleanupName", "Vyčištění" },
                        { "presetCleanupShort", "Vyčištění textu!" },   { "presetEmailName", "E-mail" } };
    const Table english { { "presetTranscriptionName", "Transcription" }, { "presetCleanupName", "Clean-up" } };
    LocalizationManager texts([&](AppLanguage language) -> std::optional<Table> {
        if (language == AppLanguage::czech)
            return czech;
        if (language == AppLanguage::english)
            return english;
        return std::nullopt;
    });
    ScopedInstall<LocalizationManager> installTexts(texts);

    const QList<Preset> presets = Preset::defaultPresets();
    ASSERT_EQ(presets.size(), 5);

    struct Expected {
        const char* icon;
        std::optional<QString> storeId;
        int promptBytes;
        int promptLines;
        const char* promptSha256;
    };
    const Expected expected[] = {
        { "waveform", std::nullopt, 0, 0, "" },
        { "sparkles", "default-cleanup", 525, 8, "07f4a7471bcfb40cf487d12b8590a62b70fc9a6edc3b796cd01f3eb44026831f" },
        { "text.alignleft", "default-formatting", 443, 9, "08188bbb2aae7d19a1a515ebbe1be4b5037c2ecf65a954154859f1818c8ad1c8" },
        { "envelope", "default-email", 1517, 33, "85ad527a56af65af0b44bed7f0138bab35632e25885a6affd1fa3b2998e3765a" },
        { "globe", "default-english", 490, 8, "16880c657d304b34bb9de067c767bbaec28ad67642bfdfed1598f98a8a8f974d" },
    };
    for (int i = 0; i < 5; ++i) {
        const Preset& preset = presets.at(i);
        const Expected& e = expected[i];
        EXPECT_EQ(preset.icon, QString::fromLatin1(e.icon)) << i;
        EXPECT_EQ(preset.storeId, e.storeId) << i;
        EXPECT_TRUE(preset.isDefault);
        EXPECT_TRUE(preset.isEnabled);
        EXPECT_FALSE(preset.translationTargetLanguage);
        EXPECT_EQ(preset.modifiedAt, testNow);
        const QByteArray prompt = preset.systemPrompt.toUtf8();
        EXPECT_EQ(prompt.size(), e.promptBytes) << i;
        if (e.promptBytes) {
            EXPECT_EQ(prompt.count('\n') + 1, e.promptLines) << i;
            EXPECT_EQ(QCryptographicHash::hash(prompt, QCryptographicHash::Sha256).toHex(), QByteArray(e.promptSha256)) << i;
        }
    }
    EXPECT_TRUE(presets.at(0).isTranscriptionPreset());
    EXPECT_FALSE(presets.at(1).isTranscriptionPreset());
    // The e-mail prompt holds a backslash and "n", not a line break, in its rule 6.
    EXPECT_TRUE(presets.at(3).systemPrompt.contains(QStringLiteral("literal \"\\n\" characters")));

    // Texts of the interface language: a missing Czech short name falls back to the name.
    EXPECT_EQ(presets.at(0).name, QStringLiteral("Přepis"));
    EXPECT_EQ(presets.at(0).shortName, QStringLiteral("Přepis"));
    EXPECT_EQ(presets.at(1).shortName, QStringLiteral("Vyčištění te"));

    // Another language, another call: other texts and ids, same identities and prompts.
    texts.setCurrentLanguage(AppLanguage::english);
    const QList<Preset> english5 = Preset::defaultPresets();
    ASSERT_EQ(english5.size(), 5);
    EXPECT_EQ(english5.at(0).name, QStringLiteral("Transcription"));
    EXPECT_EQ(english5.at(1).name, QStringLiteral("Clean-up"));
    EXPECT_EQ(english5.at(3).name, QStringLiteral("E-mail")) << "falls back to Czech";
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(english5.at(i).id, presets.at(i).id);
        EXPECT_EQ(english5.at(i).storeId, presets.at(i).storeId);
        EXPECT_EQ(english5.at(i).systemPrompt, presets.at(i).systemPrompt);
    }
}
