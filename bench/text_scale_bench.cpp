// How the two clean-up steps scale with hostile sizes: dictionary correction
// and text expansion with 10,000 entries over 100,000 characters, a thousand
// distinct misspelt names, and fuzzy matching with a near miss every tenth
// word up to a million characters. Goals: 10,000 entries × 100k characters
// within 100 ms for each step; the near-miss time grows linearly with the text.
#include "core/store/AppState.h"
#include "core/text/FuzzyMatcher.h"
#include "base/Log.h"
#include "platform/Clipboard.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>

using namespace parlen;

namespace {

const QStringList commonWords = QString::fromUtf8(
    "a i v ve na se že to je jsem jsme jste být byl byla bylo by ale tak jak co kdo kde kdy proč protože "
    "když už ještě také jen jenom moc velmi dnes zítra včera ráno večer odpoledne týden měsíc rok den "
    "práce projekt schůzka zpráva dokument návrh rozpočet termín úkol klient zákazník firma tým kolega "
    "poslat posílám pošlu napsat napíšu zavolat zavolám domluvit domluvíme připravit připravím udělat udělám "
    "nový nová nové starý velký malý důležitý hlavní další první druhý poslední celý každý jiný stejný")
    .split(QLatin1Char(' '), Qt::SkipEmptyParts);

const QStringList syllables = QString::fromUtf8(
    "ko va lí ně mo rá ste pa vel ji ří há nek dvo řák ma ry no tný ček zou bek kr ej čí čer ný "
    "ho rá ček svo bo da pro cház ka ku če ra ve se lý ur ban ště pán kos te lec ký bla ž ek "
    "tech no lo gie sys tém ana lý za kom po nent in frá struk tu ra mo dul pro to kol")
    .split(QLatin1Char(' '), Qt::SkipEmptyParts);

QString madeUpWord(QRandomGenerator& random, int minSyllables, int maxSyllables)
{
    QString word;
    const int count = minSyllables + int(random.bounded(maxSyllables - minSyllables + 1));
    for (int i = 0; i < count; ++i)
        word += syllables.at(int(random.bounded(syllables.size())));
    return word;
}

QString capitalized(const QString& word)
{
    return word.left(1).toUpper() + word.mid(1);
}

// One letter changed, the way a recogniser mishears a name.
QString misspelt(const QString& word, QRandomGenerator& random)
{
    QString result = word;
    result[1 + qsizetype(random.bounded(int(std::max<qsizetype>(1, result.size() - 2))))] = QLatin1Char('x');
    return result;
}

// Ordinary words, with a misspelt entry every `every` words; about `characters` long.
QString transcript(QRandomGenerator& random, const QStringList& names, int every, qsizetype characters)
{
    QString text;
    text.reserve(characters + 64);
    for (int i = 0; text.size() < characters; ++i) {
        if (!text.isEmpty())
            text += (i % 12 == 0) ? QStringLiteral(". ") : QStringLiteral(" ");
        if (!names.isEmpty() && i % every == every - 1)
            text += misspelt(names.at(int(random.bounded(names.size()))), random);
        else
            text += commonWords.at(int(random.bounded(commonWords.size())));
    }
    return text;
}

QList<DictionaryEntry> dictionary(QRandomGenerator& random, int count, QStringList* names)
{
    QList<DictionaryEntry> entries;
    for (int i = 0; i < count; ++i) {
        DictionaryEntry entry;
        const quint32 kind = random.bounded(100);
        if (kind < 85) {
            entry.word = capitalized(madeUpWord(random, 3, 4));
            names->append(entry.word);
        } else if (kind < 97) {
            entry.word = capitalized(madeUpWord(random, 2, 3)) + QLatin1Char(' ') + capitalized(madeUpWord(random, 2, 3));
        } else {
            entry.word = madeUpWord(random, 1, 2).toUpper() + QString::number(random.bounded(1000));
        }
        entries.append(entry);
    }
    return entries;
}

struct QuietLog {
    QuietLog() { FileLogger::shared().setPrintToStandardOutput(false); }
};

// 10,000 entries over about 100,000 characters with a misspelt name every tenth word.
void BM_DictionaryTenThousandEntries(benchmark::State& state)
{
    QRandomGenerator random(47);
    QStringList names;
    AppState store;
    store.setDictionary(dictionary(random, 10000, &names));
    const QString text = transcript(random, names, 10, state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.applyDictionaryCorrections(text));
    state.counters["characters"] = double(text.size());
}

// A thousand distinct names, each misspelt once, in about 44,000 characters.
void BM_DictionaryThousandDistinctCorrections(benchmark::State& state)
{
    QRandomGenerator random(4747);
    QList<DictionaryEntry> entries;
    QStringList names;
    for (int i = 0; i < 1000; ++i) {
        DictionaryEntry entry;
        entry.word = capitalized(madeUpWord(random, 3, 4)) + QString(QChar(u'a' + i % 26)) + QString(QChar(u'a' + i / 26 % 26));
        names.append(entry.word);
        entries.append(entry);
    }
    QString text;
    for (int i = 0; i < 1000; ++i) {
        for (int w = 0; w < 5; ++w)
            text += commonWords.at(int(random.bounded(commonWords.size()))) + QLatin1Char(' ');
        text += misspelt(names.at(i), random) + QStringLiteral(". ");
    }
    AppState store;
    store.setDictionary(entries);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.applyDictionaryCorrections(text));
    state.counters["characters"] = double(text.size());
}

// 10,000 trigger phrases over about 100,000 characters; a few of them said.
void BM_ExpansionsTenThousandTriggers(benchmark::State& state)
{
    QRandomGenerator random(147);
    QList<TextExpansion> expansions;
    for (int i = 0; i < 10000; ++i) {
        TextExpansion expansion;
        expansion.triggerPhrase = madeUpWord(random, 2, 3);
        if (i % 3 == 0)
            expansion.triggerPhrase += QLatin1Char(' ') + madeUpWord(random, 1, 3);
        if (i % 1000 == 0)
            expansion.triggerPhrase = commonWords.at(40 + i / 1000) + QLatin1Char(' ') + commonWords.at(41 + i / 1000);
        expansion.expandedText = (i % 5 == 0) ? QStringLiteral("Viz {clipboard}") : QStringLiteral("S pozdravem\nJan Novák");
        expansions.append(expansion);
    }
    MemoryClipboard clipboard;
    clipboard.setText(QStringLiteral("vložený text"));
    ScopedInstall<Clipboard> installClipboard(clipboard);
    AppState store;
    store.setTextExpansions(expansions);
    const QString text = transcript(random, {}, 10, state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.applyTextExpansions(text));
    state.counters["characters"] = double(text.size());
}

// One phrase, and a near miss of it every tenth word.
void BM_FuzzyNearMissEveryTenthWord(benchmark::State& state)
{
    QRandomGenerator random(7);
    const QString phrase = QStringLiteral("Kostelecký");
    QString text;
    text.reserve(state.range(0) + 64);
    for (int i = 0; text.size() < state.range(0); ++i)
        text += (i % 10 == 9 ? QStringLiteral("Kostelezky") : commonWords.at(int(random.bounded(commonWords.size()))))
            + QLatin1Char(' ');
    for (auto _ : state)
        benchmark::DoNotOptimize(FuzzyMatcher::replace(phrase, QStringLiteral("Kostelecký"), text));
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_DictionaryTenThousandEntries)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryThousandDistinctCorrections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpansionsTenThousandTriggers)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuzzyNearMissEveryTenthWord)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QuietLog quiet;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
