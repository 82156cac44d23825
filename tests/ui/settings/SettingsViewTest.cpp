// The settings frame: the stored page, the sidebar, the search, the language
// and the page-hosting contract, with stand-in pages.

#include "ui/settings/SettingsView.h"

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/SettingsSidebar.h"
#include "ui/settings/SettingsWidgets.h"

#include "SettingsTestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QScreen>

using namespace parlen;
using Tab = SettingsTab;

namespace {

class SettingsViewTest : public ::testing::Test {
protected:
    // The frame follows the store's appearance setting.
    test::SettingsTestEnvironment environment;
    MemoryDefaults& defaults = environment.defaults;
    LocalizationManager& localization = environment.localization;
    ScopedSettingsPages pages;
    int made = 0;

    SettingsViewTest()
    {
        // Stand-in pages: a label naming the page, its title in the current language.
        for (Tab tab : allSettingsTabs) {
            if (tab == Tab::about)
                continue; // left without a factory: the placeholder
            registerSettingsPage(tab, [this, tab] {
                ++made;
                auto* page = new QLabel(settingsTabTitle(tab));
                page->setObjectName(settingsTabRawValue(tab));
                return page;
            });
        }
    }

    // Runs the deletions that the frame asked for.
    static bool gone(const QPointer<QWidget>& page)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page.isNull();
    }
    static QString shownName(const SettingsView& view) { return view.currentPage()->objectName(); }
    static QString shownText(const SettingsView& view) { return qobject_cast<QLabel*>(view.currentPage())->text(); }
    static QList<Tab> visibleEntries(const SettingsView& view)
    {
        QList<Tab> result;
        for (Tab tab : allSettingsTabs) {
            if (view.sidebarItem(tab)->isVisibleTo(const_cast<SettingsView*>(&view)))
                result.append(tab);
        }
        return result;
    }
    static QList<Tab> all() { return QList<Tab>(allSettingsTabs.begin(), allSettingsTabs.end()); }
};

} // namespace

TEST_F(SettingsViewTest, OpensOnTheStoredPage)
{
    struct Case {
        std::optional<const char*> stored;
        Tab expected;
    };
    for (const Case& c : { Case { std::nullopt, Tab::general }, Case { "history", Tab::history },
                           Case { "settings", Tab::general }, Case { "textExpansion", Tab::textExpansion } }) {
        if (c.stored)
            defaults.setValue(SettingsView::selectedTabKey, QString::fromLatin1(*c.stored));
        else
            defaults.remove(SettingsView::selectedTabKey);
        SettingsView view;
        EXPECT_EQ(view.currentTab(), c.expected) << c.stored.value_or("nothing");
        EXPECT_EQ(shownName(view), settingsTabRawValue(c.expected));
        for (Tab tab : allSettingsTabs)
            EXPECT_EQ(view.sidebarItem(tab)->isSelected(), tab == c.expected);
    }
}

TEST_F(SettingsViewTest, ClickingAnEntryStoresItAtOnceAndMakesThePageAfresh)
{
    SettingsView view;
    test::showActive(view);
    QPointer<QWidget> general = view.currentPage();
    QTest::mouseClick(view.sidebarItem(Tab::dictionary), Qt::LeftButton);
    EXPECT_EQ(defaults.string(SettingsView::selectedTabKey), QStringLiteral("dictionary"));
    EXPECT_EQ(shownName(view), QStringLiteral("dictionary"));
    EXPECT_TRUE(view.sidebarItem(Tab::dictionary)->isSelected());
    EXPECT_FALSE(view.sidebarItem(Tab::general)->isSelected());
    EXPECT_TRUE(test::waitUntil([&] { return gone(general); })); // the page left is destroyed

    // Clicking the shown page again keeps it; selecting it anew after another makes a new one.
    const int before = made;
    QTest::mouseClick(view.sidebarItem(Tab::dictionary), Qt::LeftButton);
    EXPECT_EQ(made, before);
    QTest::mouseClick(view.sidebarItem(Tab::history), Qt::LeftButton);
    QTest::mouseClick(view.sidebarItem(Tab::dictionary), Qt::LeftButton);
    EXPECT_EQ(made, before + 2);

    // A new frame (the next run of the program) opens there.
    SettingsView next;
    EXPECT_EQ(next.currentTab(), Tab::dictionary);
}

TEST_F(SettingsViewTest, FollowsThePageStoredWhileItIsOpen)
{
    SettingsView view;
    test::showActive(view);
    defaults.setValue(SettingsView::selectedTabKey, QStringLiteral("presets"));
    view.showStoredTab();
    EXPECT_EQ(view.currentTab(), Tab::presets);
    EXPECT_EQ(shownName(view), QStringLiteral("presets"));
    // Showing the window again also follows it.
    view.hide();
    defaults.setValue(SettingsView::selectedTabKey, QStringLiteral("history"));
    view.show();
    EXPECT_EQ(shownName(view), QStringLiteral("history"));
}

TEST_F(SettingsViewTest, APageWithoutAFactoryShowsItsTitle)
{
    defaults.setValue(SettingsView::selectedTabKey, QStringLiteral("about"));
    SettingsView view;
    auto* placeholder = qobject_cast<SettingsPage*>(view.currentPage());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->titleLabel()->text(), settingsTabTitle(Tab::about));
}

TEST_F(SettingsViewTest, TheSearchNarrowsTheEntriesButNeverThePage)
{
    localization.setCurrentLanguage(AppLanguage::english);
    defaults.setValue(SettingsView::selectedTabKey, QStringLiteral("general"));
    SettingsView view;
    test::showActive(view);
    EXPECT_EQ(visibleEntries(view), all());
    EXPECT_FALSE(view.searchField()->clearButton()->isVisibleTo(&view));
    EXPECT_FALSE(view.noResultsLabel()->isVisibleTo(&view));

    QTest::keyClicks(view.searchField()->lineEdit(), QStringLiteral("whisper"));
    EXPECT_EQ(visibleEntries(view), QList<Tab> { Tab::api });
    EXPECT_TRUE(view.searchField()->clearButton()->isVisibleTo(&view));
    EXPECT_EQ(view.currentTab(), Tab::general); // filtered out, still shown
    EXPECT_EQ(shownName(view), QStringLiteral("general"));

    // About, at the foot, is a result too: nothing says there are none.
    view.setSearchText(QStringLiteral("version"));
    EXPECT_EQ(visibleEntries(view), QList<Tab> { Tab::about });
    EXPECT_FALSE(view.noResultsLabel()->isVisibleTo(&view));

    view.setSearchText(QStringLiteral("qqqq"));
    EXPECT_TRUE(visibleEntries(view).isEmpty());
    EXPECT_TRUE(view.noResultsLabel()->isVisibleTo(&view));
    EXPECT_EQ(view.noResultsLabel()->text(), L(LocalizedString::noResults));

    QTest::mouseClick(view.searchField()->clearButton(), Qt::LeftButton);
    EXPECT_EQ(view.searchText(), QString());
    EXPECT_EQ(visibleEntries(view), all());
    EXPECT_FALSE(view.noResultsLabel()->isVisibleTo(&view));
    EXPECT_EQ(shownName(view), QStringLiteral("general"));
}

TEST_F(SettingsViewTest, OpensWithTheFocusOnThePageEntryNotInTheSearchField)
{
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        SettingsView view;
        test::showActive(view);
        if (opening == 1) {
            // Closed with the focus in the search field and opened again.
            view.searchField()->lineEdit()->setFocus();
            view.hide();
            test::showActive(view);
        }
        QWidget* focused = view.focusWidget();
        ASSERT_TRUE(focused);
        EXPECT_FALSE(qobject_cast<QLineEdit*>(focused)) << "a caret would blink in a window nobody typed into";
        EXPECT_EQ(focused->objectName(), QStringLiteral("sidebarItem_") + settingsTabRawValue(view.currentTab()));
    }
}

TEST_F(SettingsViewTest, CtrlFPutsTheFocusIntoTheSearchField)
{
    auto* field = new QLineEdit;
    registerSettingsPage(Tab::general, [&field] { return field; });
    SettingsView view;
    test::showActive(view);
    field->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return field->hasFocus(); }, 2000));
    QTest::keyClick(field, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(view.searchField()->lineEdit()->hasFocus());
}

TEST_F(SettingsViewTest, EscapeClearsTheSearchButNeverClosesTheWindowWhichOpensCentredOnce)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new SettingsView;
    layout->addWidget(view);
    window.move(0, 0);
    test::showActive(window);
    const QRect free = window.screen()->availableGeometry();
    // Centred where it fits; on a smaller screen its top-left corner (the
    // title bar) stays on the screen.
    if (window.frameGeometry().width() <= free.width() && window.frameGeometry().height() <= free.height()) {
        EXPECT_LE((window.frameGeometry().center() - free.center()).manhattanLength(), 2);
    } else {
        EXPECT_GE(window.frameGeometry().top(), free.top());
        EXPECT_GE(window.frameGeometry().left(), free.left());
    }

    window.move(free.topLeft());
    window.hide();
    test::showActive(window);
    EXPECT_EQ(window.pos(), free.topLeft()); // a moved window stays where it was put

    QLineEdit* search = view->searchField()->lineEdit();
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("zkratka"));
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_TRUE(search->text().isEmpty()) << "Escape clears the search";
    EXPECT_TRUE(window.isVisible());
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_TRUE(window.isVisible()) << "and never closes the window from inside a control";

    // A search left when the window was closed is gone when it opens again.
    view->setSearchText(QStringLiteral("zkratka"));
    window.hide();
    test::showActive(window);
    EXPECT_TRUE(view->searchText().isEmpty());
}

TEST_F(SettingsViewTest, TitlesFollowTheLanguageAndThePageIsMadeAgain)
{
    localization.setCurrentLanguage(AppLanguage::czech);
    SettingsView view;
    test::showActive(view);
    EXPECT_EQ(view.sidebarItem(Tab::general)->title(), QStringLiteral("Obecné"));
    QPointer<QWidget> before = view.currentPage();

    localization.setCurrentLanguage(AppLanguage::english);
    ASSERT_TRUE(test::waitUntil([&] { return gone(before); }));
    EXPECT_EQ(view.sidebarItem(Tab::general)->title(), QStringLiteral("General"));
    EXPECT_EQ(shownText(view), QStringLiteral("General"));
    EXPECT_EQ(view.searchField()->lineEdit()->placeholderText(), L(LocalizedString::searchPlaceholder));
    // One language at a time, the models page too.
    const std::map<AppLanguage, QString> models { { AppLanguage::czech, QStringLiteral("Modely") },
                                                  { AppLanguage::slovak, QStringLiteral("Modely") },
                                                  { AppLanguage::english, QStringLiteral("Models") } };
    for (AppLanguage language : allAppLanguages) {
        localization.setCurrentLanguage(language);
        QCoreApplication::processEvents();
        EXPECT_EQ(view.sidebarItem(Tab::api)->title(), models.at(language));
    }
}

TEST_F(SettingsViewTest, AboutSitsAtTheFootAndNoEntryShowsABadge)
{
    SettingsView view;
    test::showActive(view, SettingsView::minimumFrameSize);
    const SidebarItem* about = view.sidebarItem(Tab::about);
    for (Tab tab : allSettingsTabs) {
        if (tab != Tab::about) {
            EXPECT_LT(view.sidebarItem(tab)->mapTo(&view, QPoint()).y(), about->mapTo(&view, QPoint()).y());
        }
    }
    EXPECT_GT(about->mapTo(&view, QPoint()).y(), view.height() - 80);
    EXPECT_EQ(view.minimumSize(), SettingsView::minimumFrameSize);
}
