#pragma once
// The user's words for a failed network request: Qt's own error texts
// ("Connection refused", "Host … not found") are English and technical, so
// the reason is told in the interface language instead.

#include <QString>

namespace parlen {

// `qtNetworkError` is a QNetworkReply::NetworkError value; every value has
// a text (the unknown ones a general one).
QString networkErrorText(int qtNetworkError);
// The same for a socket's failure (a websocket's): `qtSocketError` is a
// QAbstractSocket::SocketError value.
QString socketErrorText(int qtSocketError);

} // namespace parlen
