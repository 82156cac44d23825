// The application's launch, its first window, the shell's windows and quit,
// with the neighbouring services replaced by recording fakes.
#include "app/DesktopAppDelegate.h"

#include "app/SettingsPageRegistrations.h"
#include "base/OwnThread.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/services/Backups.h"
#include "core/services/DiskFullNotice.h"
#include "core/services/RecordingOverlay.h"
#include "core/system/KeychainManager.h"
#include "core/system/PermissionsManager.h"
#include "dictation/DictationManager.h"
#include "input/SoundFeedbackService.h"
#include "input/HotKeyManager.h"
#include "platform/Accessibility.h"
#include "platform/DesktopLoneKeys.h"
#include "platform/DesktopNotifications.h"
#include "platform/ApplicationWorkspace.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/HttpTransfer.h"
#include "platform/SleepWakeMonitor.h"
#include "processing/AppContextService.h"
#include "transcription/SonioxService.h"
#include "transcription/WhisperService.h"
#include "ui/settings/ApiSettingsTab.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/shell/PermissionRequestView.h"

#include "support/FakeHttpServer.h"
#include "support/FaultShim.h"
#include "support/FullDisk.h"
#include "support/PromptingKeyring.h"
#include "support/QtPrinters.h"
#include "support/ShellTestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <optional>
#include <memory>

namespace parlen {

namespace {

using namespace test;

struct CountingOverlay : RecordingOverlay {
    int setups = 0;
    int reinitializations = 0;
    void setup() override { ++setups; }
    void reinitialize() override { ++reinitializations; }
};

struct RecordingNotifications : DesktopNotifications {
    QStringList titles;
    QStringList bodies;
    void checkAvailable(QObject*, std::function<void(bool)> done) override { done(true); }
    void post(const DesktopNotification& notification, QObject*, std::function<void(std::optional<QString>)> done) override
    {
        titles << notification.title;
        bodies << notification.body;
        done(std::nullopt);
    }
};

// Whether a menu offers an item for `keys`.
bool offersShortcut(const QMenu& menu, const QKeySequence& keys)
{
    for (const QAction* action : menu.actions())
        if (action->shortcut() == keys)
            return true;
    return false;
}

// Keeps the application running with no window open once the program asks
// for it, as the program's own shell does, and puts Qt's rule back when it
// goes. Under Qt's rule (quit when the last window closes) the windows a quit
// closes post a second quit, which arrives after the application's loop has
// ended and makes every later event loop end at once.
struct WindowlessShell : QuietShell {
    const bool quitOnLastWindowClosed = QGuiApplication::quitOnLastWindowClosed();
    ~WindowlessShell() override { QGuiApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosed); }
    void keepRunningWithoutWindows() override { QGuiApplication::setQuitOnLastWindowClosed(false); }
};

struct RecordingBackups : AutomaticBackupService {
    int checks = 0;
    void performBackupIfNeeded() override { ++checks; }
};

class AppDelegateTest : public ::testing::Test, protected ShellTestEnvironment {
protected:
    void SetUp() override
    {
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), server.baseUrl().toString());
        delegate->setTrayAvailable(true);
        logs.clear();
    }
    void TearDown() override
    {
        // Windows go before the services they show.
        delegate.reset();
        settle();
    }

    // A user who finished onboarding and holds both permissions.
    void returningUser()
    {
        defaults.setValue(DesktopAppDelegate::hasCompletedOnboardingKey, true);
    }
    void launch()
    {
        delegate->finishStartUp();
        settle();
    }
    int indexOf(const QString& line) const { return logs.indexOf(line); }
    static bool visible(QWidget* window) { return window && window->isVisible(); }

    FakeGlobalKeyMonitor keyboard;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    HotKeyManager hotKeys;
    ScopedInstall<HotKeyManager> installHotKeys { hotKeys };
    CountingOverlay overlay;
    ScopedInstall<RecordingOverlay> installOverlay { overlay };
    RecordingBackups backups;
    ScopedInstall<AutomaticBackupService> installBackups { backups };
    UpdateService updates { QUrl(), QStringLiteral("0.1.0") };
    ScopedInstall<UpdateService> installUpdates { updates };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    FakeHttpServer server;
    WhisperService cloud;
    ScopedInstall<WhisperService> installCloud { cloud };
    PermissionsManager permissions;
    ScopedInstall<PermissionsManager> installPermissions { permissions };
    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibilityBus;
    ScopedInstall<Accessibility> installAccessibilityBus { accessibilityBus };
    AppContextService context;
    ScopedInstall<AppContextService> installContext { context };
    RecordingNotifications notifications;
    ScopedInstall<DesktopNotifications> installNotifications { notifications };
    WindowlessShell windowlessShell;
    ScopedInstall<AppShell> installWindowlessShell { windowlessShell };
    std::unique_ptr<DesktopAppDelegate> delegate = std::make_unique<DesktopAppDelegate>();
};

} // namespace

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrder)
{
    returningUser();
    store.setVoiceActivationEnabled(true);
    delegate->finishStartUp();
    EXPECT_EQ(AppDelegate::shared(), delegate.get());
    EXPECT_EQ(overlay.setups, 1);
    EXPECT_FALSE(delegate->mainMenus().empty()) << "the main menu exists before any window";
    EXPECT_EQ(voice.calls, QStringList { QStringLiteral("start") });
    const QStringList steps = {
        QStringLiteral("[AppDelegate] Application did finish launching"),
        QStringLiteral("[AppDelegate] RecordingOverlayController initialized"),
        QStringLiteral("[AppDelegate] VoiceActivationService started"),
        QStringLiteral("[AppDelegate] AppContextService initialized"),
        QStringLiteral("[AppDelegate] CloudSyncEngine initialized"),
        QStringLiteral("[AppDelegate] Initialization complete"),
    };
    for (int i = 0; i < steps.size(); ++i) {
        EXPECT_GE(indexOf(steps.at(i)), 0) << steps.at(i).toStdString();
        if (i > 0) {
            EXPECT_LT(indexOf(steps.at(i - 1)), indexOf(steps.at(i))) << steps.at(i).toStdString();
        }
    }
    EXPECT_EQ(indexOf(QStringLiteral("[AppDelegate] Checking permissions")), -1) << "the decision waits for the next pass";
    EXPECT_EQ(backups.checks, 0);

    settle();
    const int decision = indexOf(QStringLiteral("[AppDelegate] All permissions granted, opening settings"));
    const int updateChecks = indexOf(QStringLiteral("[UpdateService] Starting automatic update checks"));
    EXPECT_GT(decision, indexOf(QStringLiteral("[AppDelegate] Initialization complete")));
    EXPECT_GT(updateChecks, decision);
    EXPECT_GE(backups.checks, 1); // the opening window's activation checks again
    EXPECT_EQ(keyboard.starts, 0) << "the key monitor comes after the decision";

    clock.advance(DesktopAppDelegate::delayedStartupDelay - Milliseconds(1));
    EXPECT_EQ(keyboard.starts, 0);
    clock.advance(Milliseconds(1));
    EXPECT_EQ(keyboard.starts, 1);
    EXPECT_TRUE(hotKeys.isMonitoring());
    EXPECT_GT(indexOf(QStringLiteral("[AppDelegate] HotKey manager initialized")), updateChecks);
}

TEST_F(AppDelegateTest, FreshInstallationOpensOnlyTheOnboarding)
{
    defaults.remove(QStringLiteral("presets"));
    launch();
    EXPECT_TRUE(visible(delegate->onboardingWindow()));
    EXPECT_EQ(delegate->onboardingWindow()->windowTitle(), QStringLiteral("Parlen"));
    EXPECT_FALSE(delegate->settingsWindow());
    EXPECT_FALSE(delegate->permissionWindow());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppDelegate] New user, showing onboarding")));
    EXPECT_FALSE(logs.contains(QStringLiteral("[AppDelegate] Checking permissions")));
}

// The key monitor made on its first use, as the program makes it (in the
// delayed start, or when the onboarding's Finish reaches it first), in place
// of the fixture's.
struct HotKeysMadeOnFirstUse {
    HotKeyManager* const fixtures = Registry<HotKeyManager>::install(nullptr);
    HotKeysMadeOnFirstUse()
    {
        Registry<HotKeyManager>::setFactory([] { return std::make_unique<HotKeyManager>(); });
    }
    ~HotKeysMadeOnFirstUse()
    {
        Registry<HotKeyManager>::reset();
        Registry<HotKeyManager>::setFactory(nullptr);
        Registry<HotKeyManager>::install(fixtures);
    }
};

// A fresh profile on a desktop that opens its menu on right Super pressed
// alone, started as the program starts: the onboarding opens at once, the key
// monitor a second later. The key the onboarding shows is the one Finish
// stores and the program uses, and the desktop leaves it free, whether the
// user finishes after the key monitor was made or before.
TEST_F(AppDelegateTest, AFreshProfilesKeyIsTheOneTheOnboardingShowsAndStoresAndTheDesktopLeavesFree)
{
    FakeDesktopLoneKeys desktop;
    desktop.bound = { { QStringLiteral("Super_L"), LoneKeyAction::menu }, { QStringLiteral("Super_R"), LoneKeyAction::menu } };
    ScopedInstall<DesktopLoneKeys> installDesktop { desktop };
    for (const bool finishedAfterTheDelayedStart : { true, false }) {
        SCOPED_TRACE(finishedAfterTheDelayedStart ? "finished after the delayed start" : "finished before it");
        defaults.remove(QStringLiteral("presets"));
        defaults.remove(QStringLiteral("triggerKey"));
        defaults.remove(QStringLiteral("commandTriggerKey"));
        defaults.remove(DesktopAppDelegate::hasCompletedOnboardingKey);
        HotKeysMadeOnFirstUse madeOnFirstUse;
        delegate = std::make_unique<DesktopAppDelegate>();
        launch();
        ASSERT_TRUE(visible(delegate->onboardingWindow()));
        auto* view = qobject_cast<OnboardingView*>(delegate->onboardingWindow()->content());
        ASSERT_TRUE(view);
        if (finishedAfterTheDelayedStart) {
            clock.advance(DesktopAppDelegate::delayedStartupDelay);
            settle();
            ASSERT_TRUE(Registry<HotKeyManager>::exists());
        }
        while (view->currentPage() < 4)
            view->goToNextPage();
        view->finishTransition();
        const TriggerKey shown = view->selectedDictationKey();
        view->finishButton()->click();
        settle();
        clock.advance(DesktopAppDelegate::delayedStartupDelay);
        settle();

        const TriggerKey used = HotKeyManager::shared().currentTriggerKey();
        EXPECT_EQ(triggerKeyRawValue(used), defaults.string(QStringLiteral("triggerKey")).value_or(QString()))
            << "stored is not what the program uses";
        EXPECT_EQ(triggerKeyRawValue(shown), triggerKeyRawValue(used)) << "the onboarding showed another key";
        EXPECT_FALSE(desktop.binds(triggerKeyKeysymName(used))) << triggerKeyRawValue(used).toStdString()
                                                                 << " opens the desktop's menu";
        delegate.reset();
        settle();
    }
}

TEST_F(AppDelegateTest, AnExistingUserWithoutTheFlagSkipsOnboarding)
{
    defaults.setValue(QStringLiteral("presets"), QStringLiteral("[]"));
    launch();
    EXPECT_EQ(defaults.boolean(DesktopAppDelegate::hasCompletedOnboardingKey), std::optional<bool>(true));
    EXPECT_LT(indexOf(QStringLiteral("[AppDelegate] Existing user detected, skipping onboarding")),
              indexOf(QStringLiteral("[AppDelegate] Checking permissions - Mic: true, Acc: true")));
    EXPECT_TRUE(visible(delegate->settingsWindow()));
    EXPECT_FALSE(delegate->onboardingWindow());
}

// A settings file that is there but could not be read (permission denied)
// is not taken for a new user's, and nothing is written over it.
TEST_F(AppDelegateTest, SettingsThatCouldNotBeReadAreNotTakenForANewUsersOnes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Parlen.conf"));
    {
        SettingsFileDefaults before(path);
        before.setValue(DesktopAppDelegate::hasCompletedOnboardingKey, true);
        before.setValue(QStringLiteral("presets"), QStringLiteral("[{\"name\":\"E-mail\"}]"));
    }
    const auto bytes = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray old = bytes();
    std::optional<SettingsFileDefaults> settings;
    {
        test::ScopedFault denied({ .call = test::Fault::Open, .path = "/Parlen.conf", .error = EACCES, .times = -1 });
        settings.emplace(path);
    }
    ScopedInstall<SettingsStore> installSettings { *settings };
    launch();
    EXPECT_FALSE(delegate->onboardingWindow());
    EXPECT_FALSE(logs.contains(QStringLiteral("[AppDelegate] New user, showing onboarding")));
    settings->sync();
    EXPECT_EQ(bytes(), old);
}

TEST_F(AppDelegateTest, AMissingPermissionOpensThePermissionWindowOnly)
{
    returningUser();
    accessibility.enabled = false;
    launch();
    ASSERT_TRUE(visible(delegate->permissionWindow()));
    EXPECT_EQ(delegate->permissionWindow()->windowTitle(), QStringLiteral("Parlen - ") + L(LocalizedString::tabPermissions));
    EXPECT_FALSE(delegate->settingsWindow());
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppDelegate] Checking permissions - Mic: true, Acc: false")));
}

TEST_F(AppDelegateTest, AfterChoosingToGoOnWithoutAccessibilityThePermissionWindowStaysAway)
{
    returningUser();
    accessibility.enabled = false;
    defaults.setValue(PermissionRequestView::withoutAccessibilityKey, true);
    launch();
    EXPECT_FALSE(delegate->permissionWindow());
    EXPECT_TRUE(visible(delegate->settingsWindow()));
}

TEST_F(AppDelegateTest, WithoutATrayTheSettingsWindowIsThereToo)
{
    returningUser();
    accessibility.enabled = false;
    delegate->setTrayAvailable(false);
    launch();
    EXPECT_TRUE(visible(delegate->permissionWindow()));
    EXPECT_TRUE(visible(delegate->settingsWindow()));
    delegate->settingsWindow()->close();
    EXPECT_TRUE(delegate->bringBackOnSecondStart()) << "a second start brings it back";
    EXPECT_TRUE(visible(delegate->settingsWindow()));
}

TEST_F(AppDelegateTest, WithoutATrayClosingTheLastWindowSaysHowToComeBackAndNothingHides)
{
    returningUser();
    delegate->setTrayAvailable(false);
    launch();
    ASSERT_TRUE(visible(delegate->settingsWindow()));
    EXPECT_FALSE(offersShortcut(*delegate->mainMenus().front(), QKeySequence(Qt::CTRL | Qt::Key_H)))
        << "nothing could bring a hidden program back";
    delegate->settingsWindow()->close();
    EXPECT_EQ(notifications.titles, QStringList { L(LocalizedString::noTrayStillRunningTitle) });
    EXPECT_EQ(notifications.bodies, QStringList { L(LocalizedString::noTrayStillRunningMessage) });
    // Told once: the next close says nothing new.
    delegate->bringBackOnSecondStart();
    delegate->settingsWindow()->close();
    EXPECT_EQ(notifications.titles.size(), 1);
}

// A quit closes the windows on its way out; that is no window the user
// closed, so without a tray nothing says the program keeps running. Quit
// from the menu bar, and as the tray's item and a termination signal ask.
TEST_F(AppDelegateTest, WithoutATrayAQuitWithAWindowOpenPostsNothing)
{
    returningUser();
    // Each asks for the quit; false when there was nothing to ask with.
    const std::function<bool()> quits[] = {
        [this] {
            for (QAction* item : delegate->mainMenus().front()->actions()) {
                if (item->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Q)) {
                    item->trigger();
                    return true;
                }
            }
            return false;
        },
        [] { return QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); },
    };
    for (const std::function<bool()>& quit : quits) {
        // A program of its own for each quit.
        delegate = std::make_unique<DesktopAppDelegate>();
        delegate->setTrayAvailable(false);
        launch();
        ASSERT_TRUE(visible(delegate->settingsWindow()));
        ASSERT_TRUE(quit());
        QCoreApplication::exec(); // the program's own loop, which the quit ends
        EXPECT_FALSE(visible(delegate->settingsWindow())) << "the quit closed the window";
        EXPECT_TRUE(notifications.titles.isEmpty()) << notifications.titles.join(u'|').toStdString();
    }
}

TEST_F(AppDelegateTest, WithATrayClosingSaysNothingAndHidingIsOffered)
{
    returningUser();
    launch();
    ASSERT_TRUE(visible(delegate->settingsWindow()));
    EXPECT_TRUE(offersShortcut(*delegate->mainMenus().front(), QKeySequence(Qt::CTRL | Qt::Key_H)));
    delegate->settingsWindow()->close();
    EXPECT_TRUE(notifications.titles.isEmpty());
}

TEST_F(AppDelegateTest, TheMenuBarFollowsALanguageChangeAtOnce)
{
    returningUser();
    launch();
    LocalizationManager& languages = LocalizationManager::shared();
    const AppLanguage before = languages.currentLanguage();
    languages.setCurrentLanguage(AppLanguage::english);
    settle();
    ASSERT_FALSE(delegate->mainMenus().empty());
    EXPECT_EQ(delegate->mainMenus().front()->actions().front()->text(), L(LocalizedString::menuAbout));
    EXPECT_EQ(L(LocalizedString::menuAbout), languages.text(LocalizedString::menuAbout, AppLanguage::english));
    EXPECT_EQ(delegate->settingsWindow()->menuBar()->actions().at(1)->text(),
              languages.text(LocalizedString::menuFile, AppLanguage::english));
    languages.setCurrentLanguage(before);
    settle();
}

TEST_F(AppDelegateTest, WithoutATrayANewUserHasTheSettingsWindowBehindOnboarding)
{
    defaults.remove(QStringLiteral("presets"));
    delegate->setTrayAvailable(false);
    launch();
    EXPECT_TRUE(visible(delegate->onboardingWindow()));
    EXPECT_TRUE(visible(delegate->settingsWindow()));
    EXPECT_FALSE(delegate->permissionWindow());
}

TEST_F(AppDelegateTest, FinishingOnboarding)
{
    defaults.remove(QStringLiteral("presets"));
    launch();
    delegate->onboardingDidComplete();
    settle();
    EXPECT_FALSE(delegate->onboardingWindow());
    EXPECT_TRUE(visible(delegate->settingsWindow()));
    clock.advance(DesktopAppDelegate::overlayReinitializeDelay);
    EXPECT_EQ(overlay.reinitializations, 1);
    clock.advance(Milliseconds(5000));
    EXPECT_EQ(overlay.reinitializations, 1);

    // Without the permissions the permission window follows instead.
    delegate->showOnboardingFromMenu();
    accessibility.enabled = false;
    delegate->onboardingDidComplete();
    EXPECT_TRUE(visible(delegate->permissionWindow()));
}

TEST_F(AppDelegateTest, AfterSkippingThePermissionsPageFinishingDoesNotAskAgain)
{
    defaults.remove(QStringLiteral("presets"));
    accessibility.enabled = false;
    launch();
    permissions.checkPermissions();
    auto* view = qobject_cast<OnboardingView*>(delegate->onboardingWindow()->content());
    ASSERT_TRUE(view);
    view->goToNextPage();
    view->finishTransition();
    ASSERT_TRUE(view->skipButton()->isVisible());
    view->skipButton()->click();
    while (view->currentPage() < OnboardingView::donePage)
        view->goToNextPage();
    view->finishTransition();
    view->finishButton()->click();
    settle();
    EXPECT_FALSE(delegate->permissionWindow()) << "skipped a moment ago";
    EXPECT_TRUE(visible(delegate->settingsWindow()));
    EXPECT_FALSE(visible(delegate->onboardingWindow()));
}

TEST_F(AppDelegateTest, ClosingTheOnboardingBeforeFinishingLeavesTheSettingsWindowOnScreen)
{
    defaults.remove(QStringLiteral("presets"));
    launch();
    ASSERT_FALSE(delegate->settingsWindow());
    for (const bool byEscape : { true, false }) {
        if (!byEscape) {
            // The setup assistant again, over nothing else of the program.
            ASSERT_TRUE(delegate->settingsWindow());
            delegate->settingsWindow()->close();
            delegate->showOnboardingFromMenu();
        }
        ASSERT_TRUE(visible(delegate->onboardingWindow()));
        ASSERT_FALSE(visible(delegate->settingsWindow()));
        if (byEscape) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(delegate->onboardingWindow()->content(), &escape);
        } else {
            delegate->onboardingWindow()->close();
        }
        settle();
        EXPECT_FALSE(visible(delegate->onboardingWindow())) << "escape " << byEscape;
        EXPECT_TRUE(visible(delegate->settingsWindow())) << "escape " << byEscape << ": something stays on screen";
        EXPECT_FALSE(defaults.boolean(DesktopAppDelegate::hasCompletedOnboardingKey, false)) << "not finished";
    }
}

TEST_F(AppDelegateTest, ContinueInThePermissionWindow)
{
    returningUser();
    accessibility.enabled = false;
    launch();
    QPointer<ShellWindow> window = delegate->permissionWindow();
    accessibility.enabled = true;
    delegate->permissionsDidComplete();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window);
    EXPECT_TRUE(visible(delegate->settingsWindow()));
    clock.advance(DesktopAppDelegate::overlayReinitializeDelay);
    EXPECT_EQ(overlay.reinitializations, 1);
}

TEST_F(AppDelegateTest, TheSettingsWindowIsMadeOnceAndOpensOnTheAskedPage)
{
    returningUser();
    launch();
    SettingsWindow* window = delegate->settingsWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->menuBar()->actions().size(), 6) << "the program's menu bar";
    window->close();
    delegate->showSettingsWindow(QStringLiteral("presets"));
    EXPECT_EQ(delegate->settingsWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(defaults.string(SettingsView::selectedTabKey), std::optional<QString>(QStringLiteral("presets")));
    EXPECT_EQ(static_cast<SettingsView*>(window->content())->currentTab(), SettingsView::SettingsTab::presets);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppDelegate] showSettingsWindow() called with tab: presets")));

    // The trigger-key monitor's settings shortcut and the error card ask through the hub.
    window->close();
    hub.post(QStringLiteral("OpenSettings"));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(AppDelegateTest, TheAboutWindowIsReusedOnlyWhileOpen)
{
    delegate->showAboutWindow();
    ShellWindow* first = delegate->aboutWindow();
    ASSERT_TRUE(visible(first));
    EXPECT_EQ(first->windowTitle(), L(LocalizedString::menuAbout));
    delegate->showAboutWindow();
    EXPECT_EQ(delegate->aboutWindow(), first);
    first->close();
    delegate->showAboutWindow();
    EXPECT_NE(delegate->aboutWindow(), first);
    EXPECT_TRUE(visible(delegate->aboutWindow()));
}

TEST_F(AppDelegateTest, TheSetupAssistantStartsAFreshOnboarding)
{
    delegate->showOnboardingFromMenu();
    QPointer<ShellWindow> first = delegate->onboardingWindow();
    delegate->showOnboardingFromMenu();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first) << "the old one is closed";
    EXPECT_TRUE(visible(delegate->onboardingWindow()));
}

TEST_F(AppDelegateTest, ActivationRebuildsTheMenuAndRereadsPermissions)
{
    returningUser();
    launch();
    const QMenu* before = delegate->mainMenus().front().get();
    const int backupChecks = backups.checks;
    accessibility.enabled = false;
    delegate->wasActivated();
    settle();
    EXPECT_NE(delegate->mainMenus().front().get(), before);
    EXPECT_FALSE(permissions.hasAccessibility());
    EXPECT_EQ(backups.checks, backupChecks + 1);
}

TEST_F(AppDelegateTest, ModelPreloadAndConnectionWarmUpOneSecondAfterLaunch)
{
    struct Case {
        const char* name;
        bool downloaded;
        bool loaded;
        QString preloadError;
        std::optional<QString> openAIKey;
        int preloads;
        int warmUps;
        const char* logLine;
    };
    const Case cases[] = {
        { "a model on disk", true, false, {}, QStringLiteral("sk-1"), 1, 1,
          "[AppDelegate] Whisper model preloaded successfully" },
        { "already loaded", true, true, {}, std::nullopt, 0, 0, nullptr },
        { "nothing downloaded, an empty key", false, false, {}, QString(), 0, 1, nullptr },
        { "a failed load", true, false, QStringLiteral("broken file"), std::nullopt, 1, 0,
          "[AppDelegate] Failed to preload Whisper model: broken file" },
    };
    returningUser();
    for (const Case& c : cases) {
        whisper.preloads = 0;
        whisper.preloadError = c.preloadError;
        whisper.setDownloadedModels(c.downloaded ? QSet<WhisperModelSize> { WhisperModelSize::small } : QSet<WhisperModelSize> {});
        whisper.setActiveModel(WhisperModelSize::small);
        whisper.setIsModelLoaded(c.loaded);
        if (c.openAIKey)
            ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, *c.openAIKey));
        else
            keychain.remove(KeychainManager::openAIAccount);
        server.clearRequests();
        logs.clear();
        delegate = std::make_unique<DesktopAppDelegate>();
        launch();
        clock.advance(DesktopAppDelegate::delayedStartupDelay);
        settle();
        EXPECT_EQ(whisper.preloads, c.preloads) << c.name;
        EXPECT_EQ(logs.contains(QStringLiteral("[AppDelegate] Preloading Whisper model...")), c.preloads > 0) << c.name;
        if (c.logLine) {
            EXPECT_TRUE(logs.contains(QString::fromLatin1(c.logLine))) << c.name;
        }
        if (c.warmUps > 0)
            EXPECT_TRUE(server.waitForRequests(c.warmUps)) << c.name;
        else
            waitUntil([] { return false; }, 100);
        EXPECT_EQ(server.requestCount(), c.warmUps) << c.name;
        if (server.requestCount() > 0) {
            EXPECT_EQ(server.requests().at(0).method, QByteArray("HEAD")) << c.name;
        }
    }
}

TEST_F(AppDelegateTest, QuittingStopsTheKeyMonitorAndWritesWhatIsPending)
{
    returningUser();
    launch();
    clock.advance(DesktopAppDelegate::delayedStartupDelay);
    ASSERT_TRUE(hotKeys.isMonitoring());
    // The start's own writes of the lists end first: one of them would bring the key back.
    store.waitForLibraryWrites();
    defaults.remove(QStringLiteral("presets"));
    usePresets(3); // written half a second later…
    store.savePresets(false);
    ASSERT_FALSE(defaults.contains(QStringLiteral("presets")));
    delegate->prepareToQuit(); // … or now, at quit
    EXPECT_TRUE(defaults.contains(QStringLiteral("presets")));
    EXPECT_FALSE(hotKeys.isMonitoring());
    EXPECT_EQ(keyboard.stops, 1);
}

// A session whose records can be kept nowhere (the keyring locked, and no key
// beside the history to seal them to) tells at quit how many are lost.
TEST_F(AppDelegateTest, QuittingTellsHowManyDictationsCouldNotBeKept)
{
    returningUser();
    launch();
    QTemporaryDir folder;
    EncryptedStorage storage(folder.path());
    ScopedInstall<EncryptedStorage> installStorage { storage };
    secrets.locked = true;
    for (int i = 0; i < 2; ++i)
        store.addRecord(DictationRecord(QUuid::createUuid(), clock.now(), QStringLiteral("diktát %1").arg(i),
                                        QStringLiteral("Diktát %1.").arg(i), std::nullopt, 1.0));
    delegate->prepareToQuit();
    EXPECT_EQ(notifications.titles, QStringList { L(LocalizedString::historyNotKeptTitle) });
    EXPECT_EQ(notifications.bodies,
              QStringList { countedText(2, LocalizedString::historyNotKeptOne, LocalizedString::historyNotKeptFew,
                                        LocalizedString::historyNotKeptMany)
                                .arg(L(LocalizedString::historyReasonKeyring)) });
}

// Dictations deleted while their deletion can be stored nowhere (the disk is
// full): the quit tells that they may come back, not that dictations were lost.
TEST_F(AppDelegateTest, QuittingTellsThatDeletionsCouldNotBeStored)
{
    returningUser();
    launch();
    test::FullDisk disk(4 * 1024 * 1024);
    PARLEN_REQUIRE_FULL_DISK(disk);
    EncryptedStorage storage(disk.path());
    ScopedInstall<EncryptedStorage> installStorage { storage };
    QList<QUuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids << QUuid::createUuid();
        store.addRecord(DictationRecord(ids.last(), clock.now(), QStringLiteral("diktát %1").arg(i),
                                        QStringLiteral("Diktát %1.").arg(i), std::nullopt, 1.0));
    }
    store.flushPendingWrites();
    ASSERT_EQ(store.historyRecordsNotKept(), 0);

    disk.fill();
    store.deleteRecord(ids[0]);
    store.deleteRecord(ids[1]);
    delegate->prepareToQuit();
    ASSERT_EQ(notifications.bodies.size(), 1) << notifications.bodies.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(notifications.titles, QStringList { L(LocalizedString::historyNotKeptTitle) });
    EXPECT_EQ(notifications.bodies.first(),
              countedText(2, LocalizedString::historyDeletionsNotKeptOne, LocalizedString::historyDeletionsNotKeptFew,
                          LocalizedString::historyDeletionsNotKeptMany)
                  .arg(store.historyNotKeptReason()));
    EXPECT_FALSE(store.historyNotKeptReason().isEmpty());
}

// Dictionary entries added while the disk is read-only: the quit tells that
// they were not saved, and why.
TEST_F(AppDelegateTest, QuittingTellsThatTheSettingsCouldNotBeSaved)
{
    returningUser();
    launch();
    store.waitForLibraryWrites();
    test::FullDisk disk;
    PARLEN_REQUIRE_FULL_DISK(disk);
    DiskFullNotice notice;
    ScopedInstall<DiskFullNotice> installNotice { notice };
    SettingsFileDefaults settings(disk.filePath(QStringLiteral("Parlen.conf")));
    ScopedInstall<SettingsStore> installSettings { settings };
    DiskFullNotice::watchSettings();
    settings.setValue(DesktopAppDelegate::hasCompletedOnboardingKey, true);
    settings.sync();
    if (!disk.setReadOnly(true))
        GTEST_SKIP() << "the small file system cannot be made read-only here";
    store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Parlen")));
    store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Soniox")));
    delegate->prepareToQuit();
    EXPECT_EQ(notifications.titles, QStringList { L(LocalizedString::notSavedTitle) });
    EXPECT_EQ(notifications.bodies,
              QStringList { L(LocalizedString::settingsNotSavedAtQuit).arg(L(LocalizedString::fileReasonReadOnly)) });
    EXPECT_TRUE(disk.setReadOnly(false));
    settings.setWriteListener({});
    settings.sync();
    QCoreApplication::sendPostedEvents();
}

// A session whose settings could not be read keeps its changes in memory
// only: the quit tells that they were not saved, and why, and the file stays
// as it was.
TEST_F(AppDelegateTest, QuittingTellsThatChangesToSettingsThatCouldNotBeReadWereNotSaved)
{
    returningUser();
    launch();
    store.waitForLibraryWrites();
    QTemporaryDir home;
    const QString path = home.filePath(QStringLiteral("Parlen/Parlen.conf"));
    {
        SettingsFileDefaults before(path);
        before.setValue(DesktopAppDelegate::hasCompletedOnboardingKey, true);
    }
    const auto bytesOf = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    };
    const QByteArray old = bytesOf();
    DiskFullNotice notice;
    ScopedInstall<DiskFullNotice> installNotice { notice };
    std::optional<test::ScopedFault> unreadable;
    unreadable.emplace(test::Fault { .call = test::Fault::Open, .path = "/Parlen.conf", .error = EIO });
    SettingsFileDefaults settings(path);
    unreadable.reset();
    ASSERT_TRUE(settings.readFailure());
    ScopedInstall<SettingsStore> installSettings { settings };
    DiskFullNotice::watchSettings();
    store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Parlen")));
    delegate->prepareToQuit();
    EXPECT_EQ(notifications.titles, QStringList { L(LocalizedString::notSavedTitle) });
    EXPECT_EQ(notifications.bodies,
              QStringList { L(LocalizedString::settingsNotSavedAtQuit).arg(L(LocalizedString::fileReasonInputOutput)) });
    EXPECT_EQ(bytesOf(), old);
    settings.setWriteListener({});
    QCoreApplication::sendPostedEvents();
}

} // namespace parlen

namespace parlen {

// The keyring asks the user to unlock it at start and the prompt stays open,
// on a machine whose Qt pool has one thread (one processor): the key reads
// wait on the program's own threads, the settings window (on the models page)
// is there and paints, Qt's pool runs what Qt gives it, and a quit goes on.
TEST_F(AppDelegateTest, AnUnlockPromptLeftOpenAtStartHoldsUpNeitherTheWindowsNorTheQuit)
{
    ScopedSettingsPages pages;
    registerSettingsPages();
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring(keyring);
    struct RestorePool {
        int threads = QThreadPool::globalInstance()->maxThreadCount();
        ~RestorePool() { QThreadPool::globalInstance()->setMaxThreadCount(threads); }
    } restorePool;
    QThreadPool::globalInstance()->setMaxThreadCount(1);

    returningUser();
    defaults.setValue(SettingsView::selectedTabKey, QStringLiteral("api"));
    launch();
    clock.advance(DesktopAppDelegate::delayedStartupDelay);
    settle();
    ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1; }));
    EXPECT_EQ(keyring.readsOnInterfaceThread(), 0);

    auto ran = std::make_shared<std::atomic<bool>>(false);
    QThreadPool::globalInstance()->start([ran] { ran->store(true); });
    ASSERT_TRUE(waitUntil([&] { return ran->load(); })) << "a thread of Qt's pool waits for the keyring";

    SettingsWindow* window = delegate->settingsWindow();
    ASSERT_TRUE(visible(window));
    auto* view = static_cast<SettingsView*>(window->content());
    EXPECT_EQ(view->currentTab(), SettingsView::SettingsTab::api);
    // Large fills and conversions, which Qt's painter splits over its pool.
    QImage canvas(3000, 2000, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    QLinearGradient gradient(0, 0, 3000, 2000);
    gradient.setColorAt(0, QColor(10, 20, 30, 128));
    gradient.setColorAt(1, QColor(200, 120, 30, 200));
    painter.fillRect(canvas.rect(), gradient);
    painter.end();
    EXPECT_FALSE(canvas.convertToFormat(QImage::Format_RGB888).isNull());
    EXPECT_FALSE(window->grab().isNull());
    auto* page = window->findChild<ApiSettingsTab*>();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->transcriptionKeyRow()->field()->isEnabled()) << "nothing is typed over a key not read yet";

    delegate->prepareToQuit();
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppDelegate] Application will terminate")));
    EXPECT_GE(keyring.waiting(), 1) << "the quit did not wait for the prompt";
}

namespace {
struct QuietSounds : SoundFeedbackService {
    void play(FeedbackSound) override { }
};
} // namespace

// A quit while a command over a selection waits for the keyring to give its
// Soniox key (the prompt open, or the keyring giving up as the program
// quits): the command cannot be carried out once the program has ended. The
// quit says so, in the log and to the user, and does not say that the
// dictation was delivered.
TEST_F(AppDelegateTest, AQuitWhileACommandWaitsForItsKeySaysThatTheCommandWasNotCarriedOut)
{
    struct Case {
        const char* name;
        bool keyringGivesUp;
    };
    const Case cases[] = { { "the keyring never answers", false }, { "the keyring gives up during the quit", true } };
    returningUser();
    launch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring(keyring);
        ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key")));
        NullSonioxService soniox;
        ScopedInstall<SonioxService> installSoniox(soniox);
        QuietSounds sounds;
        ScopedInstall<SoundFeedbackService> installSounds(sounds);
        auto dictation = std::make_unique<DictationManager>();
        ScopedInstall<DictationManager> installDictation(*dictation);
        logs.clear();
        notifications.titles.clear();
        notifications.bodies.clear();

        dictation->startCommandMode(QStringLiteral("Ahoj svete"),
                                    TargetWindow { 0x500001, 150, QStringLiteral("kwrite"), QStringLiteral("Kwrite"),
                                                   QStringLiteral("Draft") });
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return keyring.waiting() >= 1;
        }));
        ASSERT_EQ(dictation->state(), DictationState::commandWaiting);
        clock.advance(std::chrono::seconds(2));
        dictation->stopCommandMode();
        settle();
        ASSERT_EQ(dictation->unfinishedDictation(), QStringLiteral("transcription and delivery"));

        // The quit as the program runs it: its loop ends, and the delegate
        // prepares while the quit's wait runs on the program's clock, moved
        // here as it waits.
        QTimer clockHand;
        clockHand.callOnTimeout([&] {
            if (c.keyringGivesUp)
                keyring.cancel();
            clock.advance(std::chrono::milliseconds(50));
        });
        clockHand.start(1);
        const QMetaObject::Connection quitting
            = QObject::connect(qApp, &QCoreApplication::aboutToQuit, delegate.get(), &DesktopAppDelegate::prepareToQuit);
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        QCoreApplication::exec();
        QObject::disconnect(quitting);
        clockHand.stop();
        ASSERT_TRUE(logs.contains(QStringLiteral("[AppDelegate] Application will terminate")));

        EXPECT_TRUE(logs.contains(QStringLiteral("[AppDelegate] ⚠️ The command in progress was not carried out before quitting")))
            << logs.messages().join(u'\n').toStdString();
        EXPECT_FALSE(logs.contains(QStringLiteral("[AppDelegate] The dictation in progress was delivered before quitting")));
        EXPECT_TRUE(notifications.titles.contains(L(LocalizedString::quitCommandNotCarriedOutTitle)))
            << notifications.titles.join(u'|').toStdString();
        EXPECT_TRUE(notifications.bodies.contains(L(LocalizedString::quitCommandNotCarriedOutMessage)));
        keyring.cancel();
    }
}

} // namespace parlen
