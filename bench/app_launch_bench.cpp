// Launching the program as a user does, without an on-device model: the time
// until the tray item is shown and the launch sequence is done, plus the work
// of the delayed step that arms the trigger-key monitor (the step's fixed
// one-second pause is not counted); then, left alone, its processor use, its
// wake-ups (of the whole process and of its main thread) and its memory.
// Each start gets fresh settings of a returning user.
//
// The user has a microphone and assistive technologies on, so the program
// starts without asking for permissions: the benchmark runs itself on the
// private desktop of tests/support/with-desktop.sh (X display, sound server
// with a microphone, keyring) unless it already runs on one.

#include "DesktopMain.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <optional>
#include <unistd.h>

namespace {

struct Launch {
    QTemporaryDir home;
    QProcess process;
    QElapsedTimer sinceStart;
    QStringList lines;

    bool start()
    {
        for (const char* folder : { "config/Parlen", "data", "state", "cache", "runtime" })
            QDir().mkpath(home.filePath(QString::fromLatin1(folder)));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile settings(home.filePath(QStringLiteral("config/Parlen/Parlen.conf")));
        if (!settings.open(QIODevice::WriteOnly))
            return false;
        settings.write("[General]\nhasCompletedOnboarding=true\n");
        settings.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        sinceStart.start();
        process.start(QStringLiteral(PARLEN_BINARY), {});
        return process.waitForStarted(10000);
    }
    // Waits for a line containing `fragment`; the milliseconds since the start when it was read.
    std::optional<qint64> waitFor(const QString& fragment, int timeoutMs = 20000)
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            for (const QString& line : std::as_const(lines)) {
                if (line.contains(fragment))
                    return sinceStart.elapsed();
            }
            if (waited.elapsed() > timeoutMs || process.state() == QProcess::NotRunning)
                return std::nullopt;
            process.waitForReadyRead(20);
            while (process.canReadLine())
                lines << QString::fromUtf8(process.readLine()).trimmed();
        }
    }
    // The program's own time stamp ("[HH:mm:ss.zzz]") of the line containing `fragment`.
    std::optional<QTime> stamp(const QString& fragment) const
    {
        for (const QString& line : lines) {
            if (line.contains(fragment) && line.startsWith(QLatin1Char('[')))
                return QTime::fromString(line.mid(1, 12), QStringLiteral("HH:mm:ss.zzz"));
        }
        return std::nullopt;
    }
    void stop()
    {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
    }
};

struct ProcessFacts {
    double cpuSeconds = 0;
    double rssMegabytes = 0;
    qint64 contextSwitches = 0;
    qint64 mainThreadSwitches = 0;
};

ProcessFacts factsOf(qint64 pid)
{
    ProcessFacts facts;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // utime and stime are fields 14 and 15 of the whole line.
        if (fields.size() > 13)
            facts.cpuSeconds = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    // The process's own status counts the context switches of every thread;
    // its main thread's (the task with the process's id) are what wakes the
    // interface.
    const auto readStatus = [](const QString& path, double* rss, qint64* switches) {
        QFile status(path);
        if (!status.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray& line : status.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts.at(0) == "VmRSS:" && rss)
                *rss = double(parts.at(1).toLongLong()) / 1024.0;
            else if ((parts.at(0) == "voluntary_ctxt_switches:" || parts.at(0) == "nonvoluntary_ctxt_switches:") && switches)
                *switches += parts.at(1).toLongLong();
        }
    };
    readStatus(QStringLiteral("/proc/%1/status").arg(pid), &facts.rssMegabytes, nullptr);
    for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        readStatus(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(task), nullptr, &facts.contextSwitches);
    readStatus(QStringLiteral("/proc/%1/task/%1/status").arg(pid), nullptr, &facts.mainThreadSwitches);
    return facts;
}

void BM_LaunchToTrayAndArmedKeys(benchmark::State& state)
{
    for (auto _ : state) {
        Launch launch;
        if (!launch.start()) {
            state.SkipWithError("the program did not start");
            return;
        }
        const std::optional<qint64> launched = launch.waitFor(QStringLiteral("[AppDelegate] Initialization complete"));
        const std::optional<qint64> armed = launch.waitFor(QStringLiteral("[AppDelegate] HotKey manager initialized"));
        const std::optional<QTime> stepStart = launch.stamp(QStringLiteral("[HotKeyManager] Initializing..."));
        const std::optional<QTime> stepEnd = launch.stamp(QStringLiteral("[AppDelegate] HotKey manager initialized"));
        launch.stop();
        if (!launched || !armed || !stepStart || !stepEnd) {
            state.SkipWithError("the launch did not finish");
            return;
        }
        const double seconds = double(*launched + stepStart->msecsTo(*stepEnd)) / 1000.0;
        state.SetIterationTime(seconds);
        state.counters["launch_ms"] = double(*launched);
        state.counters["arming_ms"] = double(stepStart->msecsTo(*stepEnd));
    }
}
BENCHMARK(BM_LaunchToTrayAndArmedKeys)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond)->ComputeStatistics(
    "median", [](const std::vector<double>& v) {
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    });

void BM_IdleProcessorAndMemory(benchmark::State& state)
{
    for (auto _ : state) {
        Launch launch;
        if (!launch.start() || !launch.waitFor(QStringLiteral("[AppDelegate] HotKey manager initialized"))) {
            state.SkipWithError("the program did not come up");
            return;
        }
        if (!launch.waitFor(QStringLiteral("[AppDelegate] All permissions granted"), 0)) {
            state.SkipWithError("the program asked for permissions: not the idle of a returning user");
            return;
        }
        const qint64 pid = launch.process.processId();
        QThread::msleep(3000); // the update checks and the history load settle
        const ProcessFacts before = factsOf(pid);
        constexpr double idleSeconds = 10;
        QThread::msleep(static_cast<unsigned long>(idleSeconds * 1000));
        const ProcessFacts after = factsOf(pid);
        launch.stop();
        state.SetIterationTime(idleSeconds);
        state.counters["cpu_percent"] = 100.0 * (after.cpuSeconds - before.cpuSeconds) / idleSeconds;
        state.counters["wakeups_per_s"] = double(after.contextSwitches - before.contextSwitches) / idleSeconds;
        // Goal: at most one a second.
        state.counters["main_thread_wakeups_per_s"] = double(after.mainThreadSwitches - before.mainThreadSwitches) / idleSeconds;
        state.counters["rss_mb"] = after.rssMegabytes;
    }
}
BENCHMARK(BM_IdleProcessorAndMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    return parlen::bench::runOnPrivateDesktop(argc, argv);
}
