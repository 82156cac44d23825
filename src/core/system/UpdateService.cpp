#include "core/system/UpdateService.h"

#include "base/Log.h"
#include "platform/HttpTransfer.h"
#include "platform/SettingsStore.h"

#include <QNetworkAccessManager>
#include <QPointer>

#ifndef PARLEN_UPDATE_FEED_URL
#define PARLEN_UPDATE_FEED_URL ""
#endif

namespace parlen {

namespace {
constexpr qint64 maximumFeedBytes = 1024 * 1024;
} // namespace

UpdateService::UpdateService() : UpdateService(configuredFeedUrl(), FileLogger::versionString()) { }

UpdateService::UpdateService(QUrl feedUrl, QString currentVersion)
    : m_feedUrl(std::move(feedUrl)), m_currentVersion(std::move(currentVersion)),
      m_network(std::make_unique<QNetworkAccessManager>())
{
    if (!m_feedUrl.isEmpty() && !service_hosts::isPermittedServiceUrl(m_feedUrl)) {
        log(QStringLiteral("[UpdateService] ⚠️ Ignoring the update feed: only https addresses are used"));
        m_feedUrl = QUrl();
    }
    setCanCheckForUpdates(isFeedConfigured());
}

UpdateService::~UpdateService() = default;

QUrl UpdateService::configuredFeedUrl()
{
    return QUrl(QStringLiteral(PARLEN_UPDATE_FEED_URL));
}

bool UpdateService::automaticChecksEnabled() const
{
    return SettingsStore::shared().boolean(automaticChecksKey, true);
}

void UpdateService::setAutomaticChecksEnabled(bool enabled)
{
    SettingsStore::shared().setValue(automaticChecksKey, enabled);
    emit automaticChecksEnabledChanged();
}

void UpdateService::setCanCheckForUpdates(bool value)
{
    if (m_canCheckForUpdates == value)
        return;
    m_canCheckForUpdates = value;
    emit canCheckForUpdatesChanged();
}

void UpdateService::startAutomaticUpdateChecks()
{
    log(QStringLiteral("[UpdateService] Starting automatic update checks"));
    stopAutomaticUpdateChecks();
    QPointer<UpdateService> self(this);
    Clock& clock = Clock::shared();
    clock.singleShot(initialCheckDelay, this, [self] {
        if (self)
            self->performBackgroundCheck();
    });
    m_updateCheckTimer = clock.repeating(automaticCheckInterval, this, [self] {
        if (self)
            self->performBackgroundCheck();
    });
    log(QStringLiteral("[UpdateService] Automatic update checks scheduled: initial check in %1s, then every %2 hours")
            .arg(initialCheckDelay.count() / 1000)
            .arg(automaticCheckInterval.count() / 3'600'000));
}

void UpdateService::stopAutomaticUpdateChecks()
{
    m_updateCheckTimer.cancel();
    log(QStringLiteral("[UpdateService] Automatic update checks stopped"));
}

void UpdateService::performBackgroundCheck()
{
    if (!automaticChecksEnabled()) {
        log(QStringLiteral("[UpdateService] Automatic update checks are switched off"));
        return;
    }
    if (!m_canCheckForUpdates) {
        log(QStringLiteral("[UpdateService] Cannot check for updates at this time"));
        return;
    }
    log(QStringLiteral("[UpdateService] Performing background update check"));
    runCheck(false);
}

void UpdateService::checkForUpdates()
{
    runCheck(true);
}

QCoro::Task<> UpdateService::runCheck(bool userInitiated)
{
    QPointer<UpdateService> self(this);
    const UpdateCheckResult result = co_await check(userInitiated);
    if (!self)
        co_return;
    if (!userInitiated) {
        // Each release is announced once by the background checks.
        if (result.kind != UpdateCheckResult::Kind::updateAvailable)
            co_return;
        SettingsStore& defaults = SettingsStore::shared();
        if (defaults.string(lastAnnouncedVersionKey, QString()) == result.update->version)
            co_return;
        defaults.setValue(lastAnnouncedVersionKey, result.update->version);
    }
    emit updateCheckFinished(result);
}

QCoro::Task<UpdateCheckResult> UpdateService::check(bool userInitiated)
{
    UpdateCheckResult result;
    result.userInitiated = userInitiated;
    if (!isFeedConfigured()) {
        result.kind = UpdateCheckResult::Kind::notConfigured;
        log(QStringLiteral("[UpdateService] No update feed: updates come through the system's package manager"));
        co_return result;
    }
    if (m_checking) {
        result.error = QStringLiteral("a check is already running");
        log(QStringLiteral("[UpdateService] Cannot check for updates at this time"));
        co_return result;
    }
    QPointer<UpdateService> self(this);
    m_checking = true;
    setCanCheckForUpdates(false);

    QNetworkRequest request(m_feedUrl);
    request.setRawHeader("Accept", "application/rss+xml, application/xml;q=0.9, */*;q=0.5");
    HttpOptions options;
    options.totalTimeout = Milliseconds(60'000);
    options.maxBodyBytes = maximumFeedBytes;
    options.tlsMinimum = TlsMinimum::tls12;
    const HttpResult reply = co_await sendHttp(*m_network, request, "GET", {}, options);
    if (!self)
        co_return result;
    m_checking = false;
    setCanCheckForUpdates(true);

    if (!reply.isResponse()) {
        result.error = reply.errorString.isEmpty() ? QStringLiteral("no answer from the update server") : reply.errorString;
    } else if (reply.statusCode != 200) {
        result.error = QStringLiteral("the update server answered with status %1").arg(reply.statusCode);
    } else {
        const Outcome<QList<AppcastItem>> items = parseAppcast(reply.body);
        if (!items) {
            result.error = items.error();
        } else {
            result.update = newestUpdate(items.value(), m_currentVersion);
            result.kind = result.update ? UpdateCheckResult::Kind::updateAvailable : UpdateCheckResult::Kind::upToDate;
        }
    }
    switch (result.kind) {
    case UpdateCheckResult::Kind::updateAvailable:
        log(QStringLiteral("[UpdateService] Update available: %1 (running %2)").arg(result.update->displayVersion, m_currentVersion));
        break;
    case UpdateCheckResult::Kind::upToDate:
        log(QStringLiteral("[UpdateService] Up to date (%1)").arg(m_currentVersion));
        break;
    default:
        log(QStringLiteral("[UpdateService] Update check failed: ") + result.error);
        break;
    }
    co_return result;
}

} // namespace parlen
