#include "platform/HttpTransfer.h"

#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QThread>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <atomic>
#include <memory>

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
    QString base = SettingsStore::shared().string(QString::fromLatin1(settingsKey), QString()).trimmed();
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

namespace {

// Errors of the connection itself, as opposed to the HTTP status codes Qt also
// reports as errors (404 → ContentNotFoundError …).
bool isTransportError(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return (code >= 1 && code < 200) || error == QNetworkReply::ProtocolFailure;
}

QString tooLargeText(qint64 limit)
{
    return QStringLiteral("the reply is longer than %1 bytes").arg(limit);
}

struct ReplyFlags {
    bool timedOut = false;
    bool cancelled = false;
    bool tooLarge = false;
};

// What the watch over one reply keeps, on the reply's own thread.
struct Reception {
    ReplyFlags flags;
    QByteArray body; // as it arrives (see readyRead below)
};

// The exchange's end when it must not be sent at all; otherwise the request
// made ready for it.
std::optional<HttpResult> refusedOrReady(QNetworkRequest& request, const HttpOptions& options)
{
    HttpResult result;
    if (options.cancel.isCancelled()) {
        result.outcome = HttpResult::Outcome::cancelled;
        return result;
    }
    if (const std::optional<QByteArray> name = headerWithLineBreak(request)) {
        result.errorString = QStringLiteral("the request header \"%1\" holds a line break").arg(QString::fromLatin1(*name));
        return result; // never the value: it may be a key
    }
    if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setProtocol(options.tlsMinimum == TlsMinimum::tls13 ? QSsl::TlsV1_3OrLater : QSsl::TlsV1_2OrLater);
        request.setSslConfiguration(tls);
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return std::nullopt;
}

// What Qt's network thread may hold of a reply that has not been read yet.
constexpr qint64 networkThreadShare = 1024 * 1024;

// Every request but HEAD goes out with a body (empty for GET and DELETE), so
// Qt starts it only when this thread next runs its events. The network
// thread learns how much of the reply it may hold only once the request has
// started there, by a queued word: posted in the very next event, that word
// is on its queue before any answer can have come. Without it the network
// thread reads on, without returning to its events, for as long as a server
// keeps the connection full, however far past the caller's limit.
QNetworkReply* startExchange(QNetworkAccessManager& manager, const QNetworkRequest& request, const QByteArray& verb,
                             const QByteArray& body)
{
    if (verb == "HEAD")
        return manager.head(request); // no body to hold
    QNetworkReply* reply = manager.sendCustomRequest(request, verb, body);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(networkThreadShare); }, Qt::QueuedConnection);
    return reply;
}

// Takes in the body of `reply` as it arrives, on the reply's own thread;
// `activity` runs there whenever data moves.
QList<QMetaObject::Connection> receive(QNetworkReply* reply, bool isHead, qint64 limit, std::shared_ptr<Reception> reception,
                                       std::function<void()> activity)
{
    QPointer<QNetworkReply> guard(reply);
    // A body longer than the caller can use is refused as soon as its length
    // is announced or that much has arrived, before it fills the memory.
    auto refuseIfTooLarge = [reception, guard, limit](qint64 bytes) {
        if (bytes > limit && guard && !guard->isFinished() && !reception->flags.tooLarge) {
            reception->flags.tooLarge = true;
            guard->abort();
        }
    };
    QList<QMetaObject::Connection> connections;
    connections << QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                                    [activity, refuseIfTooLarge](qint64 received, qint64 announced) {
                                        activity();
                                        refuseIfTooLarge(std::max(received, announced));
                                    });
    connections << QObject::connect(reply, &QNetworkReply::uploadProgress, reply, activity);
    auto onMetaData = [activity, refuseIfTooLarge, reply, isHead, reception, limit] {
        activity();
        // The length of a HEAD reply is that of a body that never comes.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && !isHead) {
            refuseIfTooLarge(length.toLongLong());
            // Room for the announced body at once: growing it step by step copies it again and again.
            if (length.toLongLong() > 0 && length.toLongLong() <= limit)
                reception->body.reserve(qsizetype(length.toLongLong()));
        }
    };
    connections << QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, onMetaData);
    // Qt reports download progress at most every 100 ms; every arrival of data
    // comes with readyRead. What arrived is taken at once: reading a large body
    // in one piece at the end would hold this thread for long.
    connections << QObject::connect(reply, &QNetworkReply::readyRead, reply, [activity, refuseIfTooLarge, reply, reception] {
        activity();
        QByteArray& received = reception->body;
        const qint64 available = reply->bytesAvailable();
        refuseIfTooLarge(received.size() + available);
        if (reception->flags.tooLarge || available <= 0)
            return;
        const qsizetype had = received.size();
        // Grown by doubling, never chunk by chunk (that would copy the body over and over).
        if (received.capacity() < had + qsizetype(available))
            received.reserve(std::max(had + qsizetype(available), 2 * received.capacity()));
        received.resize(had + qsizetype(available));
        const qint64 read = reply->read(received.data() + had, available);
        received.resize(had + qsizetype(std::max<qint64>(read, 0)));
        // Reading past what is buffered tells the network thread that the
        // share it holds was taken, so it reads the next one.
        char more = 0;
        if (reply->read(&more, 1) == 1)
            received.append(more);
    });
    return connections;
}

// How the finished `reply` ended, with its body.
HttpResult finishedResult(QNetworkReply* reply, Reception& reception, qint64 limit, bool isHead)
{
    HttpResult result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reception.flags.cancelled) {
        result.outcome = HttpResult::Outcome::cancelled;
    } else if (reception.flags.timedOut) {
        result.outcome = HttpResult::Outcome::timedOut;
    } else if (reception.flags.tooLarge) {
        result.outcome = HttpResult::Outcome::tooLarge;
        result.statusCode = status.isValid() ? status.toInt() : 0;
        result.errorString = tooLargeText(limit);
    } else if (status.isValid()) {
        result.statusCode = status.toInt();
        result.networkError = reply->error();
        result.headers = reply->rawHeaderPairs();
        result.body = std::move(reception.body);
        result.body += reply->readAll();
        // A body cut off before the length the server announced is a lost
        // connection, even when the part that arrived makes sense.
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        const bool decompressed = !reply->rawHeader("Content-Encoding").isEmpty();
        const bool shortBody = !isHead && !decompressed && announced.isValid() && result.body.size() < announced.toLongLong();
        if (result.body.size() > limit) {
            result.outcome = HttpResult::Outcome::tooLarge;
            result.errorString = tooLargeText(limit);
            result.body.clear();
        } else if (isTransportError(result.networkError) || shortBody) {
            result.outcome = HttpResult::Outcome::failed;
            result.errorString = QStringLiteral("the connection closed before the whole reply arrived (%1 of %2 bytes)")
                                     .arg(result.body.size())
                                     .arg(announced.isValid() ? announced.toString() : QStringLiteral("?"));
            if (!isTransportError(result.networkError))
                result.networkError = QNetworkReply::RemoteHostClosedError;
            result.body.clear();
        } else {
            result.outcome = HttpResult::Outcome::response;
        }
    } else {
        result.networkError = reply->error();
        result.errorString = reply->errorString();
        const bool garbled = result.networkError == QNetworkReply::ProtocolFailure
            || result.networkError == QNetworkReply::ProtocolUnknownError;
        result.outcome = garbled ? HttpResult::Outcome::notHttp : HttpResult::Outcome::failed;
    }
    return result;
}

// One exchange sent through a receiver thread.
struct ReceivedExchange {
    // On the receiver thread: the reply until it has finished, and what it brought.
    QNetworkReply* reply = nullptr;
    std::shared_ptr<Reception> reception = std::make_shared<Reception>();
    QPromise<HttpResult> promise;
    // On the caller's thread: restarts the idle time-out.
    std::function<void()> onActivity;
    // Set while a notice of moving data is on its way to the caller's thread:
    // one is enough, however many pieces arrive meanwhile.
    std::atomic<bool> activityNoticed { false };
};

} // namespace

struct HttpReceiverThread::Core {
    QThread thread;
    // Lives on `thread`; read only by the owner's thread, which clears it when the thread ends.
    QObject* worker = nullptr;
    // On `thread` only.
    QNetworkAccessManager* network = nullptr;
    QList<std::shared_ptr<ReceivedExchange>> running;

    // On `thread`: hands the result to the caller.
    void complete(const std::shared_ptr<ReceivedExchange>& exchange, HttpResult result)
    {
        running.removeOne(exchange);
        exchange->reply = nullptr;
        exchange->promise.addResult(std::move(result));
        exchange->promise.finish();
    }
};

HttpReceiverThread::HttpReceiverThread() : m_core(std::make_shared<Core>())
{
    m_core->thread.setObjectName(QStringLiteral("HttpReceiver"));
    m_core->worker = new QObject;
    m_core->worker->moveToThread(&m_core->thread);
    m_core->thread.start();
}

HttpReceiverThread::~HttpReceiverThread()
{
    QObject* worker = std::exchange(m_core->worker, nullptr);
    Core* core = m_core.get();
    QMetaObject::invokeMethod(
        worker,
        [core, worker] {
            // Whoever still waits hears that the exchange ended.
            const auto running = core->running;
            for (const auto& exchange : running) {
                if (exchange->reply && !exchange->reply->isFinished()) {
                    exchange->reception->flags.cancelled = true;
                    exchange->reply->abort();
                }
            }
            const auto left = core->running;
            for (const auto& exchange : left) {
                HttpResult cancelled;
                cancelled.outcome = HttpResult::Outcome::cancelled;
                core->complete(exchange, cancelled);
            }
            core->network = nullptr;
            delete worker; // with the network manager and its replies
        },
        Qt::BlockingQueuedConnection);
    m_core->thread.quit();
    m_core->thread.wait();
}

QCoro::Task<HttpResult> sendHttp(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray verb, QByteArray body,
                                 HttpOptions options)
{
    if (std::optional<HttpResult> refused = refusedOrReady(request, options))
        co_return *refused;

    const bool isHead = verb == "HEAD";
    QNetworkReply* reply = startExchange(manager, request, verb, body);
    QPointer<QNetworkReply> guard(reply);
    auto reception = std::make_shared<Reception>();
    Clock& clock = Clock::shared();

    auto expire = [reception, guard] {
        if (guard && !guard->isFinished()) {
            reception->flags.timedOut = true;
            guard->abort();
        }
    };
    ScopedTimer idle = clock.singleShot(options.idleTimeout, reply, expire);
    ScopedTimer total = clock.singleShot(options.totalTimeout, reply, expire);
    // Any data moving restarts the idle time-out.
    auto activity = [&idle, &clock, expire, reply, timeout = options.idleTimeout] {
        idle = clock.singleShot(timeout, reply, expire);
    };
    const QList<QMetaObject::Connection> connections = receive(reply, isHead, options.maxBodyBytes, reception, activity);

    const int cancelId = options.cancel.onCancel([reception, guard] {
        // May run on any thread: the abort happens on the reply's.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [reception, guard] {
                if (guard && !guard->isFinished()) {
                    reception->flags.cancelled = true;
                    guard->abort();
                }
            },
            Qt::QueuedConnection);
    });

    co_await reply;

    options.cancel.removeCallback(cancelId);
    for (const auto& connection : connections)
        QObject::disconnect(connection);
    idle.cancel();
    total.cancel();

    HttpResult result = finishedResult(reply, *reception, options.maxBodyBytes, isHead);
    reply->deleteLater();
    co_return result;
}

QCoro::Task<HttpResult> sendHttp(HttpReceiverThread& receiver, QNetworkRequest request, QByteArray verb, QByteArray body,
                                 HttpOptions options)
{
    if (std::optional<HttpResult> refused = refusedOrReady(request, options))
        co_return *refused;

    const std::shared_ptr<HttpReceiverThread::Core> core = receiver.m_core;
    auto exchange = std::make_shared<ReceivedExchange>();
    const QFuture<HttpResult> finished = exchange->promise.future();
    Clock& clock = Clock::shared();

    // The reply is aborted on its own thread, unless it has finished by then.
    auto abortFor = [core, exchange](bool ReplyFlags::*reason) {
        if (!core->worker)
            return;
        QMetaObject::invokeMethod(
            core->worker,
            [exchange, reason] {
                if (exchange->reply && !exchange->reply->isFinished()) {
                    exchange->reception->flags.*reason = true;
                    exchange->reply->abort();
                }
            },
            Qt::QueuedConnection);
    };
    auto expire = [abortFor] { abortFor(&ReplyFlags::timedOut); };
    ScopedTimer idle = clock.singleShot(options.idleTimeout, nullptr, expire);
    ScopedTimer total = clock.singleShot(options.totalTimeout, nullptr, expire);
    exchange->onActivity = [&idle, &clock, expire, timeout = options.idleTimeout] {
        idle = clock.singleShot(timeout, nullptr, expire);
    };
    const int cancelId = options.cancel.onCancel([abortFor] {
        // May run on any thread: the receiver thread is reached from the caller's.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [abortFor] { abortFor(&ReplyFlags::cancelled); }, Qt::QueuedConnection);
    });

    const bool isHead = verb == "HEAD";
    const qint64 limit = options.maxBodyBytes;
    QObject* worker = core->worker;
    QMetaObject::invokeMethod(
        worker,
        [core, worker, exchange, request, verb, body, isHead, limit] {
            if (!core->network) {
                core->network = new QNetworkAccessManager(worker);
                core->network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
            }
            exchange->promise.start();
            QNetworkReply* reply = startExchange(*core->network, request, verb, body);
            exchange->reply = reply;
            core->running.append(exchange);
            const QList<QMetaObject::Connection> connections = receive(reply, isHead, limit, exchange->reception, [exchange] {
                if (exchange->activityNoticed.exchange(true))
                    return;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [exchange] {
                        exchange->activityNoticed = false;
                        if (exchange->onActivity)
                            exchange->onActivity();
                    },
                    Qt::QueuedConnection);
            });
            QObject::connect(reply, &QNetworkReply::finished, reply, [core, exchange, reply, isHead, limit, connections] {
                for (const auto& connection : connections)
                    QObject::disconnect(connection);
                core->complete(exchange, finishedResult(reply, *exchange->reception, limit, isHead));
                reply->deleteLater();
            });
        },
        Qt::QueuedConnection);

    HttpResult result = co_await finished;

    exchange->onActivity = nullptr;
    options.cancel.removeCallback(cancelId);
    idle.cancel();
    total.cancel();
    co_return result;
}

// ---- reply texts for log lines and messages ----

namespace {

const QString redactionMark = QStringLiteral("[redacted]");

// The secret, each character either as itself or \u-escaped (JSON encoders
// escape some characters, "/" also as "\/").
QRegularExpression escapedForms(const QString& secret)
{
    QString pattern;
    for (const QChar c : secret) {
        pattern += QStringLiteral("(?:") + QRegularExpression::escape(QString(c)) + QStringLiteral("|\\\\[uU]")
            + QString::asprintf("(?i:%04x)", c.unicode());
        if (c == u'/')
            pattern += QStringLiteral("|\\\\/");
        pattern += u')';
    }
    return QRegularExpression(pattern);
}

// The stretches of base64 text that every encoding of a text containing the
// secret holds, whatever bytes stand before and after it: one per alignment
// and alphabet. A short secret gives none (its stretches would match by chance).
QStringList base64Forms(const QString& secret)
{
    const QByteArray bytes = secret.toUtf8();
    QStringList forms;
    for (int lead = 0; lead < 3; ++lead) {
        const QByteArray encoded = (QByteArray(lead, '\0') + bytes).toBase64(QByteArray::OmitTrailingEquals);
        // Characters that carry bits of the leading bytes, and a last one that
        // would also carry bits of what follows.
        const int skip = (lead * 8 + 5) / 6;
        const int drop = ((lead + bytes.size()) * 8) % 6 == 0 ? 0 : 1;
        const QString core = QString::fromLatin1(encoded.mid(skip, encoded.size() - skip - drop));
        if (core.size() < 12)
            continue;
        forms << core;
        QString urlSafe = core;
        urlSafe.replace(u'+', u'-').replace(u'/', u'_');
        if (urlSafe != core)
            forms << urlSafe;
    }
    return forms;
}

// "sk-pr****9f2c", "sk-…f2c": a visible start and end of the secret around a mask.
QString withoutMaskedForms(QString text, const QString& secret)
{
    static const QRegularExpression masked(QStringLiteral("([A-Za-z0-9_-]*)(?:[*\u2022]{3,}|\\.{3,}|\u2026)([A-Za-z0-9_-]*)"));
    QString out;
    qsizetype last = 0;
    auto it = masked.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString head = m.captured(1);
        const QString tail = m.captured(2);
        if (head.size() + tail.size() < 3 || head.size() + tail.size() >= secret.size() || !secret.startsWith(head)
            || !secret.endsWith(tail))
            continue;
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += redactionMark;
        last = m.capturedEnd();
    }
    if (last == 0)
        return text;
    out += QStringView(text).mid(last);
    return out;
}

bool isLineBreakingOrControl(char16_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

// `text` redacted, its control characters escaped and cut to `maxCharacters`.
QString oneLineExcerpt(QString text, const QStringList& secrets, int maxCharacters, bool cutBefore)
{
    text = redacted(std::move(text), secrets);
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), maxCharacters) + 8);
    bool cut = cutBefore;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (out.size() >= maxCharacters) {
            cut = true;
            break;
        }
        const char16_t c = text.at(i).unicode();
        if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (isLineBreakingOrControl(c))
            out += QString::asprintf("\\u%04x", unsigned(c));
        else
            out += QChar(c);
    }
    if (cut) {
        if (!out.isEmpty() && out.back().isHighSurrogate())
            out.chop(1);
        out += QChar(0x2026);
    }
    return out;
}

int longestSecret(const QStringList& secrets)
{
    int longest = 0;
    for (const QString& secret : secrets)
        longest = std::max(longest, int(secret.size()));
    return longest;
}

} // namespace

QString redacted(QString text, const QString& secret)
{
    if (secret.isEmpty() || text.isEmpty())
        return text;
    text.replace(secret, redactionMark);
    text.replace(escapedForms(secret), redactionMark);
    for (const QString& form : base64Forms(secret))
        text.replace(form, redactionMark);
    return withoutMaskedForms(std::move(text), secret);
}

QString redacted(QString text, const QStringList& secrets)
{
    for (const QString& secret : secrets)
        text = redacted(std::move(text), secret);
    return text;
}

QString bodyExcerpt(const QByteArray& body, const QStringList& secrets, int maxCharacters)
{
    // Only the start of a huge body is read: enough for the excerpt, and for a
    // secret (even fully \u-escaped) that starts inside it.
    const qsizetype window = qsizetype(maxCharacters) * 4 + qsizetype(longestSecret(secrets)) * 6 + 16;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(QByteArrayView(body).first(std::min(window, body.size())));
    return oneLineExcerpt(std::move(text), secrets, maxCharacters, body.size() > window);
}

std::optional<int> retryAfterSeconds(const HttpResult& reply, const QDateTime& now)
{
    const QByteArray value = reply.header("Retry-After").trimmed();
    if (value.isEmpty())
        return std::nullopt;
    constexpr qint64 longest = longestRetryAfterSeconds;
    bool number = false;
    const qint64 seconds = value.toLongLong(&number);
    if (number)
        return seconds < 0 ? std::nullopt : std::optional<int>(int(std::min(seconds, longest)));
    // HTTP dates end in "GMT", which Qt's RFC 2822 reading does not take.
    QString text = QString::fromLatin1(value);
    if (text.endsWith(QLatin1String(" GMT")))
        text = text.chopped(4) + QStringLiteral(" +0000");
    const QDateTime date = QDateTime::fromString(text, Qt::RFC2822Date);
    if (!date.isValid())
        return std::nullopt;
    const qint64 milliseconds = now.msecsTo(date);
    return int(std::clamp<qint64>((milliseconds + 999) / 1000, 0, longest));
}

std::optional<QByteArray> headerWithLineBreak(const QNetworkRequest& request)
{
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray value = request.rawHeader(name);
        if (value.contains('\r') || value.contains('\n') || value.contains('\0'))
            return name;
    }
    return std::nullopt;
}

ServiceError serviceError(const QByteArray& body, const QStringList& secrets)
{
    ServiceError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue error = document.object().value(QStringLiteral("error"));
    if (error.isObject()) {
        const QJsonObject fields = error.toObject();
        parsed.type = fields.value(QStringLiteral("type")).toString();
        parsed.code = fields.value(QStringLiteral("code")).toString();
        parsed.param = fields.value(QStringLiteral("param")).toString();
    }
    parsed.message = errorMessageExcerpt(body, secrets).value_or(QString());
    return parsed;
}

std::optional<QString> errorMessageExcerpt(const QByteArray& body, const QStringList& secrets, int maxCharacters)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject top = document.object();
    const QJsonValue error = top.value(QStringLiteral("error"));
    QJsonValue message = error.isObject() ? error.toObject().value(QStringLiteral("message")) : error;
    if (!message.isString())
        message = top.value(QStringLiteral("message"));
    if (!message.isString() || message.toString().trimmed().isEmpty())
        return std::nullopt;
    return oneLineExcerpt(message.toString().trimmed(), secrets, maxCharacters, false);
}

} // namespace parlen
