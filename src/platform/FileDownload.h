#pragma once
// Downloads of large files (models, runner archives): the body is streamed to
// "<target>.part" beside the target, never held in memory, checked (HTTP
// status, size, digest) and only then renamed over the target. Whatever goes
// wrong, nothing is left at the target and the ".part" file is removed.

#include "base/Cancellation.h"
#include "base/Clock.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace parlen {

struct DownloadRequest {
    QUrl url;                                  // https; plain http only to this computer (loopback)
    QString targetPath;                        // the finished file
    std::optional<qint64> expectedSize;        // bytes; checked before the rename
    std::optional<QByteArray> expectedDigest;  // hex; checked before the rename
    QCryptographicHash::Algorithm digestAlgorithm = QCryptographicHash::Sha256;
    Milliseconds idleTimeout { 60000 };        // no data for this long fails the download
    int maxRedirects = 5;                      // followed only to https (or loopback http from loopback)
    CancelToken cancel;
};

struct DownloadProgress {
    qint64 received = 0;
    std::optional<qint64> total;               // from expectedSize, else Content-Length
    // 0 … 1 when the total is known.
    std::optional<double> fraction() const
    {
        if (!total || *total <= 0)
            return std::nullopt;
        return std::min(1.0, double(received) / double(*total));
    }
};

enum class DownloadFailure {
    none,
    cancelled,    // the cancel token fired
    notPermitted, // the address (or a redirect) is not https
    network,      // no connection, connection lost, TLS failure, body cut short
    timedOut,     // no data for the idle time-out
    httpStatus,   // the server answered with a status other than 200
    size,         // the size differs from the expected one
    digest,       // the digest differs from the expected one
    file,         // the file could not be written or renamed
};

struct DownloadResult {
    DownloadFailure failure = DownloadFailure::none;
    int httpStatus = 0;     // the last status received, 0 when none
    QString error;          // English, for the log; empty on success
    int systemError = 0;    // for `file`: the errno of the failed call, 0 when none is known
    QByteArray digest;      // hex digest of what was received (on success, and on a digest mismatch)

    bool ok() const { return failure == DownloadFailure::none; }
};

// Progress is reported at most every 100 ms (and once at the end), never going backwards.
QCoro::Task<DownloadResult> downloadFile(QNetworkAccessManager& manager, DownloadRequest request,
                                         std::function<void(const DownloadProgress&)> onProgress = {});

} // namespace parlen
