#include "processing/HallucinationDetector.h"
#include "processing/HallucinationTables.h"
#include "core/text/TextUnits.h"

#include "support/LogCapture.h"
#include "support/QuietShell.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

QList<DictionaryEntry> dictionary(std::initializer_list<std::pair<const char*, bool>> words)
{
    QList<DictionaryEntry> out;
    for (const auto& [word, enabled] : words) {
        DictionaryEntry e;
        e.word = QString::fromUtf8(word);
        e.isEnabled = enabled;
        out.append(e);
    }
    return out;
}

struct HallucinationCase {
    const char* text;
    bool expected;
    const char* reason; // the log reason when expected, else nullptr
};

void PrintTo(const HallucinationCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class IsHallucination : public ::testing::TestWithParam<HallucinationCase> { };

TEST_P(IsHallucination, JudgesTheWholeTranscript)
{
    const HallucinationCase& c = GetParam();
    const auto dict = dictionary(
        { { "Kubernetes", true }, { "Grafana", true }, { "Nová Ves", true }, { "Zabbix", false }, { "IT", true } });
    test::LogCapture logs;
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(HallucinationDetector::isHallucination(text, dict), c.expected);
    if (c.reason) {
        ASSERT_EQ(logs.messages().size(), 1);
        EXPECT_EQ(logs.messages().first(), QStringLiteral("[HallucinationDetector] Hallucination detected (%1, %2 chars)")
                                               .arg(QLatin1String(c.reason))
                                               .arg(text::characterCount(text)));
    } else {
        EXPECT_TRUE(logs.messages().isEmpty()) << logs.messages().join(u'\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IsHallucination,
    ::testing::Values(
        // Blank: true, silently.
        HallucinationCase { "", true, nullptr }, HallucinationCase { " \n\t ", true, nullptr },
        // Exact phrases, lower-cased and trimmed; diacritics and punctuation count.
        HallucinationCase { "OK", true, "exact match" }, HallucinationCase { " Ahoj. ", true, "exact match" },
        HallucinationCase { "Děkuji za pozornost", true, "exact match" },
        HallucinationCase { "[BLANK_AUDIO]", true, "exact match" },
        HallucinationCase { "Ahoj!", true, "very short text" },
        HallucinationCase { "Děkuji za pozornost.", false, nullptr },
        HallucinationCase { "Děkuji za pozornost!", false, nullptr },
        HallucinationCase { "Dekuji za pozornost", false, nullptr },
        // Tell-tale phrases condemn a transcript only when little else is left.
        HallucinationCase { "Titulky vytvořil JohnyX", true, "contains pattern" },
        HallucinationCase { "Thanks for watching, see you next time!", true, "contains pattern" },
        HallucinationCase { "Hello everyone, welcome to", true, "contains pattern" },
        HallucinationCase { "Welcome to the quarterly budget meeting, please take a seat", false, nullptr },
        HallucinationCase { "Na konci videa řekl thanks for listening a pak odešel domů", false, nullptr },
        HallucinationCase { "Thanks for watching, ahoj!", true, "contains pattern" },
        // Real sentences that quote a tell-tale phrase: two or more words beside it keep them.
        HallucinationCase { "Napiš mu see you later.", false, nullptr },
        HallucinationCase { "Na rozloučenou řekl au revoir.", false, nullptr },
        HallucinationCase { "Napiš jim welcome to Prague.", false, nullptr },
        HallucinationCase { "Babička vždycky říká přeji hezký den.", false, nullptr },
        // Very short text.
        HallucinationCase { "ano ne", true, "very short text" },
        HallucinationCase { "Mám 2 psy", false, nullptr }, HallucinationCase { "5 kusů", false, nullptr },
        HallucinationCase { "Nejkrásnější", false, nullptr }, HallucinationCase { "♪", true, "very short text" },
        HallucinationCase { "[Hudba]", true, "very short text" }, HallucinationCase { "?!", true, "very short text" },
        HallucinationCase { "Hmm.", true, "very short text" }, HallucinationCase { "Mm, hm.", true, "very short text" },
        HallucinationCase { "Jo jo.", true, "very short text" },
        // Short real replies and short spoken commands are what the user said.
        HallucinationCase { "Hned volám.", false, nullptr }, HallucinationCase { "Souhlasím.", false, nullptr },
        HallucinationCase { "Už jdu.", false, nullptr }, HallucinationCase { "přelož to", false, nullptr },
        HallucinationCase { "zkrať to", false, nullptr },
        // Web addresses.
        HallucinationCase { "www.titulky.com", true, "URL pattern" },
        HallucinationCase { "https://kelbo.com Děkujeme", true, "URL pattern" },
        HallucinationCase { "www.seznam.cz je dobrý vyhledávač a používám ho denně", false, nullptr },
        HallucinationCase { "https://intranet.firma.cz otevři formulář", false, nullptr },
        HallucinationCase { "www.firma.cz prosím", true, "URL pattern" },
        HallucinationCase { "mojestranka.cz", true, "domain only" },
        HallucinationCase { "web.cz", true, "domain only" },
        HallucinationCase { "Napište mi na mojestranka.cz prosím", false, nullptr },
        // No letters.
        HallucinationCase { "1 2 3", true, "no letters" }, HallucinationCase { "------------", true, "no letters" },
        // Dictionary words only (enabled entries; a disabled one never counts).
        HallucinationCase { "Kubernetes Grafana", true, "dictionary words only" },
        HallucinationCase { "Kubernetes, Grafana, Kubernetesu.", true, "dictionary words only" },
        HallucinationCase { "Kubernetes teď běží dobře Grafana", false, nullptr },
        HallucinationCase { "Nová Ves Grafana", true, "dictionary words only" },
        HallucinationCase { "Zabbix Zabbix Zabbixem", false, nullptr },
        HallucinationCase { "Kubernetes? Grafana!", true, "dictionary words only" },
        // A piece of a dictionary word is not a dictionary word, nor is a word that holds one.
        HallucinationCase { "Otevři na Grafana", false, nullptr },
        HallucinationCase { "Nastavit a spustit.", false, nullptr },
        HallucinationCase { "Zkusit to spustit.", false, nullptr },
        HallucinationCase { "Spustit, zastavit, restartovat.", false, nullptr },
        HallucinationCase { "Dnes večer opravím Kubernetes cluster", false, nullptr }));

TEST(HallucinationDetector, DictionaryRuleNeverAppliesWithoutEnabledEntries)
{
    EXPECT_FALSE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral("Kubernetes Grafana"), {}));
    EXPECT_FALSE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral("Kubernetes Grafana"),
                                                              dictionary({ { "Kubernetes", false } })));
    // Five words need all five; four need more than half.
    const auto dict = dictionary({ { "alfa", true }, { "beta", true } });
    EXPECT_TRUE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral("alfa beta alfa beta alfa"), dict));
    EXPECT_FALSE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral("alfa beta alfa beta x"), dict));
    EXPECT_TRUE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral("alfa beta alfa x"), dict));
    EXPECT_FALSE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral("alfa beta x y"), dict));
    EXPECT_FALSE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral("alfa beta alfa beta alfa beta"), dict));
    EXPECT_FALSE(HallucinationDetector::isDictionaryWordsOnly(QStringLiteral(" , . "), dict));
}

struct TrailingCase {
    const char* input;
    const char* expected;
};

void PrintTo(const TrailingCase& c, std::ostream* os)
{
    *os << '"' << c.input << '"';
}

class RemoveTrailing : public ::testing::TestWithParam<TrailingCase> { };

TEST_P(RemoveTrailing, StripsInventedTails)
{
    EXPECT_EQ(HallucinationDetector::removeTrailingHallucinations(QString::fromUtf8(GetParam().input)).toStdString(),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, RemoveTrailing,
    ::testing::Values(
        TrailingCase { "Ahoj, jak se máš? Děkuji za pozornost.", "Ahoj, jak se máš?" },
        TrailingCase { "Chtěl jsem říct děkuji za pozornost", "Chtěl jsem říct děkuji za pozornost" },
        TrailingCase { "Děkuji za pozornost.", "Děkuji za pozornost." },
        TrailingCase { "  Děkuji za pozornost.\n", "  Děkuji za pozornost.\n" },
        TrailingCase { "Ahoj. Děkuji za pozornost. Thanks for watching!", "Ahoj." },
        TrailingCase { "Ahoj. Thanks for watching…", "Ahoj." },
        TrailingCase { "Ahoj, gracias por ver!!", "Ahoj," },
        TrailingCase { "Text. Titulky vytvořil kelbo.", "Text." },
        // Addresses: the address, the blanks before it and one following character go.
        TrailingCase { "Více informací najdete na www.example.com.", "Více informací najdete na" },
        TrailingCase { "Adresa www.example.com a pak další text", "Adresa www.example.com a pak další text" },
        TrailingCase { "Viz https://www.example.com", "Viz https://" },
        TrailingCase { "Odkaz http://a.example.org", "Odkaz" },
        // An emoji before the address changes nothing about what counts as trailing.
        TrailingCase { "😀😀😀😀😀😀😀😀 Web www.example.com je fajn", "😀😀😀😀😀😀😀😀 Web www.example.com je fajn" },
        TrailingCase { "😀 Web www.example.com", "😀 Web" },
        TrailingCase { "", "" }, TrailingCase { "  \n ", "  \n " },
        TrailingCase { "  Obyčejný text bez ocasu  \n", "Obyčejný text bez ocasu" }));

TEST(HallucinationDetector, LogsEachRemoval)
{
    test::LogCapture logs;
    HallucinationDetector::removeTrailingHallucinations(QStringLiteral("Ahoj. Děkuji za pozornost. Thanks for watching!"));
    EXPECT_EQ(logs.messages(), (QStringList { QStringLiteral("[HallucinationDetector] Removed trailing hallucination 'thanks for watching!' from text"),
                                              QStringLiteral("[HallucinationDetector] Removed trailing hallucination 'děkuji za pozornost.' from text") }));
    logs.clear();
    HallucinationDetector::removeTrailingHallucinations(QStringLiteral("Ahoj. Thanks for watching…"));
    EXPECT_EQ(logs.messages(), QStringList { QStringLiteral("[HallucinationDetector] Removed trailing hallucination 'thanks for watching…' from text") });
    logs.clear();
    HallucinationDetector::removeTrailingHallucinations(QStringLiteral("Web www.a.cz Text. Titulky vytvořil kelbo."));
    EXPECT_EQ(logs.messages(), QStringList { QStringLiteral("[HallucinationDetector] Removed trailing subtitle hallucination from text") });
    logs.clear();
    HallucinationDetector::removeTrailingHallucinations(QStringLiteral("Web www.a.cz"));
    EXPECT_EQ(logs.messages(), QStringList { QStringLiteral("[HallucinationDetector] Removed trailing URL hallucination from text") });
}

TEST(HallucinationDetector, TablesHoldTheirPhrases)
{
    using namespace hallucination_tables;
    EXPECT_EQ(exactPhrases.size(), 232u);
    EXPECT_EQ(containedPhrases.size(), 67u);
    EXPECT_EQ(trailingPhrases.size(), 113u);
    QSet<QString> distinct(exactPhrases.begin(), exactPhrases.end());
    EXPECT_EQ(distinct.size(), 232);
}

} // namespace

#include "core/store/AppState.h"
#include "platform/AppShell.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

namespace {

using parlen::test::QuietShell;

TEST(HallucinationDetector, ReadsTheStoresDictionary)
{
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults(defaults);
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets(secrets);
    QuietShell shell;
    ScopedInstall<AppShell> installShell(shell);
    AppState state;
    ScopedInstall<AppState> installState(state);
    EXPECT_FALSE(HallucinationDetector::isHallucination(QStringLiteral("Kubernetes Grafana")));
    AppState::shared().setDictionary(dictionary({ { "Kubernetes", true }, { "Grafana", true } }));
    EXPECT_TRUE(HallucinationDetector::isHallucination(QStringLiteral("Kubernetes Grafana")));
}

} // namespace
