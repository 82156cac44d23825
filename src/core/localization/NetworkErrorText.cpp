#include "core/localization/NetworkErrorText.h"

#include "core/localization/LocalizationManager.h"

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

} // namespace parlen
