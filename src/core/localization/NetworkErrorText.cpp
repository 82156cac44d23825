#include "core/localization/NetworkErrorText.h"

#include "core/localization/LocalizationManager.h"

#include <QAbstractSocket>
#include <QNetworkReply>

namespace parlen {

QString networkErrorText(int qtNetworkError)
{
    switch (QNetworkReply::NetworkError(qtNetworkError)) {
    case QNetworkReply::ConnectionRefusedError:
        return L(LocalizedString::errorNetworkRefused);
    case QNetworkReply::RemoteHostClosedError:
        return L(LocalizedString::errorNetworkClosed);
    case QNetworkReply::HostNotFoundError:
        return L(LocalizedString::errorNetworkHostNotFound);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // Qt's transfer time-out ends a request this way
        return L(LocalizedString::errorNetworkTimedOut);
    case QNetworkReply::SslHandshakeFailedError:
        return L(LocalizedString::errorNetworkSecure);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return L(LocalizedString::errorNetworkUnavailable);
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return L(LocalizedString::errorNetworkProxy);
    default:
        break;
    }
    return L(LocalizedString::errorNetworkOther);
}

QString socketErrorText(int qtSocketError)
{
    switch (QAbstractSocket::SocketError(qtSocketError)) {
    case QAbstractSocket::ConnectionRefusedError:
        return L(LocalizedString::errorNetworkRefused);
    case QAbstractSocket::RemoteHostClosedError:
        return L(LocalizedString::errorNetworkClosed);
    case QAbstractSocket::HostNotFoundError:
        return L(LocalizedString::errorNetworkHostNotFound);
    case QAbstractSocket::SocketTimeoutError:
        return L(LocalizedString::errorNetworkTimedOut);
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return L(LocalizedString::errorNetworkSecure);
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::TemporaryError:
        return L(LocalizedString::errorNetworkUnavailable);
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return L(LocalizedString::errorNetworkProxy);
    default:
        break;
    }
    return L(LocalizedString::errorNetworkOther);
}

} // namespace parlen
