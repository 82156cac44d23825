#pragma once
// Automatic presets: the preset follows the application the user works in
// and, in a web browser, the website of the active tab.
//
// The service follows the frontmost application (every activation of another
// window) and, while a browser is frontmost, the address of its active tab
// (read once a second). When an enabled rule applies it selects the rule's
// preset, remembering the one selected before; when no rule applies any more
// it selects that one again. The rule's preset is only in use, never stored:
// the stored selection stays the user's own, so a start after a quit in the
// rule's program selects the user's preset. A preset the user picks while a
// rule is in force stands until a rule with another preset applies or no rule
// applies.
//
// It also keeps the two rule lists (stored in the settings, queued for sync)
// and serves the rule editors with the installed applications. One instance
// for the process, made and started on first use; main thread only.

#include "base/Clock.h"
#include "base/Registry.h"
#include "core/library/Preset.h"
#include "core/library/PresetRules.h"
#include "platform/Workspace.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

// An application the rule editor offers: its id and its name.
struct InstalledApplication {
    QString desktopId;
    QString name;

    bool operator==(const InstalledApplication&) const = default;
};

class AppContextService : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentAppDesktopId READ currentAppDesktopId NOTIFY currentAppDesktopIdChanged)
    Q_PROPERTY(QString currentAppName READ currentAppName NOTIFY currentAppNameChanged)
    Q_PROPERTY(QString currentURL READ currentURL NOTIFY currentURLChanged)

public:
    AppContextService();
    ~AppContextService() override;

    // The one service, started on first use.
    static AppContextService& shared();

    // Loads the rules, starts following the frontmost application and the
    // selected preset. Runs once; later calls do nothing.
    void start();
    bool isStarted() const { return m_started; }

    // The settings keys of the two lists.
    static inline const QString appRulesKey = QStringLiteral("appPresetRules");
    static inline const QString webRulesKey = QStringLiteral("webPresetRules");
    // Applications treated as web browsers (desktop-file ids).
    static const QStringList& browserDesktopIds();
    static bool isBrowser(const QString& desktopId);
    // How often the address of a frontmost browser's tab is read.
    static constexpr Milliseconds urlCheckInterval { 1000 };

    // ---- published state ----
    const QString& currentAppDesktopId() const { return m_currentAppDesktopId; }
    const QString& currentAppName() const { return m_currentAppName; }
    // The address of the active tab while a browser is frontmost, else empty.
    const QString& currentURL() const { return m_currentURL; }
    const QList<AppPresetRule>& rules() const { return m_rules; }
    const QList<WebPresetRule>& webRules() const { return m_webRules; }

    // The switching state, for the settings page and tests.
    bool isInContextualApp() const { return m_isInContextualApp; }
    bool manualOverrideActive() const { return m_manualOverrideActive; }
    const std::optional<QUuid>& previousPresetId() const { return m_previousPresetId; }
    const std::optional<QUuid>& lastSwitchedPresetId() const { return m_lastSwitchedPresetId; }

    // ---- rules ----
    // Read the stored lists; without a stored list, or when none of it can
    // be read, the default rules are made (an unreadable value is kept aside).
    void loadAppRules();
    void loadWebRules();
    // Store the whole list; with `syncToCloud` also queue every rule for sync.
    void saveAppRules(bool syncToCloud);
    void saveWebRules(bool syncToCloud);
    // Adding replaces the rules for the same application (exactly the same
    // id) or the same pattern (letter case ignored), appends the new rule at
    // the end, and queues the replaced rules' deletion and the list for sync.
    void addAppRule(const AppPresetRule& rule);
    void addWebRule(const WebPresetRule& rule);
    // Puts the rule in the place of the first rule with its id; nothing when
    // there is none.
    void updateAppRule(const AppPresetRule& rule);
    void updateWebRule(const WebPresetRule& rule);
    // Removes every rule with the rule's id and queues the id's deletion.
    void deleteAppRule(const AppPresetRule& rule);
    void deleteWebRule(const WebPresetRule& rule);
    // Replace a list as a whole (reordering, sync merge, backup import); the
    // caller then saves it.
    void setRules(QList<AppPresetRule> rules);
    void setWebRules(QList<WebPresetRule> rules);
    // Append the default rules whose preset exists (found by its name in the
    // interface language) and save with sync.
    void defaultAppRules();
    void defaultWebRules();

    // ---- application catalogue for the rule editor ----
    // The installed applications that menus show and the applications with
    // an open window, one entry per id, sorted by name.
    QList<InstalledApplication> installedApplications() const;
    // The preset proposed for an application, by the preset's name; none
    // for an application without a proposal or when no preset has the name.
    std::optional<Preset> suggestedPreset(const QString& desktopId) const;

signals:
    void currentAppDesktopIdChanged();
    void currentAppNameChanged();
    void currentURLChanged();
    void rulesChanged();
    void webRulesChanged();

private:
    void startMonitoring();
    void startURLTimer();
    void stopURLTimer();
    // Reads the frontmost application; true when it is a browser whose
    // address has to be read.
    bool updateCurrentApp();
    // Reads the address of the frontmost browser's tab; false when another
    // application became frontmost meanwhile (the result is then dropped).
    QCoro::Task<bool> checkBrowserURL();
    QCoro::Task<QString> browserURL();
    void evaluateContext();
    void handlePresetChange();
    QCoro::Task<> handleActivation();
    QCoro::Task<> handleURLTimerTick();
    void updatePreferredLanguages();

    void setCurrentApp(const QString& desktopId, const QString& name);
    void setCurrentURL(const QString& url);
    // The rule's preset, in use but not stored as the user's choice.
    void selectAutomatically(const Preset& preset);
    // The preset in use once no rule applies, stored as the user's choice.
    void keepSelection(const Preset& preset);

    bool m_started = false;
    QString m_currentAppDesktopId;
    QString m_currentAppName;
    QString m_currentURL;
    TargetWindow m_currentWindow;
    QList<AppPresetRule> m_rules;
    QList<WebPresetRule> m_webRules;
    bool m_monitoring = false;
    ScopedTimer m_urlCheckTimer;
    std::optional<QUuid> m_lastSwitchedPresetId;
    std::optional<QUuid> m_previousPresetId;
    bool m_isInContextualApp = false;
    bool m_manualOverrideActive = false;
    bool m_isAutoSwitching = false;
    // Counts activations, so an address read for an earlier one is dropped.
    quint64 m_activation = 0;
    int m_urlReadsRunning = 0;
};

} // namespace parlen
