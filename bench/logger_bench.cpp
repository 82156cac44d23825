// The cost a caller pays for one log line, with file logging off and on.
#include "base/Log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

using namespace parlen;

static void BM_LogLine(benchmark::State& state)
{
    QTemporaryDir dir;
    FileLogger logger(dir.path());
    logger.setPrintToStandardOutput(false);
    logger.setEnabled(state.range(0) != 0);
    logger.flush();
    const QString message = QStringLiteral("[DictationManager] Posted state notification: recording");
    for (auto _ : state)
        logger.log(message, LogCategory::dictation);
    logger.flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
