#include "transcription/soniox/SonioxProtocol.h"

#include "base/Registry.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace parlen;
using namespace parlen::soniox;

namespace {

DictionaryEntry word(const QString& text, bool enabled = true)
{
    DictionaryEntry e;
    e.word = text;
    e.isEnabled = enabled;
    return e;
}

TextExpansion trigger(const QString& phrase, bool enabled = true)
{
    TextExpansion e;
    e.triggerPhrase = phrase;
    e.isEnabled = enabled;
    return e;
}

class SonioxProtocol : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
};

TEST_F(SonioxProtocol, ConfigurationSpeaksTheCurrentProtocol)
{
    const QJsonObject message = configMessage(makeSessionConfig(std::nullopt, {}, {}));
    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "model": "stt-rt-v6", "audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1,
        "language_hints": ["cs", "sk", "en"], "language_hints_strict": true,
        "enable_language_identification": true, "enable_endpoint_detection": false
    })").object();
    EXPECT_EQ(message, expected);
    // The key goes in the handshake, never in a frame.
    EXPECT_FALSE(message.contains(QStringLiteral("api_key")));
}

TEST_F(SonioxProtocol, ModelComesFromTheSettingWithTheCurrentModelAsDefault)
{
    EXPECT_EQ(configuredModel(), QStringLiteral("stt-rt-v6"));
    defaults.setValue(QString::fromLatin1(modelKey), QStringLiteral("  "));
    EXPECT_EQ(configuredModel(), QStringLiteral("stt-rt-v6"));
    defaults.setValue(QString::fromLatin1(modelKey), QStringLiteral("stt-rt-v7"));
    EXPECT_EQ(configMessage(makeSessionConfig(std::nullopt, {}, {})).value(QStringLiteral("model")).toString(),
              QStringLiteral("stt-rt-v7"));
}

TEST_F(SonioxProtocol, TranslationAndContextOnlyWhenThereIsSomethingToSay)
{
    const SessionConfig translating = makeSessionConfig(QStringLiteral("en"), { word(QStringLiteral("Parlen")) }, {});
    const QJsonObject message = configMessage(translating);
    EXPECT_EQ(message.value(QStringLiteral("translation")).toObject(),
              (QJsonObject { { QStringLiteral("type"), QStringLiteral("one_way") }, { QStringLiteral("target_language"), QStringLiteral("en") } }));
    const QJsonObject context = message.value(QStringLiteral("context")).toObject();
    EXPECT_EQ(context.value(QStringLiteral("terms")).toArray(), QJsonArray { QStringLiteral("Parlen") });
    EXPECT_EQ(context.value(QStringLiteral("general")).toArray().size(), 2);

    // An empty target is no translation.
    EXPECT_FALSE(makeSessionConfig(QString(), {}, {}).translationTarget.has_value());
}

TEST_F(SonioxProtocol, ContextTermsAreEnabledWordsOfThreeCharactersThenTriggersAtMostFifty)
{
    EXPECT_EQ(contextTerms({ word(QStringLiteral("AB")), word(QStringLiteral("Žil")), word(QStringLiteral("off"), false) },
                           { trigger(QStringLiteral("x")), trigger(QStringLiteral("y"), false) }),
              (QStringList { QStringLiteral("Žil"), QStringLiteral("x") }));

    QList<DictionaryEntry> many;
    for (int i = 0; i < 40; ++i)
        many << word(QStringLiteral("word%1").arg(i));
    QList<TextExpansion> triggers;
    for (int i = 0; i < 20; ++i)
        triggers << trigger(QStringLiteral("t%1").arg(i));
    const QStringList terms = contextTerms(many, triggers);
    ASSERT_EQ(terms.size(), 50);
    EXPECT_EQ(terms.first(), QStringLiteral("word0"));
    EXPECT_EQ(terms.last(), QStringLiteral("t9"));
}

TEST_F(SonioxProtocol, EndpointIsEncryptedOrOnThisComputer)
{
    EXPECT_EQ(endpointURL(), QUrl(QStringLiteral("wss://stt-rt.soniox.com/transcribe-websocket")));
    struct Case {
        const char* setting;
        const char* expected; // empty: refused
    };
    const Case cases[] = {
        { "ws://127.0.0.1:4555/", "ws://127.0.0.1:4555/transcribe-websocket" },
        { "wss://proxy.example.org/soniox", "wss://proxy.example.org/soniox/transcribe-websocket" },
        { "ws://proxy.example.org", "" },
        { "https://stt-rt.soniox.com", "" },
        { "not a url", "" },
    };
    for (const Case& c : cases) {
        defaults.setValue(QString::fromLatin1(baseURLKey), QString::fromLatin1(c.setting));
        const std::optional<QUrl> url = endpointURL();
        if (*c.expected)
            EXPECT_EQ(url, QUrl(QString::fromLatin1(c.expected))) << c.setting;
        else
            EXPECT_FALSE(url.has_value()) << c.setting;
    }
}

TEST(SonioxServerMessages, AreClassifiedByTheFirstRuleThatApplies)
{
    struct Case {
        const char* frame;
        ServerMessage::Kind kind;
    };
    const Case cases[] = {
        { R"({"finished": true, "tokens": [{"text": "a"}], "total_audio_proc_ms": 1200})", ServerMessage::Kind::finished },
        { R"({"finished": false, "tokens": []})", ServerMessage::Kind::tokens },
        { R"({"error_code": 400, "error_message": "Invalid model specified.", "tokens": []})", ServerMessage::Kind::error },
        { R"({"error": "boom"})", ServerMessage::Kind::error },
        { R"({"tokens": [{"text": "a"}, 3]})", ServerMessage::Kind::other },
        { R"({"hello": 1})", ServerMessage::Kind::other },
        { R"([1, 2])", ServerMessage::Kind::malformed },
        { R"({"tokens": )", ServerMessage::Kind::malformed },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseServerMessage(QByteArray(c.frame)).kind, c.kind) << c.frame;

    const ServerMessage finished = parseServerMessage(R"({"finished": true, "total_audio_proc_ms": 1200})");
    EXPECT_EQ(finished.totalAudioProcMs, 1200);
    const ServerMessage error = parseServerMessage(R"({"error_code": 503})");
    EXPECT_EQ(error.errorCode, 503);
    EXPECT_EQ(error.errorMessage, QStringLiteral("Unknown error"));
}

TEST(SonioxServerMessages, TokensGetTheirDefaultsAndTranslationStatus)
{
    const ServerMessage message = parseServerMessage(R"({"tokens": [
        {"text": " Dob", "is_final": true},
        {"text": "rý", "is_final": true, "confidence": 0.5},
        {"text": " den"},
        {"is_final": true},
        {"text": " good", "is_final": true, "translation_status": "translation"},
        {"text": " dobrý", "is_final": true, "translation_status": "original"},
        {"text": "<fin>", "is_final": true}
    ]})");
    ASSERT_EQ(message.kind, ServerMessage::Kind::tokens);
    ASSERT_EQ(message.tokens.size(), 6);
    EXPECT_DOUBLE_EQ(message.tokens[0].confidence, 1.0);
    EXPECT_DOUBLE_EQ(message.tokens[1].confidence, 0.5);
    EXPECT_FALSE(message.tokens[2].isFinal);
    EXPECT_DOUBLE_EQ(message.tokens[2].confidence, 0.7);
    EXPECT_EQ(message.tokens[3].translationStatus, SonioxTranslationStatus::translation);
    EXPECT_EQ(message.tokens[4].translationStatus, SonioxTranslationStatus::original);
    EXPECT_EQ(message.tokens[0].translationStatus, SonioxTranslationStatus::none);
    EXPECT_TRUE(message.hasFinMarker);
}

TEST(SonioxServerMessages, ModelRefusalIsRecognised)
{
    EXPECT_TRUE(isModelRefusal(parseServerMessage(R"({"error_code": 400, "error_message": "Invalid model specified."})")));
    EXPECT_FALSE(isModelRefusal(parseServerMessage(R"({"error_code": 401, "error_message": "Invalid API key."})")));
    EXPECT_FALSE(isModelRefusal(parseServerMessage(R"({"error_code": 503, "error_message": "Model overloaded"})")));
}

} // namespace
