// A desktop shortcut's call, from the desktop starting the command to the
// running program holding the request: the time a key press or release
// takes before the program acts on it. Goal: at most 50 ms on an idle
// machine for `parlen-trigger` (the command the desktop shortcut lines
// name); a tap's release must not overtake its press on the way.
// `parlen --start` is measured beside it: it loads the whole program's
// libraries before it can send.
//
// The running program is this process's own instance channel, listening in
// a private runtime folder.
#include "platform/InstanceChannel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace parlen;

// Starts `program --<word>` and runs the event loop until the channel hands
// the request over; the seconds from the start to then, and the request's own
// stamp lag behind the start (the moment it says the key was pressed).
void measureCalls(benchmark::State& state, const char* program)
{
    InstanceChannel channel;
    if (!channel.listen()) {
        state.SkipWithError(qPrintable(channel.errorString()));
        return;
    }
    std::optional<TriggerRequest> received;
    QEventLoop loop;
    QObject::connect(&channel, &InstanceChannel::triggerRequested, &loop, [&](const TriggerRequest& request) {
        received = request;
        loop.quit();
    });
    QTimer timeLimit;
    timeLimit.setSingleShot(true);
    QObject::connect(&timeLimit, &QTimer::timeout, &loop, &QEventLoop::quit);
    double stampLag = 0;
    bool press = true;
    for (auto _ : state) {
        received.reset();
        std::string option = press ? "--start" : "--stop";
        press = !press;
        char* argv[] = { const_cast<char*>(program), option.data(), nullptr };
        const qint64 startedAt = systemMonotonicMilliseconds();
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the call");
            return;
        }
        timeLimit.start(10000);
        loop.exec();
        const auto arrived = std::chrono::steady_clock::now();
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the request did not arrive");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(arrived - started).count());
        stampLag += double(received->sentAt.value_or(startedAt) - startedAt);
    }
    state.counters["stamp_lag_ms"] = benchmark::Counter(stampLag, benchmark::Counter::kAvgIterations);
}

void BM_TriggerProgramToRunningProgram(benchmark::State& state)
{
    measureCalls(state, PARLEN_TRIGGER_BINARY);
}
BENCHMARK(BM_TriggerProgramToRunningProgram)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ProgramTriggerCallToRunningProgram(benchmark::State& state)
{
    measureCalls(state, PARLEN_BINARY);
}
BENCHMARK(BM_ProgramTriggerCallToRunningProgram)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
