#include "messages/CommunityStatsClient.h"

#include "base/Log.h"
#include "core/history/DictationStatistics.h"
#include "core/store/AppState.h"
#include "platform/Crypto.h"
#include "platform/HttpTransfer.h"
#include "platform/SettingsStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QPointer>

#include <algorithm>
#include <cmath>

#ifndef PARLEN_COMMUNITY_STATS_URL
#define PARLEN_COMMUNITY_STATS_URL ""
#endif
#ifndef PARLEN_COMMUNITY_STATS_KEY
#define PARLEN_COMMUNITY_STATS_KEY ""
#endif

namespace parlen {

namespace {
QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// An integral JSON number, else 0.
qint64 integralOrZero(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number ? qint64(number) : 0;
}
} // namespace

std::optional<CommunityStatsClient::Endpoint> CommunityStatsClient::configuredEndpoint()
{
    const QUrl url(QStringLiteral(PARLEN_COMMUNITY_STATS_URL));
    const QByteArray signingKey(PARLEN_COMMUNITY_STATS_KEY);
    if (url.isEmpty() || !url.isValid() || !service_hosts::isPermittedServiceUrl(url) || signingKey.isEmpty())
        return std::nullopt;
    return Endpoint { url, signingKey };
}

CommunityStatsClient* CommunityStatsClient::instance()
{
    return dynamic_cast<CommunityStatsClient*>(&CommunityStatsService::shared());
}

CommunityStatsClient::CommunityStatsClient(std::optional<Endpoint> endpoint)
    : m_endpoint(std::move(endpoint))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
}

CommunityStatsClient::~CommunityStatsClient() = default;

QByteArray CommunityStatsClient::signature(const QByteArray& signingKey, const QByteArray& body)
{
    return crypto::hmacSha256(signingKey, body).toHex();
}

double CommunityStatsClient::roundedHours(double hours)
{
    return std::round(hours * 10.0) / 10.0;
}

void CommunityStatsClient::fetchCommunityStats()
{
    if (!m_endpoint) {
        log(QStringLiteral("[CommunityStats] No statistics endpoint in this build"));
        return;
    }
    log(QStringLiteral("[CommunityStats] Fetching community stats..."));
    fetch();
}

QCoro::Task<> CommunityStatsClient::fetch()
{
    QPointer<CommunityStatsClient> self(this);
    HttpOptions options;
    options.maxBodyBytes = 64 * 1024;
    const HttpResult reply = co_await sendHttp(*m_network, QNetworkRequest(m_endpoint->url), "GET", {}, options);
    if (!self)
        co_return;
    if (reply.outcome != HttpResult::Outcome::response && reply.outcome != HttpResult::Outcome::notHttp) {
        log(QStringLiteral("[CommunityStats] Failed to fetch: ")
            + (reply.outcome == HttpResult::Outcome::timedOut ? QStringLiteral("The request timed out.") : reply.errorString));
        co_return;
    }
    if (!reply.isResponse() || reply.statusCode != 200) {
        log(QStringLiteral("[CommunityStats] Bad status: %1").arg(reply.isResponse() ? reply.statusCode : -1));
        co_return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        log(QStringLiteral("[CommunityStats] Failed to fetch: ") + parseError.errorString());
        co_return;
    }
    if (!document.isObject()) {
        log(QStringLiteral("[CommunityStats] Failed to parse JSON"));
        co_return;
    }
    const QJsonObject totals = document.object();
    log(QStringLiteral("[CommunityStats] Got: ") + bodyExcerpt(reply.body));
    m_words = integralOrZero(totals.value(QLatin1String("words")));
    const QJsonValue hours = totals.value(QLatin1String("hours"));
    m_hours = hours.isDouble() && std::isfinite(hours.toDouble()) ? hours.toDouble() : 0;
    m_recordings = integralOrZero(totals.value(QLatin1String("recordings")));
    emit communityStatsChanged();
}

void CommunityStatsClient::sendStatsIfNeeded()
{
    if (!AppState::shared().communityStatsEnabled()) {
        log(QStringLiteral("[CommunityStats] Disabled, skipping"));
        return;
    }
    if (!m_endpoint)
        return; // this build has nowhere to report to
    if (m_sending) {
        log(QStringLiteral("[CommunityStats] A report is on its way, skipping"));
        return;
    }
    const Milliseconds monotonicNow = Clock::shared().monotonic();
    if (monotonicNow < m_retryAfter) {
        log(QStringLiteral("[CommunityStats] Backing off after %1 failed reports, %2s remaining")
                .arg(m_failures)
                .arg((m_retryAfter - monotonicNow).count() / 1000));
        return;
    }
    SettingsStore& defaults = SettingsStore::shared();
    const double now = double(Clock::shared().now().toMSecsSinceEpoch()) / 1000.0;
    const double elapsed = now - defaults.real(key(lastSentKey), 0);
    if (!(elapsed >= minInterval)) {
        log(QStringLiteral("[CommunityStats] Rate limited, %1s remaining").arg(qint64(minInterval - elapsed)));
        return;
    }
    const DictationStatistics totals = DictationStatistics::compute(AppState::shared().history());
    const qint64 baselineWords = defaults.integer(key(lastSentWordsKey), 0);
    const qint64 baselineRecordings = defaults.integer(key(lastSentRecordingsKey), 0);
    const double baselineHours = defaults.real(key(lastSentHoursKey), 0);
    const qint64 wordsDelta = totals.totalWords - baselineWords;
    const qint64 recordingsDelta = totals.totalRecords - baselineRecordings;
    log(QStringLiteral("[CommunityStats] Stats: total=%1 words, previous=%2, delta=%3")
            .arg(totals.totalWords)
            .arg(baselineWords)
            .arg(wordsDelta));
    if (wordsDelta <= 0 && recordingsDelta <= 0) {
        log(QStringLiteral("[CommunityStats] No new data, skipping"));
        return;
    }
    const double hours = totals.totalDurationSeconds / 3600.0;
    const double hoursDelta = hours - baselineHours;
    const QJsonObject report {
        { QStringLiteral("words"), wordsDelta },
        { QStringLiteral("recordings"), recordingsDelta },
        { QStringLiteral("hours"), roundedHours(hoursDelta) },
    };
    const QByteArray body = QJsonDocument(report).toJson(QJsonDocument::Compact);
    log(QStringLiteral("[CommunityStats] Sending: +%1 words, +%2 recordings, +%3h")
            .arg(wordsDelta)
            .arg(recordingsDelta)
            .arg(hoursDelta));
    send(body, now, totals.totalWords, totals.totalRecords, hours, wordsDelta, recordingsDelta);
}

QCoro::Task<> CommunityStatsClient::send(QByteArray body, double startedAt, qint64 words, qint64 recordings, double hours,
                                         qint64 wordsDelta, qint64 recordingsDelta)
{
    QPointer<CommunityStatsClient> self(this);
    m_sending = true;
    QNetworkRequest request(m_endpoint->url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("X-Signature", signature(m_endpoint->key, body));
    HttpOptions options;
    options.idleTimeout = Milliseconds(60000);
    options.totalTimeout = Milliseconds(60000);
    options.maxBodyBytes = 64 * 1024;
    const HttpResult reply = co_await sendHttp(*m_network, request, "POST", body, options);
    if (!self)
        co_return;
    m_sending = false;
    bool accepted = false;
    if (reply.outcome != HttpResult::Outcome::response && reply.outcome != HttpResult::Outcome::notHttp) {
        log(QStringLiteral("[CommunityStats] Failed to send: ")
            + (reply.outcome == HttpResult::Outcome::timedOut ? QStringLiteral("The request timed out.") : reply.errorString));
    } else {
        log(QStringLiteral("[CommunityStats] POST response: %1").arg(reply.isResponse() ? reply.statusCode : -1));
        accepted = reply.isResponse() && reply.statusCode == 200;
    }
    if (!accepted) {
        // Nothing stored: the next report still counts from the last accepted one.
        ++m_failures;
        const qint64 wait = std::min<qint64>(firstBackOff.count() << std::min(m_failures - 1, 6), 3600 * 1000);
        m_retryAfter = Clock::shared().monotonic() + Milliseconds(wait);
        co_return;
    }
    m_failures = 0;
    m_retryAfter = Milliseconds(0);
    SettingsStore& defaults = SettingsStore::shared();
    defaults.setValue(key(lastSentKey), startedAt);
    defaults.setValue(key(lastSentWordsKey), words);
    defaults.setValue(key(lastSentRecordingsKey), recordings);
    defaults.setValue(key(lastSentHoursKey), hours);
    log(QStringLiteral("[CommunityStats] Sent delta: +%1 words, +%2 recordings").arg(wordsDelta).arg(recordingsDelta));
}

} // namespace parlen
