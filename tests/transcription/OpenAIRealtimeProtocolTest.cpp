#include "transcription/OpenAIRealtimeProtocol.h"

#include "platform/HttpTransfer.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace parlen;
namespace rt = parlen::openai_realtime;

namespace {

QJsonObject parsed(const QByteArray& message)
{
    return QJsonDocument::fromJson(message).object();
}

class RealtimeSettings : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
};

} // namespace

TEST(OpenAIRealtimeProtocol, VocabularyListsEachEnabledTermOnceInOrder)
{
    EXPECT_EQ(rt::vocabularyInstructions({}, {}), QString());
    EXPECT_EQ(rt::vocabularyInstructions({ DictionaryEntry({}, u"Praha"_qs, false) }, { TextExpansion({}, u"podpis"_qs, {}, false) }), QString());
    EXPECT_EQ(rt::vocabularyInstructions({ DictionaryEntry({}, u"Parlen"_qs), DictionaryEntry({}, u"Čapek"_qs) },
                                               { TextExpansion({}, u"Parlen"_qs, {}), TextExpansion({}, u"můj podpis"_qs, {}) }),
              u" Important vocabulary to recognize correctly: Parlen, můj podpis, Čapek."_qs);

    QList<DictionaryEntry> many;
    for (int i = 40; i > 0; --i)
        many << DictionaryEntry({}, QStringLiteral("term%1").arg(i, 2, 10, QLatin1Char('0')));
    const QString forty = rt::vocabularyInstructions(many, {});
    EXPECT_TRUE(forty.startsWith(u" Important vocabulary to recognize correctly: term01, term02, "_qs));
    EXPECT_TRUE(forty.endsWith(u"term29, term30."_qs));
    EXPECT_FALSE(forty.contains(u"term31"_qs));
}

TEST_F(RealtimeSettings, SessionUpdateIsATranscriptionSessionWithoutServerVadForTheStreamingModel)
{
    const QJsonObject message = parsed(rt::sessionUpdate(rt::configuredModel(), u"Prompt text."_qs));
    EXPECT_EQ(message.value(u"type"_qs).toString(), u"session.update"_qs);
    const QJsonObject session = message.value(u"session"_qs).toObject();
    EXPECT_EQ(session.value(u"type"_qs).toString(), u"transcription"_qs);
    EXPECT_EQ(session.keys(), (QStringList { u"audio"_qs, u"type"_qs }));
    const QJsonObject input = session.value(u"audio"_qs).toObject().value(u"input"_qs).toObject();
    EXPECT_EQ(input.value(u"format"_qs).toObject(),
              (QJsonObject { { u"type"_qs, u"audio/pcm"_qs }, { u"rate"_qs, 24000 } }));
    // The current model takes a list of languages (and keywords when there are any).
    EXPECT_EQ(input.value(u"transcription"_qs).toObject(),
              (QJsonObject { { u"model"_qs, u"gpt-live-transcribe"_qs }, { u"languages"_qs, QJsonArray { u"cs"_qs } },
                             { u"prompt"_qs, u"Prompt text."_qs } }));
    ASSERT_TRUE(input.contains(u"turn_detection"_qs));
    EXPECT_TRUE(input.value(u"turn_detection"_qs).isNull());
    EXPECT_FALSE(message.contains(u"event_id"_qs));
}

TEST(OpenAIRealtimeProtocol, HintsGoAsListsToTheModelsThatTakeThem)
{
    const rt::SessionHints hints { { u"sk"_qs, u"en"_qs }, { u"Parlen"_qs, u"Čapek"_qs } };
    const auto transcription = [&](const QString& model) {
        const QJsonObject message = parsed(rt::sessionUpdate(model, u"Base."_qs, u"session_update_1"_qs, hints));
        EXPECT_EQ(message.value(u"event_id"_qs).toString(), u"session_update_1"_qs) << "the refusal can name it";
        return message.value(u"session"_qs).toObject().value(u"audio"_qs).toObject().value(u"input"_qs).toObject()
            .value(u"transcription"_qs).toObject();
    };
    EXPECT_EQ(transcription(u"gpt-live-transcribe"_qs),
              (QJsonObject { { u"model"_qs, u"gpt-live-transcribe"_qs }, { u"languages"_qs, QJsonArray { u"sk"_qs, u"en"_qs } },
                             { u"keywords"_qs, QJsonArray { u"Parlen"_qs, u"Čapek"_qs } }, { u"prompt"_qs, u"Base."_qs } }));
    // An older model: one language, the vocabulary only in the prompt.
    EXPECT_EQ(transcription(u"gpt-4o-transcribe"_qs),
              (QJsonObject { { u"model"_qs, u"gpt-4o-transcribe"_qs }, { u"language"_qs, u"cs"_qs }, { u"prompt"_qs, u"Base."_qs } }));

    EXPECT_EQ(rt::vocabularyTerms({ DictionaryEntry({}, u"b"_qs), DictionaryEntry({}, u"a"_qs), DictionaryEntry({}, u"c"_qs, false) },
                                  { TextExpansion({}, u"a"_qs, {}) }),
              (QStringList { u"a"_qs, u"b"_qs }));
}

TEST(OpenAIRealtimeProtocol, AnErrorNamesTheEventAndTheParameterItRefuses)
{
    const std::optional<rt::ServerEvent> event = rt::parseServerEvent(
        R"({"type":"error","event_id":"event_9","error":{"type":"invalid_request_error","code":"invalid_value","message":"Invalid value: 'gpt-4o-transcribe'.","param":"session.audio.input.transcription.model","event_id":"session_update_1"}})");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->errorEventId, u"session_update_1"_qs);
    EXPECT_EQ(event->errorParam, u"session.audio.input.transcription.model"_qs);
    EXPECT_EQ(event->errorMessage, u"Invalid value: 'gpt-4o-transcribe'."_qs);
}

TEST_F(RealtimeSettings, ModelsWithVoiceActivityDetectionGetTheServerVad)
{
    defaults.setValue(QString::fromLatin1(rt::modelSettingKey), u"gpt-4o-transcribe"_qs);
    ASSERT_EQ(rt::configuredModel(), u"gpt-4o-transcribe"_qs);
    const QJsonObject input = parsed(rt::sessionUpdate(rt::configuredModel(), QString()))
                                  .value(u"session"_qs).toObject()
                                  .value(u"audio"_qs).toObject()
                                  .value(u"input"_qs).toObject();
    const QJsonObject vad = input.value(u"turn_detection"_qs).toObject();
    EXPECT_EQ(vad.value(u"type"_qs).toString(), u"server_vad"_qs);
    EXPECT_EQ(vad.value(u"threshold"_qs).toDouble(), 0.5);
    EXPECT_EQ(vad.value(u"prefix_padding_ms"_qs).toInt(), 300);
    EXPECT_EQ(vad.value(u"silence_duration_ms"_qs).toInt(), 800);
    EXPECT_TRUE(rt::modelSupportsServerVad(u"whisper-1"_qs));
    EXPECT_FALSE(rt::modelSupportsServerVad(u"gpt-live-transcribe"_qs));

    defaults.setValue(QString::fromLatin1(rt::modelSettingKey), u"  "_qs);
    EXPECT_EQ(rt::configuredModel(), u"gpt-live-transcribe"_qs);
}

TEST_F(RealtimeSettings, SocketUrlAsksForATranscriptionSessionWithoutAModel)
{
    EXPECT_EQ(rt::socketUrl()->toString(), u"wss://api.openai.com/v1/realtime?intent=transcription"_qs);
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), u"http://127.0.0.1:4567/"_qs);
    EXPECT_EQ(rt::socketUrl()->toString(), u"ws://127.0.0.1:4567/v1/realtime?intent=transcription"_qs);
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), u"http://example.com"_qs);
    QString error;
    EXPECT_FALSE(rt::socketUrl(&error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(OpenAIRealtimeProtocol, AudioAndCommitMessages)
{
    const QByteArray pcm("\x01\x00\xff\x7f", 4);
    EXPECT_EQ(rt::audioAppend(pcm), R"({"audio":"AQD/fw==","type":"input_audio_buffer.append"})");
    EXPECT_EQ(parsed(rt::audioCommit(u"commit_1"_qs)),
              (QJsonObject { { u"type"_qs, u"input_audio_buffer.commit"_qs }, { u"event_id"_qs, u"commit_1"_qs } }));
}

TEST(OpenAIRealtimeProtocol, ReadsServerEvents)
{
    for (const char* junk : { "", "not json", "[]", "{}", R"({"type": 3})", R"({"type": ""})" })
        EXPECT_FALSE(rt::parseServerEvent(junk)) << junk;

    const auto delta = rt::parseServerEvent(
        R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"item_1","content_index":0,"delta":"Ahoj"})");
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->itemId, u"item_1"_qs);
    EXPECT_EQ(delta->delta, u"Ahoj"_qs);

    const auto committed = rt::parseServerEvent(
        R"({"type":"input_audio_buffer.committed","item_id":"item_2","previous_item_id":"item_1"})");
    EXPECT_EQ(committed->previousItemId, u"item_1"_qs);

    const auto error = rt::parseServerEvent(
        R"({"type":"error","error":{"type":"invalid_request_error","code":"input_audio_buffer_commit_empty","message":"Buffer too small","event_id":"commit_9"}})");
    EXPECT_EQ(error->errorMessage, u"Buffer too small"_qs);
    EXPECT_EQ(error->errorCode, u"input_audio_buffer_commit_empty"_qs);
    EXPECT_EQ(error->errorEventId, u"commit_9"_qs);

    const auto bare = rt::parseServerEvent(R"({"type":"error","error":{"code":"x"}})");
    EXPECT_FALSE(bare->errorMessage);
    const auto noTranscript = rt::parseServerEvent(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":null})");
    EXPECT_FALSE(noTranscript->transcript);
}
