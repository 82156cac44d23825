// Spoken edits in long dictations: 1,000 new lines, and 120,000 characters
// each of word deletions, replacements and mixed edits, and 5,000 single-word
// deletions reaching into a previous insertion of 20,000 words. The time grows
// with the text, not with the number of commands in it (the new lines once
// took 5 s, the word deletions 95 s). Goal: each within 1 s on one core.
#include "base/Log.h"
#include "processing/InlineVoiceCommands.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

using namespace parlen;

namespace {

QString repeated(const QString& piece, qsizetype atLeast)
{
    QString text;
    while (text.size() < atLeast)
        text += piece;
    return text;
}

void run(benchmark::State& state, const QString& text, const QString& previous)
{
    InlineVoiceCommands::setBulletListActive(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(InlineVoiceCommands::process(text, previous));
    InlineVoiceCommands::setBulletListActive(false);
    state.counters["characters"] = double(text.size());
}

void BM_NewLines(benchmark::State& state)
{
    run(state, repeated(QStringLiteral("slovo nový řádek "), 1000 * 17), {});
}

void BM_WordDeletions(benchmark::State& state)
{
    run(state, repeated(QStringLiteral("jedna dva smaž poslední slovo "), 120000), QStringLiteral("Předchozí text"));
}

void BM_Replacements(benchmark::State& state)
{
    run(state, repeated(QStringLiteral("text a pes změň pes na kočka\n"), 120000), {});
}

void BM_MixedEdits(benchmark::State& state)
{
    run(state,
        repeated(QStringLiteral("Věta jedna. Věta dva smaž poslední větu nový odstavec tři čtyři smaž poslední 2 slova "),
                 120000),
        {});
}

void BM_DeletionsIntoThePreviousInsertion(benchmark::State& state)
{
    run(state, repeated(QStringLiteral("smaž poslední slovo "), 5000 * 20), repeated(QStringLiteral("slovo "), 20000 * 6));
}

} // namespace

BENCHMARK(BM_NewLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordDeletions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replacements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedEdits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeletionsIntoThePreviousInsertion)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FileLogger::shared().setPrintToStandardOutput(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
