#include "platform/WebDavCloudDatabase.h"

#include "base/OwnThread.h"
#include "platform/HttpTransfer.h"
#include "base/Clock.h"

#include <QLocale>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace parlen {

namespace {

const QByteArray propfindBody = QByteArrayLiteral(
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/><d:resourcetype/></d:prop></d:propfind>");

constexpr qint64 documentLimit = 16 * 1024 * 1024;
// A listing holds one record folder. The largest a user has is the dictionary
// (a hundred thousand entries is far beyond any real one) or the history
// (10,000 records at most); one member takes a few hundred bytes in the
// servers' answers (under a kilobyte even where every property is repeated
// with its status). A body beyond this, or an endless one, is refused
// instead of being held and parsed.
constexpr qint64 listingLimit = 64 * 1024 * 1024;

CloudError errorForStatus(int status, const char* verbText)
{
    CloudError error;
    error.httpStatus = status;
    switch (status) {
    case 401:
        error.kind = CloudErrorKind::notAuthenticated;
        error.description = QStringLiteral("The server did not accept the user name or password (HTTP 401)");
        break;
    case 403:
        error.kind = CloudErrorKind::forbidden;
        error.description = QStringLiteral("The server refused access (HTTP 403)");
        break;
    case 404:
        error.kind = CloudErrorKind::notFound;
        error.description = QStringLiteral("Not found on the server (HTTP 404)");
        break;
    case 409:
        error.kind = qstrcmp(verbText, "PUT") == 0 || qstrcmp(verbText, "MKCOL") == 0 ? CloudErrorKind::notFound : CloudErrorKind::badResponse;
        error.description = QStringLiteral("The server's folder is missing (HTTP 409)");
        break;
    case 412:
        error.kind = CloudErrorKind::changed;
        error.description = QStringLiteral("The document changed on the server (HTTP 412)");
        break;
    case 507:
        error.kind = CloudErrorKind::quotaExceeded;
        error.description = QStringLiteral("The server's storage is full (HTTP 507)");
        break;
    default:
        error.kind = status >= 500 || status == 408 || status == 429 ? CloudErrorKind::unavailable : CloudErrorKind::badResponse;
        error.description = QStringLiteral("The server answered with HTTP %1").arg(status);
        break;
    }
    return error;
}

QList<std::pair<QByteArray, QByteArray>> noHeaders()
{
    return {};
}

QString cleanEtag(QByteArray value)
{
    return QString::fromLatin1(value.trimmed());
}

bool isWeakTag(QStringView tag)
{
    return tag.startsWith(u"W/");
}

QStringView strongPart(QStringView tag)
{
    return isWeakTag(tag) ? tag.mid(2) : tag;
}

// The time a Date header names ("Sun, 06 Nov 1994 08:49:37 GMT"); invalid when it names none.
QDateTime httpDate(const QByteArray& value)
{
    const QString text = QString::fromLatin1(value.trimmed());
    if (!text.endsWith(QLatin1String(" GMT")))
        return {};
    const QDateTime parsed = QLocale::c().toDateTime(text.chopped(4), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!parsed.isValid())
        return {};
    return QDateTime(parsed.date(), parsed.time(), Qt::UTC);
}

} // namespace

struct WebDavCloudDatabase::Exchange {
    std::optional<HttpResult> result; // a response with any status
    CloudError error;                 // when there is no response
};

WebDavCloudDatabase::WebDavCloudDatabase(WebDavAccount account)
    : m_account(std::move(account)), m_network(std::make_unique<QNetworkAccessManager>())
{
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

WebDavCloudDatabase::~WebDavCloudDatabase() = default;

QString WebDavCloudDatabase::accountId() const
{
    if (!m_account.serverUrl.isValid() || m_account.serverUrl.host().isEmpty() || m_account.userName.isEmpty())
        return {};
    QUrl url = m_account.serverUrl.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment
                                            | QUrl::StripTrailingSlash);
    return m_account.userName + QLatin1Char('@') + url.host().toLower() + QLatin1Char(':')
        + QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)) + url.path();
}

QString WebDavCloudDatabase::checkServerUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("The server address is not a valid URL");
    if (!service_hosts::isPermittedServiceUrl(url))
        return QStringLiteral("The server address must start with https://");
    return {};
}

bool WebDavCloudDatabase::isPlainName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$"));
    return plain.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

std::optional<QUrl> WebDavCloudDatabase::urlFor(const QStringList& parts, bool folder, CloudError* error) const
{
    if (accountId().isEmpty()) {
        *error = { CloudErrorKind::notConfigured, 0, QStringLiteral("No sync account is set up") };
        return std::nullopt;
    }
    if (const QString problem = checkServerUrl(m_account.serverUrl); !problem.isEmpty()) {
        *error = { CloudErrorKind::notConfigured, 0, problem };
        return std::nullopt;
    }
    QString path = m_account.serverUrl.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path += rootFolder + QLatin1Char('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (!isPlainName(parts[i])) {
            *error = { CloudErrorKind::badResponse, 0, QStringLiteral("Refused an unsafe name: %1").arg(parts[i].left(60)) };
            return std::nullopt;
        }
        path += parts[i];
        if (i + 1 < parts.size() || folder)
            path += QLatin1Char('/');
    }
    QUrl url = m_account.serverUrl.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    url.setPath(path, QUrl::StrictMode);
    return url;
}

QCoro::Task<WebDavCloudDatabase::Exchange> WebDavCloudDatabase::send(QByteArray verb, QUrl url, QByteArray body,
                                                                     QList<std::pair<QByteArray, QByteArray>> headers,
                                                                     qint64 maxBody)
{
    QNetworkRequest request(url);
    request.setRawHeader("Authorization",
                         "Basic " + (m_account.userName + QLatin1Char(':') + m_account.password).toUtf8().toBase64());
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    HttpOptions options;
    options.maxBodyBytes = maxBody;
    options.totalTimeout = Milliseconds(300000);
    if (m_deadline) {
        // A server that answers a byte at a time must not stretch a sync past its limit.
        const Milliseconds left(Clock::shared().now().msecsTo(*m_deadline));
        if (left.count() <= 0) {
            Exchange late;
            late.error = { CloudErrorKind::unavailable, 0, QStringLiteral("The server did not answer in time") };
            co_return late;
        }
        options.totalTimeout = std::min(options.totalTimeout, left);
    }
    // A listing can run to tens of megabytes: it is taken in on a thread of its
    // own, so the interface thread never copies it piece by piece.
    const bool listing = verb == "PROPFIND";
    if (listing && !m_listingReceiver)
        m_listingReceiver = std::make_unique<HttpReceiverThread>();
    HttpResult result;
    if (listing)
        result = co_await sendHttp(*m_listingReceiver, request, verb, body, options);
    else
        result = co_await sendHttp(*m_network, request, verb, body, options);
    Exchange exchange;
    switch (result.outcome) {
    case HttpResult::Outcome::response:
        if (const QDateTime serverTime = httpDate(result.header("Date")); serverTime.isValid()) {
            // The header names whole seconds: the server's time was half a second later on average.
            m_serverClockOffset = Milliseconds(Clock::shared().now().msecsTo(serverTime) + 500);
        }
        exchange.result = std::move(result);
        break;
    case HttpResult::Outcome::timedOut:
        exchange.error = { CloudErrorKind::unavailable, 0, QStringLiteral("The server did not answer in time") };
        break;
    case HttpResult::Outcome::notHttp:
    case HttpResult::Outcome::tooLarge:
        exchange.error = { CloudErrorKind::badResponse, result.statusCode,
                           QStringLiteral("The server's answer could not be read: %1").arg(redacted(result.errorString, m_account.password)) };
        break;
    case HttpResult::Outcome::cancelled:
    case HttpResult::Outcome::failed:
        exchange.error = { CloudErrorKind::unavailable, 0,
                           QStringLiteral("The server could not be reached: %1").arg(redacted(result.errorString, m_account.password)) };
        break;
    }
    co_return exchange;
}

std::optional<QList<WebDavCloudDatabase::Member>> WebDavCloudDatabase::parseMultistatus(const QByteArray& xml,
                                                                                        const QString& listedPath,
                                                                                        qsizetype maxMembers)
{
    const QString dav = QStringLiteral("DAV:");
    QXmlStreamReader reader(xml);
    QList<Member> members;
    bool sawMultistatus = false;
    const QString listed = QUrl::fromPercentEncoding(listedPath.toUtf8());
    auto normalized = [](QString path) {
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    };
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement() || reader.namespaceUri() != dav)
            continue;
        if (reader.name() == QLatin1String("multistatus")) {
            sawMultistatus = true;
            continue;
        }
        if (reader.name() != QLatin1String("response") || !sawMultistatus)
            continue;
        QString href;
        QString etag;
        bool isFolder = false;
        bool okStatus = true;
        int depth = 1;
        while (depth > 0 && !reader.atEnd()) {
            reader.readNext();
            if (reader.isEndElement()) {
                --depth;
                continue;
            }
            if (!reader.isStartElement())
                continue;
            ++depth;
            if (reader.namespaceUri() != dav)
                continue;
            if (reader.name() == QLatin1String("href")) {
                href = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
                --depth;
            } else if (reader.name() == QLatin1String("getetag")) {
                etag = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
                --depth;
            } else if (reader.name() == QLatin1String("collection")) {
                isFolder = true;
            } else if (reader.name() == QLatin1String("status") && depth == 2) {
                // A response-level status (no propstat): only 2xx members exist.
                const QString status = reader.readElementText(QXmlStreamReader::SkipChildElements);
                okStatus = status.contains(QLatin1String(" 2"));
                --depth;
            }
        }
        if (href.isEmpty() || !okStatus)
            continue;
        QString path = QUrl::fromPercentEncoding(QUrl(href).path(QUrl::FullyEncoded).toUtf8());
        if (normalized(path) == normalized(listed))
            continue;
        path = normalized(path);
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString name = path.mid(slash + 1);
        // Only direct members of the listed folder count.
        if (name.isEmpty() || path.left(slash) != normalized(listed))
            continue;
        // A listing cut short would read as records deleted on the server: too many is a failure.
        if (members.size() >= maxMembers)
            return std::nullopt;
        members.append({ name, etag, isFolder });
    }
    if (reader.hasError() || !sawMultistatus)
        return std::nullopt;
    return members;
}

QCoro::Task<CloudReply<QList<WebDavCloudDatabase::Member>>> WebDavCloudDatabase::list(QStringList parts)
{
    CloudError error;
    const auto url = urlFor(parts, true, &error);
    if (!url)
        co_return error;
    QList<std::pair<QByteArray, QByteArray>> headers;
    headers.append({ QByteArrayLiteral("Depth"), QByteArrayLiteral("1") });
    headers.append({ QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/xml; charset=utf-8") });
    Exchange exchange = co_await send(QByteArrayLiteral("PROPFIND"), *url, propfindBody, headers, listingLimit);
    if (!exchange.result)
        co_return exchange.error;
    if (exchange.result->statusCode != 207)
        co_return errorForStatus(exchange.result->statusCode, "PROPFIND");
    // A large listing takes a while to read: not on the interface thread.
    // Moved, not shared: the worker lets go of the body last, so it is freed there too.
    QByteArray body = std::move(exchange.result->body);
    const QString path = url->path(QUrl::FullyEncoded);
    QFuture<std::optional<QList<Member>>> parsing = QtConcurrent::run(
        &workerPool(), [body = std::move(body), path] { return parseMultistatus(body, path); });
    std::optional<QList<Member>> members = co_await parsing;
    if (!members)
        co_return CloudError { CloudErrorKind::badResponse, 207, QStringLiteral("The server's listing could not be read") };
    co_return std::move(*members);
}

QCoro::Task<CloudReply<QStringList>> WebDavCloudDatabase::listZones()
{
    auto listed = co_await list(QStringList());
    if (!listed.ok()) {
        if (listed.error().kind == CloudErrorKind::notFound)
            co_return QStringList();
        co_return listed.error();
    }
    QStringList zones;
    for (const Member& member : listed.value())
        if (member.isFolder && isPlainName(member.name))
            zones.append(member.name);
    co_return zones;
}

QCoro::Task<CloudReply<CloudDone>> WebDavCloudDatabase::saveZone(QString zone, QStringList recordTypes)
{
    QList<QStringList> folders { {}, { zone } };
    for (const QString& type : recordTypes)
        folders.append({ zone, type });
    for (const QStringList& parts : folders) {
        CloudError error;
        const auto url = urlFor(parts, true, &error);
        if (!url)
            co_return error;
        Exchange exchange = co_await send(QByteArrayLiteral("MKCOL"), *url, QByteArray(), noHeaders(), documentLimit);
        if (!exchange.result)
            co_return exchange.error;
        const int status = exchange.result->statusCode;
        // 405: the folder exists already.
        if (status != 201 && status != 405 && !(status >= 200 && status < 300))
            co_return errorForStatus(status, "MKCOL");
    }
    co_return CloudDone {};
}

QCoro::Task<CloudReply<QList<CloudEntry>>> WebDavCloudDatabase::listRecords(QString zone, QString recordType)
{
    const QStringList parts { zone, recordType };
    auto listed = co_await list(parts);
    if (!listed.ok())
        co_return listed.error();
    // Checking every name of a large folder takes as long as reading it: on the worker too.
    QFuture<QList<CloudEntry>> filtering = QtConcurrent::run(&workerPool(), [members = std::move(listed.value())] {
        QList<CloudEntry> entries;
        entries.reserve(members.size());
        for (const Member& member : members) {
            if (member.isFolder || !member.name.endsWith(QLatin1String(".json")))
                continue;
            const QString name = member.name.chopped(5);
            if (isPlainName(name))
                entries.append({ name, member.etag });
        }
        return entries;
    });
    co_return co_await filtering;
}

QCoro::Task<CloudReply<CloudDocument>> WebDavCloudDatabase::fetch(QStringList parts)
{
    CloudError error;
    const auto url = urlFor(parts, false, &error);
    if (!url)
        co_return error;
    Exchange exchange = co_await send(QByteArrayLiteral("GET"), *url, QByteArray(), noHeaders(), documentLimit);
    if (!exchange.result)
        co_return exchange.error;
    if (exchange.result->statusCode != 200)
        co_return errorForStatus(exchange.result->statusCode, "GET");
    co_return CloudDocument { exchange.result->body, cleanEtag(exchange.result->header("ETag")) };
}

QCoro::Task<CloudReply<QString>> WebDavCloudDatabase::put(QStringList parts, QByteArray data, std::optional<QString> expectedEtag)
{
    CloudError error;
    const auto url = urlFor(parts, false, &error);
    if (!url)
        co_return error;
    QList<std::pair<QByteArray, QByteArray>> headers;
    headers.append({ QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json") });
    if (expectedEtag && isWeakTag(*expectedEtag)) {
        // A weak tag never satisfies If-Match. The document's tag now tells whether it is still the
        // one this device saw (Apache's weak tag is its strong one marked as young), and is strong
        // once the document is a second old.
        Exchange head = co_await send(QByteArrayLiteral("HEAD"), *url, QByteArray(), noHeaders(), documentLimit);
        if (!head.result)
            co_return head.error;
        const int status = head.result->statusCode;
        if (status == 404)
            co_return errorForStatus(412, "PUT"); // gone since: as If-Match would have found
        if (status < 200 || status >= 300)
            co_return errorForStatus(status, "HEAD");
        const QString current = cleanEtag(head.result->header("ETag"));
        if (current.isEmpty() || strongPart(current) != strongPart(*expectedEtag))
            co_return errorForStatus(412, "PUT");
        // Strong by now: it guards the write. Still weak: it is the document this device saw a moment ago
        // (the same size and modification time), written without a condition.
        if (!isWeakTag(current))
            headers.append({ QByteArrayLiteral("If-Match"), current.toLatin1() });
    } else if (expectedEtag && !expectedEtag->isEmpty()) {
        headers.append({ QByteArrayLiteral("If-Match"), expectedEtag->toLatin1() });
    } else {
        headers.append({ QByteArrayLiteral("If-None-Match"), QByteArrayLiteral("*") });
    }
    Exchange exchange = co_await send(QByteArrayLiteral("PUT"), *url, data, headers, documentLimit);
    if (!exchange.result)
        co_return exchange.error;
    const int status = exchange.result->statusCode;
    if (status < 200 || status >= 300)
        co_return errorForStatus(status, "PUT");
    QString etag = cleanEtag(exchange.result->header("ETag"));
    if (etag.isEmpty()) {
        // Not every server names the new tag in its answer (Apache does not): ask for this one document's,
        // never for a listing of its whole folder.
        Exchange head = co_await send(QByteArrayLiteral("HEAD"), *url, QByteArray(), noHeaders(), documentLimit);
        if (head.result && head.result->statusCode >= 200 && head.result->statusCode < 300)
            etag = cleanEtag(head.result->header("ETag"));
    }
    co_return etag;
}

QCoro::Task<CloudReply<CloudDocument>> WebDavCloudDatabase::fetchRecord(QString zone, QString recordType, QString name)
{
    const QStringList parts { zone, recordType, name + QLatin1String(".json") };
    co_return co_await fetch(parts);
}

QCoro::Task<CloudReply<QString>> WebDavCloudDatabase::saveRecord(QString zone, QString recordType, QString name, QByteArray data,
                                                                 std::optional<QString> expectedEtag)
{
    const QStringList parts { zone, recordType, name + QLatin1String(".json") };
    co_return co_await put(parts, std::move(data), std::move(expectedEtag));
}

QCoro::Task<CloudReply<CloudDone>> WebDavCloudDatabase::deleteRecord(QString zone, QString recordType, QString name)
{
    CloudError error;
    const auto url = urlFor({ zone, recordType, name + QLatin1String(".json") }, false, &error);
    if (!url)
        co_return error;
    Exchange exchange = co_await send(QByteArrayLiteral("DELETE"), *url, QByteArray(), noHeaders(), documentLimit);
    if (!exchange.result)
        co_return exchange.error;
    const int status = exchange.result->statusCode;
    if ((status >= 200 && status < 300) || status == 404)
        co_return CloudDone {};
    co_return errorForStatus(status, "DELETE");
}

QCoro::Task<CloudReply<CloudDocument>> WebDavCloudDatabase::fetchZoneFile(QString zone, QString fileName)
{
    const QStringList parts { zone, fileName };
    co_return co_await fetch(parts);
}

QCoro::Task<CloudReply<QString>> WebDavCloudDatabase::saveZoneFile(QString zone, QString fileName, QByteArray data,
                                                                   std::optional<QString> expectedEtag)
{
    const QStringList parts { zone, fileName };
    co_return co_await put(parts, std::move(data), std::move(expectedEtag));
}

} // namespace parlen
