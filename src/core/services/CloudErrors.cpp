#include "core/services/CloudErrors.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"

namespace parlen {

CloudFailure classifyCloudError(int status, const ServiceError& error)
{
    auto is = [&](const char* value) { return error.type == QLatin1String(value) || error.code == QLatin1String(value); };
    const bool aboutModel = error.param == QLatin1String("model") || error.message.contains(QLatin1String("model"), Qt::CaseInsensitive);
    if (status == 402 || is("insufficient_quota") || is("billing_error")
        || (status == 400 && error.message.contains(QLatin1String("credit balance"), Qt::CaseInsensitive)))
        return CloudFailure::creditsExhausted;
    if (status == 401 || is("authentication_error") || is("invalid_api_key"))
        return CloudFailure::invalidKey;
    if (is("model_not_found") || ((status == 404 || is("not_found_error")) && aboutModel))
        return CloudFailure::modelNotFound;
    // Before the types below: a proxy in front of the service may answer
    // these with a body of its own ("server_error").
    if (status == 413 || is("request_too_large"))
        return CloudFailure::requestTooLarge;
    if (status == 403 || is("permission_error"))
        return CloudFailure::accessDenied;
    if (status == 429 || is("rate_limit_error") || is("rate_limit_exceeded"))
        return CloudFailure::rateLimited;
    if ((status >= 500 && status <= 599) || is("overloaded_error") || is("api_error") || is("server_error"))
        return CloudFailure::serverUnavailable;
    return CloudFailure::otherStatus;
}

LocalizedString cloudFailureKey(CloudFailure failure)
{
    switch (failure) {
    case CloudFailure::invalidKey:
        return LocalizedString::errorInvalidApiKey;
    case CloudFailure::creditsExhausted:
        return LocalizedString::errorCreditsExhausted;
    case CloudFailure::rateLimited:
        return LocalizedString::errorRateLimit;
    case CloudFailure::modelNotFound:
        return LocalizedString::errorModelNotFound;
    case CloudFailure::requestTooLarge:
        return LocalizedString::errorRequestTooLarge;
    case CloudFailure::accessDenied:
        return LocalizedString::errorAccessDenied;
    case CloudFailure::serverUnavailable:
        return LocalizedString::errorServerUnavailable;
    case CloudFailure::otherStatus:
        break;
    }
    return LocalizedString::errorServiceStatus;
}

QString cloudErrorText(int status, const ServiceError& error, const QString& model, const QString& modelSetting,
                       std::optional<int> retryAfterSeconds)
{
    const CloudFailure failure = classifyCloudError(status, error);
    // A wait of nothing (a Retry-After of 0, or a date already past) is no
    // wait to tell: the text without one says to try again.
    if (retryAfterSeconds && *retryAfterSeconds <= 0)
        retryAfterSeconds.reset();
    if (retryAfterSeconds && failure == CloudFailure::rateLimited)
        return L(LocalizedString::errorRateLimitRetryAfter).arg(waitText(*retryAfterSeconds));
    if (retryAfterSeconds && failure == CloudFailure::serverUnavailable)
        return L(LocalizedString::errorServerUnavailableRetryAfter).arg(waitText(*retryAfterSeconds));
    const QString text = L(cloudFailureKey(failure));
    if (failure == CloudFailure::modelNotFound)
        return text.arg(model, modelSetting);
    if (failure == CloudFailure::otherStatus || failure == CloudFailure::requestTooLarge || failure == CloudFailure::accessDenied)
        return text.arg(status);
    return text;
}

} // namespace parlen
