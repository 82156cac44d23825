#include "app/DesktopAppDelegate.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/localization/SystemErrorText.h"
#include "processing/AppContextService.h"
#include "core/services/Backups.h"
#include "core/services/DiskFullNotice.h"
#include "core/services/LocalWhisperService.h"
#include "core/services/MessageService.h"
#include "core/services/RecordingOverlay.h"
#include "core/services/TranscriptHistoryPicker.h"
#include "core/store/AppState.h"
#include "core/sync/CloudSyncEngine.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "platform/SecretStore.h"
#include "core/system/PermissionsManager.h"
#include "dictation/DictationManager.h"
#include "input/HotKeyManager.h"
#include "input/TempAudioCleaner.h"
#include "input/VoiceActivationService.h"
#include "platform/AppShell.h"
#include "platform/DesktopNotifications.h"
#include "platform/SettingsStore.h"
#include "transcription/WhisperService.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/shell/AboutView.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/KeyboardShortcutsController.h"
#include "ui/shell/MainMenu.h"
#include "ui/shell/PermissionRequestView.h"
#include "ui/shell/ShellIcons.h"
#include "ui/shell/ShellWindows.h"

#include <QThreadPool>
#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUrl>

#ifndef PARLEN_WEBSITE_URL
#define PARLEN_WEBSITE_URL ""
#endif

namespace parlen {

namespace {

// How long a quit waits for the notification server to take its notification.
constexpr Milliseconds notificationWaitAtQuit { 3000 };

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Runs `call` on the main thread once the current event has been handled.
void onMainQueue(QObject* context, std::function<void()> call)
{
    QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

// Closes `window` and lets it go once the event that asked for it is over
// (the asking button may live in it).
template <typename Window>
void discard(QPointer<Window>& window)
{
    if (Window* old = window.data()) {
        window = nullptr;
        old->close();
        old->deleteLater();
    }
}

} // namespace

DesktopAppDelegate::DesktopAppDelegate(bool ownsInstance, QObject* parent)
    : QObject(parent), m_ownsInstance(ownsInstance), m_trayAvailable(isTrayAvailable())
{
    connect(&NotificationHub::shared(), &NotificationHub::openSettings, this, [this](const QString& tab) {
        showSettingsWindow(tab.isEmpty() ? std::nullopt : std::optional<QString>(tab));
    });
    connect(&UpdateService::shared(), &UpdateService::updateCheckFinished, this, &DesktopAppDelegate::presentUpdateResult);
    // The menu bar speaks the new language at once, not at the next activation.
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this,
            [this] { buildMainMenu(); }, Qt::QueuedConnection);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                wasActivated();
        });
    }
    // A quit (the menu's, the tray's, a termination signal's) reaches the
    // application as its Quit event, which closes every window before the
    // event loop ends.
    QCoreApplication::instance()->installEventFilter(this);
}

bool DesktopAppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
        m_quitting = true;
    return QObject::eventFilter(watched, event);
}

DesktopAppDelegate::~DesktopAppDelegate()
{
    if (AppDelegate::shared() == this)
        AppDelegate::setShared(nullptr);
    for (QWidget* window : std::initializer_list<QWidget*> { m_settingsWindow, m_aboutWindow, m_permissionWindow,
                                                             m_onboardingWindow })
        delete window;
    // A key typed just before the quit, handed to the keyring as its page went, is written now if the keyring
    // answers within the time a quit waits for it.
    if (!KeychainManager::waitForHandedWrites(QtKeychainSecretStore::quitWait))
        log(QStringLiteral("[AppDelegate] ⚠️ A key typed in the settings did not reach the keyring before the quit"));
}

QUrl DesktopAppDelegate::websiteUrl()
{
    const QUrl url(QStringLiteral(PARLEN_WEBSITE_URL));
    return url.scheme() == QLatin1String("https") ? url : QUrl();
}

bool DesktopAppDelegate::isTrayAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// ---- launch ----

void DesktopAppDelegate::finishStartUp()
{
    AppDelegate::setShared(this);
    log(QStringLiteral("[AppDelegate] Application did finish launching"));
    // Before any window or the key monitor reads the dictation key.
    HotKeyManager::decideFreshProfileKey();
    // Only the holder of the single-instance lock: another running instance
    // may still be writing its recordings.
    if (m_ownsInstance)
        TempAudioCleaner::cleanup(&DictationManager::recoverInterruptedRecording);
    AppShell::shared().keepRunningWithoutWindows();
    buildMainMenu();
    RecordingOverlay::shared().setup();
    log(QStringLiteral("[AppDelegate] RecordingOverlayController initialized"));
    m_delayedStartup = Clock::shared().singleShot(delayedStartupDelay, this, [this] { delayedStartup(); });
    onMainQueue(this, [this] { checkOnboardingAndPermissions(); });
    onMainQueue(this, [] { UpdateService::shared().startAutomaticUpdateChecks(); });
    onMainQueue(this, [] { AutomaticBackupService::shared().performBackupIfNeeded(); });
    if (AppState::shared().voiceActivationEnabled()) {
        VoiceActivationService::shared().startListening();
        log(QStringLiteral("[AppDelegate] VoiceActivationService started"));
    }
    AppContextService::shared();
    log(QStringLiteral("[AppDelegate] AppContextService initialized"));
    CloudSyncEngine::shared();
    log(QStringLiteral("[AppDelegate] CloudSyncEngine initialized"));
    log(QStringLiteral("[AppDelegate] Initialization complete"));
}

void DesktopAppDelegate::delayedStartup()
{
    HotKeyManager::shared().startMonitoring();
    log(QStringLiteral("[AppDelegate] HotKey manager initialized"));

    LocalWhisperService& whisper = LocalWhisperService::shared();
    if (!whisper.downloadedModels().isEmpty() && !whisper.isModelLoaded()) {
        [](QPointer<DesktopAppDelegate> self) -> QCoro::Task<> {
            log(QStringLiteral("[AppDelegate] Preloading Whisper model..."));
            const Outcome<> loaded = co_await LocalWhisperService::shared().preloadActiveModel();
            if (loaded)
                log(QStringLiteral("[AppDelegate] Whisper model preloaded successfully"));
            else
                log(QStringLiteral("[AppDelegate] Failed to preload Whisper model: ") + loaded.error());
        }(this);
    }

    // The API keys are read once, off the main thread: a dictation then never
    // waits for the keyring.
    ApiKeyCache& keys = ApiKeyCache::shared();
    KeychainManager::shared();
    SecretStore::shared();
    // The read may wait long for an unlock prompt: on the program's own pool, never Qt's.
    workerPool().start([&keys, self = QPointer<DesktopAppDelegate>(this)] {
        keys.warm();
        const bool hasOpenAIKey = keys.key(KeychainManager::openAIAccount).has_value();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, hasOpenAIKey] {
            if (self && hasOpenAIKey)
                WhisperService::shared().warmUpConnection();
        }, Qt::QueuedConnection);
    });
}

void DesktopAppDelegate::checkOnboardingAndPermissions()
{
    SettingsStore& defaults = SettingsStore::shared();
    if (defaults.readFailure()) {
        // The settings are there but could not be read (the user was told):
        // not a new user.
        log(QStringLiteral("[AppDelegate] The settings could not be read: no onboarding"));
    } else if (!defaults.boolean(hasCompletedOnboardingKey, false)) {
        if (!defaults.contains(QStringLiteral("presets"))) {
            log(QStringLiteral("[AppDelegate] New user, showing onboarding"));
            showMainWindowWithoutTray();
            openOnboardingWindow();
            return;
        }
        defaults.setValue(hasCompletedOnboardingKey, true);
        log(QStringLiteral("[AppDelegate] Existing user detected, skipping onboarding"));
    }
    PermissionsManager& permissions = PermissionsManager::shared();
    permissions.checkPermissions();
    log(QStringLiteral("[AppDelegate] Checking permissions - Mic: %1, Acc: %2")
            .arg(boolText(permissions.hasMicrophone()), boolText(permissions.hasAccessibility())));
    if (!PermissionRequestView::isNeeded()) {
        log(permissions.hasAccessibility()
                ? QStringLiteral("[AppDelegate] All permissions granted, opening settings")
                : QStringLiteral("[AppDelegate] Going on without accessibility as the user chose, opening settings"));
        showSettingsWindow();
        return;
    }
    log(QStringLiteral("[AppDelegate] Missing permissions, showing permission window"));
    showMainWindowWithoutTray();
    openPermissionWindow();
}

void DesktopAppDelegate::showMainWindowWithoutTray()
{
    if (m_trayAvailable)
        return;
    // Without a tray the settings window is the program's presence on the
    // desktop: it opens behind the window that asks for the user's attention.
    log(QStringLiteral("[AppDelegate] No system tray: opening settings as the main window"));
    showSettingsWindow();
}

void DesktopAppDelegate::onboardingDidComplete()
{
    const auto* view = m_onboardingWindow ? qobject_cast<const OnboardingView*>(m_onboardingWindow->content()) : nullptr;
    const bool skippedPermissions = view && view->skippedPermissions();
    discard(m_onboardingWindow);
    PermissionsManager& permissions = PermissionsManager::shared();
    permissions.checkPermissions();
    // A user who has just skipped the permissions page is not asked again
    // right away; the General page shows what is missing.
    if (!PermissionRequestView::isNeeded() || skippedPermissions) {
        showSettingsWindow();
        scheduleOverlayReinitialize();
    } else {
        openPermissionWindow();
    }
}

void DesktopAppDelegate::permissionsDidComplete()
{
    discard(m_permissionWindow);
    showSettingsWindow();
    scheduleOverlayReinitialize();
}

void DesktopAppDelegate::scheduleOverlayReinitialize()
{
    Clock::shared().singleShot(overlayReinitializeDelay, this, [] { RecordingOverlay::shared().reinitialize(); });
}

// ---- the application's events ----

void DesktopAppDelegate::wasActivated()
{
    buildMainMenu();
    PermissionsManager::shared().checkPermissions();
    onMainQueue(this, [] { AutomaticBackupService::shared().performBackupIfNeeded(); });
}

bool DesktopAppDelegate::bringBackOnSecondStart()
{
    showSettingsWindow();
    return true;
}

void DesktopAppDelegate::prepareToQuit()
{
    log(QStringLiteral("[AppDelegate] Application will terminate"));
    closeOpenMenus();
    if (Registry<HotKeyManager>::exists())
        HotKeyManager::shared().stopMonitoring();
    finishDictationBeforeQuit();
    // Whatever waits to be written (settings, library, history) is written now.
    AppState::shared().flushPendingWrites();
    // The settings with the library's lists reach their file now, while a
    // failure can still be told: after this the program ends.
    SettingsStore::shared().sync();
    if (const std::optional<int> reason = Registry<DiskFullNotice>::exists()
            ? DiskFullNotice::shared().reasonFor(UnsavedData::settings)
            : std::nullopt)
        tellBeforeQuitting({ QStringLiteral("parlen_settings_not_saved_after_quit"), L(LocalizedString::notSavedTitle),
                             L(LocalizedString::settingsNotSavedAtQuit).arg(fileErrorText(*reason)), true });
    if (const qsizetype lost = AppState::shared().historyRecordsNotKept(); lost > 0)
        tellBeforeQuitting({ QStringLiteral("parlen_history_not_kept_after_quit"), L(LocalizedString::historyNotKeptTitle),
                             countedText(lost, LocalizedString::historyNotKeptOne, LocalizedString::historyNotKeptFew,
                                         LocalizedString::historyNotKeptMany)
                                 .arg(AppState::shared().historyNotKeptReason()),
                             true });
    if (const qsizetype back = AppState::shared().historyDeletionsNotKept(); back > 0)
        tellBeforeQuitting({ QStringLiteral("parlen_history_deletions_not_kept_after_quit"),
                             L(LocalizedString::historyNotKeptTitle),
                             countedText(back, LocalizedString::historyDeletionsNotKeptOne,
                                         LocalizedString::historyDeletionsNotKeptFew, LocalizedString::historyDeletionsNotKeptMany)
                                 .arg(AppState::shared().historyNotKeptReason()),
                             true });
    FileLogger::shared().flush();
}

void DesktopAppDelegate::closeOpenMenus()
{
    // An open menu of the program (the tray's, the menu bar's) holds the
    // keyboard: the paste of a dictation the quit waits for would reach the
    // menu instead of its window.
    for (int menus = 0; menus < 16; ++menus) {
        QWidget* popup = QApplication::activePopupWidget();
        if (!popup)
            return;
        log(QStringLiteral("[AppDelegate] Closing the open menu before quitting"));
        popup->close();
    }
}

void DesktopAppDelegate::finishDictationBeforeQuit()
{
    if (!Registry<DictationManager>::exists())
        return;
    DictationManager& dictation = DictationManager::shared();
    const QString unfinished = dictation.unfinishedDictation();
    if (!unfinished.isEmpty())
        log(QStringLiteral("[AppDelegate] Waiting up to %1 s for the dictation in progress (%2) before quitting")
                .arg(DictationManager::quitGracePeriod.count() / 1000)
                .arg(unfinished));
    // Idle, this only puts a recording the error card still offers into the
    // audio history: the quit does not wait.
    const DictationManager::QuitOutcome outcome = QCoro::waitFor(dictation.finishBeforeQuit());
    if (outcome.commandNotCarriedOut) {
        log(QStringLiteral("[AppDelegate] ⚠️ The command in progress was not carried out before quitting"));
        tellBeforeQuitting({ QStringLiteral("parlen_command_not_carried_out_at_quit"),
                             L(LocalizedString::quitCommandNotCarriedOutTitle),
                             L(LocalizedString::quitCommandNotCarriedOutMessage), true });
    }
    if (outcome.textOnlyInHistory) {
        log(QStringLiteral("[AppDelegate] ⚠️ The dictated text did not reach its window before quitting; it is kept in "
                           "the history"));
        tellBeforeQuitting({ QStringLiteral("parlen_text_in_history_after_quit"), L(LocalizedString::quitTextInHistoryTitle),
                             L(LocalizedString::quitTextInHistoryMessage), true });
    } else if (outcome.finished && !unfinished.isEmpty() && !outcome.commandNotCarriedOut) {
        log(QStringLiteral("[AppDelegate] The dictation in progress was delivered before quitting"));
    }
}

void DesktopAppDelegate::tellBeforeQuitting(const DesktopNotification& notification)
{
    // The program's own windows end with it; the desktop's notification
    // stays. It is handed to the notification server before the program ends.
    QEventLoop posting;
    bool answered = false;
    DesktopNotifications::shared().post(notification, &posting, [&](const std::optional<QString>& error) {
        if (error)
            log(QStringLiteral("[AppDelegate] Could not post the notification: ") + *error);
        answered = true;
        posting.quit();
    });
    if (answered)
        return;
    const ScopedTimer limit = Clock::shared().singleShot(notificationWaitAtQuit, &posting, [&posting] { posting.quit(); });
    posting.exec();
}

// ---- windows ----

void DesktopAppDelegate::showSettingsWindow(const std::optional<QString>& tab)
{
    log(QStringLiteral("[AppDelegate] showSettingsWindow() called with tab: ") + tab.value_or(QStringLiteral("nil")));
    if (tab)
        SettingsStore::shared().setValue(SettingsView::selectedTabKey, *tab);
    if (!m_settingsWindow) {
        m_settingsWindow = new SettingsWindow(new SettingsView);
        connect(m_settingsWindow, &SettingsWindow::closed, this, &DesktopAppDelegate::settingsWindowClosed);
        installMainMenu();
    } else if (tab) {
        if (auto* view = qobject_cast<SettingsView*>(m_settingsWindow->content()))
            view->showStoredTab();
    }
    bringForward(m_settingsWindow);
}

void DesktopAppDelegate::settingsWindowClosed()
{
    // Closed by the quit, the window was no choice of the user's to keep the program running.
    if (m_trayAvailable || m_toldHowToComeBack || m_quitting)
        return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->isWindow() && !(window->windowFlags() & Qt::Tool)
            && !window->testAttribute(Qt::WA_ShowWithoutActivating))
            return;
    }
    // Nothing on screen and no tray icon: the user learns that the program
    // still listens for the dictation key and how the window comes back.
    m_toldHowToComeBack = true;
    log(QStringLiteral("[AppDelegate] Last window closed without a tray, telling how to open it again"));
    DesktopNotifications::shared().post({ QStringLiteral("parlen_running_without_window"), L(LocalizedString::noTrayStillRunningTitle),
                                          L(LocalizedString::noTrayStillRunningMessage), false },
                                        this, [](const std::optional<QString>& error) {
                                            if (error)
                                                log(QStringLiteral("[AppDelegate] Could not post the notification: ") + *error);
                                        });
}

void DesktopAppDelegate::showAboutWindow()
{
    if (m_aboutWindow && m_aboutWindow->isVisible()) {
        bringForward(m_aboutWindow);
        return;
    }
    discard(m_aboutWindow);
    m_aboutWindow = new ShellWindow(L(LocalizedString::menuAbout), QSize(550, 650), new AboutView, true);
    bringForward(m_aboutWindow);
}

void DesktopAppDelegate::openPermissionWindow()
{
    discard(m_permissionWindow);
    m_permissionWindow = new ShellWindow(QStringLiteral("Parlen - ") + L(LocalizedString::tabPermissions),
                                         QSize(480, 420), new PermissionRequestView, false);
    bringForward(m_permissionWindow);
}

void DesktopAppDelegate::openOnboardingWindow()
{
    discard(m_onboardingWindow);
    m_onboardingWindow = new ShellWindow(QStringLiteral("Parlen"), QSize(520, 480), new OnboardingView, false);
    // Closed before Finish (its close button, Escape): with a tray nothing
    // else of the program would be on screen, so the settings window takes
    // its place. A window the program itself closed is no longer the one here.
    connect(m_onboardingWindow, &ShellWindow::closed, this, [this, window = QPointer<ShellWindow>(m_onboardingWindow)] {
        if (!window || window != m_onboardingWindow)
            return;
        log(QStringLiteral("[AppDelegate] Onboarding closed before finishing, opening settings"));
        showSettingsWindow();
    });
    bringForward(m_onboardingWindow);
}

void DesktopAppDelegate::showOnboardingFromMenu()
{
    openOnboardingWindow();
}

void DesktopAppDelegate::hideApplication()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // In an XEmbed tray the icon is a top-level window of this program
        // too, embedded in the tray; hiding it would take the icon away for
        // the rest of the run, and the tray is the way back.
        if (window->inherits("QSystemTrayIconSys") || window->objectName() == QLatin1String("QSystemTrayIconSys"))
            continue;
        if (window->isVisible() && window->isWindow())
            window->hide();
    }
}

// ---- menus ----

void DesktopAppDelegate::buildMainMenu()
{
    MainMenuCommands commands;
    commands.showAbout = [this] { showAboutWindow(); };
    commands.showSettings = [this] { showSettingsWindow(); };
    commands.checkForUpdates = [this] { checkForUpdates(); };
    if (m_trayAvailable)
        commands.hideApplication = [this] { hideApplication(); };
    commands.quit = [] { QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection); };
    commands.showTranscriptHistory = [this] { showTranscriptHistory(); };
    commands.exportSettings = [this] { exportSettings(); };
    commands.importSettings = [this] { importSettings(); };
    commands.showOnboarding = [this] { showOnboardingFromMenu(); };
    commands.showKeyboardShortcuts = [this] { showKeyboardShortcuts(); };
    commands.showDeveloperMessages = [this] { showDeveloperMessages(); };
    if (!websiteUrl().isEmpty())
        commands.openWebsite = [this] { openWebsite(); };
    commands.updatesConfigured = UpdateService::shared().isFeedConfigured();
    m_mainMenus = parlen::buildMainMenu(commands);
    installMainMenu();
}

void DesktopAppDelegate::installMainMenu()
{
    if (!m_settingsWindow)
        return;
    QMenuBar* bar = m_settingsWindow->menuBar();
    bar->clear();
    for (const std::unique_ptr<QMenu>& menu : m_mainMenus)
        bar->addMenu(menu.get());
}

void DesktopAppDelegate::openWebsite()
{
    if (const QUrl url = websiteUrl(); !url.isEmpty())
        QDesktopServices::openUrl(url);
}

void DesktopAppDelegate::checkForUpdates()
{
    UpdateService::shared().checkForUpdates();
}

void DesktopAppDelegate::showTranscriptHistory()
{
    TranscriptHistoryPicker::shared().toggle();
}

void DesktopAppDelegate::exportSettings()
{
    SettingsExporter::shared().exportBackup();
}

void DesktopAppDelegate::importSettings()
{
    SettingsExporter::shared().importBackup();
}

void DesktopAppDelegate::showKeyboardShortcuts()
{
    KeyboardShortcutsController::shared().show();
}

void DesktopAppDelegate::showDeveloperMessages()
{
    MessageService::shared().showWindow();
}

// ---- updates ----

void DesktopAppDelegate::presentUpdateResult(const UpdateCheckResult& result)
{
    using Kind = UpdateCheckResult::Kind;
    if (!result.userInitiated) {
        if (result.kind == Kind::updateAvailable)
            emit updateAnnounced(L(LocalizedString::updateAvailableTitle).arg(result.update->displayVersion),
                                 L(LocalizedString::updateAvailableMessage).arg(UpdateService::shared().currentVersion()));
        return;
    }
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setIconPixmap(shellIcon(QStringLiteral("parlen")).pixmap(64, 64));
    box->setWindowTitle(QStringLiteral("Parlen"));
    switch (result.kind) {
    case Kind::updateAvailable:
        box->setText(L(LocalizedString::updateAvailableTitle).arg(result.update->displayVersion));
        box->setInformativeText(L(LocalizedString::updateAvailableMessage).arg(UpdateService::shared().currentVersion()));
        if (const QUrl link = result.update->link; !link.isEmpty()) {
            QPushButton* open = box->addButton(L(LocalizedString::updateOpenReleasePage), QMessageBox::AcceptRole);
            connect(open, &QPushButton::clicked, box, [link] { QDesktopServices::openUrl(link); });
        }
        break;
    case Kind::upToDate:
        box->setText(L(LocalizedString::updateUpToDateTitle));
        box->setInformativeText(L(LocalizedString::updateUpToDateMessage).arg(UpdateService::shared().currentVersion()));
        break;
    case Kind::notConfigured:
        box->setText(L(LocalizedString::updatesThroughPackageManager));
        box->setInformativeText(L(LocalizedString::updatePackageManagerMessage));
        break;
    case Kind::failed:
        box->setText(L(LocalizedString::updateCheckFailedTitle));
        box->setInformativeText(L(LocalizedString::updateCheckFailedMessage));
        break;
    }
    box->addButton(L(LocalizedString::close), QMessageBox::RejectRole);
    bringForward(box);
}

} // namespace parlen
