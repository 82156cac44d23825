// Every page of the settings window drawn on an X server in each language
// and appearance: the window shows, the page fills the content area, and
// nothing is drawn outside it. Set PARLEN_SCREENSHOT_DIR to keep the pictures.

#include "app/SettingsPageRegistrations.h"
#include "core/system/KeychainManager.h"
#include "messages/CommunityStatsClient.h"
#include "platform/AppShell.h"
#include "platform/DesktopLoneKeys.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/GlobalShortcuts.h"
#include "sync/SyncAccount.h"
#include "ui/settings/AboutSettingsTab.h"
#include "ui/settings/ApiSettingsTab.h"
#include "ui/settings/DesktopShortcutsSection.h"
#include "ui/settings/DictationSettingsTab.h"
#include "ui/settings/OfflineModelSection.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/SettingsSidebar.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWidgets.h"

#include "ui/settings/SettingsTestEnvironment.h"
#include "support/AccessibleNames.h"
#include "support/FakeHttpServer.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

using namespace parlen;

namespace {

class SettingsScreensTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    ScopedSettingsPages pages;
    QtAppShell shell;
    ScopedInstall<AppShell> installShell { shell };

    SettingsScreensTest() { registerSettingsPages(); }
    ~SettingsScreensTest() override { shell.setAppearance(AppShell::Appearance::light); }

    static QString screenshotDir() { return qEnvironmentVariable("PARLEN_SCREENSHOT_DIR"); }

    // Every page in both appearances and languages; `prepare` runs on each page
    // before it is drawn, `name` tells the pictures apart; the window has `size`.
    void drawEveryPage(const QList<SettingsTab>& tabs, const QString& name, const std::function<void(QWidget*)>& prepare,
                       QSize size = QSize(950, 700))
    {
        SettingsView view;
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        for (const char* appearance : { "light", "dark" }) {
            const bool dark = QLatin1String(appearance) == QLatin1String("dark");
            shell.setAppearance(dark ? AppShell::Appearance::dark : AppShell::Appearance::light);
            for (AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
                environment.localization.setCurrentLanguage(language);
                QCoreApplication::processEvents();
                for (SettingsTab tab : tabs) {
                    view.selectTab(tab);
                    prepare(view.currentPage());
                    QTest::qWait(50);
                    const QImage image = view.grab().toImage();
                    ASSERT_EQ(image.size(), view.size() * view.devicePixelRatioF());
                    // The page fills the area right of the sidebar.
                    EXPECT_GE(view.currentPage()->width(), view.width() - 221) << settingsTabRawValue(tab).toStdString();
                    // Screen readers hear the page in the interface language.
                    EXPECT_EQ(test::englishAccessibleTexts(view), QStringList())
                        << settingsTabRawValue(tab).toStdString() << " " << appLanguageCode(language).toStdString();
                    if (!screenshotDir().isEmpty()) {
                        QDir().mkpath(screenshotDir());
                        image.save(QStringLiteral("%1/%2%3-%4-%5.png")
                                       .arg(screenshotDir(), settingsTabRawValue(tab), name, appLanguageCode(language),
                                            QLatin1String(appearance)));
                    }
                }
            }
        }
    }
};

} // namespace

TEST_F(SettingsScreensTest, EveryPageInEachLanguageAndAppearance)
{
    drawEveryPage({ allSettingsTabs.begin(), allSettingsTabs.end() }, QString(), [](QWidget*) { });
}

TEST_F(SettingsScreensTest, TheWakePhrasesOpen)
{
    environment.store.setVoiceActivationEnabled(true);
    drawEveryPage({ SettingsTab::dictation }, QStringLiteral("-phrases"), [](QWidget* page) {
        page->findChild<VoiceActivationSection*>()->setPhrasesExpanded(true);
    });
}

// In a Wayland session: the keys the desktop bound, and the commands to bind.
TEST_F(SettingsScreensTest, TheDesktopShortcutsInAWaylandSession)
{
    FakeGlobalKeyMonitor keyboard;
    keyboard.available = GlobalKeyMonitor::Availability::waylandSession;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    FakeGlobalShortcuts shortcuts;
    shortcuts.bound = { { QStringLiteral("dictation"), QStringLiteral("Dictate (hold)"), QStringLiteral("Ctrl+Alt+D") },
                        { QStringLiteral("command"), QStringLiteral("Command mode (hold)"), QStringLiteral("Ctrl+Alt+E") } };
    shortcuts.configurable = true;
    shortcuts.current = GlobalShortcuts::State::active;
    ScopedInstall<GlobalShortcuts> installShortcuts { shortcuts };
    drawEveryPage({ SettingsTab::dictation }, QStringLiteral("-wayland"), [](QWidget* page) {
        auto* section = page->findChild<DesktopShortcutsSection*>();
        section->refresh();
        if (auto* scroll = page->findChild<QScrollArea*>())
            scroll->ensureWidgetVisible(section->labwcLabel());
    });
}

// The desktop opens its menu on right Super pressed alone (Cinnamon), and the
// dictation key is right Super: the page says so under the keys.
TEST_F(SettingsScreensTest, ADictationKeyTheDesktopActsOnAlone)
{
    FakeDesktopLoneKeys desktop;
    desktop.bound = { { QStringLiteral("Super_L"), LoneKeyAction::menu }, { QStringLiteral("Super_R"), LoneKeyAction::menu } };
    ScopedInstall<DesktopLoneKeys> installDesktop { desktop };
    environment.store.setTriggerKey(QStringLiteral("rightCommand"));
    drawEveryPage({ SettingsTab::dictation }, QStringLiteral("-desktop-key"), [](QWidget* page) {
        auto* tab = qobject_cast<DictationSettingsTab*>(page);
        if (!tab)
            tab = page->findChild<DictationSettingsTab*>();
        ASSERT_TRUE(tab);
        EXPECT_TRUE(tab->desktopConflictNote()->isVisible());
    });
}

// The keyring stayed locked: the keys are there, behind the lock, not missing.
TEST_F(SettingsScreensTest, TheModelsPageWithTheKeyringLocked)
{
    environment.keyring.locked = true;
    drawEveryPage({ SettingsTab::api }, QStringLiteral("-locked"), [](QWidget* page) {
        auto* models = qobject_cast<ApiSettingsTab*>(page);
        ASSERT_TRUE(models);
        ASSERT_TRUE(test::waitUntil([&] { return !models->readingKeys(); }));
        EXPECT_EQ(models->transcriptionKeyRow()->field()->placeholderText(), L(LocalizedString::apiKeyLocked));
    });
}

// A key typed while the keyring would not take it: the field shows the stored key and says why.
TEST_F(SettingsScreensTest, TheModelsPageWithAKeyTheKeyringDidNotTake)
{
    environment.keyring.write(KeychainManager::serviceName, KeychainManager::sonioxAccount, "sx-stored-key");
    environment.keyring.failWrites = true;
    drawEveryPage({ SettingsTab::api }, QStringLiteral("-not-saved"), [](QWidget* page) {
        auto* models = qobject_cast<ApiSettingsTab*>(page);
        ASSERT_TRUE(models);
        ASSERT_TRUE(test::waitUntil([&] { return !models->readingKeys(); }));
        auto* notice = models->findChild<QLabel*>(QStringLiteral("sonioxKeyNotice"));
        ASSERT_TRUE(notice);
        if (notice->text() != L(LocalizedString::apiKeyNotChanged)) {
            QTest::keyClicks(models->transcriptionKeyRow()->field(), QStringLiteral("-typed"));
            models->flushKeys();
        }
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(models->transcriptionKeyRow()->key(), QStringLiteral("sx-stored-key"));
    });
}

TEST_F(SettingsScreensTest, TheOfflineModels)
{
    struct Engine : test::FakeLocalWhisperService {
        using LocalWhisperService::setDownloadProgress;
        using LocalWhisperService::setErrorMessage;
    } engine;
    ScopedInstall<LocalWhisperService> installEngine { engine };
    engine.setDownloadedModels({ WhisperModelSize::small, WhisperModelSize::largev3turbo });
    engine.setActiveModel(WhisperModelSize::small);
    engine.setDownloadingModel(WhisperModelSize::medium);
    engine.setDownloadProgress(0.426);
    engine.setErrorMessage(QStringLiteral("The previous download failed: the connection was lost."));
    environment.store.setOfflineModeEnabled(true);
    drawEveryPage({ SettingsTab::api }, QStringLiteral("-offline"), [](QWidget* page) {
        // The card sits at the foot of the page.
        auto* card = page->findChild<OfflineModelSection*>();
        if (auto* area = page->findChild<QScrollArea*>())
            area->ensureWidgetVisible(card->localModelRow());
    });
}

// The smallest window, as on a 1280×720 screen: the page opens on the running
// download's row by itself.
TEST_F(SettingsScreensTest, ARunningDownloadOnASmallScreen)
{
    struct Engine : test::FakeLocalWhisperService {
        using LocalWhisperService::setDownloadProgress;
    } engine;
    ScopedInstall<LocalWhisperService> installEngine { engine };
    engine.setDownloadingModel(WhisperModelSize::largev3turbo);
    engine.setDownloadProgress(0.426);
    environment.store.setOfflineModeEnabled(true);
    drawEveryPage(
        { SettingsTab::api }, QStringLiteral("-download-small"),
        [](QWidget* page) {
            QCoreApplication::processEvents();
            auto* area = page->findChild<QScrollArea*>();
            const QWidget* row = page->findChild<OfflineModelSection*>()->modelRow(WhisperModelSize::largev3turbo);
            const QRect shown(row->mapTo(area->viewport(), QPoint(0, 0)), row->size());
            EXPECT_TRUE(area->viewport()->rect().contains(shown));
        },
        SettingsView::minimumFrameSize);
}

// A search lists the pages whose texts hold its word, the shown page stays.
TEST_F(SettingsScreensTest, ASearchForAWordOfThePages)
{
    drawEveryPage({ SettingsTab::general }, QStringLiteral("-search"), [this](QWidget* page) {
        auto* view = qobject_cast<SettingsView*>(page->window());
        ASSERT_TRUE(view);
        const bool czech = environment.localization.currentLanguage() == AppLanguage::czech;
        view->setSearchText(czech ? QStringLiteral("klávesa") : QStringLiteral("key"));
        EXPECT_TRUE(view->sidebarItem(SettingsTab::dictation)->isVisible());
        EXPECT_TRUE(view->sidebarItem(SettingsTab::shortcuts)->isVisible());
        EXPECT_EQ(view->currentTab(), SettingsTab::general);
    });
}

// A search that finds only About, at the foot of the sidebar: no "no
// results" beside it.
TEST_F(SettingsScreensTest, ASearchThatFindsOnlyAbout)
{
    drawEveryPage({ SettingsTab::general }, QStringLiteral("-search-about"), [this](QWidget* page) {
        auto* view = qobject_cast<SettingsView*>(page->window());
        ASSERT_TRUE(view);
        const bool czech = environment.localization.currentLanguage() == AppLanguage::czech;
        view->setSearchText(czech ? QStringLiteral("záloh") : QStringLiteral("updates"));
        EXPECT_TRUE(view->sidebarItem(SettingsTab::about)->isVisible());
        EXPECT_FALSE(view->sidebarItem(SettingsTab::general)->isVisible());
        EXPECT_FALSE(view->noResultsLabel()->isVisible());
    });
}

TEST_F(SettingsScreensTest, TheAboutPageWithTotalsAndContacts)
{
    test::FakeHttpServer server;
    server.setHandler([](const test::RecordedRequest&) {
        return test::HttpResponse::json(200, R"({"words": 2345678, "hours": 4321.6, "recordings": 90210})");
    });
    CommunityStatsClient stats { CommunityStatsClient::Endpoint { QUrl(server.baseUrl().toString() + "/stats"), "key" } };
    ScopedInstall<CommunityStatsService> installStats { stats };
    const MakerContacts contacts { QStringLiteral("Jana Nováková"), QStringLiteral("jana@example.cz"),
                                   QStringLiteral("+420 601 234 567"), QStringLiteral("https://example.cz"),
                                   QStringLiteral("https://profiles.example.com/jana"), QStringLiteral("Profiles") };
    registerSettingsPage(SettingsTab::about, [contacts] { return new AboutSettingsTab(contacts); });
    drawEveryPage({ SettingsTab::about }, QStringLiteral("-totals"), [](QWidget* page) {
        auto* about = qobject_cast<AboutSettingsTab*>(page);
        ASSERT_TRUE(about);
        EXPECT_TRUE(test::waitUntil([about] { return about->statisticsBox()->isVisible(); }));
        EXPECT_EQ(about->contactRow()->findChildren<ContactIconButton*>().size(), 4);
    });
}

TEST_F(SettingsScreensTest, TheSyncAccountCanBeChanged)
{
    environment.defaults.setValue(SyncAccount::serverUrlKey, QStringLiteral("https://cloud.example.org/remote.php/dav/files/jana"));
    drawEveryPage({ SettingsTab::general }, QStringLiteral("-account"), [](QWidget* page) {
        EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("syncChangeAccountButton"))->isVisible());
    });
}
