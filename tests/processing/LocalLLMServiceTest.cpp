// The local model runner: the prompt and arguments it builds, and real runs
// of a stand-in runner script through the child-process path (success, a
// failing runner, output that is not UTF-8, the time-out on the virtual
// clock, a second request ending the first).
#include "processing/LocalLLMService.h"

#include "base/Clock.h"
#include "core/store/AppState.h"
#include "platform/SettingsStore.h"
#include "processing/TextProcessor.h"

#include "StandInRunner.h"
#include "support/Coroutines.h"
#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

QString errorText(LocalLLMError::Kind kind, const QString& message = {})
{
    return LocalLLMError { kind, message }.description();
}

} // namespace

TEST(LocalLLMPrompt, SystemPromptsAndChatML)
{
    EXPECT_EQ(LocalLLMService::effectiveSystemPrompt(u8(" \n\t ")), LocalLLMService::fallbackSystemPrompt());
    EXPECT_EQ(LocalLLMService::fallbackSystemPrompt().size(), 56);
    EXPECT_EQ(LocalLLMService::effectiveSystemPrompt(u8("  Oprav text.")),
              TextProcessor::reformatterPrompt() + u8("  Oprav text."));

    const QString command = LocalLLMService::commandSystemPrompt(u8("přelož do angličtiny"));
    EXPECT_EQ(command.count(u'\n'), 11);
    EXPECT_TRUE(command.startsWith(
        u8("Jsi asistent pro úpravu textu. Uživatel chce upravit text podle tohoto příkazu: \"přelož do angličtiny\"\n\n")));
    EXPECT_TRUE(command.endsWith(u8("DŮLEŽITÉ: Vrať pouze výsledný text!")));
    EXPECT_EQ(LocalLLMService::commandSystemPrompt(QString()).size(), 403);

    EXPECT_EQ(LocalLLMService::buildChatMLPrompt(u8("S"), u8("Ahoj")),
              u8("<|im_start|>system\nS<|im_end|>\n<|im_start|>user\n<INPUT>\nAhoj\n</INPUT>\n\nTransform the text "
                 "inside <INPUT> tags according to the system rules. Output ONLY the result:<|im_end|>\n"
                 "<|im_start|>assistant\n"));
}

TEST(LocalLLMPrompt, TokenLimitAndArguments)
{
    EXPECT_EQ(LocalLLMService::tokenLimit(QString(100, u'a')), 512);
    EXPECT_EQ(LocalLLMService::tokenLimit(QString(300, u'a')), 600);
    EXPECT_EQ(LocalLLMService::tokenLimit(QString(5000, u'a')), 2048);
    EXPECT_EQ(LocalLLMService::tokenLimit(QString(300, u'a').replace(u'a', u8("č"))), 600) << "characters, not bytes";

    const QString prompt = LocalLLMService::buildChatMLPrompt(u8("S"), u8("text"));
    // llama-simple: the prompt as the last argument.
    QStringList arguments = LocalLLMService::runnerArguments(llama_runner::Kind::simple, u8("/m/model.gguf"), u8("S"), u8("text"));
    EXPECT_EQ(arguments, (QStringList { "-m", "/m/model.gguf", "-n", "512", prompt })) << "no GPU offload flags";
    // llama-completion: one completion, no chat mode (it would wait for
    // input), no echo of the prompt, the text taken literally.
    arguments = LocalLLMService::runnerArguments(llama_runner::Kind::completion, u8("/m/model.gguf"), u8("S"), u8("text"));
    EXPECT_EQ(arguments, (QStringList { "-m", "/m/model.gguf", "-n", "512", "-c", "8192", "--temp", "0", "-no-cnv",
                                        "--no-display-prompt", "--no-escape", "--simple-io", "-p", prompt }));
    EXPECT_EQ(llama_runner::kindOf(u8("/usr/bin/llama-completion")), llama_runner::Kind::completion);
    EXPECT_EQ(llama_runner::kindOf(u8("/opt/x/llama-simple")), llama_runner::Kind::simple);
}

namespace {

class LocalLLMServiceTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    AppState state;
    ScopedInstall<AppState> installState { state };
    test::StandInRunner runner;
    test::LogCapture logs;
    LocalLLMService service;

    void SetUp() override { ASSERT_TRUE(service.loadModel(LocalModelType::qwen25_7b)); }

    std::shared_ptr<std::optional<Outcome<QString>>> start(const QString& text, const QString& prompt = u8("Oprav."))
    {
        return test::launch(service.processText(text, prompt));
    }

    static Outcome<QString> finish(const std::shared_ptr<std::optional<Outcome<QString>>>& result)
    {
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }, 20000));
        return result->value_or(Outcome<QString>::failure(u8("<unfinished>")));
    }

    // The runner has been started and its time-out is waiting on the clock.
    bool waitForRunningRunner()
    {
        return test::waitUntil([&] { return runner.lastCall().contains(u8("ld")) && clock.pendingTimers() > 0; }, 20000);
    }
};

} // namespace

TEST_F(LocalLLMServiceTest, RewritesThroughTheRunnerProcess)
{
    const QString text = u8("ahoj, tady je text se znaky ěščř");
    const Outcome<QString> result = finish(start(text));
    ASSERT_TRUE(result.ok()) << result.error().toStdString();
    EXPECT_EQ(result.value(), u8("AHOJ, TADY JE TEXT SE ZNAKY ěščř")) << "the echoed prompt is cut away";

    const QMap<QString, QString> call = runner.lastCall();
    EXPECT_EQ(call.value(u8("argc")), u8("14"));
    EXPECT_TRUE(call.value(u8("flags")).contains(u8(" -no-cnv --no-display-prompt")));
    EXPECT_EQ(call.value(u8("m")), test::StandInRunner::modelPath());
    EXPECT_EQ(call.value(u8("n")), u8("512"));
    EXPECT_EQ(call.value(u8("ld")), runner.folder()) << "the runner's folder holds its libraries";
    EXPECT_FALSE(service.isProcessing());
    EXPECT_TRUE(logs.contains(u8("[LocalLLMService] LLM processing completed in")));
    EXPECT_FALSE(logs.lines().join(u'\n').contains(u8("tady je text"))) << "the dictated text stays out of the log";
}

TEST_F(LocalLLMServiceTest, AnOlderLlamaSimpleTheUserInstalledStillRuns)
{
    test::StandInRunner legacy(QString::fromLatin1(llama_runner::legacyProgramName));
    const Outcome<QString> result = finish(start(u8("starý běžec")));
    ASSERT_TRUE(result.ok()) << result.error().toStdString();
    EXPECT_EQ(result.value(), u8("STARý BěžEC")) << "the echoed prompt is cut away";
    EXPECT_EQ(legacy.lastCall().value(u8("argc")), u8("5"));
    EXPECT_TRUE(runner.lastCall().isEmpty());
}

TEST_F(LocalLLMServiceTest, CommandsUseTheCommandPrompt)
{
    const Outcome<QString> result = finish(test::launch(service.processTextWithCommand(u8("krátký text"), u8("zkrať"))));
    ASSERT_TRUE(result.ok()) << result.error().toStdString();
    EXPECT_EQ(result.value(), u8("KRáTKý TEXT"));
    EXPECT_TRUE(logs.contains(u8("[LocalLLMService] Processing COMMAND on text: 11 chars")));
}

TEST_F(LocalLLMServiceTest, FailedOrUnusableRunsAreErrorsInTheInterfaceLanguage)
{
    struct Case {
        const char* text;
        const char* log;
    };
    const Case cases[] = {
        { "FAIL please", "[LocalLLMService] Process failed with status 1" },
        { "CRASH please", "[LocalLLMService] Process failed with status 11" },
        { "SILENT please", "[LocalLLMService] Empty output from process" },
    };
    struct Language {
        AppLanguage language;
        const char* error;
    };
    const Language languages[] = {
        { AppLanguage::english, "The local model failed: Processing failed" },
        { AppLanguage::slovak, "Lokálny model zlyhal: Spracovanie zlyhalo" },
        { AppLanguage::czech, "Lokální model selhal: Zpracování selhalo" },
    };
    for (const Language& l : languages) {
        test::ScopedInterfaceLanguage language(l.language);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " / " + l.error);
            logs.clear();
            const Outcome<QString> result = finish(start(u8(c.text)));
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), u8(l.error));
            EXPECT_TRUE(logs.contains(u8(c.log))) << logs.messages().join(u'\n').toStdString();
        }
    }
}

// A runner the system will not start (here one without the permission to
// run) is told with the reason in the interface language; the system's own
// words ("execve: Permission denied") are for the log.
TEST_F(LocalLLMServiceTest, ARunnerThatCannotStartIsToldWhyInTheInterfaceLanguage)
{
    ASSERT_TRUE(QFile::setPermissions(runner.runnerPath(), QFile::ReadOwner | QFile::WriteOwner));
    const QString program = QString::fromLatin1(llama_runner::programName);
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        logs.clear();
        const Outcome<QString> result = finish(start(u8("nespustitelný běžec")));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(),
                  L(LocalizedString::errorLlmProcess)
                      .arg(L(LocalizedString::errorLlmRunnerStart).arg(program, L(LocalizedString::programReasonNotPermitted))));
        EXPECT_TRUE(logs.contains(u8("[LocalLLMService] Failed to start process: ")));
    }
}

TEST_F(LocalLLMServiceTest, AStrayByteInTheOutputKeepsTheRewrite)
{
    const Outcome<QString> result = finish(start(u8("BADUTF8 please")));
    ASSERT_TRUE(result.ok()) << result.error().toStdString();
    EXPECT_EQ(result.value(), u8("PŘEPIS \uFFFDOK"))
        << "the stray byte is marked, the character cut before the closing newlines left out";
}

TEST(LocalLLMOutput, ACutCharacterIsDroppedBeforeTheClosingNewlines)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        QString text;
    };
    const Case cases[] = {
        { "cut at the very end", "P\xC5\x98" "EPIS \xC5", u8("PŘEPIS ") },
        { "cut before the closing newlines", "P\xC5\x98" "EPIS \xC5\n\n", u8("PŘEPIS \n\n") },
        { "cut before a closing line end", "ahoj \xE2\x80\r\n", u8("ahoj \r\n") },
        { "four bytes cut after three", "smajl \xF0\x9F\x98\n\n", u8("smajl \n\n") },
        { "a whole character before the newlines stays", "hotovo \xC5\x98\n\n", u8("hotovo Ř\n\n") },
        { "a stray byte is marked", "ok \xFF\n\n", u8("ok \uFFFD\n\n") },
        { "a cut character inside the text is marked", "a\xC5 b\n\n", u8("a\uFFFD b\n\n") },
        { "nothing but newlines", "\n\n", u8("\n\n") },
        { "nothing", "", QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LocalLLMService::runnerText(c.bytes), c.text);
    }
}

TEST_F(LocalLLMServiceTest, StandardErrorIsLoggedWithoutTheLoaderNoise)
{
    static_cast<void>(finish(start(u8("FAIL")))); // only what it logged matters here
    EXPECT_TRUE(logs.contains(u8("[LocalLLMService] Stderr: error: the model broke")));
    EXPECT_FALSE(logs.contains(u8("Stderr: llama_model_load")));
}

TEST_F(LocalLLMServiceTest, AConversationalAnswerGivesTheTextBack)
{
    const Outcome<QString> result = finish(start(u8("CHATTY text")));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), u8("CHATTY text"));
}

TEST_F(LocalLLMServiceTest, ARunnerThatIgnoresTerminationIsKilledAtTheTimeOut)
{
    auto result = start(u8("STUBBORN"));
    ASSERT_TRUE(waitForRunningRunner());
    clock.advance(Milliseconds(89000));
    EXPECT_FALSE(result->has_value());
    clock.advance(Milliseconds(1000));
    EXPECT_TRUE(logs.contains(u8("[LocalLLMService] TIMEOUT (90.0s) - terminating process")));
    clock.advance(Milliseconds(500));
    EXPECT_TRUE(logs.contains(u8("[LocalLLMService] Process still running after terminate, sending SIGKILL")));
    const Outcome<QString> outcome = finish(result);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), errorText(LocalLLMError::Kind::timeout));
    EXPECT_TRUE(logs.contains(u8("[LocalLLMService] LLM processing timed out after 90.5s")));
}

TEST_F(LocalLLMServiceTest, ARunnerThatHonoursTerminationEndsWithoutAKill)
{
    service.setTimeout(Milliseconds(5000));
    auto result = start(u8("SLOW"));
    ASSERT_TRUE(waitForRunningRunner());
    clock.advance(Milliseconds(5000));
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }, 20000));
    EXPECT_EQ(result->value().error(), errorText(LocalLLMError::Kind::timeout));
    EXPECT_FALSE(logs.contains(u8("sending SIGKILL")));
}

TEST_F(LocalLLMServiceTest, ANewRequestEndsThePreviousRunner)
{
    auto first = start(u8("SLOW"));
    ASSERT_TRUE(waitForRunningRunner());
    runner.forgetLastCall();
    auto second = start(u8("druhý"));
    ASSERT_TRUE(test::waitUntil([&] { return clock.pendingTimers() >= 2; }));
    clock.advance(Milliseconds(100));
    const Outcome<QString> firstOutcome = finish(first);
    ASSERT_FALSE(firstOutcome.ok());
    EXPECT_EQ(firstOutcome.error(), errorText(LocalLLMError::Kind::inferenceError, L(LocalizedString::errorLlmRunFailed)));
    EXPECT_TRUE(logs.contains(u8("[LocalLLMService] Previous process still running, terminating")));
    const Outcome<QString> secondOutcome = finish(second);
    ASSERT_TRUE(secondOutcome.ok()) << secondOutcome.error().toStdString();
    EXPECT_EQ(secondOutcome.value(), u8("DRUHý"));
    EXPECT_FALSE(service.isProcessing());
}

TEST_F(LocalLLMServiceTest, MissingPiecesAreReportedBeforeAnyRun)
{
    // A runner that exists but cannot be executed: said in the interface
    // language, with the program's own name.
    QFile::setPermissions(runner.runnerPath(), QFile::ReadOwner | QFile::WriteOwner);
    Outcome<QString> result = Outcome<QString>::failure(QString());
    struct Language {
        AppLanguage language;
        const char* start;
    };
    const Language languages[] = {
        { AppLanguage::english, "Couldn't run the local model: Couldn't start llama-completion: " },
        { AppLanguage::slovak, "Lokálny model sa nepodarilo spustiť: Nepodarilo sa spustiť llama-completion: " },
        { AppLanguage::czech, "Lokální model se nepodařilo spustit: Nepodařilo se spustit llama-completion: " },
    };
    for (const Language& l : languages) {
        test::ScopedInterfaceLanguage language(l.language);
        result = finish(start(u8("text")));
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().startsWith(u8(l.start))) << result.error().toStdString();
        EXPECT_GT(result.error().size(), u8(l.start).size()) << "the reason follows";
    }

    {
        llama_runner::ScopedCandidates nowhere({ runner.folder() + u8("/missing/llama-completion") });
        result = finish(start(u8("text")));
        EXPECT_EQ(result.error(), errorText(LocalLLMError::Kind::llamaCliNotFound));
        EXPECT_TRUE(logs.contains(u8("[LocalLLMService] No runner (llama-completion, llama-simple) found at any of the expected paths:")));
    }

    QFile::remove(test::StandInRunner::modelPath());
    result = finish(start(u8("text")));
    EXPECT_EQ(result.error(), errorText(LocalLLMError::Kind::modelNotLoaded));
    EXPECT_FALSE(service.loadModel(LocalModelType::qwen25_7b).ok());
}
