// The sidebar search over each page's keywords, in every interface language.

#include "ui/settings/SettingsSearch.h"

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

using namespace parlen;
using Tab = SettingsTab;

namespace {

class SettingsSearchTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };

    static QList<Tab> listed()
    {
        return { Tab::general, Tab::dictation, Tab::shortcuts, Tab::presets, Tab::dictionary, Tab::textExpansion,
                 Tab::history, Tab::api };
    }
    static QList<Tab> all() { return QList<Tab>(allSettingsTabs.begin(), allSettingsTabs.end()); }
};

} // namespace

TEST_F(SettingsSearchTest, QueriesKeepThePagesWhoseKeywordsContainThem)
{
    struct Case {
        const char* query;
        QList<Tab> expected;
    };
    const QList<Case> cases {
        { "", all() },
        { "WHISPER", { Tab::api } },
        { "whisper", { Tab::api } },
        { "caps lock", { Tab::dictation } },
        { "{čas}", { Tab::textExpansion } },
        { "csv", { Tab::history } },
        { "klávesová", { Tab::shortcuts } },
        { "qqqq", {} },
    };
    for (AppLanguage language : allAppLanguages) {
        localization.setCurrentLanguage(language);
        for (const Case& c : cases) {
            EXPECT_EQ(filteredTabs(all(), QString::fromUtf8(c.query)), c.expected)
                << c.query << " in " << appLanguageCode(language).toStdString();
        }
    }
}

TEST_F(SettingsSearchTest, AccentsAreNotFolded)
{
    for (AppLanguage language : allAppLanguages) {
        localization.setCurrentLanguage(language);
        EXPECT_TRUE(tabMatches(Tab::api, QStringLiteral("klíč")));
        EXPECT_FALSE(searchKeywords(Tab::api).contains(QStringLiteral("klic")));
        EXPECT_FALSE(filteredTabs(all(), QStringLiteral("klic")).contains(Tab::api));
    }
}

TEST_F(SettingsSearchTest, VersionFindsOnlyAbout)
{
    localization.setCurrentLanguage(AppLanguage::czech);
    EXPECT_TRUE(filteredTabs(listed(), QStringLiteral("verze")).isEmpty());
    EXPECT_EQ(filteredTabs({ Tab::about }, QStringLiteral("verze")), QList<Tab> { Tab::about });
}

TEST_F(SettingsSearchTest, TheQueryIsNotTrimmed)
{
    localization.setCurrentLanguage(AppLanguage::english);
    // Every page that keeps a single space has a keyword with a space in it.
    const QList<Tab> kept = filteredTabs(all(), QStringLiteral(" "));
    for (Tab tab : all()) {
        const QStringList keywords = searchKeywords(tab);
        const bool hasSpace = std::any_of(keywords.cbegin(), keywords.cend(),
                                          [](const QString& k) { return k.contains(u' '); });
        EXPECT_EQ(kept.contains(tab), hasSpace) << settingsTabRawValue(tab).toStdString();
    }
    EXPECT_TRUE(kept.contains(Tab::dictation)); // "caps lock"
    EXPECT_FALSE(filteredTabs(all(), QStringLiteral(" whisper")).contains(Tab::api));
}

TEST_F(SettingsSearchTest, LocalizedKeywordsFollowTheInterfaceLanguage)
{
    const QString czechTitle = localization.text(LocalizedString::tabGeneral, AppLanguage::czech).toLower();
    const QString englishTitle = localization.text(LocalizedString::tabGeneral, AppLanguage::english).toLower();
    ASSERT_NE(czechTitle, englishTitle);
    localization.setCurrentLanguage(AppLanguage::czech);
    EXPECT_TRUE(filteredTabs(all(), czechTitle).contains(Tab::general));
    EXPECT_FALSE(filteredTabs(all(), englishTitle).contains(Tab::general));
    localization.setCurrentLanguage(AppLanguage::english);
    EXPECT_TRUE(filteredTabs(all(), englishTitle).contains(Tab::general));
    // The models page is named in the interface language.
    EXPECT_EQ(searchKeywords(Tab::api).first(), L(LocalizedString::tabModels));
}

TEST_F(SettingsSearchTest, KeywordsAreTitleThenKeyTextsThenExtraWords)
{
    localization.setCurrentLanguage(AppLanguage::slovak);
    for (Tab tab : all()) {
        const QStringList keywords = searchKeywords(tab);
        ASSERT_EQ(keywords.size(), 1 + searchKeywordKeys(tab).size() + searchExtraWords(tab).size());
        EXPECT_EQ(keywords.first(), settingsTabTitle(tab));
        EXPECT_EQ(keywords.mid(1, searchKeywordKeys(tab).size()).first(), L(searchKeywordKeys(tab).first()));
        EXPECT_EQ(keywords.mid(1 + searchKeywordKeys(tab).size()), searchExtraWords(tab));
        EXPECT_LE(keywords.size(), 25);
    }
}

TEST_F(SettingsSearchTest, RawValuesNameExactlyTheNinePages)
{
    for (Tab tab : all())
        EXPECT_EQ(settingsTabFromRawValue(settingsTabRawValue(tab)), tab);
    EXPECT_EQ(settingsTabRawValue(Tab::textExpansion), QStringLiteral("textExpansion"));
    for (const char* raw : { "settings", "", "General", "about " })
        EXPECT_FALSE(settingsTabFromRawValue(QString::fromLatin1(raw)).has_value()) << raw;
}
