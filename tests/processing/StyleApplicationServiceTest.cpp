// Rewriting by a preset: which provider may serve, and what the caller gets
// when none can. The online provider is the real text processor talking to
// the loopback server.
#include "processing/StyleApplicationService.h"

#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "base/Clock.h"
#include "core/system/KeychainManager.h"
#include "platform/AppShell.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/HttpTransfer.h"
#include "processing/LocalLLMService.h"
#include "processing/LocalModelManager.h"
#include "processing/PostProcessor.h"
#include "processing/TextProcessor.h"

#include "StandInRunner.h"
#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/PromptingKeyring.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

using namespace parlen;
using test::HttpResponse;

namespace {

QByteArray openAIReply(const QString& content)
{
    const QJsonObject reply { { "choices", QJsonArray { QJsonObject { { "message", QJsonObject { { "role", "assistant" }, { "content", content } } } } } } };
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

class StyleApplicationServiceTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    TextProcessor processor;
    ScopedInstall<TextProcessor> installProcessor { processor };
    StyleApplicationService service;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(serveOpenAIFromLoopback());
        ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::openAIAccount, QStringLiteral("sk-style-test")));
    }

    Outcome<QString> apply(const QString& prompt, const QString& text)
    {
        Preset preset;
        preset.name = QStringLiteral("Úprava");
        preset.systemPrompt = prompt;
        auto result = test::launch(service.applyStyle(preset, text));
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        return result->value_or(Outcome<QString>::failure(QStringLiteral("<unfinished>")));
    }
};

} // namespace

TEST_F(StyleApplicationServiceTest, ChoosesAProviderOrSaysWhyNoneCanServe)
{
    struct Case {
        const char* name;
        const char* prompt;
        bool offline;
        const char* service;
        // Expected.
        bool requestSent;
        std::optional<QString> text;
        std::optional<StyleApplicationError::Kind> error;
        bool available;
    };
    const QString input = QStringLiteral("posílám zprávu");
    const Case cases[] = {
        { "blank prompt", " \n ", false, "openai", false, input, std::nullopt, true },
        { "online", "Uprav text.", false, "openai", true, QStringLiteral("Posílám zprávu."), std::nullopt, true },
        { "offline", "Uprav text.", true, "openai", false, std::nullopt, StyleApplicationError::Kind::offlineProviderUnavailable,
          false },
        { "no key for the selected service", "Uprav text.", false, "claude", false, std::nullopt,
          StyleApplicationError::Kind::noProviderAvailable, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.setOfflineModeEnabled(c.offline);
        state.setTextProcessingService(QString::fromUtf8(c.service));
        const int requestsBefore = int(server.requests().size());
        if (c.requestSent)
            server.enqueue(HttpResponse::json(200, openAIReply(QStringLiteral("Posílám zprávu."))));

        const Outcome<QString> result = apply(QString::fromUtf8(c.prompt), input);
        EXPECT_EQ(int(server.requests().size()) - requestsBefore, c.requestSent ? 1 : 0);
        if (c.text) {
            ASSERT_TRUE(result.ok()) << result.error().toStdString();
            EXPECT_EQ(result.value(), *c.text);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), (StyleApplicationError { *c.error, {} }.description()));
            // What the user is told: what is missing, as the dictation and the command mode say it.
            EXPECT_EQ(styleFailureMessage(result.error()),
                      L(c.offline ? LocalizedString::errorLocalModelHint : LocalizedString::errorApiKeyAndOfflineUnavailable));
        }
        if (c.requestSent) {
            const QString system = server.requests().last().json()["messages"][0]["content"].toString();
            EXPECT_TRUE(system.startsWith(TextProcessor::reformatterPrompt())) << "the constrained form";
        }
        EXPECT_EQ(service.isAvailable(), c.available);
    }
}

// A style applied while the keyring asks to be unlocked (the panel's
// Reformat, a record's restyle): the key is awaited and the interface goes on
// meanwhile; availability never asks the keyring. Once the prompt is
// answered the text is rewritten, or the application fails with the locked
// keyring named, not a missing key.
TEST_F(StyleApplicationServiceTest, TheKeyIsAwaitedAndALockedOneIsToldAsLocked)
{
    for (const bool unlock : { true, false }) {
        SCOPED_TRACE(unlock ? "unlocked" : "the prompt cancelled");
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        ASSERT_TRUE(KeychainManager::shared().save(KeychainManager::openAIAccount, QStringLiteral("sk-style-test")));
        if (unlock)
            server.enqueue(HttpResponse::json(200, openAIReply(QStringLiteral("Posílám zprávu."))));
        Preset preset;
        preset.name = QStringLiteral("Úprava");
        preset.systemPrompt = QStringLiteral("Uprav text.");
        auto result = test::launch(service.applyStyle(preset, QStringLiteral("posílám zprávu")));
        ASSERT_TRUE(test::waitUntil([&] { return keyring.waiting() == 1; }));
        EXPECT_TRUE(keyring.interfaceGoesOnWhileAsking());
        EXPECT_FALSE(result->has_value());
        EXPECT_TRUE(service.isAvailable()) << "a key not read yet is not a missing one";

        keyring.answerPrompt(unlock);
        ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
        if (unlock) {
            ASSERT_TRUE((*result)->ok()) << (*result)->error().toStdString();
            EXPECT_EQ((*result)->value(), QStringLiteral("Posílám zprávu."));
            continue;
        }
        ASSERT_FALSE((*result)->ok());
        EXPECT_EQ((*result)->error(), (StyleApplicationError { StyleApplicationError::Kind::keyLocked, {} }.description()));
        EXPECT_EQ(styleFailureMessage((*result)->error()),
                  L(LocalizedString::errorKeyringLockedMessage).arg(QStringLiteral("OpenAI")));
        EXPECT_FALSE(service.isProcessing());
    }
}

TEST_F(StyleApplicationServiceTest, CancellingEndsTheRequestAndTheApplicationFails)
{
    server.enqueue(HttpResponse::hold());
    Preset preset;
    preset.name = QStringLiteral("Úprava");
    preset.systemPrompt = QStringLiteral("Uprav text.");
    CancelSource cancel;
    auto result = test::launch(service.applyStyle(preset, QStringLiteral("posílám zprávu"), cancel.token()));
    ASSERT_TRUE(server.waitForRequests(1));
    cancel.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_FALSE((*result)->ok()) << "a cancelled rewrite is no result";
    EXPECT_FALSE(processor.isProcessing());
    EXPECT_FALSE(logs.contains(QStringLiteral("Style application completed")));
}

namespace {

// The offline provider runs the stand-in runner; the local services are the
// test's own, so nothing is remembered between tests.
class OfflineStyleTest : public StyleApplicationServiceTest {
protected:
    test::StandInRunner runner;
    LocalLLMService llm;
    ScopedInstall<LocalLLMService> installLlm { llm };
    LocalModelManager manager;
    ScopedInstall<LocalModelManager> installManager { manager };
    ProperNounManager nouns;
    ScopedInstall<ProperNounManager> installNouns { nouns };
    PostProcessor postProcessor { &nouns };
    ScopedInstall<PostProcessor> installPostProcessor { postProcessor };
};

} // namespace

TEST_F(OfflineStyleTest, RewritesWithTheLocalModelAndRepairsTheOutput)
{
    state.setOfflineModeEnabled(true);
    EXPECT_TRUE(service.isAvailable());
    std::vector<bool> processing;
    QObject::connect(&service, &StyleApplicationService::isProcessingChanged, [&] { processing.push_back(service.isProcessing()); });

    const Outcome<QString> result = apply(QStringLiteral("Uprav text."), QStringLiteral("dnes píšu Petrovi petrovi"));
    ASSERT_TRUE(result.ok()) << result.error().toStdString();
    EXPECT_EQ(result.value(), QStringLiteral("DNES PíšU Petrovi")) << "the runner's output, post-processed";
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(processing, (std::vector<bool> { true, false }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[StyleApplicationService] Using offline provider")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[OfflineTextProvider] Text processing completed successfully")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalModelManager] Model loaded successfully: Standardní")));
}

TEST_F(OfflineStyleTest, OnlineWithoutAKeyFallsBackToTheLocalModel)
{
    state.setTextProcessingService(QStringLiteral("claude"));
    const Outcome<QString> result = apply(QStringLiteral("Uprav text."), QStringLiteral("ahoj"));
    ASSERT_TRUE(result.ok()) << result.error().toStdString();
    EXPECT_EQ(result.value(), QStringLiteral("AHOJ"));
    // (Known once the keyring answered: availability never asks it.)
    EXPECT_FALSE(service.isAvailable()) << "availability follows the online provider in online mode";
    EXPECT_TRUE(logs.contains(QStringLiteral("[StyleApplicationService] Online provider not available, trying offline")));
}

TEST_F(OfflineStyleTest, AFailedLocalRunIsAProcessingFailure)
{
    state.setOfflineModeEnabled(true);
    Outcome<QString> result = apply(QStringLiteral("Uprav text."), QStringLiteral("FAIL"));
    ASSERT_FALSE(result.ok());
    const QString inference = LocalLLMError { LocalLLMError::Kind::inferenceError, L(LocalizedString::errorLlmRunFailed) }.description();
    EXPECT_EQ(result.error(), (StyleApplicationError { StyleApplicationError::Kind::processingFailed, inference }.description()));
    EXPECT_EQ(styleFailureMessage(result.error()), inference) << "the user is told the local model's own words";
    EXPECT_FALSE(service.isProcessing());

    // Without a runner anywhere the offline provider is not available at all.
    llama_runner::ScopedCandidates nowhere({ runner.folder() + QStringLiteral("/none/llama-completion") });
    result = apply(QStringLiteral("Uprav text."), QStringLiteral("ahoj"));
    EXPECT_EQ(result.error(), (StyleApplicationError { StyleApplicationError::Kind::offlineProviderUnavailable, {} }.description()));
    EXPECT_TRUE(logs.contains(QStringLiteral("[OfflineTextProvider] llama.cpp runner not found")));
    EXPECT_EQ(styleFailureMessage(result.error()), L(LocalizedString::errorLlmCliNotFound))
        << "the model is there, the runner not";
    EXPECT_FALSE(service.isAvailable());
}
