#include "transcription/soniox/SonioxProtocol.h"

#include "core/text/TextUnits.h"
#include "platform/HttpTransfer.h"
#include "platform/SettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace parlen::soniox {

std::optional<QUrl> endpointURL()
{
    QString base = SettingsStore::shared().string(QString::fromLatin1(baseURLKey), QString()).trimmed();
    if (base.isEmpty())
        base = QString::fromLatin1(defaultBaseURL);
    QUrl url(base, QUrl::StrictMode);
    // The same rule as for the HTTP services: encrypted, or this computer only.
    QUrl asHttp = url;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss"))
        asHttp.setScheme(QStringLiteral("https"));
    else if (scheme == QLatin1String("ws"))
        asHttp.setScheme(QStringLiteral("http"));
    else
        return std::nullopt;
    if (!service_hosts::isPermittedServiceUrl(asHttp))
        return std::nullopt;
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QString::fromLatin1(endpointPath));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

QString configuredModel()
{
    const QString model = SettingsStore::shared().string(QString::fromLatin1(modelKey), QString()).trimmed();
    return model.isEmpty() ? QString::fromLatin1(defaultModel) : model;
}

QStringList contextTerms(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& expansions)
{
    QStringList terms;
    for (const DictionaryEntry& entry : dictionary) {
        if (entry.isEnabled && text::characterCount(entry.word) >= 3)
            terms << entry.word;
    }
    for (const TextExpansion& expansion : expansions) {
        if (expansion.isEnabled)
            terms << expansion.triggerPhrase;
    }
    if (terms.size() > maxContextTerms)
        terms.resize(maxContextTerms);
    return terms;
}

SessionConfig makeSessionConfig(const std::optional<QString>& translationTarget,
                                const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& expansions)
{
    SessionConfig config;
    config.model = configuredModel();
    config.languageHints = { QStringLiteral("cs"), QStringLiteral("sk"), QStringLiteral("en") };
    config.terms = contextTerms(dictionary, expansions);
    if (translationTarget && !translationTarget->isEmpty())
        config.translationTarget = translationTarget;
    return config;
}

QJsonObject configMessage(const SessionConfig& config)
{
    QJsonObject message {
        { QStringLiteral("model"), config.model },
        { QStringLiteral("audio_format"), QStringLiteral("pcm_s16le") },
        { QStringLiteral("sample_rate"), sampleRate },
        { QStringLiteral("num_channels"), 1 },
        { QStringLiteral("language_hints"), QJsonArray::fromStringList(config.languageHints) },
        { QStringLiteral("language_hints_strict"), true },
        { QStringLiteral("enable_language_identification"), true },
        { QStringLiteral("enable_endpoint_detection"), false },
    };
    if (!config.terms.isEmpty()) {
        const QJsonArray general {
            QJsonObject { { QStringLiteral("key"), QStringLiteral("domain") }, { QStringLiteral("value"), QStringLiteral("Dictation") } },
            QJsonObject { { QStringLiteral("key"), QStringLiteral("style") }, { QStringLiteral("value"), QStringLiteral("Conversational") } },
        };
        message.insert(QStringLiteral("context"),
                       QJsonObject { { QStringLiteral("terms"), QJsonArray::fromStringList(config.terms) },
                                     { QStringLiteral("general"), general } });
    }
    if (config.translationTarget) {
        message.insert(QStringLiteral("translation"),
                       QJsonObject { { QStringLiteral("type"), QStringLiteral("one_way") },
                                     { QStringLiteral("target_language"), *config.translationTarget } });
    }
    return message;
}

namespace {

SonioxTranslationStatus translationStatus(const QJsonValue& value)
{
    const QString status = value.toString();
    if (status == QLatin1String("original"))
        return SonioxTranslationStatus::original;
    if (status == QLatin1String("translation"))
        return SonioxTranslationStatus::translation;
    return SonioxTranslationStatus::none;
}

} // namespace

ServerMessage parseServerMessage(const QByteArray& utf8)
{
    ServerMessage message;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        message.kind = ServerMessage::Kind::malformed;
        return message;
    }
    const QJsonObject object = document.object();

    const QJsonValue finished = object.value(QStringLiteral("finished"));
    if (finished.isBool() && finished.toBool()) {
        message.kind = ServerMessage::Kind::finished;
        const QJsonValue processed = object.value(QStringLiteral("total_audio_proc_ms"));
        if (processed.isDouble() && processed.toDouble() == double(processed.toInteger()))
            message.totalAudioProcMs = processed.toInteger();
        return message;
    }

    const QJsonValue code = object.value(QStringLiteral("error_code"));
    if (code.isDouble() && code.toDouble() == double(code.toInt())) {
        message.kind = ServerMessage::Kind::error;
        message.errorCode = code.toInt();
        const QJsonValue text = object.value(QStringLiteral("error_message"));
        message.errorMessage = text.isString() ? text.toString() : QStringLiteral("Unknown error");
        return message;
    }
    const QJsonValue textError = object.value(QStringLiteral("error"));
    if (textError.isString()) {
        message.kind = ServerMessage::Kind::error;
        message.errorMessage = textError.toString();
        return message;
    }

    const QJsonValue tokens = object.value(QStringLiteral("tokens"));
    if (tokens.isArray()) {
        const QJsonArray array = tokens.toArray();
        for (const QJsonValue& element : array) {
            if (!element.isObject())
                return message; // not a token list: ignored
        }
        message.kind = ServerMessage::Kind::tokens;
        for (const QJsonValue& element : array) {
            const QJsonObject token = element.toObject();
            const QJsonValue text = token.value(QStringLiteral("text"));
            if (!text.isString())
                continue;
            SonioxToken parsed;
            parsed.text = text.toString();
            if (parsed.text == finMarker)
                message.hasFinMarker = true;
            const QJsonValue isFinal = token.value(QStringLiteral("is_final"));
            parsed.isFinal = isFinal.isBool() && isFinal.toBool();
            const QJsonValue confidence = token.value(QStringLiteral("confidence"));
            parsed.confidence = confidence.isDouble() ? confidence.toDouble() : (parsed.isFinal ? 1.0 : 0.7);
            parsed.translationStatus = translationStatus(token.value(QStringLiteral("translation_status")));
            message.tokens.append(parsed);
        }
    }
    return message;
}

bool isModelRefusal(const ServerMessage& error)
{
    return error.kind == ServerMessage::Kind::error && error.errorCode && *error.errorCode >= 400 && *error.errorCode < 500
        && error.errorMessage.contains(QLatin1String("model"), Qt::CaseInsensitive);
}

} // namespace parlen::soniox
