// The interface thread queueing a full upload of the whole history: on a device
// that has synced it before (the engine knows a tag for every record, as at the
// one-time re-upload of a device that synced with an older version), and on
// one that syncs for the first time (no tags). Each figure is the interface
// thread's own CPU time: `slowest_ms` is the longest it was held at once (by
// the call, or by one of the turns of its event loop that went on with it),
// `total_ms` all of it together. Goal: `slowest_ms` at most a frame (16 ms).
#include <QWidget>

#include "base/Json.h"
#include "base/Log.h"
#include "core/history/DictationRecord.h"
#include "sync/CloudSyncService.h"
#include "sync/SyncMetadataStore.h"

#include "support/Wait.h"
#include "sync/MemoryCloudDatabase.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include "OffscreenMain.h"
#include "QuietServices.h"
#include "ThreadTime.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

using namespace parlen;
using parlen::bench::threadSeconds;

namespace {

QList<DictationRecord> makeHistory(int count)
{
    const QString text = QStringLiteral("Dobrý den, posílám vám podklady k zítřejší schůzce.");
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    QList<DictationRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        DictationRecord record(QUuid::createUuid(), newest.addSecs(-qint64(i) * 60), text, text, QStringLiteral("Formátování"),
                               12.5);
        record.modifiedAt = record.date;
        records.append(record);
    }
    return records;
}

// args: history records held; whether they were synced before.
void BM_QueueFullUpload(benchmark::State& state)
{
    bench::QuietServices quiet;
    test::SettingsTestEnvironment environment;
    // Timers never fire: no send starts while the queueing is measured.
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    const int held = int(state.range(0));
    environment.store.setHistory(makeHistory(held));
    environment.store.flushPendingWrites();
    auto database = std::make_shared<test::MemoryCloudDatabase>();
    SyncEngineState synced;
    synced.accountId = database->account;
    for (const DictationRecord& record : environment.store.history())
        if (state.range(1) != 0)
            synced.knownTags[DictationRecord::recordType].insert(json::uuidString(record.id), QStringLiteral("\"1\""));
    double total = 0;
    double slowest = 0;
    for (auto _ : state) {
        environment.defaults.setValue(CloudSyncService::enabledKey, true);
        environment.defaults.setValue(SyncMetadataStore::stateKey, synced.toJson());
        CloudSyncService service([database] { return database; }, makeStoreCollections());
        ScopedInstall<CloudSyncEngine> installService { service };
        service.start();
        double spent = 0;
        double start = threadSeconds();
        service.scheduleFullUpload();
        double turn = threadSeconds() - start;
        spent += turn;
        slowest = std::max(slowest, turn);
        for (int turns = 0; service.engine()->state().pendingChanges.size() < held && turns < 100000; ++turns) {
            start = threadSeconds();
            QCoreApplication::processEvents();
            turn = threadSeconds() - start;
            spent += turn;
            slowest = std::max(slowest, turn);
        }
        if (service.engine()->state().pendingChanges.size() < held)
            state.SkipWithError("not everything was queued");
        total += spent;
        state.SetIterationTime(spent);
    }
    if (state.iterations() > 0)
        state.counters["total_ms"] = total * 1000 / double(state.iterations());
    state.counters["slowest_ms"] = slowest * 1000;
}

} // namespace

BENCHMARK(BM_QueueFullUpload)
    ->Args({ 8759, 1 })
    ->Args({ 20000, 1 })
    ->Args({ 20000, 0 })
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return parlen::bench::runOffscreen(argc, argv);
}
