#pragma once
// The user's own cloud storage, as the sync engine sees it: zones (folders of
// the program's data), one sub-folder per record type, one document per
// record, each with an entity tag that changes whenever the document does.
// Writes are conditional on the tag the writer last saw, so two devices that
// change one record at once find out instead of overwriting each other.
//
// Every call is a coroutine on the main thread and never throws: a failure
// comes back as a `CloudError` whose kind tells the caller what to do next.

#include "base/Clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace parlen {

enum class CloudErrorKind {
    notConfigured,     // no account set up
    notAuthenticated,  // the server refused the user name or password (401)
    forbidden,         // the account may not touch this place (403)
    changed,           // the document changed since the given tag, or exists when it should not (412)
    notFound,          // the document or its folder does not exist (404, 409 on a write)
    quotaExceeded,     // the server's storage is full (507)
    unavailable,       // no connection, time-out, server error (5xx): try again later
    badResponse,       // the server answered with something that is not what the protocol promises
};

struct CloudError {
    CloudErrorKind kind = CloudErrorKind::unavailable;
    int httpStatus = 0;
    QString description; // for the log and the user; never holds the password
};

// A value or the error that kept it from coming.
template <typename T>
class CloudReply {
public:
    CloudReply(T value) : m_value(std::move(value)) { }
    CloudReply(CloudError error) : m_error(std::move(error)) { }
    bool ok() const { return m_value.has_value(); }
    const T& value() const { return *m_value; }
    T& value() { return *m_value; }
    const CloudError& error() const { return m_error; }

private:
    std::optional<T> m_value;
    CloudError m_error;
};

struct CloudDone { };

// One document as a listing shows it.
struct CloudEntry {
    QString name; // the record name (the file name without its extension)
    QString etag;
    bool operator==(const CloudEntry&) const = default;
};

struct CloudDocument {
    QByteArray data;
    QString etag;
};

class CloudDatabase {
public:
    virtual ~CloudDatabase() = default;

    // Every request ends by `deadline` (nothing: each has only its own time-outs).
    virtual void setDeadline(std::optional<QDateTime> deadline) { (void)deadline; }

    // How far the server's clock was ahead of this device's (negative: behind) when it last
    // answered; nothing before its first answer or when it does not say its time.
    virtual std::optional<Milliseconds> serverClockOffset() const { return std::nullopt; }

    // Who is signed in, as a stable text (server and user), or empty when no account is set up.
    virtual QString accountId() const = 0;

    // The zones that exist.
    virtual QCoro::Task<CloudReply<QStringList>> listZones() = 0;
    // Creates the zone with one folder per record type; parts that exist already are kept.
    virtual QCoro::Task<CloudReply<CloudDone>> saveZone(QString zone, QStringList recordTypes) = 0;

    // The documents of one record type in a zone: one request. `notFound` when the zone or type folder is missing.
    virtual QCoro::Task<CloudReply<QList<CloudEntry>>> listRecords(QString zone, QString recordType) = 0;
    virtual QCoro::Task<CloudReply<CloudDocument>> fetchRecord(QString zone, QString recordType, QString name) = 0;
    // Writes a record. With `expectedEtag` the write happens only when the
    // stored document still has that tag; without it only when there is none
    // yet. Gives the new tag (empty when the server did not say).
    virtual QCoro::Task<CloudReply<QString>> saveRecord(QString zone, QString recordType, QString name, QByteArray data,
                                                        std::optional<QString> expectedEtag) = 0;
    // Removes a record; one that is gone already counts as removed.
    virtual QCoro::Task<CloudReply<CloudDone>> deleteRecord(QString zone, QString recordType, QString name) = 0;

    // A document of the zone itself, beside the record folders (the wrapped sync key).
    virtual QCoro::Task<CloudReply<CloudDocument>> fetchZoneFile(QString zone, QString fileName) = 0;
    virtual QCoro::Task<CloudReply<QString>> saveZoneFile(QString zone, QString fileName, QByteArray data,
                                                          std::optional<QString> expectedEtag) = 0;
};

} // namespace parlen
