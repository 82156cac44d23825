// The interface thread taking in one fetched batch of history records: the
// sync service merges the batch into the store's history and stores it before
// the engine counts it as received. Each figure is the interface thread's own
// CPU time for the whole batch. Goals: at most 16 ms per 1,000 records merged
// into a history of 50,000 (1,000 new records and 200 changed ones), and a
// new device's first sync of 20,000 records growing in step with the records,
// not with their square.
#include <QWidget>

#include "base/Log.h"
#include "core/history/DictationRecord.h"
#include "sync/CloudSyncService.h"

#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include "OffscreenMain.h"
#include "QuietServices.h"
#include "ThreadTime.h"

#include <benchmark/benchmark.h>

#include <QApplication>

using namespace parlen;
using parlen::bench::threadSeconds;

namespace {

const QString text = QStringLiteral(
    "Dobrý den, posílám vám podklady k zítřejší schůzce. Prosím o kontrolu rozpočtu a harmonogramu, "
    "případné připomínky mi pošlete do pátku. Děkuji a přeji hezký den.");

// One dictation a minute going back from `newest`, newest first.
QList<DictationRecord> makeHistory(int count, const QDateTime& newest)
{
    QList<DictationRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        DictationRecord record(QUuid::createUuid(), newest.addSecs(-i * 60), text, text, QStringLiteral("Formátování"), 12.5,
                               false, std::nullopt, QStringLiteral("soniox-stt-rt"));
        record.modifiedAt = record.date;
        records.append(record);
    }
    return records;
}

CloudRecord cloudRecord(const QUuid& id, const QDateTime& date, const QDateTime& modifiedAt)
{
    CloudRecord record(DictationRecord::recordType, id.toString(QUuid::WithoutBraces).toUpper());
    record.setDate(QStringLiteral("date"), date);
    record.setString(QStringLiteral("originalText"), text);
    record.setString(QStringLiteral("processedText"), text);
    record.setDouble(QStringLiteral("durationSeconds"), 12.5);
    record.setDate(QStringLiteral("modifiedAt"), modifiedAt);
    return record;
}

// args: records held, new records fetched, changed records fetched.
void BM_MergeFetchedHistory(benchmark::State& state)
{
    bench::QuietServices quiet;
    test::SettingsTestEnvironment environment;
    AppState& store = environment.store;
    const int held = int(state.range(0));
    const int added = int(state.range(1));
    const int changed = int(state.range(2));
    const QDateTime newest = QDateTime::currentDateTimeUtc();
    CloudSyncService service({}, makeStoreCollections());
    ScopedInstall<CloudSyncEngine> installService { service };
    SyncEngine engine(nullptr, std::nullopt, service, CloudSyncService::zoneName, { DictationRecord::recordType });
    double spent = 0;
    double slowest = 0;
    for (auto _ : state) {
        // Not counted: the history as it was, and the batch.
        const QList<DictationRecord> history = makeHistory(held, newest);
        store.setHistory(history);
        store.saveHistory(false);
        store.flushPendingWrites();
        (void)store.statistics();
        SyncEvent event;
        event.type = SyncEvent::Type::fetchedRecordZoneChanges;
        // New records spread over the history's time (the other device dictated meanwhile), in no order.
        const qint64 span = std::max<qint64>(qint64(held) * 60, 60);
        for (int i = 0; i < added; ++i) {
            const QDateTime date = newest.addSecs(-((qint64(i) * 7919 * 61) % span));
            event.modifications.append(cloudRecord(QUuid::createUuid(), date, date));
        }
        for (int i = 0; i < changed && held > 0; ++i) {
            const DictationRecord& old = history.at((i * 104729) % held);
            event.modifications.append(cloudRecord(old.id, old.date, newest.addSecs(60)));
        }
        const double start = threadSeconds();
        const FetchedChangesOutcome outcome = service.applyFetchedChanges(event, engine);
        const double seconds = threadSeconds() - start;
        spent += seconds;
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
        if (!outcome.notStored.isEmpty() || store.history().size() != held + added)
            state.SkipWithError("merge failed");
        store.flushPendingWrites();
    }
    if (state.iterations() > 0)
        state.counters["ms_per_1000"] = spent * 1000 / double(state.iterations()) / (double(added + changed) / 1000);
    state.counters["slowest_ms"] = slowest * 1000;
}

} // namespace

BENCHMARK(BM_MergeFetchedHistory)
    ->Args({ 50000, 1000, 200 })
    ->Args({ 0, 5000, 0 })
    ->Args({ 0, 20000, 0 })
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return parlen::bench::runOffscreen(argc, argv);
}
