#pragma once
// One HTTP exchange with an outside service, awaited as a coroutine.
//
// Time-outs run on the program's clock (base/Clock.h), so tests move a virtual
// clock past them instead of waiting: the idle time-out fires when no data has
// moved for that long, the total time-out when the whole exchange takes
// longer. Every exchange has both, so a server that drips a byte now and then
// cannot hold a caller for ever. A reply body longer than the caller can use
// is refused as it arrives, whatever the server's speed: no more than about a
// megabyte beyond the limit is ever held. A reply that ends before the length
// it announced is a failure, never a short answer. Redirects are never followed,
// so credentials in the headers never travel to another host.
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
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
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
    // The whole exchange may take at most this long.
    Milliseconds totalTimeout { 120000 };
    // The longest reply body the caller can use; a longer one ends the
    // exchange as `tooLarge` as soon as it is announced or has arrived.
    qint64 maxBodyBytes = 4 * 1024 * 1024;
    TlsMinimum tlsMinimum = TlsMinimum::tls12;
    CancelToken cancel;
};

struct HttpResult {
    enum class Outcome {
        response,   // an HTTP response arrived (any status)
        timedOut,   // a time-out of `HttpOptions` fired
        cancelled,  // the cancel token fired
        notHttp,    // the peer answered with something that is not HTTP
        failed,     // no connection, connection lost (also in the middle of the body), TLS failure …
        tooLarge,   // the body is longer than `HttpOptions::maxBodyBytes`
    };
    Outcome outcome = Outcome::failed;
    int statusCode = 0;
    QByteArray body;
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    QString errorString; // for `failed`, `notHttp` and `tooLarge`; never holds request headers
    // The response's headers, as the server sent them.
    QList<QNetworkReply::RawHeaderPair> headers;

    bool isResponse() const { return outcome == Outcome::response; }
    // The value of the first header named `name` (case-insensitive), empty when there is none.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

// How long a service asks to be left alone before the next request, from
// its "Retry-After" header: delay-seconds or an HTTP date (counted from
// `now`), rounded up to whole seconds, at most `longestRetryAfterSeconds`.
// Nothing without a readable header; a date already past is 0.
std::optional<int> retryAfterSeconds(const HttpResult& reply, const QDateTime& now);
// An hour. The services' rate limits count requests and tokens per minute, so
// a real wait is seconds or minutes; a longer one (a proxy's, or a daily quota)
// is no wait to hold a dictation's rewrite back for, nor to tell the user to
// sit out. After an hour one request finds out, and a service that still
// refuses asks again.
constexpr int longestRetryAfterSeconds = 3600;

// Sends `request` with `verb` ("POST", "HEAD" …) and `body` through `manager`
// and waits for the whole reply. Never throws. A request with a header value
// holding a line break or a NUL fails before anything is sent: it would end
// the header block early.
QCoro::Task<HttpResult> sendHttp(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray verb, QByteArray body,
                                 HttpOptions options);

// A thread with a network access manager of its own, for replies too large to
// take in on the interface thread: their bodies arrive and are put together
// there. Time-outs and cancellation still run on the caller's thread and
// clock. Destroyed, it ends the exchanges still running as cancelled.
class HttpReceiverThread {
public:
    HttpReceiverThread();
    ~HttpReceiverThread();
    HttpReceiverThread(const HttpReceiverThread&) = delete;
    HttpReceiverThread& operator=(const HttpReceiverThread&) = delete;

    struct Core;

private:
    friend QCoro::Task<HttpResult> sendHttp(HttpReceiverThread& receiver, QNetworkRequest request, QByteArray verb,
                                            QByteArray body, HttpOptions options);
    std::shared_ptr<Core> m_core;
};

// As above, with the reply received on `receiver`'s thread; only the finished
// result comes back to the calling thread.
QCoro::Task<HttpResult> sendHttp(HttpReceiverThread& receiver, QNetworkRequest request, QByteArray verb, QByteArray body,
                                 HttpOptions options);

// The name of the first header of `request` whose value holds a line break or
// a NUL (sent, it would end the header block early), or nothing.
std::optional<QByteArray> headerWithLineBreak(const QNetworkRequest& request);

// `text` with `secret` (when not empty) replaced by "[redacted]" in the forms
// servers echo a key in: verbatim, with characters \u-escaped, in base64
// (standard or URL alphabet, at any alignment) and masked with a visible
// prefix and suffix ("sk-pr********9f2c").
QString redacted(QString text, const QString& secret);
QString redacted(QString text, const QStringList& secrets);

// A reply body made fit for one log line: decoded as UTF-8, the secrets
// redacted, line breaks and other control characters escaped (so a body cannot
// forge log lines), and cut to `maxCharacters` with "…" where it was cut.
QString bodyExcerpt(const QByteArray& body, const QStringList& secrets = {}, int maxCharacters = 300);

// The human-readable message of a service's JSON error body
// ({"error": {"message": …}}, {"error": "…"} or {"message": …}), made fit for
// one line like `bodyExcerpt`. Nothing when the body holds no such message.
std::optional<QString> errorMessageExcerpt(const QByteArray& body, const QStringList& secrets = {},
                                           int maxCharacters = 300);

// The parts of a service's JSON error body that say what went wrong: OpenAI's
// {"error": {"type", "code", "param", "message"}} and Anthropic's
// {"type": "error", "error": {"type", "message"}}. Absent parts are empty; the
// message is an excerpt as from `errorMessageExcerpt`.
struct ServiceError {
    QString type;
    QString code;
    QString param;
    QString message;
};
ServiceError serviceError(const QByteArray& body, const QStringList& secrets = {});

} // namespace parlen
