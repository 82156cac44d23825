#pragma once
// The cloud database on a WebDAV server (Nextcloud, ownCloud, Apache mod_dav,
// hosted WebDAV): under the folder the user names, a folder "Parlen" holds one
// folder per zone, which holds one folder per record type with one
// "<record name>.json" document per record. Listings are PROPFIND requests of
// depth 1; writes carry If-Match (or If-None-Match: * for a new document).
//
// The password goes out only over https, or over plain http to the loopback
// interface; any other address is refused before a request is made. Names
// that reach a path (zones, record types, record names, file names) must be
// plain names of letters, digits, "-", "_" and "."; names read from a listing
// that are not are skipped.
//
// A tag the server calls weak (W/"…", as Apache does for a document written
// less than a second earlier) never satisfies If-Match: a write guarded by
// one is checked against the document's current tag first instead.

#include "platform/CloudDatabase.h"

#include <QNetworkAccessManager>
#include <QUrl>

#include <memory>

namespace parlen {

class HttpReceiverThread;

struct WebDavAccount {
    QUrl serverUrl; // the user's WebDAV folder, e.g. https://cloud.example.org/remote.php/dav/files/alice/
    QString userName;
    QString password;
};

class WebDavCloudDatabase : public CloudDatabase {
public:
    static inline const QString rootFolder = QStringLiteral("Parlen");

    explicit WebDavCloudDatabase(WebDavAccount account);
    ~WebDavCloudDatabase() override;

    // "user@host:port/path" of the account, or empty without a server or user.
    QString accountId() const override;
    void setDeadline(std::optional<QDateTime> deadline) override { m_deadline = std::move(deadline); }
    std::optional<Milliseconds> serverClockOffset() const override { return m_serverClockOffset; }
    // Empty when the address may carry the password, else why not.
    static QString checkServerUrl(const QUrl& url);
    // A name that may become one part of a path on the server.
    static bool isPlainName(const QString& name);

    QCoro::Task<CloudReply<QStringList>> listZones() override;
    QCoro::Task<CloudReply<CloudDone>> saveZone(QString zone, QStringList recordTypes) override;
    QCoro::Task<CloudReply<QList<CloudEntry>>> listRecords(QString zone, QString recordType) override;
    QCoro::Task<CloudReply<CloudDocument>> fetchRecord(QString zone, QString recordType, QString name) override;
    QCoro::Task<CloudReply<QString>> saveRecord(QString zone, QString recordType, QString name, QByteArray data,
                                                std::optional<QString> expectedEtag) override;
    QCoro::Task<CloudReply<CloudDone>> deleteRecord(QString zone, QString recordType, QString name) override;
    QCoro::Task<CloudReply<CloudDocument>> fetchZoneFile(QString zone, QString fileName) override;
    QCoro::Task<CloudReply<QString>> saveZoneFile(QString zone, QString fileName, QByteArray data,
                                                  std::optional<QString> expectedEtag) override;

    // Parses a PROPFIND multistatus: the members' names (last path part,
    // decoded) with their tags and whether they are folders; the listed folder
    // itself is left out. Nothing when the document is not a multistatus, or
    // when it lists more than `maxMembers` (never a listing cut short). Safe
    // to call from any thread.
    struct Member {
        QString name;
        QString etag;
        bool isFolder = false;
    };
    static constexpr qsizetype listingMemberLimit = 150000;
    static std::optional<QList<Member>> parseMultistatus(const QByteArray& xml, const QString& listedPath,
                                                         qsizetype maxMembers = listingMemberLimit);

private:
    struct Exchange;
    std::optional<QUrl> urlFor(const QStringList& parts, bool folder, CloudError* error) const;
    QCoro::Task<Exchange> send(QByteArray verb, QUrl url, QByteArray body, QList<std::pair<QByteArray, QByteArray>> headers,
                               qint64 maxBody);
    QCoro::Task<CloudReply<QList<Member>>> list(QStringList parts);
    QCoro::Task<CloudReply<CloudDocument>> fetch(QStringList parts);
    QCoro::Task<CloudReply<QString>> put(QStringList parts, QByteArray data, std::optional<QString> expectedEtag);

    WebDavAccount m_account;
    std::unique_ptr<QNetworkAccessManager> m_network;
    // Listings are received here, made on the first one.
    std::unique_ptr<HttpReceiverThread> m_listingReceiver;
    std::optional<QDateTime> m_deadline;
    std::optional<Milliseconds> m_serverClockOffset;
};

} // namespace parlen
