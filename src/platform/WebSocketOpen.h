#pragma once
// Opening a websocket, awaited as a coroutine: the handshake's outcome, with
// a time-out on the program's clock (tests move a virtual clock past it).
//
// The request carries the handshake's headers (an "Authorization" header, for
// example); they are never logged. Encrypted sockets require at least TLS 1.3.

#include "base/Clock.h"
#include "base/Outcome.h"

#include <QNetworkRequest>
#include <QWebSocket>

#include <optional>

#include <qcoro/qcorotask.h>

namespace parlen {

// Opens `socket` with `request` and waits until the handshake has completed,
// the connection failed or was closed, `timeout` passed, or the socket was
// destroyed. The failure text says why, for the log. The socket is left as
// it is on failure; the caller closes or discards it. A request with a header
// value holding a line break fails before anything is sent.
QCoro::Task<Outcome<>> openWebSocket(QWebSocket* socket, QNetworkRequest request, Milliseconds timeout);

// The HTTP status with which the server refused the upgrade, read from the
// failure text of `openWebSocket` (Qt reports it only in its error text);
// nothing when the failure was something else.
std::optional<int> refusedUpgradeStatus(const QString& failure);
// Whether the server refused the upgrade because of the key: 401 or 403.
bool isKeyRefusal(const QString& failure);
// Whether the server refused the upgrade for too many requests (429). Qt
// passes no headers of a refused upgrade: a Retry-After cannot be read here.
bool isRateLimitRefusal(const QString& failure);
// Whether the failure text of `openWebSocket` is its own time-out.
bool isOpenTimeout(const QString& failure);

} // namespace parlen
