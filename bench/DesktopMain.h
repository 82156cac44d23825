#pragma once
// What the benchmarks of the whole program run as main(): they run
// themselves again on the private desktop of tests/support/with-desktop.sh
// (X display, sound server with a microphone, keyring, accessibility bus)
// unless they already run on one.

#include "platform/AccessibilityBus.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <vector>

#include <unistd.h>

namespace parlen::bench {

inline int runOnPrivateDesktop(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER") && qEnvironmentVariableIsEmpty("PARLEN_BENCH_IN_XVFB")) {
        // Run again on a private desktop.
        qputenv("PARLEN_BENCH_IN_XVFB", "1");
        std::vector<char*> arguments { const_cast<char*>(PARLEN_DESKTOP_WRAPPER) };
        for (int i = 0; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        execv(PARLEN_DESKTOP_WRAPPER, arguments.data());
        return 1;
    }
    QCoreApplication app(argc, argv);
    DBusAccessibilityBus().enable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace parlen::bench
