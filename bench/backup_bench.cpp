// Backups with a large store, timed by the interface thread's own CPU time:
// the daily backup's check at start-up with a dictionary of 100,000 entries
// (counters: the whole write, wall clock), and an import of a backup holding
// a great many tiny history records, up to the question about what it would
// lose (the user says no) and through to the end (the user agrees).
// Goal: each stays within a frame, 16 ms, however long the work off the
// thread takes.
#include "base/Log.h"
#include "sync/backup/BackupExporter.h"

#include "backup/BackupEnvironment.h"
#include "support/Wait.h"

#include "OffscreenMain.h"
#include "ThreadTime.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>


using namespace parlen;
using parlen::bench::threadSeconds;

namespace {

// Runs the event loop, sleeping in it, until `done`.
template <typename Done>
void runUntil(Done done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void BM_DailyBackupAtStartUp(benchmark::State& state)
{
    test::BackupEnvironment environment;
    QList<DictionaryEntry> entries;
    entries.reserve(state.range(0));
    for (int i = 0; i < state.range(0); ++i)
        entries.append(DictionaryEntry(QUuid::createUuid(), QStringLiteral("slovo%1").arg(i), true,
                                       i % 3 == 0 ? QStringLiteral("poznámka %1").arg(i) : QString()));
    environment.store.setDictionary(std::move(entries));
    DailyBackupService service(environment.backups);
    double slowestWrite = 0;
    for (auto _ : state) {
        environment.defaults.remove(DailyBackupService::lastBackupDateKey);
        QElapsedTimer wall;
        wall.start();
        const double start = threadSeconds();
        service.performBackupIfNeeded();
        // The date is stored once the file is written.
        runUntil([&] { return environment.defaults.value(DailyBackupService::lastBackupDateKey).has_value(); });
        state.SetIterationTime(threadSeconds() - start);
        slowestWrite = std::max(slowestWrite, double(wall.elapsed()));
    }
    state.counters["write_wall_ms"] = slowestWrite;
}

// Arguments: the records, and whether the user goes on after the warnings.
void BM_ImportOfTinyRecords(benchmark::State& state)
{
    test::BackupEnvironment environment;
    BackupExporter exporter(environment.backups);
    // Every record a year and a day old: the import asks about all of them.
    FullBackupData document = backup::makeBackup(false);
    QList<DictationRecord> history;
    history.reserve(state.range(0));
    const QDateTime old = environment.clock.now().addDays(-366);
    for (int i = 0; i < state.range(0); ++i)
        history.append(DictationRecord(QUuid::createUuid(), old, QStringLiteral("a"), QStringLiteral("a"), std::nullopt, 1.0));
    document.history = std::move(history);
    const QString path = environment.root.filePath(QStringLiteral("tiny.parlen"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(backup::encode(document).value()) < 0) {
            state.SkipWithError("could not write the backup");
            return;
        }
    }
    document = {};
    environment.dialogs.confirmAnswer = state.range(1) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        environment.store.setHistory({});
        environment.dialogs.confirmations = 0;
        state.ResumeTiming();
        const double start = threadSeconds();
        exporter.importBackupData(path);
        runUntil([&] { return !exporter.isImporting(); });
        state.SetIterationTime(threadSeconds() - start);
        if (environment.dialogs.confirmations != 1)
            state.SkipWithError("the import did not ask about its losses");
    }
    state.counters["file_MB"] = double(QFileInfo(path).size()) / 1e6;
}

} // namespace

BENCHMARK(BM_DailyBackupAtStartUp)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportOfTinyRecords)
    ->Args({ 300000, 0 })
    ->Args({ 300000, 1 })
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return parlen::bench::runOffscreen(argc, argv);
}
