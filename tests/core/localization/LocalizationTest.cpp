#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"
#include "support/LogCapture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace parlen;

namespace {

using Table = LocalizationManager::StringTable;

// A table source over fixed tables; a language without an entry has no table.
// Counts the loads per language.
struct Tables {
    std::map<AppLanguage, Table> tables;
    std::map<AppLanguage, int> loads;

    LocalizationManager::TableSource source()
    {
        return [this](AppLanguage language) -> std::optional<Table> {
            ++loads[language];
            const auto it = tables.find(language);
            if (it == tables.end())
                return std::nullopt;
            return it->second;
        };
    }
};

class LocalizationTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults {defaults};
};

} // namespace

TEST(LocalizedStringTest, NamesRoundTripAndOnlyExactNamesMatch)
{
    EXPECT_EQ(allLocalizedStrings().size(), static_cast<size_t>(localizedStringCount));
    for (const LocalizedString key : allLocalizedStrings())
        ASSERT_EQ(localizedStringFromName(localizedStringName(key)), key);
    EXPECT_EQ(localizedStringName(LocalizedString::tabGeneral), QStringLiteral("tabGeneral"));
    for (const char* other : {"TabGeneral", "tabGeneral ", "", "tab"})
        EXPECT_FALSE(localizedStringFromName(QString::fromLatin1(other))) << other;
}

TEST(AppLanguageTest, CodesMatchExactly)
{
    EXPECT_EQ(appLanguageFromCode(QStringLiteral("cs")), AppLanguage::czech);
    EXPECT_EQ(appLanguageFromCode(QStringLiteral("sk")), AppLanguage::slovak);
    EXPECT_EQ(appLanguageFromCode(QStringLiteral("en")), AppLanguage::english);
    for (const char* other : {"CS", "de", "", "en-US"})
        EXPECT_FALSE(appLanguageFromCode(QString::fromLatin1(other))) << other;
    EXPECT_EQ(appLanguageDisplayName(AppLanguage::slovak), QStringLiteral("Slovenčina"));
    EXPECT_EQ(appLanguageFlag(AppLanguage::english), QStringLiteral("🇺🇸"));
}

TEST_F(LocalizationTest, LookupFallsBackToCzechThenToTheKeyName)
{
    const auto key = LocalizedString::tabGeneral;
    struct Case {
        const char* name;
        AppLanguage language;
        std::map<AppLanguage, Table> tables;
        QString expected;
    };
    const Table czech {{"tabGeneral", "Obecné"}};
    const std::vector<Case> cases = {
        {"slovak text present", AppLanguage::slovak,
         {{AppLanguage::czech, czech}, {AppLanguage::slovak, {{"tabGeneral", "Všeobecné"}}}}, "Všeobecné"},
        {"english missing, czech present", AppLanguage::english,
         {{AppLanguage::czech, czech}, {AppLanguage::english, {}}}, "Obecné"},
        {"czech missing", AppLanguage::czech, {{AppLanguage::czech, {}}}, "tabGeneral"},
        {"missing everywhere", AppLanguage::slovak, {{AppLanguage::czech, {}}, {AppLanguage::slovak, {}}},
         "tabGeneral"},
        {"english text equal to its key", AppLanguage::english,
         {{AppLanguage::czech, czech}, {AppLanguage::english, {{"tabGeneral", "tabGeneral"}}}}, "Obecné"},
        {"no slovak table at all", AppLanguage::slovak, {{AppLanguage::czech, czech}}, "Obecné"},
        {"empty text is a text", AppLanguage::english,
         {{AppLanguage::czech, czech}, {AppLanguage::english, {{"tabGeneral", ""}}}}, ""},
    };
    for (const Case& c : cases) {
        Tables tables {c.tables, {}};
        defaults.setValue(QStringLiteral("appLanguage"), appLanguageCode(c.language));
        LocalizationManager manager(tables.source());
        EXPECT_EQ(manager.text(key), c.expected) << c.name;
    }
}

TEST_F(LocalizationTest, TablesLoadOncePerLanguageButAMissingTableIsSoughtAgain)
{
    Tables tables {{{AppLanguage::czech, {{"tabGeneral", "Obecné"}}}}, {}};
    defaults.setValue(QStringLiteral("appLanguage"), QStringLiteral("sk"));
    LocalizationManager manager(tables.source());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(manager.text(LocalizedString::tabGeneral), QStringLiteral("Obecné"));
    EXPECT_EQ(tables.loads[AppLanguage::czech], 1);
    EXPECT_EQ(tables.loads[AppLanguage::slovak], 3);
}

TEST_F(LocalizationTest, StoredLanguageIsReadAtCreationAndUnknownCodesGiveCzech)
{
    struct Case {
        std::optional<QString> stored;
        AppLanguage expected;
    };
    for (const Case& c : std::vector<Case> {{std::nullopt, AppLanguage::czech},
                                            {QStringLiteral("en"), AppLanguage::english},
                                            {QStringLiteral("de"), AppLanguage::czech},
                                            {QStringLiteral(""), AppLanguage::czech}}) {
        if (c.stored)
            defaults.setValue(QStringLiteral("appLanguage"), *c.stored);
        else
            defaults.remove(QStringLiteral("appLanguage"));
        Tables tables;
        LocalizationManager manager(tables.source());
        EXPECT_EQ(manager.currentLanguage(), c.expected) << c.stored.value_or("(none)").toStdString();
        // The stored value stays until the user picks a language.
        EXPECT_EQ(defaults.string(QStringLiteral("appLanguage")), c.stored);
    }
}

TEST_F(LocalizationTest, EveryWriteNotifiesStoresAndQueuesTheRefresh)
{
    Tables tables {{{AppLanguage::czech, {{"tabGeneral", "Obecné"}}},
                    {AppLanguage::english, {{"tabGeneral", "General"}}}},
                   {}};
    LocalizationManager manager(tables.source());
    int changed = 0;
    int refresh = 0;
    QString textSeenByObserver;
    QObject::connect(&manager, &LocalizationManager::currentLanguageChanged, &manager, [&] {
        ++changed;
        textSeenByObserver = manager.text(LocalizedString::tabGeneral);
    });
    QObject::connect(&manager, &LocalizationManager::builtInTextsRefreshRequested, &manager, [&] { ++refresh; });

    manager.setCurrentLanguage(AppLanguage::english);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(textSeenByObserver, QStringLiteral("General"));
    EXPECT_EQ(defaults.string(QStringLiteral("appLanguage")), QStringLiteral("en"));
    EXPECT_EQ(refresh, 0) << "the refresh is queued, not run inside the write";
    QCoreApplication::processEvents();
    EXPECT_EQ(refresh, 1);

    // Choosing the language already chosen stores it and refreshes again.
    defaults.remove(QStringLiteral("appLanguage"));
    manager.setCurrentLanguage(AppLanguage::english);
    QCoreApplication::processEvents();
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(refresh, 2);
    EXPECT_EQ(defaults.string(QStringLiteral("appLanguage")), QStringLiteral("en"));
}

TEST(LocalizationTableTest, MalformedTablesAreRejectedWithAReason)
{
    struct Case {
        const char* json;
        bool parses;
        int entries;
    };
    for (const Case& c : std::vector<Case> {{R"({"add": "Přidat", "back": "Zpět"})", true, 2},
                                            {R"({"add": "Přidat", "back": 3})", true, 1},
                                            {R"(["add"])", false, 0},
                                            {R"({"add": )", false, 0},
                                            {"", false, 0}}) {
        QString error;
        const auto table = LocalizationManager::parseTable(QByteArray(c.json), &error);
        EXPECT_EQ(table.has_value(), c.parses) << c.json;
        if (table) {
            EXPECT_EQ(table->size(), c.entries) << c.json;
        }
        EXPECT_EQ(error.isEmpty(), c.parses && c.entries == 2) << c.json;
    }
}
