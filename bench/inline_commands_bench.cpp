// Spoken commands inside long dictations: the time grows with the text, not
// with the number of commands in it.
// Goal: each case within 1 s of one core (1,000 new lines once took 5 s and
// 120,000 characters of word deletions 95 s; now each takes milliseconds).

#include "processing/InlineVoiceCommands.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

using namespace parlen;

namespace {

QString repeated(const QString& piece, qsizetype length)
{
    QString text;
    while (text.size() < length)
        text += piece;
    return text;
}

void BM_InlineCommands(benchmark::State& state, QString spoken, QString previous)
{
    InlineVoiceCommands::setBulletListActive(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(InlineVoiceCommands::process(spoken, previous));
}

} // namespace

BENCHMARK_CAPTURE(BM_InlineCommands, thousand_new_lines, repeated(QStringLiteral("slovo nový řádek "), 17000), QString())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InlineCommands, word_deletions_120k, repeated(QStringLiteral("jedna dva smaž poslední slovo "), 120000),
                  QStringLiteral("Předchozí text"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InlineCommands, replacements_120k, repeated(QStringLiteral("text a pes změň pes na kočka\n"), 120000), QString())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InlineCommands, mixed_120k,
                  repeated(QStringLiteral("Věta jedna. Věta dva smaž poslední větu nový odstavec tři čtyři smaž poslední 2 slova "),
                           120000),
                  QString())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InlineCommands, deletions_into_previous_insertion, repeated(QStringLiteral("smaž poslední slovo "), 100000),
                  repeated(QStringLiteral("slovo "), 120000))
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
