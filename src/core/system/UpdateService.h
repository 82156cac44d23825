#pragma once
// Update checks: the update feed (an appcast, see Appcast.h) is fetched over
// HTTPS 10 s after launch and then once a day, and whenever the user asks.
// A newer release is only announced (`updateCheckFinished`); the program never
// downloads or installs anything itself: the announcement links to the
// release page, and packaged installations update through the system's
// package manager.
//
// The feed address is a build setting (PARLEN_UPDATE_FEED_URL). Without one
// there is nothing to check: `isFeedConfigured()` is false and the menus say
// that updates come through the package manager. The background checks can
// be switched off with the setting "automaticallyCheckForUpdates"; the user's
// own checks always run. A background check announces each release once.
// Main thread only.

#include "base/Clock.h"
#include "base/Registry.h"
#include "core/system/Appcast.h"

#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace parlen {

struct UpdateCheckResult {
    enum class Kind {
        updateAvailable, // `update` holds the newest release
        upToDate,
        failed,          // `error` says why, for the log and the user
        notConfigured,   // this build has no update feed
    };
    Kind kind = Kind::failed;
    bool userInitiated = false;
    std::optional<AppcastItem> update;
    QString error;
};

class UpdateService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool automaticChecksEnabled READ automaticChecksEnabled WRITE setAutomaticChecksEnabled NOTIFY
                   automaticChecksEnabledChanged)

public:
    static constexpr Milliseconds initialCheckDelay { 10'000 };
    static constexpr Milliseconds automaticCheckInterval { 86'400'000 };
    static inline const QString automaticChecksKey = QStringLiteral("automaticallyCheckForUpdates");
    static inline const QString lastAnnouncedVersionKey = QStringLiteral("lastAnnouncedUpdateVersion");

    // The build's feed and version.
    UpdateService();
    // A feed and a running version of the caller's choice (tests).
    UpdateService(QUrl feedUrl, QString currentVersion);
    ~UpdateService() override;
    static UpdateService& shared() { return Registry<UpdateService>::get(); }

    // The feed address this program was built with; empty when none.
    static QUrl configuredFeedUrl();

    bool isFeedConfigured() const { return !m_feedUrl.isEmpty(); }
    QString currentVersion() const { return m_currentVersion; }
    // A check may start now: there is a feed and no check is running.
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    bool automaticChecksEnabled() const;
    void setAutomaticChecksEnabled(bool enabled);

    // Schedules the first background check 10 s from now and a daily one;
    // a second start leaves one daily timer.
    void startAutomaticUpdateChecks();
    void stopAutomaticUpdateChecks();
    // One background check, when one may run now and the checks are on.
    void performBackgroundCheck();
    // A check the user asked for; its result is always announced.
    void checkForUpdates();

    // Fetches the feed and compares it with the running version.
    QCoro::Task<UpdateCheckResult> check(bool userInitiated);

signals:
    void canCheckForUpdatesChanged();
    void automaticChecksEnabledChanged();
    // The end of every user-initiated check, and of background checks that
    // found a release not announced before.
    void updateCheckFinished(const parlen::UpdateCheckResult& result);

private:
    QCoro::Task<> runCheck(bool userInitiated);
    void setCanCheckForUpdates(bool value);

    QUrl m_feedUrl;
    QString m_currentVersion;
    bool m_canCheckForUpdates = false;
    bool m_checking = false;
    ScopedTimer m_updateCheckTimer;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

} // namespace parlen

Q_DECLARE_METATYPE(parlen::UpdateCheckResult)
