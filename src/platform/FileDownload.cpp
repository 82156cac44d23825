#include "platform/FileDownload.h"

#include "platform/HttpTransfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>

#include <qcoro/qcoronetworkreply.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace parlen {

namespace {

constexpr qint64 kReadBufferSize = 1 << 20;
constexpr Milliseconds kProgressInterval { 100 };

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next address may not leave https (or, for tests, the loopback interface).
bool isPermittedHop(const QUrl& url)
{
    return service_hosts::isPermittedServiceUrl(url);
}

DownloadResult failed(DownloadFailure failure, QString error, int status = 0, int systemError = 0)
{
    DownloadResult result;
    result.failure = failure;
    result.error = std::move(error);
    result.httpStatus = status;
    result.systemError = systemError;
    return result;
}

// Flushes the file to disk and renames it over `target`.
bool commit(QFile& part, const QString& target, QString* error, int* systemError)
{
    errno = 0;
    if (!part.flush() || ::fsync(part.handle()) != 0) {
        *systemError = errno;
        *error = QStringLiteral("could not write %1: %2").arg(part.fileName(), part.errorString());
        return false;
    }
    part.close();
    if (std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
        *systemError = errno;
        *error = QStringLiteral("could not rename %1 to %2: %3").arg(part.fileName(), target, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int dir = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

QCoro::Task<DownloadResult> downloadFile(QNetworkAccessManager& manager, DownloadRequest request,
                                         std::function<void(const DownloadProgress&)> onProgress)
{
    const QString partPath = request.targetPath + QStringLiteral(".part");
    // A file left by an earlier, interrupted download is never resumed.
    QFile::remove(partPath);
    if (request.cancel.isCancelled())
        co_return failed(DownloadFailure::cancelled, QStringLiteral("cancelled"));
    if (!isPermittedHop(request.url))
        co_return failed(DownloadFailure::notPermitted, QStringLiteral("not an https address: %1").arg(request.url.toDisplayString()));

    QFile part(partPath);
    errno = 0;
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const int systemError = errno;
        co_return failed(DownloadFailure::file, QStringLiteral("could not create %1: %2").arg(partPath, part.errorString()), 0,
                         systemError);
    }
    auto discard = [&part, &partPath] {
        part.close();
        QFile::remove(partPath);
    };

    QCryptographicHash hash(request.digestAlgorithm);
    DownloadProgress progress;
    progress.total = request.expectedSize;
    Clock& clock = Clock::shared();
    std::optional<QDateTime> lastReport;
    auto report = [&](bool force) {
        if (!onProgress)
            return;
        const QDateTime now = clock.now();
        if (!force && lastReport && lastReport->msecsTo(now) < kProgressInterval.count())
            return;
        lastReport = now;
        onProgress(progress);
    };

    QUrl url = request.url;
    int lastStatus = 0;
    for (int hop = 0;; ++hop) {
        QNetworkRequest networkRequest(url);
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
            QSslConfiguration tls = networkRequest.sslConfiguration();
            tls.setProtocol(QSsl::TlsV1_2OrLater);
            networkRequest.setSslConfiguration(tls);
        }
        QNetworkReply* reply = manager.get(networkRequest);
        reply->setReadBufferSize(kReadBufferSize);
        QPointer<QNetworkReply> guard(reply);

        struct State {
            bool timedOut = false;
            bool cancelled = false;
            bool tooBig = false;
            bool writeFailed = false;
            int writeError = 0; // errno of the failed write
            bool redirect = false;
            bool headersSeen = false;
            int status = 0;
            std::optional<qint64> contentLength;
        };
        auto state = std::make_shared<State>();
        auto expire = [state, guard] {
            if (guard && !guard->isFinished()) {
                state->timedOut = true;
                guard->abort();
            }
        };
        ScopedTimer idle = clock.singleShot(request.idleTimeout, reply, expire);
        auto readHeaders = [state, reply] {
            if (state->headersSeen)
                return;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!status.isValid())
                return;
            state->headersSeen = true;
            state->status = status.toInt();
            state->redirect = isRedirect(state->status);
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid())
                state->contentLength = length.toLongLong();
        };
        auto drain = [&, state, reply] {
            readHeaders();
            if (state->status != 200) {
                reply->readAll(); // a redirect's or an error's body is not the file
                return;
            }
            if (!progress.total && state->contentLength)
                progress.total = state->contentLength;
            while (reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(kReadBufferSize);
                if (chunk.isEmpty())
                    break;
                errno = 0;
                if (part.write(chunk) != chunk.size()) {
                    state->writeFailed = true;
                    state->writeError = errno;
                    reply->abort();
                    return;
                }
                hash.addData(chunk);
                progress.received += chunk.size();
                const std::optional<qint64> limit = request.expectedSize ? request.expectedSize : state->contentLength;
                if (limit && progress.received > *limit) {
                    state->tooBig = true;
                    reply->abort();
                    return;
                }
            }
            report(false);
        };
        const auto c1 = QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&, state] {
            idle = clock.singleShot(request.idleTimeout, reply, expire);
            readHeaders();
            if (state->status == 200 && request.expectedSize && state->contentLength
                && *state->contentLength != *request.expectedSize) {
                state->tooBig = true; // a size mismatch known before the body
                reply->abort();
            }
        });
        const auto c2 = QObject::connect(reply, &QNetworkReply::readyRead, reply, [&, expire] {
            idle = clock.singleShot(request.idleTimeout, reply, expire);
            drain();
        });
        const int cancelId = request.cancel.onCancel([state, guard] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [state, guard] {
                    if (guard && !guard->isFinished()) {
                        state->cancelled = true;
                        guard->abort();
                    }
                },
                Qt::QueuedConnection);
        });

        co_await reply;

        request.cancel.removeCallback(cancelId);
        QObject::disconnect(c1);
        QObject::disconnect(c2);
        idle.cancel();
        if (!state->cancelled && !state->timedOut && !state->tooBig && !state->writeFailed
            && reply->error() == QNetworkReply::NoError)
            drain();
        readHeaders();
        lastStatus = state->status;
        const QNetworkReply::NetworkError error = reply->error();
        const QString errorText = reply->errorString();
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        reply->deleteLater();

        if (state->cancelled || request.cancel.isCancelled()) {
            discard();
            co_return failed(DownloadFailure::cancelled, QStringLiteral("cancelled"), lastStatus);
        }
        if (state->timedOut) {
            discard();
            co_return failed(DownloadFailure::timedOut,
                             QStringLiteral("no data for %1 s").arg(request.idleTimeout.count() / 1000.0), lastStatus);
        }
        if (state->writeFailed) {
            discard();
            co_return failed(DownloadFailure::file, QStringLiteral("could not write %1: %2").arg(partPath, part.errorString()),
                             lastStatus, state->writeError);
        }
        if (state->tooBig) {
            discard();
            co_return failed(DownloadFailure::size, QStringLiteral("the file is larger than expected"), lastStatus);
        }
        if (state->redirect) {
            if (hop >= request.maxRedirects) {
                discard();
                co_return failed(DownloadFailure::network, QStringLiteral("too many redirects"), lastStatus);
            }
            const QUrl next = url.resolved(location);
            const bool downgrade = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
                && next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
            if (location.isEmpty() || downgrade || !isPermittedHop(next)) {
                discard();
                co_return failed(DownloadFailure::notPermitted,
                                 QStringLiteral("refused redirect to %1").arg(next.toDisplayString()), lastStatus);
            }
            url = next;
            continue;
        }
        if (state->headersSeen && state->status != 200) {
            discard();
            co_return failed(DownloadFailure::httpStatus, QStringLiteral("HTTP status %1").arg(state->status), lastStatus);
        }
        if (error != QNetworkReply::NoError || !state->headersSeen) {
            discard();
            co_return failed(DownloadFailure::network, errorText.isEmpty() ? QStringLiteral("connection failed") : errorText,
                             lastStatus);
        }
        if (state->contentLength && progress.received != *state->contentLength) {
            discard();
            co_return failed(DownloadFailure::network,
                             QStringLiteral("the connection closed after %1 of %2 bytes").arg(progress.received).arg(*state->contentLength),
                             lastStatus);
        }
        break;
    }

    DownloadResult result;
    result.httpStatus = lastStatus;
    result.digest = hash.result().toHex();
    if (request.expectedSize && progress.received != *request.expectedSize) {
        discard();
        result.failure = DownloadFailure::size;
        result.error = QStringLiteral("received %1 bytes, expected %2").arg(progress.received).arg(*request.expectedSize);
        co_return result;
    }
    if (request.expectedDigest && result.digest != request.expectedDigest->toLower()) {
        discard();
        result.failure = DownloadFailure::digest;
        result.error = QStringLiteral("digest %1 differs from the expected %2")
                           .arg(QString::fromLatin1(result.digest), QString::fromLatin1(request.expectedDigest->toLower()));
        co_return result;
    }
    QString error;
    int systemError = 0;
    if (!commit(part, request.targetPath, &error, &systemError)) {
        discard();
        co_return failed(DownloadFailure::file, error, lastStatus, systemError);
    }
    progress.total = progress.received;
    report(true);
    co_return result;
}

} // namespace parlen
