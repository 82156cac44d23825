#pragma once
// What the benchmarks of the program's widgets and stores run as main(): an
// application object on the offscreen platform, with the program's log kept
// off the benchmark's output.

#include "base/Log.h"

#include <benchmark/benchmark.h>

#include <QApplication>

namespace parlen::bench {

inline int runOffscreen(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    FileLogger::shared().setPrintToStandardOutput(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace parlen::bench
