#include "core/text/FuzzyMatcher.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

using namespace parlen;

TEST(FuzzyMatcherDistance, WeightsLookAlikesAndCountsCharacters)
{
    struct Case {
        const char* a;
        const char* b;
        double expected;
    };
    for (const Case& c : std::vector<Case> {
             { "žluty", "zlutý", 0.6 },
             { "kocka", "kočka", 0.3 },
             { "pes", "pesa", 1.0 },
             { "PODPIS", "podpis", 0.0 },       // case does not count
             { "ŽLUŤOUČKÝ", "žluťoučký", 0.0 }, // nor does it for letters with diacritics
             { "abc", "", 3.0 },
             { "", "ab", 2.0 },
             { "s", "z", 1.0 },   // not look-alikes of each other
             { "š", "ž", 0.3 },
             { "š", "z", 1.0 },   // look-alikes of look-alikes are not look-alikes
             { "ě", "é", 1.0 },   // both pair with e, not with each other
             { "ů", "ú", 1.0 },
             { "e\u0301", "é", 0.0 },     // a decomposed é is the same character
             { "kočka", "koc\u030Cka", 0.0 },
             { "KOC\u030CKA", "kočka", 0.0 },
             { "kocka", "koc\u030Cka", 0.3 }, // and still the look-alike of its plain letter
             { "👍🏽a", "a", 1.0 },       // an emoji with a skin tone is one character
         }) {
        EXPECT_DOUBLE_EQ(FuzzyMatcher::distance(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected)
            << c.a << " / " << c.b;
        EXPECT_DOUBLE_EQ(FuzzyMatcher::distance(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), c.expected)
            << "symmetric: " << c.a << " / " << c.b;
    }
}

TEST(FuzzyMatcherReplace, ThreeStagesInOrder)
{
    struct Case {
        const char* phrase;
        const char* replacement;
        const char* text;
        const char* expected;
    };
    for (const Case& c : std::vector<Case> {
             // Exact stage: a mark after the phrase survives unless the replacement brings its own.
             { "podpis", "S pozdravem", "Na konci podpis.", "Na konci S pozdravem." },
             { "podpis", "S pozdravem!", "Na konci podpis.", "Na konci S pozdravem!" },
             { "podpis", "X", "Podpis, podpis; PODPIS", "X, X; X" },
             // "$" and backslashes are literal.
             { "cena", "$1 \\1 \\", "cena.", "$1 \\1 \\." },
             // Whole words only: a phrase never hits inside a longer word.
             { "adr", "Dlouhá 5", "moje adresa je", "moje adresa je" },
             { "adr", "Dlouhá 5", "adr, prosím", "Dlouhá 5, prosím" },
             { "e-mail", "jan@example.cz", "pošli na e-mail.", "pošli na jan@example.cz." },
             // Diacritics stage: other diacritics, any case; each occurrence replaced.
             { "podpis", "S pozdravem", "PODPÍS a podpís!", "S pozdravem a S pozdravem!" },
             { "můj email", "x", "MUJ EMAIL", "x" },
             { "kun", "kůň", "kůňovi", "kůňovi" },
             // Fuzzy stage: a differently split or misspelt phrase.
             { "email", "jan@example.cz", "napiš na e mail prosím", "napiš na jan@example.cz prosím" },
             { "emailovu", "X", "tu emailovou adresu", "tu X adresu" },
             { "podpis", "S pozdravem", "a podpys prosím", "a S pozdravem prosím" },
             // A mark glued to a misspelt word is part of its window and spoils the match.
             { "podpis", "S pozdravem", "a podpys.", "a podpys." },
             // Prefix rule: 1 to 3 extra characters, not 4.
             { "podpis", "X", "podpisem", "X" },
             { "podpis", "X", "podpisovat", "podpisovat" },
             // A short phrase matches fuzzily only through one look-alike.
             { "pes", "X", "pěs", "X" },
             { "pes", "X", "pesa", "pesa" },
             // Nothing to find.
             { "", "X", "text", "text" },
             { "podpis", "X", "", "" },
             { "--", "X", "a -- b", "a X b" },
         }) {
        EXPECT_EQ(FuzzyMatcher::replace(QString::fromUtf8(c.phrase), QString::fromUtf8(c.replacement), QString::fromUtf8(c.text)),
                  QString::fromUtf8(c.expected))
            << c.phrase << " in " << c.text;
    }
}

// A phrase of the set is closer to a place than the phrase searched for when
// its distance, or its half edits as a phrase the place starts with, are
// fewer, and it would match the place itself; wherever the edit is.
TEST(FuzzyMatcherPhraseSet, FindsAPhraseThatMatchesAPlaceMoreClosely)
{
    struct Case {
        QStringList set;
        const char* phrase;
        const char* place;
        bool closer;
    };
    const char* longPhrase = "velmi dlouhá spouštěcí fráze číslo jedna";
    for (const Case& c : std::vector<Case> {
             { { "podpisy", "podpis" }, "podpisy", "podpis", true },
             { { "podpisy", "podpis" }, "podpis", "podpisy", true },
             { { "podpisy", "podpis" }, "podpisy", "podpisy.", false }, // said exactly
             { { "podpisy", "podpis" }, "podpisy", "podpisi", true }, // a place that starts with the other
             { { "podpisy", "Podpis" }, "podpisy", "PODPIS!", true }, // case and punctuation aside
             { { "kure", "kuře" }, "kure", "kuře", true }, // a diacritic
             { { "adresa", "adresy" }, "adresa", "adresu", false }, // as close
             { { "adresa", "adresy" }, "adresa", "adresa", false },
             // An edit at either end of the closer phrase.
             { { "xbcdéfgx", "bcdefgh" }, "xbcdéfgx", "xbcdefgh", true },
             { { "xbcdéfgx", "xbcdefg" }, "xbcdéfgx", "xbcdefgh", true },
             { { "xbcdéfgx", "bcdefgz" }, "xbcdéfgx", "xbcdefgh", false },
             { { "moje adresa", "moje adresy" }, "moje adresa", "moje  adresy", true },
             // Two edits away, in a long phrase.
             { { QString::fromUtf8(longPhrase), QString::fromUtf8(longPhrase) + "xy" },
               longPhrase,
               "velmi dlouha spoustěcí fraze cislo jednaxy",
               true },
             { { QString::fromUtf8(longPhrase), "jiná fráze" }, longPhrase, "velmi dlouha spoustěcí fraze cislo jednaxy", false },
             // Not close enough to match the place itself.
             { { "podpisy", "po" }, "podpisy", "podpis", false },
         }) {
        const FuzzyMatcher::PhraseSet set(c.set);
        EXPECT_EQ(set.hasCloserThan(QString::fromUtf8(c.phrase), QString::fromUtf8(c.place)), c.closer)
            << c.phrase << " at " << c.place;
    }
}

TEST(FuzzyMatcherReplace, LogsThePhraseAndLengthsButNotTheTexts)
{
    test::LogCapture logs;
    EXPECT_EQ(FuzzyMatcher::replace(QStringLiteral("podpis"), QStringLiteral("tajné heslo"), QStringLiteral("PODPÍS")),
              QStringLiteral("tajné heslo"));
    EXPECT_EQ(FuzzyMatcher::replace(QStringLiteral("podpis"), QStringLiteral("tajné heslo"), QStringLiteral("podpys")),
              QStringLiteral("tajné heslo"));
    EXPECT_EQ(logs.messages(),
              (QStringList {
                  QStringLiteral("[FuzzyMatcher] Diacritics-insensitive replaced 'podpis' (6 characters) with 11 characters"),
                  QStringLiteral("[FuzzyMatcher] Replaced 'podpis' (6 characters) with 11 characters (distance: 1.0, similarity: 83%)"),
              }));
}

TEST(FuzzyMatcherFindMatches, WindowsScoresAndScan)
{
    const QString text = QStringLiteral("pošli to na emailovou adresu a na e mail");
    const QList<FuzzyMatcher::FuzzyMatch> matches = FuzzyMatcher::findMatches(QStringLiteral("emailovu"), text);
    ASSERT_EQ(matches.size(), 1);
    EXPECT_EQ(matches[0].matchedText, QStringLiteral("emailovou"));
    EXPECT_EQ(text.mid(matches[0].start, matches[0].length), QStringLiteral("emailovou"));
    EXPECT_DOUBLE_EQ(matches[0].distance, 1.0);
    EXPECT_DOUBLE_EQ(matches[0].similarity, 1.0 - 1.0 / 9.0);

    // Two-word windows are joined without their space.
    const QList<FuzzyMatcher::FuzzyMatch> split = FuzzyMatcher::findMatches(QStringLiteral("email"), text);
    ASSERT_EQ(split.size(), 1);
    EXPECT_EQ(split[0].matchedText, QStringLiteral("e mail"));
    EXPECT_DOUBLE_EQ(split[0].distance, 0.0);

    // The prefix rule scores by the extra length.
    const QList<FuzzyMatcher::FuzzyMatch> prefix = FuzzyMatcher::findMatches(QStringLiteral("podpis"), QStringLiteral("podpisem"));
    ASSERT_EQ(prefix.size(), 1);
    EXPECT_DOUBLE_EQ(prefix[0].distance, 1.0);
    EXPECT_DOUBLE_EQ(prefix[0].similarity, 6.0 / 8.0);

    // Text in decomposed form (pasted from another system) has the same characters.
    const QString decomposed = QString::fromUtf8("Vidím koc\u030Cky na dvor\u030Ce");
    const QList<FuzzyMatcher::FuzzyMatch> nfd = FuzzyMatcher::findMatches(QStringLiteral("kočka"), decomposed);
    ASSERT_EQ(nfd.size(), 1);
    EXPECT_EQ(nfd[0].matchedText, QString::fromUtf8("koc\u030Cky"));
    EXPECT_DOUBLE_EQ(nfd[0].distance, 1.0);

    // A word start after a line break without a space is not a scan position.
    EXPECT_TRUE(FuzzyMatcher::findMatches(QStringLiteral("podpys"), QStringLiteral("a\npodpis")).isEmpty());
    EXPECT_EQ(FuzzyMatcher::findMatches(QStringLiteral("podpys"), QStringLiteral("a podpis")).size(), 1);
    // Only dashes and blanks: nothing to look for.
    EXPECT_TRUE(FuzzyMatcher::findMatches(QStringLiteral(" – - "), QStringLiteral("a – - b")).isEmpty());
}

namespace {
struct Found {
    qsizetype start, length;
    double distance;
    bool operator==(const Found&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Found& f)
    {
        return out << f.start << "+" << f.length << " (" << f.distance << ")";
    }
};
// `count` words of `vocabulary`, each followed by one of `separators`, drawn at random.
QString randomText(QRandomGenerator& random, const QStringList& vocabulary, const QStringList& separators, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += vocabulary.at(int(random.bounded(vocabulary.size()))) + separators.at(int(random.bounded(separators.size())));
    return text;
}

// Near misses of `text`'s own windows of one to three words: one letter changed in each.
QStringList nearMisses(QRandomGenerator& random, const QString& text, int count)
{
    const QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    QStringList misses;
    for (int i = 0; i < count; ++i) {
        const int first = int(random.bounded(words.size() - 3));
        QString miss = words.mid(first, 1 + int(random.bounded(3))).join(QLatin1Char(' '));
        miss[int(random.bounded(miss.size()))] = QChar(u"xeaoč"[random.bounded(5)]);
        misses.append(miss);
    }
    return misses;
}
} // namespace

// Many phrases against one text (the expansion step) are looked for through an
// index of the text; each must find exactly what it finds alone.
TEST(FuzzyMatcherFindMatches, ManyPhrasesAgainstOneTextFindWhatOnePhraseFinds)
{
    const QStringList vocabulary = QString::fromUtf8(
        "pošli to na emailovou adresu e mail podpis podpisem kočka koc\u030Cky dvoře Kostelecký Kostelezky "
        "zluty žlutý nová kolega schůzka zítra ráno PODPIS a i v ve s z-b – Novák Nowak ně ko va lí")
        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList separators = { QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(", "),
                                     QStringLiteral("\n"), QStringLiteral("  "), QStringLiteral(". ") };
    QRandomGenerator random(31);
    const QString text = randomText(random, vocabulary, separators, 3000);
    QStringList phrases = QString::fromUtf8(
        "emailovu|email|e mail|podpys|podpis|kočka|Kostelecký|žlutý kolega|zítra ráno|schůzka zítra ráno|nova|"
        "Novák|ne|ko|kova|a i|adresa e mail|pošli to|zlutý|dvore|ránozítra|kolegaschůzka|xyz|ok|sm")
        .split(QLatin1Char('|'));
    phrases += nearMisses(random, text, 150);

    const auto found = [&](const QString& phrase) {
        std::vector<Found> result;
        for (const FuzzyMatcher::FuzzyMatch& m : FuzzyMatcher::findMatches(phrase, text))
            result.push_back({ m.start, m.length, m.distance });
        return result;
    };
    // Each phrase alone: another text in between makes the next search its text's first.
    std::vector<std::vector<Found>> alone;
    qsizetype total = 0;
    for (const QString& phrase : phrases) {
        FuzzyMatcher::findMatches(phrase, QStringLiteral("jiný text"));
        alone.push_back(found(phrase));
        total += qsizetype(alone.back().size());
    }
    EXPECT_GT(total, 200); // the table finds plenty
    for (qsizetype i = 0; i < phrases.size(); ++i)
        EXPECT_EQ(found(phrases.at(i)), alone[size_t(i)]) << phrases.at(i).toStdString();
}

// After a replacement the next search reuses what was known about the text
// before it (the expansion step replaces trigger after trigger in one text);
// every search and replacement must come out as on a text seen for the first
// time. A new thread starts with nothing known.
TEST(FuzzyMatcherReplace, AChangedTextIsSearchedLikeANewOne)
{
    const QStringList vocabulary = QString::fromUtf8(
        "pošli to na emailovou adresu podpis podpisem kočka dvoře Kostelecký Kostelezky zluty žlutý nová "
        "kolega schůzka zítra ráno PODPIS a i v ve s z-b Novák Nowak ně ko va lí velký večer")
        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList separators = { QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(", "),
                                     QStringLiteral("\n"), QStringLiteral("  "), QStringLiteral(". "), QStringLiteral(""),
                                     QStringLiteral("\r") };
    // Exact, diacritics-insensitive and near matches; replacements that add
    // words, line breaks, tabs, marks, nothing at all, a line break that
    // makes one character with the one before it, or a letter that folds to
    // two (those texts are prepared again from scratch).
    const std::vector<std::pair<QString, QString>> steps = {
        { QStringLiteral("zítra ráno"), QStringLiteral("S pozdravem\nJan Novák") },
        { QStringLiteral("schuzka"), QStringLiteral("porada,") },
        { QStringLiteral("Kostelezky"), QStringLiteral("Kostelecký") },
        { QStringLiteral("kolega"), QString() },
        { QStringLiteral("nová"), QStringLiteral("nová nová") },
        { QStringLiteral("velky"), QStringLiteral("ko-va lí") },
        { QStringLiteral("pošli to"), QStringLiteral("pošli\tto") },
        { QStringLiteral("vecer"), QStringLiteral("večer.") },
        { QStringLiteral("Novák"), QStringLiteral("Nováková") },
        { QStringLiteral("kočka"), QStringLiteral("kočkakočka") },
        { QStringLiteral("podpis"), QStringLiteral("Grüße") },
        { QStringLiteral("žlutý"), QStringLiteral("zlutý ko") },
        { QStringLiteral("dvore"), QStringLiteral("dvůr") },
        { QStringLiteral("Jan"), QStringLiteral("Honza") },          // only in an earlier replacement
        { QStringLiteral("ráno"), QStringLiteral("\nráno") },
        { QStringLiteral("novakova"), QStringLiteral("Nová, ") },
    };
    const auto fresh = [](auto work) {
        decltype(work()) result;
        std::unique_ptr<QThread> thread(QThread::create([&] { result = work(); }));
        thread->start();
        thread->wait();
        return result;
    };
    test::LogCapture logs;
    for (const quint32 seed : { 5u, 6u }) {
        QRandomGenerator random(seed);
        QString text = randomText(random, vocabulary, separators, 1500 * int(seed - 4));
        for (const auto& [phrase, replacement] : steps) {
            const QString expected = fresh([&] { return FuzzyMatcher::replace(phrase, replacement, text); });
            const QString replaced = FuzzyMatcher::replace(phrase, replacement, text);
            ASSERT_EQ(replaced, expected) << seed << " " << phrase.toStdString();
            text = replaced;
            // Near misses of the text's own windows and the phrases so far.
            QStringList probes = nearMisses(random, text, 40);
            for (const auto& step : steps)
                probes.append(step.second.isEmpty() ? step.first : step.second);
            const auto found = [&] {
                std::vector<std::vector<Found>> all;
                for (const QString& probe : probes) {
                    all.emplace_back();
                    for (const FuzzyMatcher::FuzzyMatch& m : FuzzyMatcher::findMatches(probe, text))
                        all.back().push_back({ m.start, m.length, m.distance });
                }
                return all;
            };
            const std::vector<std::vector<Found>> expectedMatches = fresh(found);
            const std::vector<std::vector<Found>> matches = found();
            for (qsizetype i = 0; i < probes.size(); ++i)
                EXPECT_EQ(matches[size_t(i)], expectedMatches[size_t(i)]) << seed << " " << probes.at(i).toStdString();
        }
    }

    // A change that takes away more units than the text has letters (spaces mostly).
    const QString spaced = QStringLiteral("a xy") + QString(40, QLatin1Char(' ')) + QStringLiteral("zw");
    const QString shortened = FuzzyMatcher::replace(QStringLiteral("xyzw"), QString(), spaced);
    EXPECT_EQ(shortened, QStringLiteral("a "));
    EXPECT_EQ(FuzzyMatcher::findMatches(QStringLiteral("a"), shortened).size(), 1);
}

TEST(FuzzyMatcherCaches, NormalizeIsLeastRecentlyUsedAndPatternsFirstInFirstOut)
{
    FuzzyMatcher::clearCaches();
    EXPECT_EQ(FuzzyMatcher::normalize(QStringLiteral("  E-Mail –  Adresa — ")), QStringLiteral("email adresa"));
    for (int i = 1; i < FuzzyMatcher::normalizeCacheLimit; ++i)
        FuzzyMatcher::normalize(QStringLiteral("fráze %1").arg(i));
    EXPECT_EQ(FuzzyMatcher::normalizeCacheSize(), FuzzyMatcher::normalizeCacheLimit);
    FuzzyMatcher::normalize(QStringLiteral("  E-Mail –  Adresa — ")); // used again: now the most recent
    FuzzyMatcher::normalize(QStringLiteral("nová"));
    EXPECT_TRUE(FuzzyMatcher::isNormalizeCached(QStringLiteral("  E-Mail –  Adresa — ")));
    EXPECT_FALSE(FuzzyMatcher::isNormalizeCached(QStringLiteral("fráze 1")));
    EXPECT_EQ(FuzzyMatcher::normalizeCacheSize(), FuzzyMatcher::normalizeCacheLimit);

    const QString first = QStringLiteral("první");
    ASSERT_TRUE(FuzzyMatcher::cachedRegex(first));
    for (int i = 1; i < FuzzyMatcher::regexCacheLimit; ++i)
        FuzzyMatcher::cachedRegex(QStringLiteral("vzor %1").arg(i));
    FuzzyMatcher::cachedRegex(first); // a hit does not make it younger
    FuzzyMatcher::cachedRegex(QStringLiteral("další"));
    EXPECT_FALSE(FuzzyMatcher::isRegexCached(first));
    EXPECT_TRUE(FuzzyMatcher::isRegexCached(QStringLiteral("vzor 1")));
    EXPECT_EQ(FuzzyMatcher::regexCacheSize(), FuzzyMatcher::regexCacheLimit);
    EXPECT_FALSE(FuzzyMatcher::cachedRegex(QStringLiteral("(unclosed")));
    EXPECT_FALSE(FuzzyMatcher::isRegexCached(QStringLiteral("(unclosed")));
}

TEST(FuzzyMatcherCaches, CallsFromManyThreadsAgree)
{
    const QString text = QStringLiteral("napiš na e mail a pak podpys prosím");
    const QString expected = QStringLiteral("napiš na A a pak B prosím");
    std::atomic<int> wrong { 0 };
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back(QThread::create([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Distinct phrases churn both caches while the others read them.
                FuzzyMatcher::replace(QStringLiteral("fráze %1 %2").arg(t).arg(i), QStringLiteral("x"), text);
                FuzzyMatcher::cachedRegex(QStringLiteral("vzor %1 %2").arg(t).arg(i));
                const QString once = FuzzyMatcher::replace(QStringLiteral("email"), QStringLiteral("A"), text);
                if (FuzzyMatcher::replace(QStringLiteral("podpis"), QStringLiteral("B"), once) != expected)
                    ++wrong;
            }
        }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        thread->wait();
    EXPECT_EQ(wrong.load(), 0);
}
