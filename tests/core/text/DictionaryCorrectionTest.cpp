#include "core/store/AppState.h"
#include "core/text/DictionaryCorrector.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QRegularExpression>

using namespace parlen;


namespace {

QList<DictionaryEntry> entries(std::initializer_list<const char*> words)
{
    QList<DictionaryEntry> list;
    for (const char* word : words) {
        DictionaryEntry entry;
        entry.word = QString::fromUtf8(word);
        list.append(entry);
    }
    return list;
}

QString corrected(std::initializer_list<const char*> words, const char* text)
{
    AppState state;
    state.setDictionary(entries(words));
    return state.applyDictionaryCorrections(QString::fromUtf8(text));
}

struct Case {
    std::initializer_list<const char*> words;
    const char* text;
    const char* expected;
};

void expectCorrections(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(corrected(c.words, c.text), QString::fromUtf8(c.expected)) << c.text;
}

} // namespace

TEST(DictionaryCorrection, SingleWords)
{
    expectCorrections({
        // A word with a digit takes the entry's letter case everywhere, also inside longer words.
        { { "XR500" }, "mám xr500 a Xr500, xr500ka", "mám XR500 a XR500, XR500ka" },
        // One plain substitution in seven letters (1.0 ≤ 1.5); other case alone is left alone.
        { { "Novotný" }, "Pan Nowotný přišel.", "Pan Novotný přišel." },
        { { "Novotný" }, "Pan NOVOTNÝ přišel.", "Pan NOVOTNÝ přišel." },
        // Several occurrences are all corrected.
        { { "Novotný" }, "Nowotný, Novotni a Nowotný", "Novotný, Novotný a Novotný" },
        // Limits by length: 3 characters take one look-alike only …
        { { "Eva" }, "Éva a Iva", "Eva a Iva" },
        // … 4 or 5 one edit …
        // … 6 to 8 one edit and one look-alike (1.3), not two edits …
        { { "Novotný" }, "Nowotny a Nowotni", "Novotný a Nowotni" },
        // … 9 or more two edits.
        { { "Kostelecký" }, "Kostelezki a Kostelezkix", "Kostelecký a Kostelezkix" },
        // Length ratio for 4 characters: 3 and 5 can qualify, 6 cannot.
        { { "Brno" }, "do Bro, Brnno, Brnnoo", "do Brno, Brno, Brnnoo" },
        // Split words: joined only when the pair is close but not equal, and only pairs
        // found left to right (the second and third token are never a pair).
        { { "Novotný" }, "Novot ný přišel", "Novot ný přišel" },
        { { "Novotný" }, "Nowot ný přišel", "Novotný přišel" },
        { { "Novotný" }, "a Nowot ný", "a Nowot ný" },
        { { "Novotný" }, "Nowot ný, Nowot ný", "Nowot ný, Novotný" },
        // A pair that holds the word itself is not a split form: the neighbour stays.
        { { "Novotný" }, "Novotný a Novák, a Novotný", "Novotný a Novák, a Novotný" },
        { { "Petr" }, "Petz a Pezz", "Petr a Pezz" },
        // A word close to several entries takes the closest, whatever their order.
        { { "Novotný", "Novotná" }, "Nowotny", "Novotný" },
        { { "Novotná", "Novotný" }, "Nowotny", "Novotný" },
        // Disabled and empty entries do nothing.
        { {}, "Nowotny", "Nowotny" },
        { { "" }, "Nowotny", "Nowotny" },
        // Letters with diacritics are word characters: no token inside a Czech word.
        { { "as" }, "čas a ťas", "čas a ťas" },
        // A word with a combining mark that composes with nothing, or an underscore, holds no token.
        { { "Novotný" }, "Nowotnx\u0301 a Nowotny_2", "Nowotnx\u0301 a Nowotny_2" },
    });
}

TEST(DictionaryCorrection, AWordThatIsAnEntryIsNeverMadeIntoAnother)
{
    expectCorrections({
        { { "Petra", "Petr" }, "Přišli Petr a Petra.", "Přišli Petr a Petra." },
        { { "Petr", "Petra" }, "Přišli Petr a Petra.", "Přišli Petr a Petra." },
        { { "Martina", "Martin" }, "Martin a Martina", "Martin a Martina" },
        { { "Michala", "Michal" }, "Michal s Michalou a Michala", "Michal s Michalou a Michala" },
        { { "Kubernetesu", "Kubernetes" }, "Kubernetes v Kubernetesu", "Kubernetes v Kubernetesu" },
        // Other letter case of an entry is that entry too.
        { { "Petra", "Petr" }, "PETR a petr", "PETR a petr" },
        // An inflection closer to another entry goes to that one, or stays when it is closest to none.
        { { "Petra", "Petr" }, "Pétr a Petrá", "Petr a Petra" },
        // A pair that holds an entry is not joined into another.
        { { "Petra", "Petrův" }, "Petra v", "Petra v" },
    });
}

// Each name in its seven cases, singular (nominative, genitive, dative,
// accusative, vocative, locative, instrumental), and forms of other numbers
// and genders.
TEST(DictionaryCorrection, ANameInAnotherCaseIsNoMisspelling)
{
    const std::vector<std::pair<const char*, std::vector<const char*>>> forms {
        { "Petr", { "Petr", "Petra", "Petrovi", "Petra", "Petře", "Petre", "Petrovi", "Petrem" } },
        { "Jana", { "Jana", "Jany", "Janě", "Janu", "Jano", "Janě", "Janou", "Jan" } },
        { "Martin", { "Martin", "Martina", "Martinovi", "Martina", "Martine", "Martinovi", "Martinem" } },
        { "Kubernetes",
          { "Kubernetes", "Kubernetesu", "Kubernetesu", "Kubernetes", "Kubernetesi", "Kubernetesu", "Kubernetesem" } },
        { "Pavel", { "Pavel", "Pavla", "Pavlovi", "Pavla", "Pavle", "Pavlovi", "Pavlem" } },
        { "Marek", { "Marek", "Marka", "Markovi", "Marka", "Marku", "Markovi", "Markem" } },
        { "Novotný",
          { "Novotný", "Novotného", "Novotnému", "Novotného", "Novotný", "Novotném", "Novotným", "Novotná", "Novotní" } },
        { "Marie", { "Marie", "Marie", "Marii", "Marii", "Marie", "Marii", "Marií" } },
    };
    for (const auto& [entry, words] : forms) {
        for (const char* word : words) {
            const QByteArray text = QByteArray("viděl jsem ") + word + " včera";
            EXPECT_EQ(corrected({ entry }, text.constData()), QString::fromUtf8(text)) << entry << ": " << word;
        }
    }
    expectCorrections({
        // Known names and words: the other entries in any of their cases.
        { { "Martina", "Jan" }, "Martin a Jana", "Martin a Jana" },
        { { "Jan", "Jana", "Petr" }, "Janě a Petrovi", "Janě a Petrovi" },
        // A case form is no split form either: "v Kubernetesu" is not joined into the entry.
        { { "Kubernetes" }, "běží v Kubernetesu", "běží v Kubernetesu" },
        // A phrase in another case.
        { { "Martin Dvořák" }, "viděl Martina Dvořáka", "viděl Martina Dvořáka" },
        { { "Jana Nováková" }, "bez Jany Novákové", "bez Jany Novákové" },
        // Misspellings are corrected as before, also next to case forms.
        { { "Petr" }, "viděl jsem Pedr a Petra", "viděl jsem Petr a Petra" },
        { { "Jana" }, "Janna a Janou", "Jana a Janou" },
        { { "Martin" }, "Martim s Martinem", "Martin s Martinem" },
        { { "Kubernetes" }, "Kubernetis v Kubernetesu", "Kubernetes v Kubernetesu" },
        { { "Novotný" }, "Nowotný a Novotná", "Novotný a Novotná" },
        { { "Jan Novák" }, "byl tu Jan Nowák", "byl tu Jan Novák" },
        // An ending that is no Czech case ending is a misspelling.
        { { "Petra", "Petr" }, "Petrá", "Petra" },
    });
}

TEST(DictionaryCorrection, DecomposedTextAndEntriesAreCorrected)
{
    // "Novotný" with the y and its acute as two code points, in the text, the entry, or both.
    const char* nfdEntry = "Novotny\u0301";
    const char* nfdText = "Pan Nowotny\u0301 a\u0301 Nowotny p\u0159i\u0161el.";
    EXPECT_EQ(corrected({ "Novotný" }, nfdText), QStringLiteral("Pan Novotný á Novotný přišel."));
    EXPECT_EQ(corrected({ nfdEntry }, nfdText), QStringLiteral("Pan Novotný á Novotný přišel."));
    EXPECT_EQ(corrected({ nfdEntry }, "Pan Nowotny přišel."), QStringLiteral("Pan Novotný přišel."));
    // An entry already there in decomposed form counts as there.
    EXPECT_EQ(corrected({ "Novotný", "Novotná" }, "Novotny\u0301"), QStringLiteral("Novotný"));
}

TEST(DictionaryCorrection, Capitalisation)
{
    expectCorrections({
        { { "kubernetes" }, "kubernetis je super", "Kubernetes je super" },
        { { "kubernetes" }, "mám kubernetis. kubernetis! kubernetis?\tkubernetis", "mám kubernetes. Kubernetes! Kubernetes?\tKubernetes" },
        { { "kubernetes" }, "konec.\nkubernetis", "konec.\nkubernetes" },
        { { "kubernetes" }, "   kubernetis", "   kubernetes" },
        { { "iPhone" }, "iphane je drahý", "IPhone je drahý" },
        { { "Novotný" }, "ahoj. nowotny", "ahoj. Novotný" },
    });
    EXPECT_EQ(AppState::capitalizeIfSentenceStart(QStringLiteral("ßtraße"), 0, QString()), QStringLiteral("SStraße"));
    EXPECT_EQ(AppState::capitalizeIfSentenceStart(QStringLiteral("ahoj"), 5, QStringLiteral("Ano! \t x")), QStringLiteral("Ahoj"));
}

TEST(DictionaryCorrection, Phrases)
{
    expectCorrections({
        // Exact stage: other letter case takes the spelling, everywhere.
        { { "New York" }, "byl jsem v new york a NEW YORK", "byl jsem v New York a New York" },
        // Present and right: no fuzzy search.
        { { "New York" }, "New York a newyork", "New York a newyork" },
        // Typed together, or with two spaces or a line break: distance 0 is corrected.
        { { "New York" }, "byl v newyork", "byl v New York" },
        { { "New York" }, "byl v new  york", "byl v New York" },
        { { "New York" }, "byl v new\nyork", "byl v New York" },
        // One fuzzy replacement per call, the last one.
        { { "New York" }, "newyork a newyork", "newyork a New York" },
        { { "New York" }, "byl v Nev York", "byl v New York" },
        { { "New York" }, "byl v Nev Jork", "byl v Nev Jork" }, // two edits
        // A trailing space makes a two-word entry.
        { { "Praha " }, "Praha", "Praha " },
        // The inserted text is the entry's spelling, raised at a sentence start.
        { { "new york" }, "ahoj. NEW YORK a new york", "ahoj. New york a new york" },
    });
}

TEST(DictionaryCorrection, EndsOnWordsThatStayCloseToThemselves)
{
    // "kočka." leaves the token "kočka" one character short of itself after
    // every insertion; each place is corrected once and the call ends.
    expectCorrections({
        { { "kočka." }, "kocka spí a kocka jí", "Kočka. spí a kočka. jí" },
        { { "kočka." }, "už je tu kočka.", "už je tu kočka." },
        { { "ab ab" }, "AB AB AB AB AB", "Ab ab ab ab AB" },
    });
}

TEST(DictionaryCorrection, LogsLengthsNotDictatedWords)
{
    test::LogCapture logs;
    EXPECT_EQ(corrected({ "Novotný", "New York" }, "Nowotny v new york, Nowot ný"), QStringLiteral("Novotný v New York, Novotný"));
    EXPECT_EQ(logs.messages(),
              (QStringList {
                  QStringLiteral("[AppState] Dictionary correction: 7 characters → 'Novotný' (distance: 1.3)"),
                  QStringLiteral("[AppState] Dictionary correction (multi-word): 8 characters → 'Novotný' (distance: 1.0)"),
                  QStringLiteral("[AppState] Dictionary correction (exact multi-word): 8 characters → 'New York'"),
              }));
    logs.clear();
    corrected({ "New York" }, "newyork");
    EXPECT_EQ(logs.messages(),
              QStringList { QStringLiteral("[AppState] Dictionary correction (multi-word fuzzy): 7 characters → 'New York' (distance: 0.0)") });
}

TEST(DictionaryCorrection, TokensAndSpansMatchTheWordPatterns)
{
    // Where the Unicode rules of the two regular-expression dialects agree, the
    // corrector's tokens and spans are exactly what the patterns find.
    const QStringList alphabet = { "a", "Ž", "ů", "7", "²", "Ⅻ", "_", " ", " ", "\u00A0", "\t", "\n", "\r",
                                   "\u2028", ".", ",", "😀", "中", "-" };
    QStringList texts = { QStringLiteral("Žluťoučký kůň úpěl ďábelské ódy"), QStringLiteral("foo_bar baz 12 3x"),
                          QStringLiteral("a\u00A0b\u2028c\td\r\ne"), QStringLiteral("x  y\n\nz  "), QStringLiteral("中文 字 😀 ok") };
    QRandomGenerator random(20250301);
    for (int i = 0; i < 300; ++i) {
        QString text;
        const int length = int(random.bounded(24));
        for (int j = 0; j < length; ++j)
            text += alphabet.at(int(random.bounded(alphabet.size())));
        texts << text;
    }
    for (int k = 1; k <= 3; ++k) {
        QString pattern = QStringLiteral("\\b[\\p{L}\\p{N}]+");
        if (k > 1)
            pattern += QStringLiteral("(?:\\s+[\\p{L}\\p{N}]+){%1}").arg(k - 1);
        pattern += QStringLiteral("\\b");
        const QRegularExpression regex(pattern, QRegularExpression::UseUnicodePropertiesOption);
        for (const QString& text : std::as_const(texts)) {
            QList<std::pair<qsizetype, qsizetype>> expected;
            for (auto it = regex.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                expected.append({ m.capturedStart(), m.capturedEnd() });
            }
            EXPECT_EQ(DictionaryCorrector::spans(text, k), expected) << "k=" << k << " " << text.toStdString();
        }
    }
    // Where they differ, the corrector follows the ICU rules: a combining mark
    // is part of its word.
    EXPECT_EQ(DictionaryCorrector::spans(QStringLiteral("Cafe\u0301 bar"), 1),
              (QList<std::pair<qsizetype, qsizetype>> { { 6, 9 } }));
}

TEST(DictionaryCorrection, OneCorrectorForAllEntriesEqualsOneForEach)
{
    // The corrector keeps what it knows about the text from one entry to the
    // next and updates it after corrections; starting afresh for every entry
    // must give the same text.
    const QStringList pool = { "Novotný", "Dvořák", "Kostelecký", "New York", "XR500", "kočka.", "Brno", "Praha ",
                               "Eva", "kubernetes", "Nowak", "Svoboda", "Ostrava" };
    const QStringList words = { "Nowotny", "Dvorak", "Kostelezki", "new", "york", "newyork", "xr500", "kocka", "Brn", "Prahy",
                                "Éva", "kubernetis", "Svobodá", "a", "v", "je", "to", "dobrý", ".", ",", "\n", "Ostrava" };
    QRandomGenerator random(42);
    for (int round = 0; round < 200; ++round) {
        QList<DictionaryEntry> dictionary;
        for (int i = 0; i < 6; ++i) {
            DictionaryEntry entry;
            entry.word = pool.at(int(random.bounded(pool.size())));
            dictionary.append(entry);
        }
        QString text;
        for (int i = 0; i < 30; ++i) {
            const QString& word = words.at(int(random.bounded(words.size())));
            text += (word == QLatin1String(".") || word == QLatin1String(",") || text.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        AppState state;
        state.setDictionary(dictionary);
        QString oneByOne = text;
        for (const DictionaryEntry& entry : std::as_const(dictionary))
            oneByOne = AppState::applyDictionaryCorrection(entry.word, oneByOne);
        ASSERT_EQ(state.applyDictionaryCorrections(text), oneByOne) << text.toStdString();
    }
}
