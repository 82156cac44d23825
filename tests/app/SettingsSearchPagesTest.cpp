// The settings window's search over the real pages, registered as the
// program registers them: a word of a label, a switch or a title finds its
// page, in the interface language, whether or not a keyword names it.
#include "app/SettingsPageRegistrations.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/SettingsSearch.h"
#include "ui/settings/SettingsSidebar.h"
#include "ui/settings/SettingsView.h"

#include "ui/settings/SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

namespace parlen {

namespace {

class SettingsSearchPagesTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    ScopedSettingsPages pages;

    SettingsSearchPagesTest() { registerSettingsPages(); }

    // The pages whose sidebar entries the window lists for `query`, typed into its search field.
    static QList<SettingsTab> listed(SettingsView& view, const QString& query)
    {
        view.searchField()->lineEdit()->clear();
        view.searchField()->lineEdit()->insert(query);
        QList<SettingsTab> tabs;
        for (SettingsTab tab : allSettingsTabs) {
            if (view.sidebarItem(tab)->isVisibleTo(&view))
                tabs.append(tab);
        }
        return tabs;
    }
};

} // namespace

TEST_F(SettingsSearchPagesTest, WordsOfThePagesFindThem)
{
    struct Case {
        AppLanguage language;
        const char* query;
        QList<SettingsTab> pages;
    };
    using T = SettingsTab;
    const QList<Case> cases {
        { AppLanguage::czech, "zvuk", { T::dictation } }, // Zvukové signály
        { AppLanguage::czech, "panel", { T::dictation } }, // Panel po diktování
        { AppLanguage::czech, "hlasov", { T::dictation } }, // Hlasová aktivace
        { AppLanguage::czech, "synchron", { T::general } }, // Synchronizace mezi zařízeními
        { AppLanguage::czech, "statistik", { T::about } }, // Sdílet anonymní statistiky
        { AppLanguage::czech, "záloh", { T::about } }, // Exportovat zálohu
        { AppLanguage::czech, "klávesa", { T::dictation, T::shortcuts } }, // Spouštěcí klávesy, Klávesové zkratky
        { AppLanguage::czech, "kláves", { T::dictation, T::shortcuts } },
        { AppLanguage::slovak, "zvuk", { T::dictation } },
        { AppLanguage::slovak, "hlasov", { T::dictation } },
        { AppLanguage::slovak, "synchroniz", { T::general } },
        { AppLanguage::slovak, "záloh", { T::about } },
        { AppLanguage::english, "sound", { T::dictation } },
        { AppLanguage::english, "voice activation", { T::dictation } },
        { AppLanguage::english, "post-dictation panel", { T::dictation } },
        { AppLanguage::english, "sync", { T::general } },
        { AppLanguage::english, "backup", { T::about } },
        { AppLanguage::english, "statistics", { T::about } },
        { AppLanguage::english, "average speed", { T::history } },
    };
    SettingsView view;
    for (const Case& c : cases) {
        environment.localization.setCurrentLanguage(c.language);
        QCoreApplication::processEvents(); // the window follows the language
        const QList<SettingsTab> found = listed(view, QString::fromUtf8(c.query));
        for (SettingsTab page : c.pages)
            EXPECT_TRUE(found.contains(page)) << c.query << " in " << appLanguageCode(c.language).toStdString() << " should find "
                                              << settingsTabRawValue(page).toStdString();
    }
    // A word no page shows finds nothing.
    EXPECT_TRUE(listed(view, QStringLiteral("qqqq")).isEmpty());
    EXPECT_TRUE(view.noResultsLabel()->isVisibleTo(&view));
}

// A search whose only hit is About (it sits at the foot of the sidebar) has
// found something: no "no results" beside it, in any interface language.
TEST_F(SettingsSearchPagesTest, AboutAloneIsAResult)
{
    struct Case {
        AppLanguage language;
        const char* query;
    };
    const Case cases[] = {
        { AppLanguage::czech, "statistik" },    { AppLanguage::czech, "záloh" },     { AppLanguage::czech, "verze" },
        { AppLanguage::english, "statistics" }, { AppLanguage::english, "updates" }, { AppLanguage::english, "version" },
        { AppLanguage::slovak, "záloh" },       { AppLanguage::slovak, "verzia" },
    };
    SettingsView view;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " in " + appLanguageCode(c.language).toStdString());
        environment.localization.setCurrentLanguage(c.language);
        QCoreApplication::processEvents(); // the window follows the language
        ASSERT_EQ(listed(view, QString::fromUtf8(c.query)), QList<SettingsTab> { SettingsTab::about });
        EXPECT_FALSE(view.noResultsLabel()->isVisibleTo(&view));
    }
}

// What the search reads of a page: what it says, not what the user typed.
TEST_F(SettingsSearchPagesTest, TheUsersOwnEntriesAreNotSearched)
{
    environment.localization.setCurrentLanguage(AppLanguage::english);
    SettingsView view;
    view.selectTab(SettingsTab::api);
    auto* field = view.currentPage()->findChild<QLineEdit*>(QStringLiteral("sonioxModel"));
    ASSERT_TRUE(field);
    field->setText(QStringLiteral("zzmodelzz"));
    EXPECT_TRUE(listed(view, QStringLiteral("zzmodelzz")).isEmpty());
    // The shown page is read as it is when the search begins.
    new QLabel(QStringLiteral("Xylophone"), view.currentPage());
    EXPECT_EQ(listed(view, QStringLiteral("xylophone")), QList<SettingsTab> { SettingsTab::api });
}

} // namespace parlen
