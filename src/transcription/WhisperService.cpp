#include "transcription/WhisperService.h"

#include "core/store/AppState.h"
#include "core/localization/NetworkErrorText.h"
#include "core/localization/SystemErrorText.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "base/Log.h"
#include "platform/HttpTransfer.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/CloudErrors.h"
#include "core/store/CloudModels.h"
#include "core/text/TextUnits.h"
#include "platform/whisper/AudioFile.h"
#include "transcription/TranscriptionHints.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include <algorithm>
#include <cerrno>

namespace parlen {

QString WhisperError::description() const
{
    switch (kind) {
    case Kind::apiError: {
        // The service's own words only where no text of ours says what went
        // wrong, and never its raw body.
        const bool covered = classifyCloudError(statusCode, service) != CloudFailure::otherStatus;
        const QString text = covered || service.message.isEmpty()
            ? cloudErrorText(statusCode, service, model, QString::fromLatin1(cloud_models::openAITranscription.key),
                             retryAfterSeconds)
            : service.message;
        return L(LocalizedString::errorFileTranscriptionApi).arg(statusCode).arg(text);
    }
    case Kind::invalidAPIKey:
        return L(LocalizedString::errorApiKeyInvalidCharacters);
    case Kind::fileTooLarge:
        // Refused by the service (413): its limit may be below the published one.
        if (statusCode == 413)
            return L(LocalizedString::errorAudioRefusedTooLarge).arg(WhisperService::sizeText(fileBytes));
        return L(LocalizedString::errorAudioTooLarge)
            .arg(WhisperService::sizeText(fileBytes), WhisperService::sizeText(WhisperService::maxUploadBytes));
    case Kind::noAPIKey:
        return L(LocalizedString::errorOpenAIKeyMissing);
    case Kind::invalidResponse:
        return L(LocalizedString::errorInvalidServerResponse);
    case Kind::encodingFailed:
        return QStringLiteral("Nepodařilo se zakódovat audio.");
    case Kind::timedOut:
        return L(LocalizedString::errorNetworkTimedOut);
    case Kind::cancelled:
        return QStringLiteral("cancelled");
    case Kind::network:
        // Qt's own texts are English and technical: the user reads ours.
        return networkError != 0 ? networkErrorText(networkError) : detail;
    case Kind::fileReadFailed:
        return L(LocalizedString::errorRecordingReadFailed).arg(fileErrorText(systemError));
    case Kind::decodingFailed:
        return detail;
    }
    return detail;
}

WhisperService::WhisperService()
{
    log(QStringLiteral("[WhisperService] Initialized with optimized connection pooling"));
}

WhisperService::~WhisperService() = default;

QNetworkAccessManager& WhisperService::network()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return *m_network;
}

void WhisperService::setInFlight(int count)
{
    const bool was = isTranscribing();
    m_inFlight = count;
    if (was != isTranscribing())
        emit isTranscribingChanged();
}

QString WhisperService::apiEndpoint() const
{
    const auto url = service_hosts::serviceUrl(service_hosts::openAIBaseURLKey, service_hosts::openAIDefaultBaseURL,
                                               QStringLiteral("/v1/audio/transcriptions"));
    return url ? url->toString() : QString();
}

QString WhisperService::buildDictionaryPrompt(const QList<DictionaryEntry>& dictionary)
{
    QStringList words;
    QSet<QString> seen;
    int length = 0;
    for (const DictionaryEntry& entry : dictionary) {
        if (!entry.isEnabled || seen.contains(entry.word))
            continue;
        const int added = text::characterCount(entry.word) + (words.isEmpty() ? 0 : 2);
        if (length + added > maxPromptCharacters)
            break;
        seen.insert(entry.word);
        words.append(entry.word);
        length += added;
    }
    return words.join(QStringLiteral(", "));
}

QStringList WhisperService::dictionaryTerms(const QList<DictionaryEntry>& dictionary)
{
    QStringList terms;
    for (const DictionaryEntry& entry : dictionary)
        if (entry.isEnabled)
            terms << entry.word;
    return terms;
}

QString WhisperService::buildDictionaryPrompt() const
{
    return buildDictionaryPrompt(AppState::shared().dictionary());
}

QString WhisperService::sizeText(qint64 bytes)
{
    constexpr qint64 megabyte = 1024 * 1024;
    if (bytes < megabyte)
        return QStringLiteral("%1 KB").arg(std::max<qint64>(1, (bytes + 1023) / 1024));
    return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / double(megabyte), 'f', 1));
}

QString WhisperService::mimeType(const QString& filePath)
{
    const QString extension = QFileInfo(filePath).suffix().toLower();
    if (extension == QLatin1String("m4a"))
        return QStringLiteral("audio/m4a");
    if (extension == QLatin1String("wav"))
        return QStringLiteral("audio/wav");
    if (extension == QLatin1String("webm"))
        return QStringLiteral("audio/webm");
    if (extension == QLatin1String("ogg"))
        return QStringLiteral("audio/ogg");
    return QStringLiteral("audio/mpeg");
}

namespace {

QByteArray formField(const QByteArray& boundary, const char* name, const QByteArray& value)
{
    return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

QString elapsedSeconds(Milliseconds since)
{
    return QString::asprintf("%.2f", double((Clock::shared().monotonic() - since).count()) / 1000.0);
}

} // namespace

QString WhisperService::model()
{
    return cloud_models::configured(cloud_models::openAITranscription);
}

WhisperService::Timeouts WhisperService::timeoutsFor(qint64 fileBytes, std::optional<double> audioSeconds)
{
    const double seconds = audioSeconds.value_or(double(fileBytes) / double(leanestBytesPerSecond));
    const Milliseconds processing = Clock::seconds(seconds * processingAllowance);
    const Milliseconds upload = Clock::seconds(double(fileBytes) / double(slowUploadBytesPerSecond));
    return { idleTimeout + processing, transferTimeout + upload + processing };
}

QCoro::Task<WhisperResult> WhisperService::transcribe(QString filePath, std::optional<QString> language, CancelToken cancel)
{
    using K = WhisperError::Kind;
    QPointer<WhisperService> alive(this);
    const ApiKeyCache::Answer storedKey = co_await ApiKeyCache::shared().read(KeychainManager::openAIAccount);
    if (!alive)
        co_return WhisperResult { std::nullopt, { K::cancelled, 0, {} } };
    const std::optional<QString> key = storedKey.status == SecretStatus::ok ? std::optional<QString>(storedKey.key)
                                                                            : std::nullopt;
    if (!key) {
        log(QStringLiteral("[WhisperService] ERROR: No API key"));
        co_return WhisperResult { std::nullopt, { K::noAPIKey, 0, {} } };
    }
    if (KeychainManager::keyProblem(*key)) {
        // Sent, it would break the request's header block.
        log(QStringLiteral("[WhisperService] ERROR: The API key holds control characters"));
        co_return WhisperResult { std::nullopt, { K::invalidAPIKey, 0, {} } };
    }
    log(QStringLiteral("[WhisperService] Starting transcription (language: %1)...").arg(language.value_or(QStringLiteral("auto"))));
    const Milliseconds start = Clock::shared().monotonic();
    setInFlight(m_inFlight + 1);
    auto fail = [this](WhisperError error) {
        setInFlight(m_inFlight - 1);
        return WhisperResult { std::nullopt, std::move(error) };
    };

    // The system's words go to the log; the user is told the reason in the interface language.
    const auto unreadable = [](const QFile& file) {
        WhisperError error { K::fileReadFailed, 0, file.errorString() };
        error.systemError = errno; // before anything else can change it
        log(QStringLiteral("[WhisperService] ERROR: The recording cannot be read: ") + error.detail);
        return error;
    };
    QFile file(filePath);
    // Each step starts from a clear errno: a failure that sets none is told as unknown.
    errno = 0;
    if (!file.open(QIODevice::ReadOnly))
        co_return fail(unreadable(file));
    if (file.size() > maxUploadBytes) {
        log(QStringLiteral("[WhisperService] ERROR: The recording (%1 KB) is over the service's upload limit").arg(file.size() / 1024));
        WhisperError tooLarge { K::fileTooLarge };
        tooLarge.fileBytes = file.size();
        co_return fail(tooLarge);
    }
    errno = 0;
    const QByteArray audio = file.readAll();
    if (file.error() != QFileDevice::NoError)
        co_return fail(unreadable(file));
    file.close();
    log(QStringLiteral("[WhisperService] Audio size: %1 KB").arg(audio.size() / 1024));

    const QString modelId = model();
    const QByteArray boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
    QByteArray body;
    body.reserve(audio.size() + 1024);
    body += formField(boundary, "model", modelId.toUtf8());
    if (language)
        body += formField(boundary, "language", language->toUtf8());
    if (transcription_hints::modelTakesHints(modelId)) {
        // The current model takes the user's languages and the dictionary as
        // lists; the word list as a prompt would only repeat the keywords.
        if (!language)
            for (const QString& code : transcription_hints::languages())
                body += formField(boundary, "languages[]", code.toUtf8());
        const QStringList keywords = transcription_hints::keywords(dictionaryTerms(AppState::shared().dictionary()),
                                                                   transcription_hints::maxKeywords);
        for (const QString& keyword : keywords)
            body += formField(boundary, "keywords[]", keyword.toUtf8());
        if (!keywords.isEmpty())
            log(QStringLiteral("[WhisperService] Dictionary keywords: %1").arg(keywords.size()));
    } else if (const QString prompt = buildDictionaryPrompt(); !prompt.isEmpty()) {
        body += formField(boundary, "prompt", prompt.toUtf8());
        log(QStringLiteral("[WhisperService] Dictionary prompt: %1 words").arg(prompt.split(QStringLiteral(", ")).size()));
    }
    body += formField(boundary, "response_format", "json");
    body += "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\""
        + QFileInfo(filePath).fileName().toUtf8() + "\"\r\n" + "Content-Type: " + mimeType(filePath).toUtf8() + "\r\n\r\n";
    body += audio;
    body += "\r\n";
    body += "--" + boundary + "--\r\n";

    QString why;
    const auto url = service_hosts::serviceUrl(service_hosts::openAIBaseURLKey, service_hosts::openAIDefaultBaseURL,
                                               QStringLiteral("/v1/audio/transcriptions"), &why);
    if (!url)
        co_return fail({ K::network, 0, why });
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", "Bearer " + key->toUtf8());
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.setRawHeader("Connection", "keep-alive");
    request.setRawHeader("Keep-Alive", "timeout=30, max=100");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    // HTTP/1.1 keep-alive, as the connection headers say (HTTP/2 forbids them).
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

    const Timeouts timeouts = timeoutsFor(audio.size(), whisper::audioDurationSeconds(QFile::encodeName(filePath).toStdString()));
    HttpOptions options;
    options.idleTimeout = timeouts.idle;
    options.totalTimeout = timeouts.total;
    options.maxBodyBytes = maxReplyBytes;
    options.tlsMinimum = TlsMinimum::tls13;
    options.cancel = cancel;
    const HttpResult reply = co_await sendHttp(network(), request, "POST", body, options);

    switch (reply.outcome) {
    case HttpResult::Outcome::response:
    case HttpResult::Outcome::notHttp:
    case HttpResult::Outcome::tooLarge:
        break;
    case HttpResult::Outcome::timedOut:
        co_return fail({ K::timedOut, 0, {} });
    case HttpResult::Outcome::cancelled:
        co_return fail({ K::cancelled, 0, {} });
    case HttpResult::Outcome::failed:
    {
        WhisperError error { K::network, 0, reply.errorString };
        error.networkError = int(reply.networkError == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError
                                                                               : reply.networkError);
        co_return fail(error);
    }
    }
    log(QStringLiteral("[WhisperService] API response in %1s").arg(elapsedSeconds(start)));
    if (reply.outcome == HttpResult::Outcome::notHttp)
        co_return fail({ K::invalidResponse, 0, {} });
    if (reply.outcome == HttpResult::Outcome::tooLarge) {
        log(QStringLiteral("[WhisperService] ERROR: ") + reply.errorString);
        co_return fail({ K::invalidResponse, 0, {} });
    }

    if (reply.statusCode != 200) {
        // The log gets a short excerpt of the body with the key removed.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder(reply.body);
        const QString logged = decoder.hasError() ? QStringLiteral("Unknown error") : bodyExcerpt(reply.body, { *key });
        log(QStringLiteral("[WhisperService] ERROR: HTTP %1 - %2").arg(reply.statusCode).arg(logged));
        if (reply.statusCode == 413) {
            WhisperError tooLarge { K::fileTooLarge, 413 };
            tooLarge.fileBytes = audio.size();
            co_return fail(tooLarge);
        }
        WhisperError error { K::apiError, reply.statusCode };
        error.service = serviceError(reply.body, { *key });
        error.model = modelId;
        error.retryAfterSeconds = retryAfterSeconds(reply, Clock::shared().now());
        co_return fail(error);
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        log(QStringLiteral("[WhisperService] ERROR: The reply is not JSON: %1 at offset %2")
                .arg(parseError.errorString())
                .arg(parseError.offset));
        co_return fail(
            { K::decodingFailed, 0, L(LocalizedString::errorReplyNotJson).arg(jsonErrorText(parseError, reply.body)) });
    }
    const QJsonValue text = document.object().value(QStringLiteral("text"));
    if (!document.isObject() || !text.isString())
        co_return fail({ K::decodingFailed, 0, L(LocalizedString::errorReplyNoText) });

    const QString transcript = text.toString();
    log(QStringLiteral("[WhisperService] Transcription: %1 chars (took %2s)")
            .arg(text::characterCount(transcript))
            .arg(elapsedSeconds(start)));
    setInFlight(m_inFlight - 1);
    co_return WhisperResult { transcript, {} };
}

QCoro::Task<> WhisperService::warmUpConnection()
{
    const auto url = service_hosts::serviceUrl(service_hosts::openAIBaseURLKey, service_hosts::openAIDefaultBaseURL, QString());
    if (url) {
        QNetworkRequest request(*url);
        request.setRawHeader("Connection", "keep-alive");
        request.setRawHeader("Keep-Alive", "timeout=30, max=100");
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        HttpOptions options;
        options.idleTimeout = warmUpTimeout;
        options.totalTimeout = warmUpTimeout;
        options.tlsMinimum = TlsMinimum::tls13;
        co_await sendHttp(network(), request, "HEAD", {}, options);
    }
    log(QStringLiteral("[WhisperService] Connection warmed up"));
}

} // namespace parlen
