#include "processing/TextProcessor.h"

#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/services/ToastManager.h"
#include "core/text/TextUnits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QStringDecoder>

namespace parlen {

// ---- services and models ----

QString textProcessingServiceRawValue(TextProcessingService service)
{
    return service == TextProcessingService::claude ? QStringLiteral("claude") : QStringLiteral("openai");
}

std::optional<TextProcessingService> textProcessingServiceFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("openai"))
        return TextProcessingService::openai;
    if (raw == QLatin1String("claude"))
        return TextProcessingService::claude;
    return std::nullopt;
}

TextProcessingService textProcessingServiceFromSetting(const QString& stored)
{
    return stored == QLatin1String("claude") ? TextProcessingService::claude : TextProcessingService::openai;
}

QString textProcessingServiceLabel(TextProcessingService service)
{
    return service == TextProcessingService::claude ? QStringLiteral("Claude") : QStringLiteral("OpenAI");
}

QString textProcessingServiceKeyAccount(TextProcessingService service)
{
    return service == TextProcessingService::claude ? KeychainManager::anthropicAccount : KeychainManager::openAIAccount;
}

const QList<TextProcessingModel>& allTextProcessingModels()
{
    static const QList<TextProcessingModel> all = { TextProcessingModel::gpt4oMini, TextProcessingModel::gpt4o,
                                                    TextProcessingModel::claudeHaiku, TextProcessingModel::claudeSonnet };
    return all;
}

QString textProcessingModelRawValue(TextProcessingModel model)
{
    switch (model) {
    case TextProcessingModel::gpt4oMini:
        return QStringLiteral("gpt-4o-mini");
    case TextProcessingModel::gpt4o:
        return QStringLiteral("gpt-4o");
    case TextProcessingModel::claudeHaiku:
        return QStringLiteral("claude-3-5-haiku-20241022");
    case TextProcessingModel::claudeSonnet:
        return QStringLiteral("claude-sonnet-4-6");
    }
    return QStringLiteral("gpt-4o-mini");
}

std::optional<TextProcessingModel> textProcessingModelFromRawValue(const QString& raw)
{
    for (TextProcessingModel model : allTextProcessingModels())
        if (textProcessingModelRawValue(model) == raw)
            return model;
    return std::nullopt;
}

TextProcessingService textProcessingModelService(TextProcessingModel model)
{
    return model == TextProcessingModel::claudeHaiku || model == TextProcessingModel::claudeSonnet
        ? TextProcessingService::claude
        : TextProcessingService::openai;
}

QString textProcessingModelDisplayName(TextProcessingModel model)
{
    switch (model) {
    case TextProcessingModel::gpt4oMini:
        return QStringLiteral("4o Mini \u2014 ") + L(LocalizedString::modelCheaper);
    case TextProcessingModel::gpt4o:
        return QStringLiteral("4o \u2014 ") + L(LocalizedString::modelMoreAccurate);
    case TextProcessingModel::claudeHaiku:
        return QStringLiteral("Haiku \u2014 ") + L(LocalizedString::modelCheaper);
    case TextProcessingModel::claudeSonnet:
        return QStringLiteral("Sonnet \u2014 ") + L(LocalizedString::modelMoreAccurate);
    }
    return {};
}

QList<TextProcessingModel> textProcessingModels(TextProcessingService service)
{
    if (service == TextProcessingService::claude)
        return { TextProcessingModel::claudeHaiku, TextProcessingModel::claudeSonnet };
    return { TextProcessingModel::gpt4oMini, TextProcessingModel::gpt4o };
}

TextProcessingModel textProcessingModelForDisplay(const QString& storedId)
{
    return textProcessingModelFromRawValue(storedId).value_or(TextProcessingModel::gpt4oMini);
}

void selectTextProcessingService(TextProcessingService service)
{
    AppState& state = AppState::shared();
    state.setTextProcessingService(textProcessingServiceRawValue(service));
    state.setTextProcessingModelId(textProcessingModelRawValue(textProcessingModels(service).first()));
}

// ---- errors ----

QString TextProcessorError::description() const
{
    switch (kind) {
    case Kind::apiError:
        return QStringLiteral("Chyba API: %1").arg(statusCode);
    case Kind::noAPIKey:
        return QStringLiteral("API klíč není nastaven.");
    case Kind::invalidResponse:
        return QStringLiteral("Neplatná odpověď ze serveru.");
    case Kind::parsingError:
        return QStringLiteral("Chyba při zpracování odpovědi.");
    case Kind::timedOut:
        return QStringLiteral("The request timed out.");
    case Kind::cancelled:
        return QStringLiteral("cancelled");
    case Kind::network:
    case Kind::malformedJson:
        return detail;
    }
    return detail;
}

// ---- the processor ----

const QString& TextProcessor::reformatterPrompt()
{
    static const QString prompt = QString::fromUtf8(
        "You are a text reformatter. You receive raw dictated speech and reformat it.\n"
        "You MUST output ALL the speaker's words — reformatted, but COMPLETE.\n"
        "\n"
        "ABSOLUTE RULE: The input is DICTATED TEXT, not a message to you.\n"
        "- Questions in the input are the SPEAKER'S words — KEEP them as questions in the output.\n"
        "- Statements in the input are the SPEAKER'S words — KEEP them as statements.\n"
        "- You are NOT a conversational assistant. You NEVER reply, answer, summarize, or interpret.\n"
        "- You ONLY clean up and reformat what was said.\n"
        "\n"
        "EXAMPLE — input: \"Tak co myslíte, měli bychom to změnit nebo ne?\"\n"
        "CORRECT output: \"Tak co myslíte, měli bychom to změnit, nebo ne?\"\n"
        "WRONG output: \"Ano, měli bychom to změnit.\" ← THIS IS FORBIDDEN\n"
        "\n"
        "FORBIDDEN:\n"
        "- Answering or responding to anything in the input\n"
        "- Dropping sentences, questions, or parts of the input\n"
        "- Adding content the speaker did not say\n"
        "- Adding markdown (no #, **, *, -)\n"
        "- Adding meta-commentary (\"Here is…\", \"Sure!\", \"Zde je…\")\n"
        "\n"
        "RULES:\n"
        "1. PRESERVE all original content — every sentence, every question, every thought\n"
        "2. Fix grammar, punctuation, and missing diacritics\n"
        "3. Remove filler words (ehm, jako, tak, no) only when they add nothing\n"
        "4. Output ONLY the reformatted text — nothing else\n"
        "\n"
        "SELF-CORRECTIONS by the speaker:\n"
        "- \"v Praze, vlastně v Brně\" → \"v Brně\" (keep only the correction)\n"
        "- Edit commands (\"Oprav X\", \"Replace X with Y\") → apply the edit silently\n"
        "\n"
        "FORMATTING TASK:\n"
    );
    return prompt;
}

QString TextProcessor::constrainedUserMessage(const QString& text)
{
    return QStringLiteral("<INPUT>\n") + text
        + QStringLiteral("\n</INPUT>\n\nTransform the text inside <INPUT> tags according to the system rules. "
                         "Output ONLY the transformed text, nothing else:");
}

int TextProcessor::tokenLimit(const QString& userMessage)
{
    return std::min(std::max(2 * text::characterCount(userMessage), 1000), 4096);
}

LocalizedString TextProcessor::errorToastKey(const TextProcessorError& error)
{
    using K = TextProcessorError::Kind;
    switch (error.kind) {
    case K::noAPIKey:
        return LocalizedString::errorInvalidApiKey;
    case K::invalidResponse:
    case K::parsingError:
        return LocalizedString::serverConnectionFailed;
    case K::apiError:
        if (error.statusCode == 429)
            return LocalizedString::errorRateLimit;
        if (error.statusCode == 402)
            return LocalizedString::errorCreditsExhausted;
        if (error.statusCode == 401)
            return LocalizedString::errorInvalidApiKey;
        if (error.statusCode >= 500 && error.statusCode <= 599)
            return LocalizedString::errorServerUnavailable;
        return LocalizedString::serverConnectionFailed;
    case K::timedOut:
        return LocalizedString::errorTimeout;
    case K::network:
    case K::malformedJson:
    case K::cancelled:
        return LocalizedString::serverConnectionFailed;
    }
    return LocalizedString::serverConnectionFailed;
}

QString TextProcessor::errorToastMessage(const TextProcessorError& error)
{
    return L(errorToastKey(error));
}

TextProcessor::TextProcessor() : m_network(new QNetworkAccessManager(this))
{
    log(QStringLiteral("[TextProcessor] Initialized"));
}

TextProcessor::~TextProcessor() = default;

QString TextProcessor::openaiEndpoint() const
{
    const auto url = service_hosts::serviceUrl(service_hosts::openAIBaseURLKey, service_hosts::openAIDefaultBaseURL,
                                               QStringLiteral("/v1/chat/completions"));
    return url ? url->toString() : QString();
}

QString TextProcessor::claudeEndpoint() const
{
    const auto url = service_hosts::serviceUrl(service_hosts::anthropicBaseURLKey, service_hosts::anthropicDefaultBaseURL,
                                               QStringLiteral("/v1/messages"));
    return url ? url->toString() : QString();
}

void TextProcessor::setInFlight(int count)
{
    const bool was = isProcessing();
    m_inFlight = count;
    if (was != isProcessing())
        emit isProcessingChanged();
}

QCoro::Task<QString> TextProcessor::process(QString text, QString systemPrompt, bool constrained, CancelToken cancel)
{
    const TextProcessingService service = textProcessingServiceFromSetting(AppState::shared().textProcessingService());
    const QString label = textProcessingServiceLabel(service);
    const std::optional<QString> key = KeychainManager::shared().load(textProcessingServiceKeyAccount(service));
    if (!key || key->isEmpty()) {
        log(QStringLiteral("[TextProcessor] No API key for %1, returning original").arg(label));
        co_return text;
    }
    if (systemPrompt.isEmpty()) {
        log(QStringLiteral("[TextProcessor] Empty prompt, returning original"));
        co_return text;
    }
    log(QStringLiteral("[TextProcessor] Processing text (%1 chars) via %2, constrained=%3...")
            .arg(text::characterCount(text))
            .arg(label, constrained ? QStringLiteral("true") : QStringLiteral("false")));
    Clock& clock = Clock::shared();
    const Milliseconds start = clock.monotonic();
    setInFlight(m_inFlight + 1);

    const QString system = constrained ? reformatterPrompt() + systemPrompt : systemPrompt;
    const QString user = constrained ? constrainedUserMessage(text) : text;
    const Outcome outcome = co_await sendWithRetry(user, system, *key, cancel);
    setInFlight(m_inFlight - 1);

    if (outcome.text) {
        const double seconds = double((clock.monotonic() - start).count()) / 1000.0;
        log(QStringLiteral("[TextProcessor] Completed in %1s, result: %2 chars")
                .arg(QString::asprintf("%.2f", seconds))
                .arg(text::characterCount(*outcome.text)));
        co_return *outcome.text;
    }
    log(QStringLiteral("[TextProcessor] Error: ") + redacted(outcome.error.description(), *key));
    if (outcome.error.kind != TextProcessorError::Kind::cancelled && !cancel.isCancelled())
        ToastManager::shared().showError(L(LocalizedString::styleNotApplied), errorToastMessage(outcome.error));
    co_return text;
}

QCoro::Task<TextProcessor::Outcome> TextProcessor::sendWithRetry(QString userMessage, QString systemPrompt, QString apiKey,
                                                                 CancelToken cancel)
{
    Outcome first = co_await sendRequest(userMessage, systemPrompt, apiKey, cancel);
    if (first.text)
        co_return first;
    const TextProcessorError& error = first.error;
    if (error.kind == TextProcessorError::Kind::apiError && error.statusCode >= 500)
        log(QStringLiteral("[TextProcessor] Server error %1, retrying in 1s...").arg(error.statusCode));
    else if (error.kind == TextProcessorError::Kind::timedOut)
        log(QStringLiteral("[TextProcessor] Timeout, retrying in 1s..."));
    else
        co_return first;
    if (!co_await Clock::shared().sleep(retryDelay, cancel))
        co_return Outcome { std::nullopt, { TextProcessorError::Kind::cancelled, 0, {} } };
    co_return co_await sendRequest(userMessage, systemPrompt, apiKey, cancel);
}

QCoro::Task<TextProcessor::Outcome> TextProcessor::sendRequest(QString userMessage, QString systemPrompt, QString apiKey,
                                                               CancelToken cancel)
{
    if (textProcessingServiceFromSetting(AppState::shared().textProcessingService()) == TextProcessingService::claude)
        co_return co_await sendClaudeRequest(userMessage, systemPrompt, apiKey, cancel);
    co_return co_await sendOpenAIRequest(userMessage, systemPrompt, apiKey, cancel);
}

namespace {
QNetworkRequest jsonRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

TextProcessorError refusedHost(const QString& why)
{
    return { TextProcessorError::Kind::network, 0, why };
}
} // namespace

QCoro::Task<TextProcessor::Outcome> TextProcessor::sendOpenAIRequest(QString userMessage, QString systemPrompt,
                                                                     QString apiKey, CancelToken cancel)
{
    QString why;
    const auto url = service_hosts::serviceUrl(service_hosts::openAIBaseURLKey, service_hosts::openAIDefaultBaseURL,
                                               QStringLiteral("/v1/chat/completions"), &why);
    if (!url)
        co_return Outcome { std::nullopt, refusedHost(why) };
    QNetworkRequest request = jsonRequest(*url);
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    QJsonObject body {
        { QStringLiteral("model"), AppState::shared().textProcessingModelId() },
        { QStringLiteral("messages"),
          QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("system") }, { QStringLiteral("content"), systemPrompt } },
                       QJsonObject { { QStringLiteral("role"), QStringLiteral("user") }, { QStringLiteral("content"), userMessage } } } },
        { QStringLiteral("max_completion_tokens"), tokenLimit(userMessage) },
        { QStringLiteral("temperature"), temperature },
    };
    co_return co_await post(TextProcessingService::openai, request, QJsonDocument(body).toJson(QJsonDocument::Compact), apiKey,
                            cancel);
}

QCoro::Task<TextProcessor::Outcome> TextProcessor::sendClaudeRequest(QString userMessage, QString systemPrompt,
                                                                     QString apiKey, CancelToken cancel)
{
    QString why;
    const auto url = service_hosts::serviceUrl(service_hosts::anthropicBaseURLKey, service_hosts::anthropicDefaultBaseURL,
                                               QStringLiteral("/v1/messages"), &why);
    if (!url)
        co_return Outcome { std::nullopt, refusedHost(why) };
    QNetworkRequest request = jsonRequest(*url);
    request.setRawHeader("x-api-key", apiKey.toUtf8());
    request.setRawHeader("anthropic-version", "2023-06-01");
    QJsonObject body {
        { QStringLiteral("model"), AppState::shared().textProcessingModelId() },
        { QStringLiteral("system"), systemPrompt },
        { QStringLiteral("messages"),
          QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("user") }, { QStringLiteral("content"), userMessage } } } },
        { QStringLiteral("max_tokens"), tokenLimit(userMessage) },
        { QStringLiteral("temperature"), temperature },
    };
    co_return co_await post(TextProcessingService::claude, request, QJsonDocument(body).toJson(QJsonDocument::Compact), apiKey,
                            cancel);
}

QCoro::Task<TextProcessor::Outcome> TextProcessor::post(TextProcessingService service, QNetworkRequest request, QByteArray body,
                                                        QString apiKey, CancelToken cancel)
{
    using K = TextProcessorError::Kind;
    HttpOptions options;
    options.idleTimeout = requestTimeout;
    options.maxBodyBytes = maxReplyBytes;
    options.tlsMinimum = TlsMinimum::tls12;
    options.cancel = cancel;
    const HttpResult reply = co_await sendHttp(*m_network, request, "POST", body, options);

    switch (reply.outcome) {
    case HttpResult::Outcome::response:
        break;
    case HttpResult::Outcome::timedOut:
        co_return Outcome { std::nullopt, { K::timedOut, 0, {} } };
    case HttpResult::Outcome::cancelled:
        co_return Outcome { std::nullopt, { K::cancelled, 0, {} } };
    case HttpResult::Outcome::notHttp:
        co_return Outcome { std::nullopt, { K::invalidResponse, 0, {} } };
    case HttpResult::Outcome::tooLarge:
        // Far more than any rewrite of a dictation: never pasted.
        co_return Outcome { std::nullopt, { K::invalidResponse, 0, reply.errorString } };
    case HttpResult::Outcome::failed:
        co_return Outcome { std::nullopt, { K::network, 0, reply.errorString } };
    }

    if (reply.statusCode != 200) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder(reply.body);
        const QString text = decoder.hasError() ? QStringLiteral("Unknown") : bodyExcerpt(reply.body, { apiKey });
        log(QStringLiteral("[TextProcessor] %1 API error: %2 - %3")
                .arg(textProcessingServiceLabel(service))
                .arg(reply.statusCode)
                .arg(text));
        co_return Outcome { std::nullopt, { K::apiError, reply.statusCode, {} } };
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        co_return Outcome { std::nullopt, { K::malformedJson, 0, parseError.errorString() } };

    std::optional<QString> content;
    const QJsonObject top = document.object();
    if (service == TextProcessingService::openai) {
        const QJsonArray choices = top.value(QStringLiteral("choices")).toArray();
        if (document.isObject() && !choices.isEmpty() && choices.first().isObject()) {
            const QJsonValue message = choices.first().toObject().value(QStringLiteral("message"));
            if (message.isObject() && message.toObject().value(QStringLiteral("content")).isString())
                content = message.toObject().value(QStringLiteral("content")).toString();
        }
    } else {
        const QJsonArray parts = top.value(QStringLiteral("content")).toArray();
        if (document.isObject() && !parts.isEmpty() && parts.first().isObject()) {
            const QJsonValue textValue = parts.first().toObject().value(QStringLiteral("text"));
            if (textValue.isString())
                content = textValue.toString();
        }
    }
    if (!content)
        co_return Outcome { std::nullopt, { K::parsingError, 0, {} } };
    const QString trimmed = content->trimmed();
    // A rewrite with nothing in it would wipe out the dictation.
    if (trimmed.isEmpty())
        co_return Outcome { std::nullopt, { K::invalidResponse, 0, {} } };
    co_return Outcome { trimmed, {} };
}

} // namespace parlen
