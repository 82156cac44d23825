#include "transcription/WhisperService.h"

#include "core/store/AppState.h"
#include "base/Clock.h"
#include "core/system/KeychainManager.h"
#include "platform/AppShell.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/HttpTransfer.h"
#include "core/localization/LocalizationManager.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace parlen;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

const QString apiKey = QStringLiteral("sk-proj-test-WHISPER-91b2");

DictionaryEntry entry(const char* word, bool enabled = true)
{
    DictionaryEntry e;
    e.word = QString::fromUtf8(word);
    e.isEnabled = enabled;
    return e;
}

class WhisperServiceTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    QTemporaryDir folder;
    WhisperService service;
    QByteArray audio;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(serveOpenAIFromLoopback());
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::openAIAccount, apiKey));
        AppState::shared().setDictionary({});
        // Bytes of every value, CR LF and boundary-like text included.
        for (int i = 0; i < 3000; ++i)
            audio.append(char(i * 7 % 256));
        audio.append("\r\n--fake-boundary--\r\n");
    }

    void TearDown() override
    {
        for (const QString& line : logs.lines())
            EXPECT_FALSE(line.contains(apiKey)) << line.toStdString();
    }

    QString writeAudio(const QString& name)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(audio);
        return path;
    }

    WhisperResult transcribe(const QString& path, std::optional<QString> language = std::nullopt)
    {
        auto result = test::launch(service.transcribe(path, language));
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); })) << "transcribe did not finish";
        return result->value_or(WhisperResult {});
    }

    // The body the service must send for `fields` (name, value) and the file.
    QByteArray expectedBody(const QByteArray& boundary, const QList<std::pair<QByteArray, QByteArray>>& fields,
                            const QByteArray& fileName, const QByteArray& mime) const
    {
        QByteArray body;
        for (const auto& [name, value] : fields)
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName
            + "\"\r\nContent-Type: " + mime + "\r\n\r\n" + audio + "\r\n--" + boundary + "--\r\n";
        return body;
    }
};

TEST_F(WhisperServiceTest, SendsTheRecordingAsMultipartFormAndReturnsTheTextUntrimmed)
{
    server.enqueue(HttpResponse::json(200, R"({"text": "  Dobrý den, tady Parlen.  ", "usage": {"seconds": 3}})"));
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("parlen_nahrávka.m4a")));
    ASSERT_TRUE(result.ok()) << result.error.description().toStdString();
    EXPECT_EQ(*result.text, QStringLiteral("  Dobrý den, tady Parlen.  "));

    ASSERT_EQ(server.requestCount(), 1);
    const test::RecordedRequest& r = server.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/audio/transcriptions");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + apiKey.toUtf8());
    EXPECT_EQ(r.header("Connection").toLower(), "keep-alive");
    EXPECT_EQ(r.header("Keep-Alive"), "timeout=30, max=100");
    const QByteArray boundary = r.multipartBoundary();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(QString::fromLatin1(boundary))
                    .hasMatch())
        << boundary.toStdString();
    EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    // The current model takes the user's language as a list.
    EXPECT_EQ(r.body, expectedBody(boundary, { { "model", "gpt-transcribe" }, { "languages[]", "cs" }, { "response_format", "json" } },
                                   QStringLiteral("parlen_nahrávka.m4a").toUtf8(), "audio/m4a"));
    const auto parts = r.multipartParts();
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 4);
    EXPECT_EQ(parts->at(3).body, audio);

    EXPECT_EQ(logs.messages().filter(QStringLiteral("[WhisperService]")),
              (QStringList { QStringLiteral("[WhisperService] Initialized with optimized connection pooling"),
                             QStringLiteral("[WhisperService] Starting transcription (language: auto)..."),
                             QStringLiteral("[WhisperService] Audio size: 2 KB"),
                             QStringLiteral("[WhisperService] API response in 0.00s"),
                             QStringLiteral("[WhisperService] Transcription: 27 chars (took 0.00s)") }));
    EXPECT_FALSE(service.isTranscribing());
}

TEST_F(WhisperServiceTest, TheCurrentModelGetsTheLanguagesAndTheDictionaryAsKeywords)
{
    AppState::shared().setDictionary({ entry("Kubernetes"), entry("Žilina"), entry("Kubernetes"), entry("Grafana", false),
                                       entry("<i>kurzíva</i>"), entry("dva\r\nřádky"), entry("<\n>") });
    AppState::shared().setLanguage(QStringLiteral("en-US"));
    AppState::shared().setDualLanguageMode(true);
    AppState::shared().setSecondaryLanguage(QStringLiteral("cs"));
    server.enqueue({ HttpResponse::json(200, R"({"text": "ok"})"), HttpResponse::json(200, R"({"text": "ok"})") });
    ASSERT_TRUE(transcribe(writeAudio(QStringLiteral("a.m4a"))).ok());
    const test::RecordedRequest& r = server.requests().first();
    EXPECT_EQ(r.body, expectedBody(r.multipartBoundary(),
                                   { { "model", "gpt-transcribe" },
                                     { "languages[]", "en" },
                                     { "languages[]", "cs" },
                                     { "keywords[]", "Kubernetes" },
                                     { "keywords[]", QStringLiteral("Žilina").toUtf8() },
                                     { "keywords[]", QStringLiteral("ikurzíva/i").toUtf8() },
                                     { "keywords[]", QStringLiteral("dva řádky").toUtf8() },
                                     { "response_format", "json" } },
                                   "a.m4a", "audio/m4a"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] Dictionary keywords: 4")));

    // A language given by the caller is sent as it is, and no list beside it.
    ASSERT_TRUE(transcribe(writeAudio(QStringLiteral("a.m4a")), QStringLiteral("sk")).ok());
    const auto parts = server.requests().last().multipartParts();
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->at(1).name(), "language");
    EXPECT_EQ(parts->at(2).name(), "keywords[]");
}

TEST_F(WhisperServiceTest, LanguageAndDictionaryPromptPartsWhenGiven)
{
    // An older model takes one language and the dictionary as a prompt.
    defaults.setValue(QStringLiteral("openAITranscriptionModel"), QStringLiteral("gpt-4o-transcribe"));
    AppState::shared().setDictionary({ entry("Kubernetes"), entry("Žilina"), entry("Kubernetes"), entry("Grafana", false) });
    server.enqueue(HttpResponse::json(200, R"({"text": "ok"})"));
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("a.WAV")), QStringLiteral("cs"));
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(server.requestCount(), 1);
    const test::RecordedRequest& r = server.requests().first();
    EXPECT_EQ(r.body, expectedBody(r.multipartBoundary(),
                                   { { "model", "gpt-4o-transcribe" },
                                     { "language", "cs" },
                                     { "prompt", QStringLiteral("Kubernetes, Žilina").toUtf8() },
                                     { "response_format", "json" } },
                                   "a.WAV", "audio/wav"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] Starting transcription (language: cs)...")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] Dictionary prompt: 2 words")));
}

TEST_F(WhisperServiceTest, EachRequestHasItsOwnBoundary)
{
    server.enqueue({ HttpResponse::json(200, R"({"text": "a"})"), HttpResponse::json(200, R"({"text": "b"})") });
    const QString path = writeAudio(QStringLiteral("x.ogg"));
    EXPECT_EQ(transcribe(path).text, QStringLiteral("a"));
    EXPECT_EQ(transcribe(path).text, QStringLiteral("b"));
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_NE(server.requests()[0].multipartBoundary(), server.requests()[1].multipartBoundary());
    EXPECT_EQ(server.requests()[0].multipartParts()->last().header("Content-Type"), "audio/ogg");
}

struct ReplyCase {
    const char* name;
    HttpResponse reply;
    WhisperError::Kind kind;
    int status;
    // The description: `prefix`, then the text of `text` with `arguments`
    // filled in (`prefix` alone without `text`); nothing when it is the
    // platform's own text.
    const char* prefix;
    std::optional<LocalizedString> text = std::nullopt;
    std::vector<const char*> arguments = {};
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class WhisperServiceReplies : public WhisperServiceTest, public ::testing::WithParamInterface<ReplyCase> { };

TEST_P(WhisperServiceReplies, MapToTheirErrors)
{
    const ReplyCase& c = GetParam();
    server.enqueue(c.reply);
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.kind, c.kind);
    EXPECT_EQ(result.error.statusCode, c.status);
    if (c.prefix) {
        QString expected = QString::fromUtf8(c.prefix);
        if (c.text) {
            QString text = L(*c.text);
            for (const char* argument : c.arguments)
                text = text.arg(QString::fromUtf8(argument));
            expected += text;
        }
        EXPECT_EQ(result.error.description(), expected);
    }
    EXPECT_FALSE(result.error.description().contains(u'{')) << "never the raw body";
    EXPECT_FALSE(result.error.description().isEmpty());
    EXPECT_EQ(server.requestCount(), 1); // no retry
    EXPECT_FALSE(service.isTranscribing());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, WhisperServiceReplies,
    ::testing::Values(
        ReplyCase { "Unauthorized",
                    HttpResponse::json(401, R"({"error": {"message": "Incorrect API key provided: sk-proj-test-WHISPER-91b2", "type": "invalid_request_error", "code": "invalid_api_key"}})"),
                    WhisperError::Kind::apiError, 401, "API chyba (401): ", LocalizedString::errorInvalidApiKey },
        ReplyCase { "RateLimited", HttpResponse::json(429, R"({"error": "rate"})"), WhisperError::Kind::apiError, 429,
                    "API chyba (429): ", LocalizedString::errorRateLimit },
        ReplyCase { "RateLimitedWithAWait",
                    HttpResponse { HttpResponse::Kind::respond, 429, {}, { { "Retry-After", "20" } }, R"({"error": "rate"})" },
                    WhisperError::Kind::apiError, 429, "API chyba (429): ", LocalizedString::errorRateLimitRetryAfter, { "20 s" } },
        // A wait of nothing is no wait to tell ("try again in 0 s").
        ReplyCase { "RateLimitedWithNoWait",
                    HttpResponse { HttpResponse::Kind::respond, 429, {}, { { "Retry-After", "0" } }, R"({"error": "rate"})" },
                    WhisperError::Kind::apiError, 429, "API chyba (429): ", LocalizedString::errorRateLimit },
        ReplyCase { "UnavailableUntilADatePast",
                    HttpResponse { HttpResponse::Kind::respond, 503, {}, { { "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT" } },
                                   "busy" },
                    WhisperError::Kind::apiError, 503, "API chyba (503): ", LocalizedString::errorServerUnavailable },
        ReplyCase { "InsufficientQuota",
                    HttpResponse::json(429, R"({"error": {"message": "You exceeded your current quota, please check your plan and billing details.", "type": "insufficient_quota", "param": null, "code": "insufficient_quota"}})"),
                    WhisperError::Kind::apiError, 429, "API chyba (429): ", LocalizedString::errorCreditsExhausted },
        ReplyCase { "RetiredModel",
                    HttpResponse::json(404, R"({"error": {"message": "The model `gpt-transcribe` does not exist or you do not have access to it.", "type": "invalid_request_error", "param": null, "code": "model_not_found"}})"),
                    WhisperError::Kind::apiError, 404, "API chyba (404): ", LocalizedString::errorModelNotFound,
                    { "gpt-transcribe", "openAITranscriptionModel" } },
        ReplyCase { "JsonWithoutMessage", HttpResponse::json(400, R"({"error": {"code": 1}})"), WhisperError::Kind::apiError, 400,
                    "API chyba (400): ", LocalizedString::errorServiceStatus, { "400" } },
        // No text of ours covers it: the service's own words, on one line.
        ReplyCase { "OtherStatusWithAMessage", HttpResponse::json(418, R"({"error": {"message": "I'm a teapot,
really"}})"),
                    WhisperError::Kind::apiError, 418, "API chyba (418): I'm a teapot,\\nreally" },
        ReplyCase { "MultiLineBody", HttpResponse::text(502, "Bad\r\ngateway"), WhisperError::Kind::apiError, 502,
                    "API chyba (502): ", LocalizedString::errorServerUnavailable },
        ReplyCase { "BodyNotUtf8", HttpResponse::text(500, "\xc3\x28"), WhisperError::Kind::apiError, 500,
                    "API chyba (500): ", LocalizedString::errorServerUnavailable },
        ReplyCase { "TooLargeForTheService", HttpResponse::json(413, R"({"error": {"message": "Maximum content size limit (26214400) exceeded."}})"),
                    WhisperError::Kind::fileTooLarge, 413, "", LocalizedString::errorAudioRefusedTooLarge, { "3 KB" } },
        ReplyCase { "MalformedJson", HttpResponse::json(200, "{\"text\": "), WhisperError::Kind::decodingFailed, 0, nullptr },
        ReplyCase { "NoText", HttpResponse::json(200, R"({"transcript": "x"})"), WhisperError::Kind::decodingFailed, 0, nullptr },
        ReplyCase { "TextNotString", HttpResponse::json(200, R"({"text": 5})"), WhisperError::Kind::decodingFailed, 0, nullptr },
        ReplyCase { "ArrayBody", HttpResponse::json(200, R"(["text"])"), WhisperError::Kind::decodingFailed, 0, nullptr }),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(WhisperServiceTest, AReplyWithoutATranscriptIsToldInTheInterfaceLanguage)
{
    // A public network's sign-in page answers in place of the service; a
    // reply cut off; an empty one; one without the text. The reason is told
    // in the interface language, never in the JSON parser's English.
    const HttpResponse page = HttpResponse::text(200, "<!DOCTYPE html><html><body>Přihlaste se</body></html>");
    const HttpResponse cutOff = HttpResponse::json(200, R"({"text": "Dobrý den, posílám)");
    const HttpResponse empty = HttpResponse::json(200, "");
    const HttpResponse noText = HttpResponse::json(200, R"({"transcript": "x"})");
    struct Case {
        const HttpResponse& reply;
        std::optional<LocalizedString> reason; // none: the reply has no text
    };
    const Case cases[] = {
        { page, LocalizedString::jsonReasonUnexpected },
        { cutOff, LocalizedString::jsonReasonCutShort },
        { empty, LocalizedString::jsonReasonEmpty },
        { noText, std::nullopt },
    };
    for (const AppLanguage language : allAppLanguages) {
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        for (const Case& c : cases) {
            SCOPED_TRACE(appLanguageCode(language).toStdString() + " " + c.reply.body.left(20).toStdString());
            server.enqueue(c.reply);
            const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error.kind, WhisperError::Kind::decodingFailed);
            EXPECT_EQ(result.error.description(),
                      c.reason ? L(LocalizedString::errorReplyNotJson).arg(L(*c.reason)) : L(LocalizedString::errorReplyNoText));
        }
    }
    // The parser's own words are for the log.
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] ERROR: The reply is not JSON: ")));
}

// A recording the system will not let be read is told with the reason in
// the interface language; the system's words are for the log.
TEST_F(WhisperServiceTest, ARecordingThatCannotBeReadIsToldWhy)
{
    const QString missing = QDir::temp().filePath(QStringLiteral("parlen-no-such-recording.m4a"));
    for (const AppLanguage language : allAppLanguages) {
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        const WhisperResult result = transcribe(missing);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error.kind, WhisperError::Kind::fileReadFailed);
        EXPECT_EQ(result.error.description(),
                  L(LocalizedString::errorRecordingReadFailed).arg(L(LocalizedString::fileReasonNotFound)));
    }
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] ERROR: The recording cannot be read: ")));
}

namespace {
// A WAV file of `seconds` of silence, 8 kHz 16-bit mono.
QByteArray silentWav(int seconds)
{
    const quint32 dataBytes = quint32(seconds) * 8000 * 2;
    QByteArray wav;
    auto put = [&](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wav.append(char(value >> (8 * i)));
    };
    wav += "RIFF";
    put(36 + dataBytes, 4);
    wav += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(8000, 4);
    put(16000, 4);
    put(2, 2);
    put(16, 2);
    wav += "data";
    put(dataBytes, 4);
    wav += QByteArray(qsizetype(dataBytes), '\0');
    return wav;
}
} // namespace

TEST(WhisperServiceParts, SizesAreShownInTheirUnit)
{
    EXPECT_EQ(WhisperService::sizeText(9 * 1024), QStringLiteral("9 KB"));
    EXPECT_EQ(WhisperService::sizeText(1), QStringLiteral("1 KB"));
    EXPECT_EQ(WhisperService::sizeText(1024 * 1024 - 1), QStringLiteral("1024 KB"));
    EXPECT_EQ(WhisperService::sizeText(26 * 1024 * 1024 + 1024 * 1024 / 2), QStringLiteral("26.5 MB"));
}

TEST(WhisperServiceParts, TimeOutsGrowWithTheUploadAndTheAudio)
{
    using namespace std::chrono_literals;
    // A short dictation keeps about the old limits.
    WhisperService::Timeouts t = WhisperService::timeoutsFor(80 * 1024, 5.0);
    EXPECT_EQ(t.idle, 32500ms);
    EXPECT_EQ(t.total, 60000ms + 1250ms + 2500ms);
    // Ten minutes, 5 MB: the service gets five minutes to answer.
    t = WhisperService::timeoutsFor(5 * 1024 * 1024, 600.0);
    EXPECT_EQ(t.idle, 330s);
    EXPECT_EQ(t.total, 60s + 80s + 300s);
    // Without a readable length, the leanest recording of that size is assumed.
    t = WhisperService::timeoutsFor(200000, std::nullopt);
    EXPECT_EQ(t.idle, 30s + 50s);
}

TEST_F(WhisperServiceTest, ALongRecordingIsGivenTimeForTheServiceToAnswer)
{
    audio = silentWav(120); // 1.9 MB
    server.enqueue(HttpResponse::hold());
    auto result = test::launch(service.transcribe(writeAudio(QStringLiteral("long.wav"))));
    ASSERT_TRUE(server.waitForRequests(1));
    // Two minutes of audio: 30 s + 60 s without an answer, not 30.
    clock.advance(89s);
    VirtualClock::settle();
    EXPECT_FALSE(result->has_value());
    clock.advance(2s);
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->error.kind, WhisperError::Kind::timedOut);
}

TEST_F(WhisperServiceTest, AFileOverTheUploadLimitIsRefusedBeforeSending)
{
    audio = QByteArray(WhisperService::maxUploadBytes + 1, 'a');
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("huge.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.kind, WhisperError::Kind::fileTooLarge);
    EXPECT_EQ(result.error.description(),
              L(LocalizedString::errorAudioTooLarge).arg(QStringLiteral("25.0 MB"), QStringLiteral("25.0 MB")));
    VirtualClock::settle();
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_FALSE(service.isTranscribing());
}

TEST_F(WhisperServiceTest, AKeyWithALineBreakIsNeverSent)
{
    secrets.write(KeychainManager::serviceName, KeychainManager::openAIAccount, apiKey.toUtf8() + "\nX-Injected: 1");
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.kind, WhisperError::Kind::invalidAPIKey);
    EXPECT_EQ(result.error.description(), L(LocalizedString::errorApiKeyInvalidCharacters));
    VirtualClock::settle();
    EXPECT_EQ(server.requestCount(), 0);

    // Blanks and a line break around it are dropped.
    secrets.write(KeychainManager::serviceName, KeychainManager::openAIAccount, "  " + apiKey.toUtf8() + "\r\n");
    server.enqueue(HttpResponse::json(200, R"({"text": "ok"})"));
    EXPECT_TRUE(transcribe(writeAudio(QStringLiteral("r.m4a"))).ok());
    EXPECT_EQ(server.requests().last().header("Authorization"), "Bearer " + apiKey.toUtf8());
}

TEST_F(WhisperServiceTest, TheModelIsASetting)
{
    defaults.setValue(QStringLiteral("openAITranscriptionModel"), QStringLiteral("gpt-transcribe-2027"));
    server.enqueue(HttpResponse::json(200, R"({"text": "ok"})"));
    ASSERT_TRUE(transcribe(writeAudio(QStringLiteral("r.m4a"))).ok());
    EXPECT_EQ(server.requests().first().multipartParts()->at(0).body, "gpt-transcribe-2027");
}

TEST_F(WhisperServiceTest, ErrorReplyIsLoggedWithoutTheKey)
{
    server.enqueue(HttpResponse::json(401, "bad key " + apiKey.toUtf8()));
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] ERROR: HTTP 401 - bad key [redacted]")));
    EXPECT_FALSE(result.error.description().contains(apiKey));
}

TEST_F(WhisperServiceTest, AHugeErrorBodyGivesAShortMessageAndLogLine)
{
    QByteArray body = R"({"error": {"message": ")" + QByteArray(2 * 1024 * 1024, 'e') + R"("}})";
    server.enqueue(HttpResponse::json(500, body));
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_LT(result.error.description().size(), 400);
    const QStringList lines = logs.lines();
    for (const QString& line : lines)
        EXPECT_LT(line.size(), 600);
}

TEST_F(WhisperServiceTest, AReplyCutShortIsNoTranscript)
{
    server.enqueue(HttpResponse::partial(HttpResponse::json(200, R"({"text": "Ahoj"}                     )"), 16));
    auto result = test::launch(service.transcribe(writeAudio(QStringLiteral("r.m4a"))));
    ASSERT_TRUE(server.waitForRequests(1));
    test::waitUntil([] { return false; }, 50);
    server.closeAllConnections();
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    ASSERT_FALSE((*result)->ok());
    EXPECT_EQ((*result)->error.kind, WhisperError::Kind::network);
}

TEST_F(WhisperServiceTest, EmptyTextIsAResult)
{
    server.enqueue(HttpResponse::json(200, R"({"text": ""})"));
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result.text, QString());
}

TEST_F(WhisperServiceTest, WithoutAKeyNothingIsSent)
{
    KeychainManager::shared().remove(KeychainManager::openAIAccount);
    int changes = 0;
    QObject::connect(&service, &WhisperService::isTranscribingChanged, [&] { ++changes; });
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.kind, WhisperError::Kind::noAPIKey);
    EXPECT_EQ(result.error.description(), QStringLiteral("Chybí OpenAI API klíč. Nastavte ho v Nastavení."));
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] ERROR: No API key")));
    EXPECT_EQ(changes, 0);
    VirtualClock::settle();
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(WhisperServiceTest, AStoredEmptyKeyIsStillSent)
{
    ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::openAIAccount, QString()));
    server.enqueue(HttpResponse::json(401, R"({"error": "no key"})"));
    transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_EQ(server.requestCount(), 1);
    // "Bearer " with its trailing space; the server trims header values.
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer");
}

TEST_F(WhisperServiceTest, AnUnreadableFileFailsBeforeSending)
{
    const WhisperResult result = transcribe(folder.filePath(QStringLiteral("missing.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.kind, WhisperError::Kind::fileReadFailed);
    EXPECT_FALSE(result.error.description().isEmpty());
    EXPECT_FALSE(service.isTranscribing());
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(WhisperServiceTest, AStalledTransferTimesOutAfterThirtyIdleSeconds)
{
    server.enqueue(HttpResponse::partial(HttpResponse::json(200, R"({"text": "never complete"})"), 5));
    auto result = test::launch(service.transcribe(writeAudio(QStringLiteral("r.m4a"))));
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(service.isTranscribing());
    clock.advance(29999ms);
    VirtualClock::settle();
    EXPECT_FALSE(result->has_value());
    // The part of the reply that did arrive restarted the idle time, at some
    // moment of the last 30 s depending on how busy the machine is; 30 s
    // after it at the latest, the transfer has ended.
    clock.advance(30001ms);
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    ASSERT_FALSE((*result)->ok());
    EXPECT_EQ((*result)->error.kind, WhisperError::Kind::timedOut);
    EXPECT_FALSE(service.isTranscribing());
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(WhisperServiceTest, DroppedConnectionIsANetworkError)
{
    server.setHandler([](const test::RecordedRequest&) { return HttpResponse::dropConnection(); });
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.kind, WhisperError::Kind::network);
    EXPECT_FALSE(result.error.description().isEmpty());
}

TEST_F(WhisperServiceTest, AnAnswerThatIsNotHttpFails)
{
    server.setHandler([](const test::RecordedRequest&) { return HttpResponse::raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"); });
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("r.m4a")));
    ASSERT_FALSE(result.ok());
    // Qt's HTTP layer reports a peer that does not speak HTTP as a closed connection.
    EXPECT_EQ(result.error.kind, WhisperError::Kind::network);
    EXPECT_FALSE(result.error.description().isEmpty());
    EXPECT_FALSE(service.isTranscribing());
}

TEST_F(WhisperServiceTest, WarmUpOpensTheConnectionTheTranscriptionReuses)
{
    server.enqueue({ HttpResponse::text(404, "not here"), HttpResponse::json(200, R"({"text": "ok"})") });
    auto warmed = test::launch(service.warmUpConnection());
    ASSERT_TRUE(test::waitUntil([&] { return *warmed; }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] Connection warmed up")));
    EXPECT_TRUE(transcribe(writeAudio(QStringLiteral("r.m4a"))).ok());
    ASSERT_EQ(server.requestCount(), 2);
    const test::RecordedRequest& head = server.requests()[0];
    EXPECT_EQ(head.method, "HEAD");
    EXPECT_EQ(head.path(), "/");
    EXPECT_FALSE(head.hasHeader("Authorization"));
    EXPECT_EQ(server.requests()[1].connection, head.connection);
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(WhisperServiceTest, WarmUpWithoutAnAnswerStillEnds)
{
    server.enqueue(HttpResponse::hold());
    auto warmed = test::launch(service.warmUpConnection());
    ASSERT_TRUE(server.waitForRequests(1));
    clock.advance(5s);
    ASSERT_TRUE(test::waitUntil([&] { return *warmed; }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[WhisperService] Connection warmed up")));
}

TEST(WhisperServiceParts, MimeTypeByExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        { "a.mp3", "audio/mpeg" }, { "a.m4a", "audio/m4a" }, { "a.WAV", "audio/wav" }, { "a.webm", "audio/webm" },
        { "a.ogg", "audio/ogg" },  { "a.flac", "audio/mpeg" }, { "nahravka", "audio/mpeg" }, { "/tmp/x.y/z", "audio/mpeg" },
    };
    for (const auto& [path, mime] : cases)
        EXPECT_EQ(WhisperService::mimeType(QString::fromLatin1(path)), QString::fromLatin1(mime)) << path;
}

TEST(WhisperServiceParts, DictionaryPromptTakesEnabledWordsOnceAndStopsAtItsLimit)
{
    EXPECT_EQ(WhisperService::buildDictionaryPrompt({}), QString());
    EXPECT_EQ(WhisperService::buildDictionaryPrompt({ entry("a", false) }), QString());
    EXPECT_EQ(WhisperService::buildDictionaryPrompt({ entry("Praha"), entry("praha"), entry("Praha"), entry("Nová Ves") }),
              QStringLiteral("Praha, praha, Nová Ves"));
    QList<DictionaryEntry> many;
    for (int i = 0; i < 500; ++i)
        many.append(entry(QStringLiteral("slovo%1").arg(i, 3, 10, QLatin1Char('0')).toUtf8().constData()));
    const QString prompt = WhisperService::buildDictionaryPrompt(many);
    EXPECT_LE(prompt.size(), WhisperService::maxPromptCharacters);
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("slovo000, slovo001, ")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral(", slovo099"))); // whole words only
}

TEST(WhisperServiceParts, ErrorDescriptions)
{
    EXPECT_EQ((WhisperError { WhisperError::Kind::apiError, 401 }.description()),
              QStringLiteral("API chyba (401): ") + L(LocalizedString::errorInvalidApiKey));
    EXPECT_EQ((WhisperError { WhisperError::Kind::invalidResponse, 0, {} }.description()),
              QStringLiteral("Neplatná odpověď ze serveru."));
    EXPECT_EQ((WhisperError { WhisperError::Kind::encodingFailed, 0, {} }.description()),
              QStringLiteral("Nepodařilo se zakódovat audio."));
}

} // namespace

TEST_F(WhisperServiceTest, ErrorsAreToldInTheInterfaceLanguage)
{
    struct Language {
        AppLanguage language;
        const char* apiError;
        const char* noKey;
    };
    const Language languages[] = {
        { AppLanguage::czech, "API chyba (502): ", "Chybí OpenAI API klíč. Nastavte ho v Nastavení." },
        { AppLanguage::english, "API error (502): ", "The OpenAI API key is missing. Add it in Settings." },
    };
    server.setHandler([](const test::RecordedRequest&) { return HttpResponse::text(502, "Bad gateway"); });
    const QString audio = writeAudio(QStringLiteral("r.m4a"));
    for (const Language& l : languages) {
        test::ScopedInterfaceLanguage language(l.language);
        const WhisperResult refused = transcribe(audio);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error.description(), QString::fromUtf8(l.apiError) + L(LocalizedString::errorServerUnavailable));
        WhisperError noKey;
        noKey.kind = WhisperError::Kind::noAPIKey;
        EXPECT_EQ(noKey.description(), QString::fromUtf8(l.noKey));
    }
}

TEST_F(WhisperServiceTest, QtNetworkErrorsAreToldInTheInterfaceLanguage)
{
    // A loopback port where nobody listens: the connection is refused.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    SettingsStore::shared().setValue(QStringLiteral("openAIBaseURL"), QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
    const WhisperResult result = transcribe(writeAudio(QStringLiteral("refused.m4a")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.kind, WhisperError::Kind::network);
    const AppLanguage before = LocalizationManager::shared().currentLanguage();
    QSet<QString> texts;
    for (const AppLanguage language : { AppLanguage::czech, AppLanguage::slovak, AppLanguage::english }) {
        LocalizationManager::shared().setCurrentLanguage(language);
        EXPECT_EQ(result.error.description(), L(LocalizedString::errorNetworkRefused));
        EXPECT_FALSE(result.error.description().contains(QStringLiteral("Connection refused")));
        texts.insert(result.error.description());
    }
    EXPECT_EQ(texts.size(), 3) << "one text per language";
    EXPECT_NE(L(LocalizedString::errorNetworkRefused), QStringLiteral("errorNetworkRefused")) << "the text is in the tables";
    LocalizationManager::shared().setCurrentLanguage(before);

    WhisperError timedOut;
    timedOut.kind = WhisperError::Kind::timedOut;
    EXPECT_EQ(timedOut.description(), L(LocalizedString::errorNetworkTimedOut));
}
