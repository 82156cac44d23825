#pragma once
// The running application: its launch sequence, the first window it opens
// (onboarding, the permission window or the settings window), the four
// windows of the shell (settings, About, permissions, onboarding) with their
// reuse rules, the menu bar's commands, and what happens on activation, on a
// second start of the program and at quit. Main thread only.
//
// Launch, in order: the delegate becomes `AppDelegate::shared()`; old
// temporary recordings are removed (only by the instance holding the
// single-instance lock); the program stays alive without windows; the main
// menu and the status overlay are made; 1.0 s later the trigger-key monitor
// starts, the on-device model is preloaded and the cloud connection warmed
// up; right after launch the start-up decision runs, then the update checks
// and the backup check; the wake-phrase listener (when switched on), the
// automatic preset switching and the sync engine start.

#include "base/Clock.h"
#include "core/services/AppDelegate.h"
#include "core/system/UpdateService.h"
#include "ui/shell/ShellWindows.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace parlen {

struct DesktopNotification;

class DesktopAppDelegate : public QObject, public AppDelegate {
    Q_OBJECT
public:
    static constexpr Milliseconds delayedStartupDelay { 1000 };
    static constexpr Milliseconds overlayReinitializeDelay { 200 };
    static inline const QString hasCompletedOnboardingKey = QStringLiteral("hasCompletedOnboarding");

    // `ownsInstance`: this process holds the single-instance lock, so what
    // earlier runs left behind is its to clean up.
    explicit DesktopAppDelegate(bool ownsInstance = false, QObject* parent = nullptr);
    ~DesktopAppDelegate() override;

    // ---- the application's events ----
    void finishStartUp();
    void wasActivated();
    // A second start of the program, or the tray asking for the program:
    // shows the settings window. Always true.
    bool bringBackOnSecondStart();
    // Lets go of the keyboard (an open menu of the program), stops
    // watching it, lets a dictation under way be delivered (waiting a few
    // seconds at most; no new one starts) and writes everything still
    // pending. A text that did not reach its window is in the history, and a
    // desktop notification says so.
    void prepareToQuit();

    // ---- start-up decision and hand-backs ----
    void checkOnboardingAndPermissions();
    void onboardingDidComplete() override;
    void permissionsDidComplete() override;

    // ---- windows ----
    void showSettingsWindow(const std::optional<QString>& tab = std::nullopt) override;
    void showAboutWindow();
    void showOnboardingFromMenu();

    // ---- menu commands ----
    void openWebsite();
    void checkForUpdates();
    void showTranscriptHistory();
    void exportSettings();
    void importSettings();
    void showKeyboardShortcuts();
    void showDeveloperMessages();
    // Hides every window of the program (the tray keeps it reachable).
    void hideApplication();

    // Builds the menu bar's menus afresh and puts them on the main window.
    void buildMainMenu();
    const std::vector<std::unique_ptr<QMenu>>& mainMenus() const { return m_mainMenus; }

    // The product's web page (a build setting); empty when there is none.
    static QUrl websiteUrl();

    // Whether the desktop shows tray icons; without one the settings window
    // opens at start so the program is never invisible.
    static bool isTrayAvailable();
    // Tests decide it themselves.
    void setTrayAvailable(bool available) { m_trayAvailable = available; }

    // The windows, while they exist.
    SettingsWindow* settingsWindow() const { return m_settingsWindow; }
    ShellWindow* aboutWindow() const { return m_aboutWindow; }
    ShellWindow* permissionWindow() const { return m_permissionWindow; }
    ShellWindow* onboardingWindow() const { return m_onboardingWindow; }

signals:
    // A background update check found a release worth telling about; the
    // tray shows it.
    void updateAnnounced(const QString& title, const QString& message);

protected:
    // Notes the application's quit: the windows it closes on its way out
    // were not closed by the user.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void delayedStartup();
    // Closes the program's open menus.
    void closeOpenMenus();
    // Waits, in an event loop of its own, for the dictation under way.
    void finishDictationBeforeQuit();
    // Posts a desktop notification that outlasts the program, waiting a moment for the server to take it.
    void tellBeforeQuitting(const DesktopNotification& notification);
    // Without a tray the closed window may have been the last thing on
    // screen: the user is told once how it comes back.
    void settingsWindowClosed();
    void openPermissionWindow();
    void showMainWindowWithoutTray();
    void openOnboardingWindow();
    void scheduleOverlayReinitialize();
    void installMainMenu();
    void presentUpdateResult(const UpdateCheckResult& result);

    bool m_ownsInstance;
    bool m_trayAvailable;
    bool m_toldHowToComeBack = false;
    bool m_quitting = false;
    QPointer<SettingsWindow> m_settingsWindow;
    QPointer<ShellWindow> m_aboutWindow;
    QPointer<ShellWindow> m_permissionWindow;
    QPointer<ShellWindow> m_onboardingWindow;
    std::vector<std::unique_ptr<QMenu>> m_mainMenus;
    ScopedTimer m_delayedStartup;
};

} // namespace parlen
