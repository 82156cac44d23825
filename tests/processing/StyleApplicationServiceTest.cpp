// Rewriting by a preset: which provider may serve, and what the caller gets
// when none can. The online provider is the real text processor talking to
// the loopback server.
#include "processing/StyleApplicationService.h"

#include "core/store/AppState.h"
#include "base/Clock.h"
#include "core/system/KeychainManager.h"
#include "platform/AppShell.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/HttpTransfer.h"
#include "processing/TextProcessor.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/LoopbackServiceEnvironment.h"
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
        }
        if (c.requestSent) {
            const QString system = server.requests().last().json()["messages"][0]["content"].toString();
            EXPECT_TRUE(system.startsWith(TextProcessor::reformatterPrompt())) << "the constrained form";
        }
        EXPECT_EQ(service.isAvailable(), c.available);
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
