#include "processing/InlineVoiceCommands.h"

#include <gtest/gtest.h>


using namespace parlen;

namespace {

struct CommandCase {
    const char* text;
    const char* previous;
    const char* expected;
    std::vector<int> deletions; // expected deleteCharacters counts, in order
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << '"' << c.text << "\" after \"" << c.previous << '"';
}

class InlineCommands : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override { InlineVoiceCommands::setBulletListActive(false); }
    void TearDown() override { InlineVoiceCommands::setBulletListActive(false); }
};

TEST_P(InlineCommands, AppliesSpokenEdits)
{
    const CommandCase& c = GetParam();
    const auto result = InlineVoiceCommands::process(QString::fromUtf8(c.text), QString::fromUtf8(c.previous));
    EXPECT_EQ(result.text.toStdString(), c.expected);
    std::vector<int> counts;
    for (const ExternalAction& a : result.actions) {
        EXPECT_EQ(a.kind, ExternalAction::Kind::deleteCharacters);
        counts.push_back(a.count);
    }
    EXPECT_EQ(counts, c.deletions);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, InlineCommands,
    ::testing::Values(
        CommandCase { "Ahoj nový řádek světe", "", "Ahoj\nsvěte", {} },
        CommandCase { "Ahoj nový odstavec světe", "", "Ahoj\n\nsvěte", {} },
        CommandCase { "Ahoj světe smaž poslední slovo", "", "Ahoj", {} },
        CommandCase { "Jedna dva tři smaž poslední dvě slova", "", "Jedna", {} },
        CommandCase { "Jedna. Dva. Tři smaž poslední dvě věty", "", "Jedna.", {} },
        CommandCase { "Jedna. Dva. smaž poslední větu a dál", "", "Jedna. a dál", {} },
        CommandCase { "Tohle pryč smaž všechno a tohle zůstane", "", "a tohle zůstane", {} },
        CommandCase { "Text smaž to", "", "", {} },
        CommandCase { "smaž poslední 0 slov", "", "smaž poslední 0 slov", {} },
        CommandCase { "Jedna dva tři smaž poslední slovo čtyři nový řádek pět", "", "Jedna dva čtyři\npět", {} },
        CommandCase { "Bez příkazů   ", "", "Bez příkazů", {} },
        // Replacements: first case- and diacritic-insensitive occurrence, inserted as spoken.
        CommandCase { "Mám psa a Pes je hodný změň pes na kočka", "", "Mám psa a kočka je hodný", {} },
        CommandCase { "Ahoj Petře nahraď petre za Pavle", "", "Ahoj Pavle", {} },
        // A replacement with nothing to replace (not even in the previous insertion,
        // which is no longer ours) is what was said: every word stays.
        CommandCase { "Ahoj změň kočku na psa", "Kočku mám rád", "Ahoj změň kočku na psa", {} },
        CommandCase { "prosím změň termín na pondělí.", "", "prosím změň termín na pondělí.", {} },
        CommandCase { "Nahraď nám to za týden nový řádek díky", "", "Nahraď nám to za týden\ndíky", {} },
        // Deletions reaching into the previous insertion.
        CommandCase { "smaž poslední slovo", "Dobrý den", "", { 3 } },
        CommandCase { "smaž poslední slovo", "", "", {} },
        CommandCase { "smaž všechno", "Ahoj, Petře!", "", { 12 } },
        CommandCase { "smaž poslední 2 věty", "Jedna. Dva. Tři.", "", { 10 } },
        // Several deletions share the previous insertion: never more than it holds.
        CommandCase { "smaž poslední slovo smaž poslední slovo", "Dobrý den", "", { 3, 6 } },
        CommandCase { "smaž všechno smaž všechno", "Ahoj, Petře!", "", { 12 } },
        CommandCase { "smaž poslední slovo smaž všechno smaž poslední větu", "Dobrý den", "", { 3, 6 } },
        // The leading space of an insertion does not shift the count.
        CommandCase { "smaž poslední větu", " Ahoj. Jak se máš?", "", { 12 } },
        // Characters, not UTF-16 units.
        CommandCase { "smaž poslední slovo", "Super 👍🏽", "", { 1 } },
        // Command words only as whole words.
        CommandCase { "Prosím nesmaž to", "Ahoj", "Prosím nesmaž to", {} },
        CommandCase { "smaž tohle slovo", "Ahoj", "smaž tohle slovo", {} },
        // Commands after commands: each works on what the earlier ones left.
        CommandCase { "a  b\tc smaž poslední slovo nový řádek d  e smaž poslední slovo smaž poslední slovo f", "", "a f", {} },
        CommandCase { "a b c smaž poslední slovo x\ty smaž poslední slovo", "", "a b x", {} },
        CommandCase { "Pes a pes změň pes na kočka\nPes změň pes na myš\nkonec", "", "kočka a myš \nPes \nkonec", {} },
        CommandCase { "nový řádek Jedna. Dva smaž poslední větu tři", "", "Jedna. tři", {} },
        CommandCase { "Jedna smaž poslední slovo smaž poslední větu", "Ahoj. Čau.", "", { 5 } }));

TEST_F(InlineCommands, BulletedListSpansDictationsUntilEnded)
{
    auto r = InlineVoiceCommands::process(QStringLiteral("odrážkový seznam jablka nový řádek hrušky konec seznamu"), {});
    EXPECT_EQ(r.text, QStringLiteral("• jablka\n• hrušky"));
    EXPECT_FALSE(InlineVoiceCommands::bulletListActive());

    r = InlineVoiceCommands::process(QStringLiteral("Nákup odrážkový seznam mléko"), {});
    EXPECT_EQ(r.text, QStringLiteral("Nákup\n• mléko"));
    EXPECT_TRUE(InlineVoiceCommands::bulletListActive());
    r = InlineVoiceCommands::process(QStringLiteral("chléb nový odstavec máslo"), {});
    EXPECT_EQ(r.text, QStringLiteral("chléb\n\n• máslo"));
    r = InlineVoiceCommands::process(QStringLiteral("konec odrážkového seznamu nový řádek Hotovo"), {});
    EXPECT_EQ(r.text, QStringLiteral("\nHotovo"));
    EXPECT_FALSE(InlineVoiceCommands::bulletListActive());
}

TEST(InlineVoiceCommandsParts, ParseNumber)
{
    const std::vector<std::pair<const char*, std::optional<int>>> cases = {
        { "3", 3 },      { "+3", 3 },       { "-1", std::nullopt }, { "0", std::nullopt },  { "dvě", 2 },
        { "tři", 3 },    { "Čtyři", 4 },    { "pět", 5 },           { "deset", 10 },        { "jedna", std::nullopt },
        { "slovo", std::nullopt }, { "99999999999", std::nullopt },
    };
    for (const auto& [word, expected] : cases)
        EXPECT_EQ(InlineVoiceCommands::parseNumber(QString::fromUtf8(word)), expected) << word;
}

TEST(InlineVoiceCommandsParts, DeleteLastSentences)
{
    struct Case {
        const char* text;
        int count;
        const char* expected;
    };
    const Case cases[] = {
        { "Jedna. Dva", 1, "Jedna." },   { "Jedna. Dva.", 1, "Jedna." }, { "Bez tečky", 1, "" },
        { "A. B. C.", 5, "" },           { "  \n ", 1, "  \n " },         { "A! B? C.", 2, "A!" },
        // A count below 1 deletes nothing (it used to read past the end).
        { "Jedna. Dva", 0, "Jedna. Dva" }, { "Jedna. Dva.", -1, "Jedna. Dva." },
    };
    for (const Case& c : cases)
        EXPECT_EQ(InlineVoiceCommands::deleteLastSentences(QString::fromUtf8(c.text), c.count).toStdString(), c.expected)
            << c.text;
}

TEST(InlineVoiceCommandsParts, DeleteLastWordsRebuildsWithSingleSpaces)
{
    EXPECT_EQ(InlineVoiceCommands::deleteLastWords(QStringLiteral("A  b\tc d"), 1), QStringLiteral("A b c "));
    EXPECT_EQ(InlineVoiceCommands::deleteLastWords(QStringLiteral("A b"), 9), QString());
    EXPECT_EQ(InlineVoiceCommands::deleteLastWords(QStringLiteral("   "), 1), QStringLiteral("   "));
}

// Long texts full of commands come out right (their speed is measured in
// bench/inline_commands_bench.cpp).
TEST(InlineVoiceCommandsParts, LongTextsFullOfCommandsComeOutRight)
{
    InlineVoiceCommands::setBulletListActive(false);
    QString lines;
    for (int i = 0; i < 1000; ++i)
        lines += QStringLiteral("slovo nový řádek ");
    QString deletions;
    while (deletions.size() < 120000)
        deletions += QStringLiteral("jedna dva smaž poslední slovo ");
    QString replacements;
    while (replacements.size() < 120000)
        replacements += QStringLiteral("text a pes změň pes na kočka\n");
    QString mixed;
    while (mixed.size() < 120000)
        mixed += QStringLiteral("Věta jedna. Věta dva smaž poslední větu nový odstavec tři čtyři smaž poslední 2 slova ");

    const auto newLines = InlineVoiceCommands::process(lines, {});
    EXPECT_EQ(newLines.text.count(u'\n'), 1000);
    const auto deleted = InlineVoiceCommands::process(deletions, QStringLiteral("Předchozí text"));
    EXPECT_EQ(deleted.text.count(QStringLiteral("jedna")), deletions.count(QStringLiteral("jedna")));
    EXPECT_FALSE(deleted.text.contains(QStringLiteral("dva")));
    EXPECT_TRUE(deleted.actions.isEmpty());
    const auto replaced = InlineVoiceCommands::process(replacements, {});
    EXPECT_FALSE(replaced.text.contains(QStringLiteral("pes")));
    const auto edited = InlineVoiceCommands::process(mixed, {});
    EXPECT_FALSE(edited.text.contains(QStringLiteral("dva")));

    // Deletions reaching into a long previous insertion, one word at a time.
    QString previous;
    for (int i = 0; i < 20000; ++i)
        previous += QStringLiteral("slovo ");
    QString spoken;
    for (int i = 0; i < 5000; ++i)
        spoken += QStringLiteral("smaž poslední slovo ");
    const auto reaching = InlineVoiceCommands::process(spoken, previous);
    EXPECT_EQ(reaching.actions.size(), 5000);
    EXPECT_EQ(reaching.actions.first(), ExternalAction::deleteCharacters(6));
}

} // namespace
