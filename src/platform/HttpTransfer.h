#pragma once
// One HTTP exchange with an outside service, awaited as a coroutine.
//
// Time-outs run on the program's clock (core/Clock.h), so tests move a virtual
// clock past them instead of waiting: the idle time-out fires when no data has
// moved for that long, the total time-out when the whole exchange takes
// longer. Redirects are never followed, so credentials in the headers never
// travel to another host.
//
// Service hosts are settings whose defaults are the real services' hosts.
// Requests go out only to https URLs, or to plain http on the loopback
// interface (127.0.0.0/8, ::1, localhost), which is what the tests' fake
// servers use; any other host in the settings is refused before a request is
// made, so an API key never crosses the network unencrypted.

#include "base/Cancellation.h"
#include "base/Clock.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

namespace parlen {

// Settings keys and defaults of the outside services' base URLs.
namespace service_hosts {
inline constexpr const char* openAIBaseURLKey = "openAIBaseURL";
inline constexpr const char* anthropicBaseURLKey = "anthropicBaseURL";
inline constexpr const char* openAIDefaultBaseURL = "https://api.openai.com";
inline constexpr const char* anthropicDefaultBaseURL = "https://api.anthropic.com";

// The stored base URL (or the default) with `path` appended. Nothing when the
// stored value is not a permitted service URL; `error` then says why.
std::optional<QUrl> serviceUrl(const char* settingsKey, const char* defaultBase, const QString& path, QString* error = nullptr);
// https anywhere; http only on the loopback interface.
bool isPermittedServiceUrl(const QUrl& url);
} // namespace service_hosts

enum class TlsMinimum { tls12, tls13 };

struct HttpOptions {
    // No data moved for this long ends the exchange as timed out.
    Milliseconds idleTimeout { 30000 };
    // The whole exchange may take at most this long (none: no limit).
    std::optional<Milliseconds> totalTimeout;
    TlsMinimum tlsMinimum = TlsMinimum::tls12;
    CancelToken cancel;
};

struct HttpResult {
    enum class Outcome {
        response,   // an HTTP response arrived (any status)
        timedOut,   // a time-out of `HttpOptions` fired
        cancelled,  // the cancel token fired
        notHttp,    // the peer answered with something that is not HTTP
        failed,     // no connection, connection lost, TLS failure …
    };
    Outcome outcome = Outcome::failed;
    int statusCode = 0;
    QByteArray body;
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    QString errorString; // for `failed` and `notHttp`; never holds request headers

    bool isResponse() const { return outcome == Outcome::response; }
};

// Sends `request` with `verb` ("POST", "HEAD" …) and `body` through `manager`
// and waits for the whole reply. Never throws.
QCoro::Task<HttpResult> sendHttp(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray verb, QByteArray body,
                                 HttpOptions options);

// `text` with every occurrence of `secret` (when not empty) replaced, for log lines.
QString redacted(QString text, const QString& secret);

} // namespace parlen
