#include "transcription/OpenAIRealtimeProtocol.h"

#include "platform/HttpTransfer.h"
#include "platform/SettingsStore.h"
#include "transcription/TranscriptionHints.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <set>

namespace parlen::openai_realtime {

QString baseInstructions()
{
    return QStringLiteral("Transcribe audio in Czech, Slovak, or English only. Do not transcribe or generate text in any "
                          "other language. If the audio is unclear, output empty string.");
}

QStringList vocabularyTerms(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& textExpansions)
{
    std::set<QString> terms; // ascending, each once
    for (const DictionaryEntry& entry : dictionary) {
        if (entry.isEnabled)
            terms.insert(entry.word);
    }
    for (const TextExpansion& expansion : textExpansions) {
        if (expansion.isEnabled)
            terms.insert(expansion.triggerPhrase);
    }
    QStringList list;
    for (const QString& term : terms)
        list << term;
    return list;
}

QString vocabularyInstructions(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& textExpansions)
{
    const QStringList terms = vocabularyTerms(dictionary, textExpansions);
    if (terms.empty())
        return {};
    QStringList kept;
    for (const QString& term : terms) {
        if (kept.size() == maxVocabularyTerms)
            break;
        kept << term;
    }
    return QStringLiteral(" Important vocabulary to recognize correctly: ") + kept.join(QStringLiteral(", "))
        + QLatin1Char('.');
}

QString configuredModel()
{
    const QString stored = SettingsStore::shared().string(QString::fromLatin1(modelSettingKey), QString()).trimmed();
    return stored.isEmpty() ? QString::fromLatin1(defaultModel) : stored;
}

bool modelSupportsServerVad(const QString& model)
{
    return model == QLatin1String("whisper-1") || model.startsWith(QLatin1String("gpt-4o-"));
}

std::optional<QUrl> socketUrl(QString* error)
{
    std::optional<QUrl> url = service_hosts::serviceUrl(service_hosts::openAIBaseURLKey,
                                                        service_hosts::openAIDefaultBaseURL,
                                                        QStringLiteral("/v1/realtime"), error);
    if (!url)
        return std::nullopt;
    // serviceUrl only lets https through, or http on this computer.
    url->setScheme(url->scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? QStringLiteral("wss")
                                                                                            : QStringLiteral("ws"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("intent"), QStringLiteral("transcription"));
    url->setQuery(query);
    return url;
}

namespace {
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
} // namespace

QByteArray sessionUpdate(const QString& model, const QString& prompt, const QString& eventId, const SessionHints& hints)
{
    QJsonObject transcription { { QStringLiteral("model"), model } };
    if (transcription_hints::modelTakesHints(model)) {
        transcription.insert(QStringLiteral("languages"),
                             QJsonArray::fromStringList(hints.languages.isEmpty() ? QStringList { QString::fromLatin1(language) }
                                                                                  : hints.languages));
        if (!hints.keywords.isEmpty())
            transcription.insert(QStringLiteral("keywords"), QJsonArray::fromStringList(hints.keywords));
    } else {
        transcription.insert(QStringLiteral("language"), QString::fromLatin1(language));
    }
    if (!prompt.isEmpty())
        transcription.insert(QStringLiteral("prompt"), prompt);
    // The service's voice-activity detection segments the speech where the
    // model has it; it never creates responses in a transcription session.
    QJsonValue turnDetection = QJsonValue::Null;
    if (modelSupportsServerVad(model)) {
        turnDetection = QJsonObject {
            { QStringLiteral("type"), QStringLiteral("server_vad") },
            { QStringLiteral("threshold"), 0.5 },
            { QStringLiteral("prefix_padding_ms"), 300 },
            { QStringLiteral("silence_duration_ms"), 800 },
        };
    }
    const QJsonObject input {
        { QStringLiteral("format"),
          QJsonObject { { QStringLiteral("type"), QStringLiteral("audio/pcm") }, { QStringLiteral("rate"), sampleRate } } },
        { QStringLiteral("transcription"), transcription },
        { QStringLiteral("turn_detection"), turnDetection },
    };
    const QJsonObject session {
        { QStringLiteral("type"), QStringLiteral("transcription") },
        { QStringLiteral("audio"), QJsonObject { { QStringLiteral("input"), input } } },
    };
    QJsonObject message { { QStringLiteral("type"), QStringLiteral("session.update") }, { QStringLiteral("session"), session } };
    if (!eventId.isEmpty())
        message.insert(QStringLiteral("event_id"), eventId);
    return compact(message);
}

QByteArray audioAppend(const QByteArray& pcm)
{
    return compact({ { QStringLiteral("type"), QStringLiteral("input_audio_buffer.append") },
                     { QStringLiteral("audio"), QString::fromLatin1(pcm.toBase64()) } });
}

QByteArray audioCommit(const QString& eventId)
{
    return compact({ { QStringLiteral("type"), QStringLiteral("input_audio_buffer.commit") },
                     { QStringLiteral("event_id"), eventId } });
}

namespace {
QString stringField(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

std::optional<QString> optionalString(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}
} // namespace

std::optional<ServerEvent> parseServerEvent(const QByteArray& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    ServerEvent event;
    event.type = stringField(object, "type");
    if (event.type.isEmpty())
        return std::nullopt;
    event.delta = optionalString(object, "delta");
    event.transcript = optionalString(object, "transcript");
    event.itemId = stringField(object, "item_id");
    event.previousItemId = stringField(object, "previous_item_id");
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isObject()) {
        const QJsonObject e = error.toObject();
        event.errorMessage = optionalString(e, "message");
        event.errorCode = stringField(e, "code");
        event.errorEventId = stringField(e, "event_id");
        event.errorParam = stringField(e, "param");
    }
    return event;
}

} // namespace parlen::openai_realtime
