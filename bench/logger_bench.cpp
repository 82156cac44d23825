// LogLine: the cost a caller pays for one log line, with file logging off and on.
//
// The floods: log lines of a streaming service whose every message changes
// something, a million messages each, as the interface thread pays for them.
//
// FloodSonioxTokens: Soniox messages alternating one and two non-final tokens, a
// "📥 Tokens" line for each.
// FloodCyrillicTokens: non-final Cyrillic tokens through the Soniox transcript,
// which drops each for its script with a line.
// FloodSpeechStartedStopped: OpenAI realtime speech_started and speech_stopped in
// turn ("🗣️ Speech detected", "🔇 Speech ended").
//
// With the argument 1 standard output is a pipe that a reader empties as fast
// as it can (as a terminal or the journal would, at best), and file logging
// is on; with 0 nothing is printed and no file is written, for comparison.
// The time is the calling thread's own processor time for the whole flood (a
// service's messages that arrive together are handled in one go: it is how
// long the windows stand still, whatever else the computer does); the counter
// "wall_ms" is the same span by the wall clock, waits included. Goal: a line
// costs the calling thread less than a microsecond, so each flood with its
// lines takes at most 1 s more than without them (7–8 s of processor time
// and more by the wall clock when every line was formatted, printed and
// flushed on the calling thread). The counter "written_ms" is how much longer
// the lines take to reach the pipe and the file after the flood; "printed_MB"
// what the reader got.
#include "base/Log.h"
#include "transcription/soniox/SonioxTranscript.h"

#include "ThreadTime.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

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

namespace {

constexpr int floodMessages = 1'000'000;

// Standard output into a pipe, emptied by a thread of its own, for as long as it lives.
class DrainedStandardOutput {
public:
    DrainedStandardOutput()
    {
        std::fflush(stdout);
        if (::pipe(m_pipe) != 0)
            std::abort();
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_pipe[1], STDOUT_FILENO);
        ::close(m_pipe[1]);
        m_reader = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(m_pipe[0], buffer, sizeof buffer);
                if (n <= 0)
                    return;
                m_bytes += n;
            }
        });
    }
    ~DrainedStandardOutput()
    {
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO); // the pipe's last writer goes: the reader sees its end
        ::close(m_saved);
        m_reader.join();
        ::close(m_pipe[0]);
    }
    qint64 bytes() const { return m_bytes; }

private:
    int m_pipe[2] {};
    int m_saved = -1;
    std::atomic<qint64> m_bytes { 0 };
    std::thread m_reader;
};

// Runs `flood` (one call per message) a million times on a logger of its own
// that writes to a file and to the drained standard output.
template <typename Flood>
void measureFlood(benchmark::State& state, Flood&& flood)
{
    QTemporaryDir dir;
    double wallMs = 0;
    double writtenMs = 0;
    qint64 printed = 0;
    for (auto _ : state) {
        DrainedStandardOutput out;
        {
            FileLogger logger(dir.path());
            ScopedInstall<FileLogger> install { logger };
            // Without the lines: nothing printed, no file.
            const bool lines = state.range(0) != 0;
            logger.setPrintToStandardOutput(lines);
            logger.setEnabled(lines);
            logger.flush();
            QElapsedTimer wall;
            wall.start();
            const double start = bench::threadSeconds();
            for (int i = 0; i < floodMessages; ++i)
                flood(i);
            state.SetIterationTime(bench::threadSeconds() - start);
            wallMs += double(wall.nsecsElapsed()) / 1e6;
            QElapsedTimer written;
            written.start();
            logger.flush();
            writtenMs += double(written.nsecsElapsed()) / 1e6;
            logger.setEnabled(false);
            logger.flush();
            logger.clearAllLogs();
            logger.flush();
        }
        printed += out.bytes();
    }
    state.counters["wall_ms"] = wallMs / double(state.iterations());
    state.counters["written_ms"] = writtenMs / double(state.iterations());
    state.counters["printed_MB"] = double(printed) / double(state.iterations()) / 1e6;
    state.SetItemsProcessed(state.iterations() * floodMessages);
}

} // namespace

static void BM_FloodSonioxTokens(benchmark::State& state)
{
    // The line the Soniox client writes for a message that changed the tokens.
    measureFlood(state, [](int i) {
        const int count = 1 + i % 2;
        log(QStringLiteral("[SonioxService] ")
            + QStringLiteral("📥 Tokens: %1 total (%2 final, %3 nonfinal), %4 chars").arg(count).arg(0).arg(count).arg(6 * count));
    });
}
BENCHMARK(BM_FloodSonioxTokens)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_FloodCyrillicTokens(benchmark::State& state)
{
    SonioxTranscript transcript;
    const QList<SonioxToken> message { SonioxToken { QStringLiteral(" привет"), false, 0.9, SonioxTranslationStatus::none } };
    measureFlood(state, [&](int) { transcript.apply(message); });
}
BENCHMARK(BM_FloodCyrillicTokens)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_FloodSpeechStartedStopped(benchmark::State& state)
{
    // The OpenAI realtime client's lines for the two events in turn.
    measureFlood(state, [](int i) {
        log(QStringLiteral("[OpenAIRealtimeTranscription]") + QLatin1Char(' ')
            + (i % 2 ? QStringLiteral("🔇 Speech ended") : QStringLiteral("🗣️ Speech detected")));
    });
}
BENCHMARK(BM_FloodSpeechStartedStopped)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
