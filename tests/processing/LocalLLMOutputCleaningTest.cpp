// Cleaning the local runner's output: a table of outputs and what is left of them.
#include "processing/LocalLLMService.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

struct CleaningCase {
    const char* output;
    const char* original;
    const char* expected;
};

void PrintTo(const CleaningCase& c, std::ostream* os)
{
    *os << '"' << c.output << '"';
}

class CleanOutput : public ::testing::TestWithParam<CleaningCase> { };

} // namespace

TEST_P(CleanOutput, KeepsOnlyTheRewrite)
{
    const CleaningCase& c = GetParam();
    EXPECT_EQ(LocalLLMService::cleanOutput(QString::fromUtf8(c.output), QString::fromUtf8(c.original)),
              QString::fromUtf8(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanOutput,
    ::testing::Values(
        // Turn markers and trailers.
        CleaningCase { "<|im_start|>assistant\nAhoj světe.<|im_end|>", "x", "Ahoj světe." },
        CleaningCase { "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\n<INPUT>\nahoj\n</INPUT>\n\nTransform"
                       "<|im_end|>\n<|im_start|>assistant\nAhoj.<|im_end|>\n<|im_end|> konec",
                       "ahoj", "Ahoj." },
        CleaningCase { "<start_of_turn>model\nDobrý den<end_of_turn>", "x", "Dobrý den" },
        CleaningCase { "Ahoj\n\n> EOF by user", "x", "Ahoj" },
        CleaningCase { "<s>Text bez značek</s> [end of text]", "x", "Text bez značek" },
        // Output tags.
        CleaningCase { "<output>Ahoj</output> navíc", "x", "Ahoj" },
        CleaningCase { "</OUTPUT> x <OUTPUT>", "vstup", "vstup" },
        CleaningCase { "</OUTPUT> xyz <OUTPUT>", "vstup", "xyz" },
        // Preambles and quotes.
        CleaningCase { "Here is the translated text: Hello there", "x", "Hello there" },
        CleaningCase { "Zde je “Ahoj”", "x", "Ahoj”" }, CleaningCase { "“Ahoj”", "x", "Ahoj" },
        CleaningCase { "Upravený text: Dobrý večer", "x", "Dobrý večer" },
        CleaningCase { "\"", "původní", "původní" },
        CleaningCase { "Tady jedna věc chybí", "x", "Tady jedna věc chybí" },
        CleaningCase { "A\n\n\n\n\nB", "x", "A\n\nB" },
        // Role labels go with their colon; words that only begin like one stay.
        CleaningCase { "Assistant: Dobrý den", "x", "Dobrý den" },
        CleaningCase { "Users need a password", "x", "Users need a password" },
        CleaningCase { "System: Hotovo", "x", "Hotovo" },
        // Replies instead of rewrites give the input back.
        CleaningCase { "Co chcete udělat?", "vstup", "vstup" },
        CleaningCase { "Tohle potřebujete vědět", "vstup", "vstup" }, CleaningCase { "OK", "vstup", "vstup" },
        CleaningCase { "Ano", "vstup", "Ano" },
        CleaningCase { "Ahoj, jak se máte? Mohu pomoci?", "Ahoj", "Ahoj" },
        CleaningCase { "Ahoj, jak se máte. Mohu pomoci.", "Ahoj", "Ahoj, jak se máte. Mohu pomoci." }));

TEST(CleanOutputLog, SaysWhatItDidInCountsOnly)
{
    test::LogCapture logs;
    LocalLLMService::cleanOutput(QStringLiteral("  Co chcete?  "), QStringLiteral("tajné"));
    EXPECT_EQ(logs.messages(), (QStringList {
                                   QStringLiteral("[LocalLLMService] cleanOutput START"),
                                   QStringLiteral("[LocalLLMService]   - Raw output: 14 chars"),
                                   QStringLiteral("[LocalLLMService]   - Original text: 5 chars"),
                                   QStringLiteral("[LocalLLMService] Detected conversational response, returning original text"),
                                   QStringLiteral("[LocalLLMService] cleanOutput END - final result: 5 chars"),
                               }));
}
