// Qt's own texts and the formats of numbers follow the interface language.
#include "app/InterfaceLanguage.h"

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>

namespace parlen {

namespace {

class InterfaceLanguageTest : public ::testing::Test {
protected:
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
};

} // namespace

TEST_F(InterfaceLanguageTest, QtsOwnTextsAndNumbersFollowTheLanguageAtOnce)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFileInfo::exists(folder + QStringLiteral("/qtbase_cs.qm")))
        GTEST_SKIP() << "Qt's translations are not installed (qt6-translations-l10n)";
    localization.setCurrentLanguage(AppLanguage::czech);
    InterfaceLanguage language;
    EXPECT_TRUE(language.qtTranslationInstalled());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Zrušit"));
    EXPECT_EQ(QLocale().toString(1.5, 'f', 1), QStringLiteral("1,5"));

    localization.setCurrentLanguage(AppLanguage::slovak);
    EXPECT_TRUE(language.qtTranslationInstalled());
    EXPECT_EQ(QLocale().language(), QLocale::Slovak);

    localization.setCurrentLanguage(AppLanguage::english);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    EXPECT_EQ(QLocale().toString(1.5, 'f', 1), QStringLiteral("1.5"));
}

TEST_F(InterfaceLanguageTest, WithoutQtsTranslationsTheProgramStillRuns)
{
    localization.setCurrentLanguage(AppLanguage::czech);
    InterfaceLanguage language(QDir::tempPath() + QStringLiteral("/parlen-no-translations-here"));
    EXPECT_FALSE(language.qtTranslationInstalled());
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    EXPECT_EQ(QLocale().toString(1.5, 'f', 1), QStringLiteral("1,5")) << "the formats follow all the same";
}

} // namespace parlen
