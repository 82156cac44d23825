// The two clean-up steps every transcript goes through: dictionary correction
// of a 500-word Czech transcript against 5,000 entries, and text expansion
// against 500 trigger phrases. Goal: under 10 ms each on one core.
#include "core/store/AppState.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "platform/Clipboard.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>

using namespace parlen;

namespace {

// Everyday Czech words of a dictated message.
const QStringList commonWords = QString::fromUtf8(
    "a i v ve na se že to je jsem jsme jste být byl byla bylo by ale tak jak co kdo kde kdy proč protože "
    "když už ještě také jen jenom moc velmi dnes zítra včera ráno večer odpoledne týden měsíc rok den "
    "práce projekt schůzka zpráva dokument návrh rozpočet termín úkol klient zákazník firma tým kolega "
    "kolegyně šéf vedoucí oddělení kancelář počítač telefon email adresa smlouva faktura objednávka dodávka "
    "cena nabídka poptávka plán cíl výsledek problém řešení otázka odpověď informace podklady data tabulka "
    "prezentace porada jednání hovor dotaz připomínka změna verze oprava chyba test kontrola schválení "
    "poslat posílám pošlu napsat napíšu zavolat zavolám domluvit domluvíme připravit připravím udělat udělám "
    "potřebovat potřebuju myslet myslím vědět vím chtít chci moct můžu muset musím mít mám máme dát dám "
    "prosím děkuji děkuju díky dobrý den ahoj zdravím hezký pěkný rychle pomalu brzy později hned potom "
    "nový nová nové starý velký malý důležitý hlavní další první druhý poslední celý každý jiný stejný "
    "náš naše váš vaše můj moje jeho její jejich tento tato toto ten ta který která které nějaký žádný "
    "určitě asi možná opravdu samozřejmě hlavně většinou obvykle často někdy nikdy vždycky pořád znovu")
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

// A misspelling the way a recogniser makes one: a diacritic dropped or one letter changed.
QString misspelt(const QString& word, QRandomGenerator& random)
{
    QString result = word;
    const int at = 1 + int(random.bounded(std::max<qsizetype>(1, result.size() - 1)));
    const QString plain = result.normalized(QString::NormalizationForm_D).remove(QRegularExpression(QStringLiteral("\\p{Mn}")));
    if (plain != result)
        return plain;
    result[std::min<qsizetype>(at, result.size() - 1)] = QLatin1Char('x');
    return result;
}

struct Library {
    QList<DictionaryEntry> dictionary;      // names and terms of three or more syllables
    QList<DictionaryEntry> shortDictionary; // many of two syllables, which catch everyday words too
    QList<TextExpansion> expansions;
    QStringList transcripts; // two, so no result of an earlier call can be reused
};

const Library& library()
{
    static const Library lib = [] {
        Library l;
        QRandomGenerator random(20250301);
        QStringList entryWords;
        for (int i = 0; i < 5000; ++i) {
            DictionaryEntry entry, shortEntry;
            const quint32 kind = random.bounded(100);
            if (kind < 80) {
                entry.word = capitalized(madeUpWord(random, 3, 4));
                shortEntry.word = capitalized(madeUpWord(random, 2, 4));
            } else if (kind < 95) {
                entry.word = capitalized(madeUpWord(random, 2, 3)) + QLatin1Char(' ') + capitalized(madeUpWord(random, 2, 3));
                shortEntry.word = entry.word;
            } else {
                entry.word = madeUpWord(random, 1, 2).toUpper() + QString::number(random.bounded(1000));
                shortEntry.word = entry.word;
            }
            l.dictionary.append(entry);
            l.shortDictionary.append(shortEntry);
            entryWords << entry.word;
        }
        for (int t = 0; t < 2; ++t) {
            QStringList words;
            for (int i = 0; i < 500; ++i) {
                if (i % 25 == 12) // now and then a name from the dictionary, misspelt
                    words << misspelt(entryWords.at(int(random.bounded(entryWords.size()))).split(QLatin1Char(' ')).first(), random);
                else
                    words << commonWords.at(int(random.bounded(commonWords.size())));
                if (i % 12 == 11)
                    words.last() += QLatin1Char('.');
            }
            l.transcripts << words.join(QLatin1Char(' '));
        }
        const QStringList texts = { QStringLiteral("S pozdravem\nJan Novák"), QStringLiteral("{datum}"),
                                    QStringLiteral("Dnes je {den} {datum}, {čas}."), QStringLiteral("jan.novak@example.cz"),
                                    QStringLiteral("Viz {clipboard}") };
        for (int i = 0; i < 500; ++i) {
            TextExpansion expansion;
            expansion.triggerPhrase = madeUpWord(random, 2, 3);
            if (i % 3 == 0)
                expansion.triggerPhrase += QLatin1Char(' ') + madeUpWord(random, 1, 3);
            if (i % 100 == 0) // a few triggers that do occur
                expansion.triggerPhrase = commonWords.at(40 + i / 100) + QLatin1Char(' ') + commonWords.at(41 + i / 100);
            expansion.expandedText = texts.at(i % texts.size());
            l.expansions.append(expansion);
        }
        return l;
    }();
    return lib;
}

void runCorrection(benchmark::State& state, const QList<DictionaryEntry>& dictionary)
{
    const Library& lib = library();
    AppState store;
    store.setDictionary(dictionary);
    int lines = 0;
    const int observer = FileLogger::shared().addObserver([&](const QString&) { ++lines; });
    store.applyDictionaryCorrections(lib.transcripts.at(0));
    FileLogger::shared().removeObserver(observer);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.applyDictionaryCorrections(lib.transcripts.at(i++ % 2)));
    state.counters["entries"] = double(dictionary.size());
    state.counters["corrections"] = double(lines);
}

void BM_DictionaryCorrection(benchmark::State& state)
{
    runCorrection(state, library().dictionary);
}

// The same with a dictionary whose short entries also "correct" hundreds of
// everyday words: every correction changes the text the later entries see.
void BM_DictionaryCorrectionManyHits(benchmark::State& state)
{
    runCorrection(state, library().shortDictionary);
}

void BM_TextExpansion(benchmark::State& state)
{
    const Library& lib = library();
    MemoryClipboard clipboard;
    clipboard.setText(QStringLiteral("vložený text"));
    ScopedInstall<Clipboard> installClipboard(clipboard);
    AppState store;
    store.setTextExpansions(lib.expansions);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.applyTextExpansions(lib.transcripts.at(i++ % 2)));
    state.counters["triggers"] = double(lib.expansions.size());
}

} // namespace

BENCHMARK(BM_DictionaryCorrection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryCorrectionManyHits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextExpansion)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FileLogger::shared().setPrintToStandardOutput(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
