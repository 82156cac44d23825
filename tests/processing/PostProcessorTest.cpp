// The post-processor's repairs of a model's rewrite, as tables of Czech texts.
#include "processing/PostProcessor.h"

#include "core/store/AppState.h"
#include "platform/SettingsStore.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << '"' << c.input << '"';
}

QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

class CapitalizeSentences : public ::testing::TestWithParam<TextCase> { };

TEST_P(CapitalizeSentences, RaisesTheFirstLetterOfEachSentence)
{
    EXPECT_EQ(PostProcessor::capitalizeSentences(u8(GetParam().input)), u8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapitalizeSentences,
    ::testing::Values(TextCase { "", "" }, TextCase { "hello. world. Foo.", "Hello. World. Foo." },
                      TextCase { "ahoj! jak se máš? dobře", "Ahoj! Jak se máš? Dobře" },
                      TextCase { "  čau.\nžluťoučký kůň", "  Čau.\nŽluťoučký kůň" },
                      TextCase { "... a pak. 3 jablka", "... A pak. 3 jablka" },
                      // A decimal point, an address or an ordinal number ends no sentence.
                      TextCase { "cena je 3.5 kg", "Cena je 3.5 kg" }, TextCase { "1. ledna", "1. ledna" },
                      TextCase { "schůzka je 1. ledna. potom oběd", "Schůzka je 1. ledna. Potom oběd" },
                      TextCase { "pište na jan.novak@example.cz", "Pište na jan.novak@example.cz" }));

class RemoveDuplicates : public ::testing::TestWithParam<TextCase> { };

TEST_P(RemoveDuplicates, DropsRepeatedWordsAndATrailingRepeat)
{
    EXPECT_EQ(PostProcessor::removeRepeatingTrailingPhrase(PostProcessor::removeDuplicateWords(u8(GetParam().input))),
              u8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoveDuplicates,
    ::testing::Values(TextCase { "the the The end", "the end" }, TextCase { "slovo, slovo", "slovo, slovo" },
                      TextCase { "to je to je", "to je" }, TextCase { "Je to dobré je to dobré", "Je to dobré" },
                      TextCase { "a  b", "a  b" }, TextCase { "a   b", "a  b" },
                      TextCase { "jedna dva tři", "jedna dva tři" },
                      // From 8 words on, at most 4 repeated words are dropped.
                      TextCase { "jedna dva tři čtyři pět jedna dva tři čtyři pět",
                                 "jedna dva tři čtyři pět jedna dva tři čtyři pět" },
                      TextCase { "dnes jsme byli v kině v kině", "dnes jsme byli v kině" }));

class CzechCorrections : public ::testing::TestWithParam<TextCase> { };

TEST_P(CzechCorrections, PutsTheDiacriticsBack)
{
    EXPECT_EQ(PostProcessor::applyCzechCorrections(u8(GetParam().input)), u8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CzechCorrections,
    ::testing::Values(TextCase { "", "" }, TextCase { "prosim,", "prosím," }, TextCase { "„neni“", "„není“" },
                      TextCase { "v utery nebo ve streda", "v úterý nebo ve středa" },
                      TextCase { "Neni to tak. Dekuji!", "Není to tak. Děkuji!" },
                      TextCase { "muzeme jeste muzeme jeste", "můžeme ještě" },
                      TextCase { "nemuzeme\npatek", "nemuzeme\npatek" }, TextCase { "potomek", "potomek" }));

class PostProcessorTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    AppState state;
    ScopedInstall<AppState> installState { state };

    void setDictionary(std::initializer_list<std::pair<const char*, bool>> words)
    {
        QList<DictionaryEntry> entries;
        for (const auto& [word, enabled] : words) {
            DictionaryEntry entry;
            entry.word = u8(word);
            entry.isEnabled = enabled;
            entries.append(entry);
        }
        state.setDictionary(entries);
    }
};

} // namespace

TEST_F(PostProcessorTest, KnowsTheDictionaryAsItWasWhenMade)
{
    setDictionary({ { "Ostrava", true }, { "iPhone", false } });
    test::LogCapture logs;
    ProperNounManager nouns;
    EXPECT_EQ(nouns.knownProperNouns(), (QSet<QString> { u8("Ostrava"), u8("iPhone"), u8("IPhone") }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[ProperNounManager] Loaded 3 proper nouns from dictionary")));

    setDictionary({ { "Brno", true } });
    PostProcessor processor(&nouns);
    EXPECT_EQ(processor.process(u8("jedu z brno do ostrava"), QString()), u8("Jedu z brno do Ostrava"));
}

TEST_F(PostProcessorTest, TakesProperNounsFromTheMiddleOfTheSpeakersSentences)
{
    ProperNounManager nouns;
    struct Case {
        const char* original;
        QSet<QString> expected;
    };
    const Case cases[] = {
        { "Včera jsem potkal Petra. Petr byl rád.", { u8("Petra") } },
        { "řekl: Nazdar, kamaráde", { u8("Nazdar") } },
        { "první řádek\nDruhý řádek", { u8("Druhý") } },
        { "Akcie USA a NASDAQ rostly", { u8("NASDAQ") } },
        { "Jedu do Prahy ! Tam", { u8("Prahy") } },
        { "  Úvod bez tečky", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.original);
        EXPECT_EQ(nouns.extract(u8(c.original)), c.expected);
    }
}

TEST_F(PostProcessorTest, EnforcesDictionarySpellingsOnWholeWordsOnly)
{
    setDictionary({ { "Ostrava", false }, { "iPhone", true } });
    ProperNounManager nouns;
    PostProcessor processor(&nouns);
    EXPECT_EQ(processor.process(u8("jedu do ostrava, OSTRAVA a ostravak."), QString()),
              u8("Jedu do Ostrava, Ostrava a ostravak."));
    EXPECT_EQ(processor.process(u8("mám nový IPHONE a iphone."), QString()), u8("Mám nový iPhone a iPhone."))
        << "the dictionary's own spelling wins over its capitalised form";
}

TEST_F(PostProcessorTest, RepairsARewriteInOrder)
{
    ProperNounManager nouns;
    PostProcessor processor(&nouns);
    test::LogCapture logs;
    const QString result = processor.process(u8("ahoj, pise vam jan novak z firmy acme. dekuji dekuji za odpoved"),
                                             u8("ahoj píše vám Jan Novák z firmy Acme děkuji za odpověď"));
    EXPECT_EQ(result, u8("Ahoj, pise vam Jan novak z firmy Acme. Děkuji za odpoved"));
    const QStringList expectedOrder {
        QStringLiteral("[PostProcessor] Starting post-processing"),
        u8("[PostProcessor] Original text: 54 chars"),
        u8("[PostProcessor] LLM output: 63 chars"),
        u8("[PostProcessor] Detected 3 proper nouns in original text"),
        u8("[ProperNounManager] Fixed capitalization: 'acme' → 'Acme'"),
        u8("[ProperNounManager] Fixed capitalization: 'jan' → 'Jan'"),
        u8("[PostProcessor] Removed 1 duplicate word(s)"),
        u8("[PostProcessor] Applied 1 Czech correction(s)"),
        u8("[PostProcessor] Final result: 56 chars"),
    };
    int at = -1;
    for (const QString& line : expectedOrder) {
        const int found = int(logs.messages().indexOf(line));
        EXPECT_GT(found, at) << line.toStdString();
        at = found;
    }
}
