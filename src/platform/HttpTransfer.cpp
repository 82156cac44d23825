#include "platform/HttpTransfer.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslConfiguration>

#include <qcoro/qcoronetworkreply.h>

namespace parlen {

namespace service_hosts {

bool isPermittedServiceUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

std::optional<QUrl> serviceUrl(const char* settingsKey, const char* defaultBase, const QString& path, QString* error)
{
    QString base = UserDefaults::shared().string(QString::fromLatin1(settingsKey), QString()).trimmed();
    if (base.isEmpty())
        base = QString::fromLatin1(defaultBase);
    QUrl url(base, QUrl::StrictMode);
    if (!isPermittedServiceUrl(url)) {
        if (error)
            *error = QStringLiteral("the service address in \"%1\" is not an https URL (plain http is allowed for this computer only)")
                         .arg(QString::fromLatin1(settingsKey));
        return std::nullopt;
    }
    QString basePath = url.path();
    while (basePath.endsWith(u'/'))
        basePath.chop(1);
    url.setPath(basePath + path);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

} // namespace service_hosts

QCoro::Task<HttpResult> sendHttp(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray verb, QByteArray body,
                                 HttpOptions options)
{
    HttpResult result;
    if (options.cancel.isCancelled()) {
        result.outcome = HttpResult::Outcome::cancelled;
        co_return result;
    }
    if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setProtocol(options.tlsMinimum == TlsMinimum::tls13 ? QSsl::TlsV1_3OrLater : QSsl::TlsV1_2OrLater);
        request.setSslConfiguration(tls);
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply* reply = verb == "HEAD" ? manager.head(request) : manager.sendCustomRequest(request, verb, body);
    QPointer<QNetworkReply> guard(reply);

    struct Flags {
        bool timedOut = false;
        bool cancelled = false;
    };
    auto flags = std::make_shared<Flags>();
    Clock& clock = Clock::shared();

    auto expire = [flags, guard] {
        if (guard && !guard->isFinished()) {
            flags->timedOut = true;
            guard->abort();
        }
    };
    ScopedTimer idle = clock.singleShot(options.idleTimeout, reply, expire);
    ScopedTimer total;
    if (options.totalTimeout)
        total = clock.singleShot(*options.totalTimeout, reply, expire);
    // Any data moving restarts the idle time-out.
    auto activity = [&idle, &clock, expire, reply, timeout = options.idleTimeout] {
        idle = clock.singleShot(timeout, reply, expire);
    };
    const auto c1 = QObject::connect(reply, &QNetworkReply::downloadProgress, reply, activity);
    const auto c2 = QObject::connect(reply, &QNetworkReply::uploadProgress, reply, activity);
    const auto c3 = QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, activity);

    const int cancelId = options.cancel.onCancel([flags, guard] {
        // May run on any thread: the abort happens on the reply's.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [flags, guard] {
                if (guard && !guard->isFinished()) {
                    flags->cancelled = true;
                    guard->abort();
                }
            },
            Qt::QueuedConnection);
    });

    co_await reply;

    options.cancel.removeCallback(cancelId);
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    QObject::disconnect(c3);
    idle.cancel();
    total.cancel();

    if (flags->cancelled) {
        result.outcome = HttpResult::Outcome::cancelled;
    } else if (flags->timedOut) {
        result.outcome = HttpResult::Outcome::timedOut;
    } else if (const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute); status.isValid()) {
        result.outcome = HttpResult::Outcome::response;
        result.statusCode = status.toInt();
        result.body = reply->readAll();
        result.networkError = reply->error();
    } else {
        result.networkError = reply->error();
        result.errorString = reply->errorString();
        const bool garbled = result.networkError == QNetworkReply::ProtocolFailure
            || result.networkError == QNetworkReply::ProtocolUnknownError;
        result.outcome = garbled ? HttpResult::Outcome::notHttp : HttpResult::Outcome::failed;
    }
    reply->deleteLater();
    co_return result;
}

QString redacted(QString text, const QString& secret)
{
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("[redacted]"));
    return text;
}

} // namespace parlen
