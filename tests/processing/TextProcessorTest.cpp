#include "processing/TextProcessor.h"

#include "core/store/AppState.h"
#include "base/Clock.h"
#include "core/system/KeychainManager.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "platform/AppShell.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

using namespace parlen;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

const QString openAIKey = QStringLiteral("sk-test-OPENAI-7f3a9c");
const QString anthropicKey = QStringLiteral("sk-ant-test-ANTHROPIC-55e1");

struct RecordingToasts : ToastManager {
    QList<std::pair<QString, QString>> errors;
    void showError(const QString& title, const QString& message) override { errors.append({ title, message }); }
    void showInfo(const QString&, const QString&) override { }
};

QByteArray openAIReply(const QString& content)
{
    const QJsonObject reply { { "choices", QJsonArray { QJsonObject { { "message", QJsonObject { { "role", "assistant" }, { "content", content } } } } } } };
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

QByteArray claudeReply(const QString& text)
{
    const QJsonObject reply { { "content", QJsonArray { QJsonObject { { "type", "text" }, { "text", text } } } } };
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

class TextProcessorTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    RecordingToasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    TextProcessor processor;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(serveOpenAIFromLoopback());
        defaults.setValue(QString::fromLatin1(service_hosts::anthropicBaseURLKey), server.baseUrl().toString() + "/anthropic/");
        ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::openAIAccount, openAIKey));
        ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::anthropicAccount, anthropicKey));
    }

    void TearDown() override
    {
        // No key may ever reach the log.
        for (const QString& line : logs.lines()) {
            EXPECT_FALSE(line.contains(openAIKey)) << line.toStdString();
            EXPECT_FALSE(line.contains(anthropicKey)) << line.toStdString();
        }
    }

    // Runs `process` to its end, moving the virtual clock by `step` whenever
    // the call waits on it (retry pauses, time-outs).
    QString run(const QString& text, const QString& prompt, bool constrained, CancelToken cancel = {})
    {
        auto result = test::launch(processor.process(text, prompt, constrained, cancel));
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); })) << "process did not finish";
        return result->value_or(QStringLiteral("<unfinished>"));
    }

    // After the first attempt timed out on "text": the pause, the second
    // attempt, and its own 30 s without an answer.
    void letTheRetryTimeOut(const std::shared_ptr<std::optional<QString>>& result)
    {
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("[TextProcessor] Timeout, retrying in 1s...")); }));
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(server.waitForRequests(2));
        clock.advance(std::chrono::seconds(30));
        ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        EXPECT_EQ(**result, QStringLiteral("text"));
    }

    QString toastMessage(LocalizedString key, const std::vector<const char*>& arguments = {})
    {
        QString text = LocalizationManager::shared().text(key);
        for (const char* argument : arguments)
            text = text.arg(QString::fromUtf8(argument));
        return text;
    }
    void expectToast(LocalizedString key, const std::vector<const char*>& arguments = {})
    {
        ASSERT_EQ(toasts.errors.size(), 1);
        EXPECT_EQ(toasts.errors.first().first, toastMessage(LocalizedString::styleNotApplied));
        EXPECT_EQ(toasts.errors.first().second, toastMessage(key, arguments));
    }
};

TEST_F(TextProcessorTest, OpenAIRequestIsBuiltAsSpecifiedAndTheReplyTrimmed)
{
    server.enqueue(HttpResponse::json(200, openAIReply(QStringLiteral("  Dobrý den, jak se máte?\n"))));
    const QString text = QStringLiteral("dobry den jak se mate");
    EXPECT_EQ(run(text, QStringLiteral("Oprav gramatiku."), true), QStringLiteral("Dobrý den, jak se máte?"));

    ASSERT_EQ(server.requestCount(), 1);
    const test::RecordedRequest& r = server.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + openAIKey.toUtf8());
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.hasHeader("x-api-key"));
    const QJsonObject body = r.json().object();
    // The default model reasons unless told not to: told, it takes the temperature.
    EXPECT_EQ(QStringList(body.keys()), (QStringList { "max_completion_tokens", "messages", "model", "reasoning_effort", "temperature" }));
    EXPECT_EQ(body["model"], QJsonValue("gpt-6-luna"));
    EXPECT_EQ(body["reasoning_effort"], QJsonValue("none"));
    EXPECT_TRUE(r.body.contains("\"temperature\":0.15")) << r.body.toStdString();
    EXPECT_EQ(body["max_completion_tokens"], QJsonValue(1000));
    const QJsonArray messages = body["messages"].toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].toObject(), (QJsonObject { { "role", "system" }, { "content", TextProcessor::reformatterPrompt() + "Oprav gramatiku." } }));
    EXPECT_EQ(messages[1].toObject(), (QJsonObject { { "role", "user" }, { "content", TextProcessor::constrainedUserMessage(text) } }));

    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] Processing text (21 chars) via OpenAI, constrained=true...")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] Completed in 0.00s, result: 23 chars")));
    EXPECT_TRUE(toasts.errors.isEmpty());
    EXPECT_FALSE(processor.isProcessing());
}

TEST_F(TextProcessorTest, ClaudeRequestIsBuiltAsSpecifiedWithTheStoredModelUnchanged)
{
    state.setTextProcessingService(QStringLiteral("claude"));
    // The stored model id is sent as it is, even one of the other service.
    server.enqueue(HttpResponse::json(200, claudeReply(QStringLiteral("Hotovo."))));
    const QString text(3000, u'a');
    EXPECT_EQ(run(text, QStringLiteral("Shrň."), false), QStringLiteral("Hotovo."));

    ASSERT_EQ(server.requestCount(), 1);
    const test::RecordedRequest& r = server.requests().first();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/anthropic/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), anthropicKey.toUtf8());
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    const QJsonObject body = r.json().object();
    EXPECT_EQ(QStringList(body.keys()), (QStringList { "max_tokens", "messages", "model", "system", "temperature" }));
    EXPECT_EQ(body["model"], QJsonValue("gpt-6-luna"));
    EXPECT_EQ(body["system"], QJsonValue("Shrň."));
    EXPECT_EQ(body["messages"].toArray(), (QJsonArray { QJsonObject { { "role", "user" }, { "content", text } } }));
    EXPECT_EQ(body["max_tokens"], QJsonValue(4096));
    EXPECT_EQ(body["temperature"].toDouble(), 0.15);
    EXPECT_TRUE(logs.contains(QStringLiteral("via Claude, constrained=false...")));
}

TEST_F(TextProcessorTest, AnUnknownServiceSettingMeansOpenAI)
{
    state.setTextProcessingService(QStringLiteral("gemini"));
    state.setTextProcessingModelId(QStringLiteral("gpt-4.1"));
    server.enqueue(HttpResponse::json(200, openAIReply(QStringLiteral("ok text"))));
    EXPECT_EQ(run(QStringLiteral("text"), QStringLiteral("p"), false), QStringLiteral("ok text"));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().first().path(), "/v1/chat/completions");
    EXPECT_EQ(server.requests().first().json().object()["model"], QJsonValue("gpt-4.1"));
    EXPECT_FALSE(server.requests().first().json().object().contains("reasoning_effort")) << "a chat model has no reasoning";
}

TEST_F(TextProcessorTest, NothingIsSentWithoutAKeyOrAPrompt)
{
    EXPECT_EQ(run(QStringLiteral("text"), QString(), true), QStringLiteral("text"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] Empty prompt, returning original")));

    ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::openAIAccount, QString()));
    EXPECT_EQ(run(QStringLiteral("text"), QStringLiteral("p"), true), QStringLiteral("text"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] No API key for OpenAI, returning original")));

    state.setTextProcessingService(QStringLiteral("claude"));
    KeychainManager::shared().remove(KeychainManager::anthropicAccount);
    EXPECT_EQ(run(QStringLiteral("text"), QStringLiteral("p"), true), QStringLiteral("text"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] No API key for Claude, returning original")));

    VirtualClock::settle();
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(toasts.errors.isEmpty());
}

struct FailureCase {
    const char* name;
    QList<HttpResponse> replies; // one per attempt
    LocalizedString toast;
    int attempts; // 0: the answer to every request, however many arrive
    const char* logFragment;
    std::vector<const char*> toastArguments = {}; // filled into the toast's text in order
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class TextProcessorFailures : public TextProcessorTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void expectFailure(const FailureCase& c);
};

TEST_P(TextProcessorFailures, GiveBackTheInputAndShowAToast)
{
    expectFailure(GetParam());
}

void TextProcessorFailures::expectFailure(const FailureCase& c)
{
    if (c.attempts == 0)
        server.setHandler([reply = c.replies.first()](const test::RecordedRequest&) { return reply; });
    for (const HttpResponse& r : c.replies)
        server.enqueue(r);
    auto result = test::launch(processor.process(QStringLiteral("původní text"), QStringLiteral("p"), true));
    // A retryable failure waits one second on the clock before the second attempt.
    const auto retrying = [&] { return logs.contains(QStringLiteral("retrying in 1s...")); };
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value() || retrying(); }));
    if (!result->has_value())
        clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, QStringLiteral("původní text"));
    if (c.attempts > 0) {
        EXPECT_EQ(server.requestCount(), c.attempts);
    } else {
        // Qt's HTTP layer sends a request again by itself, on a fresh
        // connection, when one closes without an answer; the program does not.
        EXPECT_GE(server.requestCount(), 1);
        EXPECT_FALSE(retrying());
    }
    expectToast(c.toast, c.toastArguments);
    EXPECT_TRUE(logs.contains(QString::fromUtf8(c.logFragment))) << logs.messages().join(u'\n').toStdString();
    EXPECT_FALSE(processor.isProcessing());
}

const QByteArray openAIError = R"({"error":{"message":"Incorrect API key provided: sk-test-OPENAI-7f3a9c.","type":"invalid_request_error"}})";

INSTANTIATE_TEST_SUITE_P(
    Replies, TextProcessorFailures,
    ::testing::Values(
        FailureCase { "Unauthorized", { HttpResponse::json(401, openAIError) }, LocalizedString::errorInvalidApiKey, 1,
                      "[TextProcessor] OpenAI API error: 401 - {\"error\":{\"message\":\"Incorrect API key provided: [redacted]." },
        FailureCase { "PaymentRequired", { HttpResponse::json(402, "{}") }, LocalizedString::errorCreditsExhausted, 1,
                      "[TextProcessor] Error: Chyba API: 402" },
        FailureCase { "RateLimited", { HttpResponse::json(429, "{\"error\":\"slow down\"}") }, LocalizedString::errorRateLimit, 1,
                      "[TextProcessor] OpenAI API error: 429 - {\"error\":\"slow down\"}" },
        FailureCase { "ServerErrorTwice", { HttpResponse::json(503, "busy"), HttpResponse::json(503, "busy") },
                      LocalizedString::errorServerUnavailable, 2, "[TextProcessor] Server error 503, retrying in 1s..." },
        FailureCase { "OddStatusTwice", { HttpResponse::json(600, "?"), HttpResponse::json(600, "?") },
                      LocalizedString::errorServiceStatus, 2, "[TextProcessor] Server error 600, retrying in 1s...", { "600" } },
        FailureCase { "NotFound", { HttpResponse::text(404, "nope") }, LocalizedString::errorServiceStatus, 1,
                      "[TextProcessor] Error: Chyba API: 404", { "404" } },
        // The services' own error bodies.
        FailureCase { "RetiredModel",
                      { HttpResponse::json(404, R"({"error":{"message":"The model `gpt-6-luna` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})") },
                      LocalizedString::errorModelNotFound, 1, "[TextProcessor] OpenAI API error: 404 - ", { "gpt-6-luna", "textProcessingModel" } },
        FailureCase { "InsufficientQuota",
                      { HttpResponse::json(429, R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})") },
                      LocalizedString::errorCreditsExhausted, 1, "[TextProcessor] Error: Chyba API: 429" },
        FailureCase { "RateLimitReached",
                      { HttpResponse::json(429, R"({"error":{"message":"Rate limit reached for gpt-6-luna on requests per min (RPM): Limit 3, Used 3, Requested 1.","type":"requests","param":null,"code":"rate_limit_exceeded"}})") },
                      LocalizedString::errorRateLimit, 1, "[TextProcessor] Error: Chyba API: 429" },
        FailureCase { "CutOffByTheTokenLimit",
                      { HttpResponse::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Dobrý den, posílám"},"finish_reason":"length"}]})") },
                      LocalizedString::errorRewriteTruncated, 1, "[TextProcessor] Error: Přepis byl useknut limitem tokenů." },
        FailureCase { "CutOffWhileReasoning",
                      { HttpResponse::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"length"}]})") },
                      LocalizedString::errorRewriteTruncated, 1, "[TextProcessor] Error: Přepis byl useknut limitem tokenů." },
        FailureCase { "Refusal",
                      { HttpResponse::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"I'm sorry, I can't help with that."},"finish_reason":"stop"}]})") },
                      LocalizedString::errorRewriteRefused, 1, "[TextProcessor] Error: Model přepis odmítl." },
        FailureCase { "BodyNotUtf8", { HttpResponse::text(400, "\xff\xfe") }, LocalizedString::errorServiceStatus, 1,
                      "[TextProcessor] OpenAI API error: 400 - Unknown", { "400" } },
        FailureCase { "NoChoices", { HttpResponse::json(200, "{\"id\":\"x\"}") }, LocalizedString::serverConnectionFailed, 1,
                      "[TextProcessor] Error: Chyba při zpracování odpovědi." },
        FailureCase { "EmptyChoices", { HttpResponse::json(200, "{\"choices\":[]}") }, LocalizedString::serverConnectionFailed, 1,
                      "[TextProcessor] Error: Chyba při zpracování odpovědi." },
        FailureCase { "NullContent", { HttpResponse::json(200, "{\"choices\":[{\"message\":{\"content\":null}}]}") },
                      LocalizedString::serverConnectionFailed, 1, "[TextProcessor] Error: Chyba při zpracování odpovědi." },
        FailureCase { "WhiteSpaceContent", { HttpResponse::json(200, openAIReply(" \n\t ")) }, LocalizedString::serverConnectionFailed,
                      1, "[TextProcessor] Error: Neplatná odpověď ze serveru." },
        FailureCase { "MalformedJson", { HttpResponse::json(200, "{\"choices\": [") }, LocalizedString::serverConnectionFailed, 1,
                      "[TextProcessor] Error: " },
        // Bytes that are not HTTP: Qt reports the connection as closed.
        FailureCase { "NotHttp", { HttpResponse::raw("SSH-2.0-OpenSSH_9.2\r\n\r\n") }, LocalizedString::serverConnectionFailed, 0,
                      "[TextProcessor] Error: " },
        FailureCase { "ConnectionDropped", { HttpResponse::dropConnection() }, LocalizedString::serverConnectionFailed, 0,
                      "[TextProcessor] Error: " }),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The same failures through the Anthropic messages API, with its error bodies.
class ClaudeFailures : public TextProcessorFailures {
protected:
    void SetUp() override
    {
        TextProcessorFailures::SetUp();
        selectTextProcessingService(TextProcessingService::claude);
    }
};

TEST_P(ClaudeFailures, GiveBackTheInputAndShowAToast)
{
    expectFailure(GetParam());
    ASSERT_GE(server.requestCount(), 1);
    EXPECT_EQ(server.requests().first().path(), "/anthropic/v1/messages");
}

QByteArray anthropicError(const char* type, const char* message)
{
    return QByteArray(R"({"type":"error","error":{"type":")") + type + R"(","message":")" + message + R"("}})";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ClaudeFailures,
    ::testing::Values(
        FailureCase { "Unauthorized", { HttpResponse::json(401, anthropicError("authentication_error", "invalid x-api-key")) },
                      LocalizedString::errorInvalidApiKey, 1,
                      "[TextProcessor] Claude API error: 401 - {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\"" },
        FailureCase { "RateLimited", { HttpResponse::json(429, anthropicError("rate_limit_error", "slow down")) },
                      LocalizedString::errorRateLimit, 1, "[TextProcessor] Error: Chyba API: 429" },
        FailureCase { "OverloadedTwice",
                      { HttpResponse::json(529, anthropicError("overloaded_error", "Overloaded")),
                        HttpResponse::json(529, anthropicError("overloaded_error", "Overloaded")) },
                      LocalizedString::errorServerUnavailable, 2, "[TextProcessor] Server error 529, retrying in 1s..." },
        FailureCase { "NoContent", { HttpResponse::json(200, R"({"id":"msg_1","type":"message","role":"assistant"})") },
                      LocalizedString::serverConnectionFailed, 1, "[TextProcessor] Error: Chyba při zpracování odpovědi." },
        FailureCase { "EmptyContent", { HttpResponse::json(200, R"({"content":[]})") }, LocalizedString::serverConnectionFailed, 1,
                      "[TextProcessor] Error: Chyba při zpracování odpovědi." },
        FailureCase { "FirstBlockWithoutText", { HttpResponse::json(200, R"({"content":[{"type":"tool_use","id":"t"}]})") },
                      LocalizedString::serverConnectionFailed, 1, "[TextProcessor] Error: Chyba při zpracování odpovědi." },
        FailureCase { "WhiteSpaceText", { HttpResponse::json(200, claudeReply(QStringLiteral("\n \n"))) },
                      LocalizedString::serverConnectionFailed, 1, "[TextProcessor] Error: Neplatná odpověď ze serveru." },
        FailureCase { "MalformedJson", { HttpResponse::json(200, "<html>502 Bad Gateway</html>") },
                      LocalizedString::serverConnectionFailed, 1, "[TextProcessor] Error: " },
        FailureCase { "RetiredModel",
                      { HttpResponse::json(404, anthropicError("not_found_error", "model: claude-haiku-4-5")) },
                      LocalizedString::errorModelNotFound, 1, "[TextProcessor] Claude API error: 404 - ", { "claude-haiku-4-5", "textProcessingModel" } },
        FailureCase { "CreditBalanceTooLow",
                      { HttpResponse::json(400, anthropicError("invalid_request_error", "Your credit balance is too low to access the Anthropic API. Please go to Plans & Billing to upgrade or purchase credits.")) },
                      LocalizedString::errorCreditsExhausted, 1, "[TextProcessor] Error: Chyba API: 400" },
        FailureCase { "CutOffByMaxTokens",
                      { HttpResponse::json(200, R"({"type":"message","role":"assistant","content":[{"type":"text","text":"Dobrý den, posílám"}],"stop_reason":"max_tokens"})") },
                      LocalizedString::errorRewriteTruncated, 1, "[TextProcessor] Error: Přepis byl useknut limitem tokenů." },
        FailureCase { "Refusal", { HttpResponse::json(200, R"({"type":"message","role":"assistant","content":[],"stop_reason":"refusal"})") },
                      LocalizedString::errorRewriteRefused, 1, "[TextProcessor] Error: Model přepis odmítl." }),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(TextProcessorTest, AParameterTheModelRefusesIsLeftOutFromThenOn)
{
    const QByteArray noTemperature = R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.15 with this model. Only the default (1) value is supported.","type":"invalid_request_error","param":"temperature","code":"unsupported_value"}})";
    const QByteArray noEffort = R"({"error":{"message":"Unsupported value: 'reasoning_effort' does not support 'none' with this model. Supported values are: 'minimal', 'low', 'medium', and 'high'.","type":"invalid_request_error","param":"reasoning_effort","code":"unsupported_value"}})";
    state.setTextProcessingModelId(QStringLiteral("gpt-5-mini"));
    server.enqueue({ HttpResponse::json(400, noEffort), HttpResponse::json(400, noTemperature),
                     HttpResponse::json(200, openAIReply(QStringLiteral("Hotovo."))) });
    const QString text = QStringLiteral("hotovo");
    EXPECT_EQ(run(text, QStringLiteral("p"), true), QStringLiteral("Hotovo."));
    ASSERT_EQ(server.requestCount(), 3) << "sent again at once, no retry pause";
    EXPECT_TRUE(server.requests().at(0).json().object().contains("reasoning_effort"));
    const QJsonObject last = server.requests().at(2).json().object();
    EXPECT_FALSE(last.contains("reasoning_effort"));
    EXPECT_FALSE(last.contains("temperature"));
    // Its reasoning counts against the limit: room for it on top of the rewrite.
    EXPECT_EQ(last["max_completion_tokens"].toInt(),
              TextProcessor::tokenLimit(TextProcessor::constrainedUserMessage(text)) + TextProcessor::reasoningTokenAllowance);
    EXPECT_TRUE(toasts.errors.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] gpt-5-mini does not take \"temperature\"; sending without it")));

    // The next request leaves both out at once; another model is asked as usual.
    server.enqueue(HttpResponse::json(200, openAIReply(QStringLiteral("Znovu."))));
    EXPECT_EQ(run(text, QStringLiteral("p"), true), QStringLiteral("Znovu."));
    ASSERT_EQ(server.requestCount(), 4);
    EXPECT_FALSE(server.requests().at(3).json().object().contains("temperature"));
    state.setTextProcessingModelId(QStringLiteral("gpt-6-luna"));
    server.enqueue(HttpResponse::json(200, openAIReply(QStringLiteral("Jinak."))));
    EXPECT_EQ(run(text, QStringLiteral("p"), true), QStringLiteral("Jinak."));
    EXPECT_TRUE(server.requests().at(4).json().object().contains("temperature"));

    // Anthropic says it in the message.
    selectTextProcessingService(TextProcessingService::claude);
    server.enqueue({ HttpResponse::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"temperature is not supported for this model"}})"),
                     HttpResponse::json(200, claudeReply(QStringLiteral("Claude."))) });
    EXPECT_EQ(run(text, QStringLiteral("p"), true), QStringLiteral("Claude."));
    ASSERT_EQ(server.requestCount(), 7);
    EXPECT_FALSE(server.requests().at(6).json().object().contains("temperature"));
}

TEST_F(TextProcessorTest, TheTextBlockIsTakenWhateverComesBeforeIt)
{
    selectTextProcessingService(TextProcessingService::claude);
    server.enqueue(HttpResponse::json(200, R"({"type":"message","role":"assistant","content":[{"type":"thinking","thinking":"The user wants…","signature":"x"},{"type":"text","text":" Hotovo. "}],"stop_reason":"end_turn"})"));
    EXPECT_EQ(run(QStringLiteral("hotovo"), QStringLiteral("p"), true), QStringLiteral("Hotovo."));
    EXPECT_TRUE(toasts.errors.isEmpty());
}

TEST_F(TextProcessorTest, AKeyWithALineBreakIsNeverSent)
{
    // Stored with blanks and a line break around it (an older version saved keys as typed): trimmed.
    secrets.write(KeychainManager::serviceName, KeychainManager::openAIAccount, " " + openAIKey.toUtf8() + "\r\n");
    server.enqueue(HttpResponse::json(200, openAIReply(QStringLiteral("Dobře."))));
    EXPECT_EQ(run(QStringLiteral("dobře"), QStringLiteral("p"), true), QStringLiteral("Dobře."));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer " + openAIKey.toUtf8());
    EXPECT_FALSE(server.requests().first().hasHeader("X-Injected"));

    // A line break inside it: nothing is sent, the user is told, the text stays.
    secrets.write(KeychainManager::serviceName, KeychainManager::openAIAccount, openAIKey.toUtf8() + "\r\nX-Injected: 1");
    EXPECT_EQ(run(QStringLiteral("dobře"), QStringLiteral("p"), true), QStringLiteral("dobře"));
    VirtualClock::settle();
    EXPECT_EQ(server.requestCount(), 1);
    expectToast(LocalizedString::errorApiKeyInvalidCharacters);
}

TEST_F(TextProcessorTest, AServerThatDripsItsReplyIsCutOffByTheTotalLimit)
{
    server.enqueue({ HttpResponse::partial(HttpResponse::json(200, openAIReply(QStringLiteral("pomalu"))), 1), HttpResponse::hold() });
    auto result = test::launch(processor.process(QStringLiteral("text"), QStringLiteral("p"), true));
    ASSERT_TRUE(server.waitForRequests(1));
    // A byte every 10 s never lets the 30 s idle limit fire.
    for (int second = 10; second < 60; second += 10) {
        clock.advance(10s);
        ASSERT_FALSE(logs.contains(QStringLiteral("Timeout"))) << "after " << second << " s";
        server.sendMoreOfHeld(1);
        test::waitUntil([] { return false; }, 100);
    }
    clock.advance(10s);
    ASSERT_NO_FATAL_FAILURE(letTheRetryTimeOut(result));
    expectToast(LocalizedString::errorTimeout);
}

TEST_F(TextProcessorTest, ServerErrorIsRetriedOnceAfterOneSecond)
{
    server.enqueue({ HttpResponse::json(503, "busy"), HttpResponse::json(200, openAIReply(QStringLiteral("druhý pokus"))) });
    auto result = test::launch(processor.process(QStringLiteral("text"), QStringLiteral("p"), true));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("[TextProcessor] Server error 503, retrying in 1s...")); }));
    clock.advance(999ms);
    EXPECT_EQ(server.requestCount(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, QStringLiteral("druhý pokus"));
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_TRUE(toasts.errors.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] Completed in 1.00s, result: 11 chars")));
}

TEST_F(TextProcessorTest, SilentServerTimesOutAfterThirtySecondsTwice)
{
    server.enqueue({ HttpResponse::hold(), HttpResponse::hold() });
    auto result = test::launch(processor.process(QStringLiteral("text"), QStringLiteral("p"), true));
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(processor.isProcessing());
    clock.advance(29999ms);
    EXPECT_FALSE(logs.contains(QStringLiteral("Timeout")));
    clock.advance(1ms);
    ASSERT_NO_FATAL_FAILURE(letTheRetryTimeOut(result));
    expectToast(LocalizedString::errorTimeout);
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] Error: The request timed out.")));
    EXPECT_FALSE(processor.isProcessing());
}

TEST_F(TextProcessorTest, CancellingDuringTheRetryPauseShowsNoToast)
{
    server.enqueue(HttpResponse::json(500, "oops"));
    CancelSource cancel;
    auto result = test::launch(processor.process(QStringLiteral("text"), QStringLiteral("p"), true, cancel.token()));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("retrying in 1s...")); }));
    cancel.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, QStringLiteral("text"));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(toasts.errors.isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] Error: ")));
}

TEST_F(TextProcessorTest, CancellingAWaitingRequestAbortsIt)
{
    server.enqueue(HttpResponse::hold());
    CancelSource cancel;
    auto result = test::launch(processor.process(QStringLiteral("text"), QStringLiteral("p"), false, cancel.token()));
    ASSERT_TRUE(server.waitForRequests(1));
    cancel.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, QStringLiteral("text"));
    EXPECT_TRUE(toasts.errors.isEmpty());
}

TEST_F(TextProcessorTest, AHostThatIsNeitherHttpsNorLoopbackIsRefused)
{
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), QStringLiteral("http://api.example.com"));
    EXPECT_EQ(run(QStringLiteral("text"), QStringLiteral("p"), true), QStringLiteral("text"));
    expectToast(LocalizedString::serverConnectionFailed);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("[TextProcessor] Error: the service address in \"openAIBaseURL\"")));
}

TEST_F(TextProcessorTest, IsProcessingStaysOnWhileAnyRequestRuns)
{
    int changes = 0;
    QObject::connect(&processor, &TextProcessor::isProcessingChanged, [&] { ++changes; });
    server.enqueue({ HttpResponse::hold(), HttpResponse::hold() });
    auto first = test::launch(processor.process(QStringLiteral("a"), QStringLiteral("p"), true));
    auto second = test::launch(processor.process(QStringLiteral("b"), QStringLiteral("p"), true));
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_TRUE(processor.isProcessing());
    server.releaseHeld(HttpResponse::json(200, openAIReply(QStringLiteral("x"))));
    ASSERT_TRUE(test::waitUntil([&] { return first->has_value() && second->has_value(); }));
    EXPECT_FALSE(processor.isProcessing());
    EXPECT_EQ(changes, 2);
}

TEST(TextProcessorParts, ReformatterPromptAndUserMessage)
{
    const QString& prompt = TextProcessor::reformatterPrompt();
    EXPECT_EQ(prompt.size(), 1422);
    EXPECT_EQ(prompt.toUtf8().size(), 1455);
    EXPECT_EQ(prompt.count(u'\n'), 31);
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("You are a text reformatter. You receive raw dictated speech and reformat it.\n")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("\n\nFORMATTING TASK:\n")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("WRONG output: \"Ano, měli bychom to změnit.\" \u2190 THIS IS FORBIDDEN\n")));

    const QString message = TextProcessor::constrainedUserMessage(QStringLiteral("X"));
    EXPECT_TRUE(message.startsWith(QStringLiteral("<INPUT>\nX\n</INPUT>")));
    EXPECT_EQ(message.size(), 8 + 1 + 128);
    EXPECT_FALSE(message.endsWith(u'\n'));
}

TEST(TextProcessorParts, TokenLimitFollowsTheWrappedMessage)
{
    EXPECT_EQ(TextProcessor::tokenLimit(TextProcessor::constrainedUserMessage(QString(100, u'a'))), 1000);
    EXPECT_EQ(TextProcessor::tokenLimit(TextProcessor::constrainedUserMessage(QString(3000, u'a'))), 4096);
    EXPECT_EQ(TextProcessor::tokenLimit(QString(600, u'a')), 1200);
    // Characters, not UTF-16 units.
    EXPECT_EQ(TextProcessor::tokenLimit(QString(1000, u'a') + QStringLiteral("👍🏽")), 2002);
}

TEST(TextProcessorParts, ServicesAndModels)
{
    EXPECT_EQ(textProcessingServiceFromSetting(QStringLiteral("claude")), TextProcessingService::claude);
    EXPECT_EQ(textProcessingServiceFromSetting(QStringLiteral("Claude")), TextProcessingService::openai);
    EXPECT_EQ(textProcessingModels(TextProcessingService::claude),
              (QList<TextProcessingModel> { TextProcessingModel::claudeHaiku, TextProcessingModel::claudeSonnet }));
    EXPECT_EQ(textProcessingModels(TextProcessingService::openai),
              (QList<TextProcessingModel> { TextProcessingModel::gpt4oMini, TextProcessingModel::gpt4o }));
    EXPECT_EQ(textProcessingModelFromRawValue(QStringLiteral("claude-sonnet-4-6")), TextProcessingModel::claudeSonnet);
    EXPECT_EQ(textProcessingModelFromRawValue(QStringLiteral("gpt-4")), std::nullopt);
    EXPECT_EQ(textProcessingModelForDisplay(QStringLiteral("gpt-4")), TextProcessingModel::gpt4oMini);
    EXPECT_EQ(textProcessingModelDisplayName(TextProcessingModel::claudeHaiku),
              QStringLiteral("claude-haiku-4-5 \u2014 ") + LocalizationManager::shared().text(LocalizedString::modelCheaper));
    EXPECT_EQ(textProcessingModelRawValue(TextProcessingModel::gpt4oMini), QStringLiteral("gpt-6-luna"));
    EXPECT_EQ(textProcessingModelRawValue(TextProcessingModel::gpt4o), QStringLiteral("gpt-6.1-sol"));
}

TEST_F(TextProcessorTest, PickingAServiceResetsTheModel)
{
    selectTextProcessingService(TextProcessingService::claude);
    EXPECT_EQ(state.textProcessingService(), QStringLiteral("claude"));
    EXPECT_EQ(state.textProcessingModelId(), QStringLiteral("claude-haiku-4-5"));
    selectTextProcessingService(TextProcessingService::openai);
    EXPECT_EQ(state.textProcessingModelId(), QStringLiteral("gpt-6-luna"));
    // A model chosen in its setting is the one offered.
    defaults.setValue(QStringLiteral("anthropicCheaperModel"), QStringLiteral(" claude-haiku-5-5 "));
    selectTextProcessingService(TextProcessingService::claude);
    EXPECT_EQ(state.textProcessingModelId(), QStringLiteral("claude-haiku-5-5"));
}

TEST(ServiceHosts, OnlyHttpsOrLoopbackHttp)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://api.openai.com", true },   { "https://proxy.example.org:8443/openai", true },
        { "http://127.0.0.1:8080", true },    { "http://localhost:9", true },
        { "http://[::1]:8080", true },        { "http://127.3.4.5", true },
        { "http://api.openai.com", false },   { "http://10.0.0.1", false },
        { "ftp://127.0.0.1", false },         { "https://user:pw@api.openai.com", false },
        { "api.openai.com", false },          { "", false },
    };
    for (const auto& [url, permitted] : cases)
        EXPECT_EQ(service_hosts::isPermittedServiceUrl(QUrl(QString::fromLatin1(url))), permitted) << url;
}

TEST(ServiceHosts, DefaultsAreTheRealServices)
{
    MemoryDefaults defaults;
    ScopedInstall<UserDefaults> install(defaults);
    EXPECT_EQ(service_hosts::serviceUrl(service_hosts::openAIBaseURLKey, service_hosts::openAIDefaultBaseURL,
                                        QStringLiteral("/v1/chat/completions")),
              QUrl(QStringLiteral("https://api.openai.com/v1/chat/completions")));
    EXPECT_EQ(service_hosts::serviceUrl(service_hosts::anthropicBaseURLKey, service_hosts::anthropicDefaultBaseURL,
                                        QStringLiteral("/v1/messages")),
              QUrl(QStringLiteral("https://api.anthropic.com/v1/messages")));
    defaults.setValue(QStringLiteral("openAIBaseURL"), QStringLiteral("https://gateway.example.com/openai/"));
    EXPECT_EQ(service_hosts::serviceUrl(service_hosts::openAIBaseURLKey, service_hosts::openAIDefaultBaseURL,
                                        QStringLiteral("/v1/audio/transcriptions")),
              QUrl(QStringLiteral("https://gateway.example.com/openai/v1/audio/transcriptions")));
}

} // namespace
