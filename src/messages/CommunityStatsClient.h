#pragma once
// Anonymous usage totals exchanged with the maker's statistics endpoint: the
// community's totals are fetched for the About pages, and after dictations
// this user's growth since the last accepted report (words, recordings, hours;
// nothing else) is posted at most once an hour, signed with HMAC-SHA256.
//
// The endpoint and the signing key are build settings
// (PARLEN_COMMUNITY_STATS_URL, PARLEN_COMMUNITY_STATS_KEY); a build without
// them neither fetches nor reports. One report at a time; after a failed one
// the next waits a little longer each time (from a minute up to an hour).
//
// Main thread only.

#include "base/Clock.h"
#include "messages/CommunityStatsService.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace parlen {

class CommunityStatsClient : public QObject, public CommunityStatsService {
    Q_OBJECT
    Q_PROPERTY(qint64 communityWords READ communityWords NOTIFY communityStatsChanged)
    Q_PROPERTY(double communityHours READ communityHours NOTIFY communityStatsChanged)
    Q_PROPERTY(qint64 communityRecordings READ communityRecordings NOTIFY communityStatsChanged)

public:
    static constexpr const char* lastSentKey = "communityStatsLastSent";
    static constexpr const char* lastSentWordsKey = "communityStatsLastSentWords";
    static constexpr const char* lastSentRecordingsKey = "communityStatsLastSentRecordings";
    static constexpr const char* lastSentHoursKey = "communityStatsLastSentHours";
    static constexpr double minInterval = 3600;
    static constexpr Milliseconds firstBackOff { 60 * 1000 };

    struct Endpoint {
        QUrl url;
        QByteArray key; // the signing key
    };
    // This build's endpoint, or nothing when the build has none (or no key).
    static std::optional<Endpoint> configuredEndpoint();
    // The client of the running program, or nothing when another is installed.
    static CommunityStatsClient* instance();

    explicit CommunityStatsClient(std::optional<Endpoint> endpoint = configuredEndpoint());
    ~CommunityStatsClient() override;

    qint64 communityWords() const { return m_words; }
    double communityHours() const { return m_hours; }
    qint64 communityRecordings() const { return m_recordings; }

    // Fetches the community's totals; returns at once.
    void fetchCommunityStats();
    void sendStatsIfNeeded() override;

    // The signature of `body` under `key`: HMAC-SHA256 in lower-case hex.
    static QByteArray signature(const QByteArray& key, const QByteArray& body);
    // Hours rounded to one decimal place, halves away from zero.
    static double roundedHours(double hours);
    // Whether a report is on its way.
    bool isSending() const { return m_sending; }

signals:
    void communityStatsChanged();

private:
    QCoro::Task<> fetch();
    QCoro::Task<> send(QByteArray body, double startedAt, qint64 words, qint64 recordings, double hours,
                       qint64 wordsDelta, qint64 recordingsDelta);

    std::optional<Endpoint> m_endpoint;
    std::unique_ptr<QNetworkAccessManager> m_network;
    qint64 m_words = 0;
    double m_hours = 0;
    qint64 m_recordings = 0;
    bool m_sending = false;
    int m_failures = 0;
    Milliseconds m_retryAfter { 0 }; // on the monotonic clock
};

} // namespace parlen
