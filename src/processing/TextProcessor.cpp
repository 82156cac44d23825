#include "processing/TextProcessor.h"

#include "core/store/AppState.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/services/ToastManager.h"
#include "core/services/CloudErrors.h"
#include "core/store/CloudModels.h"
#include "core/text/TextUnits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QRegularExpression>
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

namespace {
const cloud_models::ModelSetting& modelSetting(TextProcessingModel model)
{
    switch (model) {
    case TextProcessingModel::gpt4oMini:
        return cloud_models::openAICheaper;
    case TextProcessingModel::gpt4o:
        return cloud_models::openAIAccurate;
    case TextProcessingModel::claudeHaiku:
        return cloud_models::anthropicCheaper;
    case TextProcessingModel::claudeSonnet:
        return cloud_models::anthropicAccurate;
    }
    return cloud_models::openAICheaper;
}
} // namespace

QString textProcessingModelRawValue(TextProcessingModel model)
{
    return cloud_models::configured(modelSetting(model));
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
    const bool cheaper = model == TextProcessingModel::gpt4oMini || model == TextProcessingModel::claudeHaiku;
    return textProcessingModelRawValue(model) + QStringLiteral(" \u2014 ")
        + L(cheaper ? LocalizedString::modelCheaper : LocalizedString::modelMoreAccurate);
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
    case Kind::truncated:
        return QStringLiteral("Přepis byl useknut limitem tokenů.");
    case Kind::refused:
        return QStringLiteral("Model přepis odmítl.");
    case Kind::invalidAPIKey:
        return QStringLiteral("API klíč obsahuje řídicí znaky.");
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
        return cloudFailureKey(classifyCloudError(error.statusCode, error.service));
    case K::timedOut:
        return LocalizedString::errorTimeout;
    case K::truncated:
        return LocalizedString::errorRewriteTruncated;
    case K::refused:
        return LocalizedString::errorRewriteRefused;
    case K::invalidAPIKey:
        return LocalizedString::errorApiKeyInvalidCharacters;
    case K::network:
    case K::malformedJson:
    case K::cancelled:
        return LocalizedString::serverConnectionFailed;
    }
    return LocalizedString::serverConnectionFailed;
}

QString TextProcessor::errorToastMessage(const TextProcessorError& error)
{
    if (error.kind == TextProcessorError::Kind::apiError)
        return cloudErrorText(error.statusCode, error.service, error.model, QString::fromLatin1(cloud_models::rewriteModelKey));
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
    const std::optional<QString> key = ApiKeyCache::shared().key(textProcessingServiceKeyAccount(service));
    if (!key || key->isEmpty()) {
        log(QStringLiteral("[TextProcessor] No API key for %1, returning original").arg(label));
        co_return text;
    }
    if (KeychainManager::keyProblem(*key)) {
        // Sent, it would break the request's header block.
        const TextProcessorError error { TextProcessorError::Kind::invalidAPIKey };
        log(QStringLiteral("[TextProcessor] Error: ") + error.description());
        ToastManager::shared().showError(L(LocalizedString::styleNotApplied), errorToastMessage(error));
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

// Models that reason before they answer: OpenAI's o-series and GPT-5 on.
// Told to skip the reasoning, they answer like a chat model.
bool isReasoningModel(const QString& model)
{
    static const QRegularExpression reasoning(QStringLiteral("^(o[1-9]|gpt-([5-9]|[1-9][0-9]))([.-]|$)"));
    return reasoning.match(model).hasMatch();
}

TextProcessorError failure(TextProcessorError::Kind kind, int status = 0, QString detail = {})
{
    return { kind, status, std::move(detail) };
}
} // namespace

bool TextProcessor::isRefused(const QString& model, const char* parameter) const
{
    return m_refusedParameters.contains(model + u'\n' + QLatin1String(parameter));
}

std::optional<QString> TextProcessor::takeRefusedParameter(const QString& model, const TextProcessorError& error,
                                                           const QJsonObject& body)
{
    if (error.kind != TextProcessorError::Kind::apiError || error.statusCode != 400)
        return std::nullopt;
    for (const char* parameter : { "reasoning_effort", "temperature" }) {
        const QString name = QString::fromLatin1(parameter);
        // OpenAI names the parameter; Anthropic only mentions it in the message.
        const bool named = error.service.param == name
            || (error.service.param.isEmpty() && error.service.message.contains(name, Qt::CaseInsensitive));
        if (named && body.contains(name) && !isRefused(model, parameter)) {
            m_refusedParameters.insert(model + u'\n' + name);
            log(QStringLiteral("[TextProcessor] %1 does not take \"%2\"; sending without it").arg(model, name));
            return name;
        }
    }
    return std::nullopt;
}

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
    const QString model = AppState::shared().textProcessingModelId();
    // Named, not written inside the co_await: GCC 12 would destroy the temporary twice.
    const std::function<QJsonObject()> makeBody = [&] {
        QJsonObject body {
            { QStringLiteral("model"), model },
            { QStringLiteral("messages"),
              QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("system") }, { QStringLiteral("content"), systemPrompt } },
                           QJsonObject { { QStringLiteral("role"), QStringLiteral("user") }, { QStringLiteral("content"), userMessage } } } },
        };
        int tokens = tokenLimit(userMessage);
        if (isReasoningModel(model)) {
            if (!isRefused(model, "reasoning_effort"))
                body.insert(QStringLiteral("reasoning_effort"), QStringLiteral("none"));
            else
                tokens += reasoningTokenAllowance;
        }
        body.insert(QStringLiteral("max_completion_tokens"), tokens);
        return body;
    };
    co_return co_await postLeavingOutRefused(TextProcessingService::openai, model, request, apiKey, cancel, makeBody);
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
    const QString model = AppState::shared().textProcessingModelId();
    const std::function<QJsonObject()> makeBody = [&] {
        return QJsonObject {
            { QStringLiteral("model"), model },
            { QStringLiteral("system"), systemPrompt },
            { QStringLiteral("messages"),
              QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("user") }, { QStringLiteral("content"), userMessage } } } },
            { QStringLiteral("max_tokens"), tokenLimit(userMessage) },
        };
    };
    co_return co_await postLeavingOutRefused(TextProcessingService::claude, model, request, apiKey, cancel, makeBody);
}

QCoro::Task<TextProcessor::Outcome> TextProcessor::postLeavingOutRefused(TextProcessingService service, QString model,
                                                                         QNetworkRequest request, QString apiKey,
                                                                         CancelToken cancel,
                                                                         std::function<QJsonObject()> makeBody)
{
    for (;;) {
        QJsonObject body = makeBody();
        if (!isRefused(model, "temperature"))
            body.insert(QStringLiteral("temperature"), temperature);
        Outcome outcome = co_await post(service, model, request, QJsonDocument(body).toJson(QJsonDocument::Compact), apiKey, cancel);
        if (!takeRefusedParameter(model, outcome.error, body))
            co_return outcome;
    }
}

QCoro::Task<TextProcessor::Outcome> TextProcessor::post(TextProcessingService service, QString model, QNetworkRequest request,
                                                        QByteArray body, QString apiKey, CancelToken cancel)
{
    using K = TextProcessorError::Kind;
    HttpOptions options;
    options.idleTimeout = requestTimeout;
    options.totalTimeout = requestTotalTimeout;
    options.maxBodyBytes = maxReplyBytes;
    options.tlsMinimum = TlsMinimum::tls12;
    options.cancel = cancel;
    const HttpResult reply = co_await sendHttp(*m_network, request, "POST", body, options);

    switch (reply.outcome) {
    case HttpResult::Outcome::response:
        break;
    case HttpResult::Outcome::timedOut:
        co_return Outcome { std::nullopt, failure(K::timedOut) };
    case HttpResult::Outcome::cancelled:
        co_return Outcome { std::nullopt, failure(K::cancelled) };
    case HttpResult::Outcome::notHttp:
        co_return Outcome { std::nullopt, failure(K::invalidResponse) };
    case HttpResult::Outcome::tooLarge:
        // Far more than any rewrite of a dictation: never pasted.
        co_return Outcome { std::nullopt, failure(K::invalidResponse, 0, reply.errorString) };
    case HttpResult::Outcome::failed:
        co_return Outcome { std::nullopt, failure(K::network, 0, reply.errorString) };
    }

    if (reply.statusCode != 200) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder(reply.body);
        const QString text = decoder.hasError() ? QStringLiteral("Unknown") : bodyExcerpt(reply.body, { apiKey });
        log(QStringLiteral("[TextProcessor] %1 API error: %2 - %3")
                .arg(textProcessingServiceLabel(service))
                .arg(reply.statusCode)
                .arg(text));
        TextProcessorError error = failure(K::apiError, reply.statusCode);
        error.service = serviceError(reply.body, { apiKey });
        error.model = model;
        co_return Outcome { std::nullopt, error };
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        co_return Outcome { std::nullopt, failure(K::malformedJson, 0, parseError.errorString()) };

    // Where the rewrite is, and why the model stopped.
    std::optional<QString> content;
    QString stop;
    bool refused = false;
    const QJsonObject top = document.object();
    if (service == TextProcessingService::openai) {
        const QJsonArray choices = top.value(QStringLiteral("choices")).toArray();
        if (document.isObject() && !choices.isEmpty() && choices.first().isObject()) {
            const QJsonObject choice = choices.first().toObject();
            stop = choice.value(QStringLiteral("finish_reason")).toString();
            const QJsonObject message = choice.value(QStringLiteral("message")).toObject();
            refused = !message.value(QStringLiteral("refusal")).toString().isEmpty() || stop == QLatin1String("content_filter");
            if (message.value(QStringLiteral("content")).isString())
                content = message.value(QStringLiteral("content")).toString();
        }
    } else {
        stop = top.value(QStringLiteral("stop_reason")).toString();
        refused = stop == QLatin1String("refusal");
        // Other blocks (the model's thinking, say) may come before the text.
        for (const QJsonValue part : top.value(QStringLiteral("content")).toArray()) {
            const QJsonObject block = part.toObject();
            if (document.isObject() && block.value(QStringLiteral("type")).toString() == QLatin1String("text")
                && block.value(QStringLiteral("text")).isString()) {
                content = block.value(QStringLiteral("text")).toString();
                break;
            }
        }
    }
    // A refusal or a rewrite cut off at the token limit must not replace the dictation.
    if (refused)
        co_return Outcome { std::nullopt, failure(K::refused) };
    if (stop == QLatin1String("length") || stop == QLatin1String("max_tokens"))
        co_return Outcome { std::nullopt, failure(K::truncated) };
    if (!content)
        co_return Outcome { std::nullopt, failure(K::parsingError) };
    const QString trimmed = content->trimmed();
    // A rewrite with nothing in it would wipe out the dictation.
    if (trimmed.isEmpty())
        co_return Outcome { std::nullopt, failure(K::invalidResponse) };
    co_return Outcome { trimmed, {} };
}

} // namespace parlen
