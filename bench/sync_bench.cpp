// Sync against a private Apache WebDAV server on loopback: the first full
// upload of 10,000 records, and a periodic fetch that finds nothing new.
// Goal: the no-change fetch is one listing per record type and takes at most 50 ms.
#include "base/Log.h"
#include "sync/CloudRecordJson.h"
#include "sync/SyncEngine.h"
#include "platform/WebDavCloudDatabase.h"

#include "support/Coroutines.h"
#include "support/Wait.h"
#include "support/WebDavServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QUuid>

using namespace parlen;

namespace {

const QStringList recordTypes { QStringLiteral("Preset"), QStringLiteral("DictionaryEntry"), QStringLiteral("TextExpansion"),
                                QStringLiteral("DictationRecord"), QStringLiteral("AppPresetRule"),
                                QStringLiteral("WebPresetRule") };

// Hands out records of the size of a sealed history record.
struct Library : SyncEngineDelegate {
    QHash<QString, CloudRecord> records;
    void handleEvent(const SyncEvent&, SyncEngine&) override { }
    std::optional<SyncBatch> nextRecordZoneChangeBatch(SyncEngine& engine) override
    {
        const auto& pending = engine.state().pendingChanges;
        if (pending.isEmpty())
            return std::nullopt;
        SyncBatch batch;
        batch.changes = pending.mid(0, SyncEngine::batchLimit);
        for (const PendingChange& change : batch.changes)
            batch.records.insert(change.recordName, records.value(change.recordName));
        return batch;
    }
};

CloudRecord historyRecord(const QString& name)
{
    CloudRecord record(QStringLiteral("DictationRecord"), name);
    record.setDate(QStringLiteral("date"), QDateTime::currentDateTimeUtc());
    record.setString(QStringLiteral("originalText"), QString(240, QLatin1Char('A')));
    record.setString(QStringLiteral("processedText"), QString(240, QLatin1Char('B')));
    record.setInt64(QStringLiteral("isEncrypted"), 1);
    record.setDouble(QStringLiteral("durationSeconds"), 14.5);
    record.setDate(QStringLiteral("modifiedAt"), QDateTime::currentDateTimeUtc());
    return record;
}

template <typename T>
T run(QCoro::Task<T> task)
{
    auto result = test::launch(std::move(task));
    test::waitUntil([&] { return result->has_value(); }, 600000);
    return std::move(**result);
}

struct Server {
    test::WebDavServer dav;
    std::shared_ptr<WebDavCloudDatabase> database;
    Library library;
    std::unique_ptr<SyncEngine> engine;

    explicit Server(int count)
    {
        if (!dav.start())
            return;
        database = std::make_shared<WebDavCloudDatabase>(dav.account());
        run(database->saveZone(QStringLiteral("ParlenData"), recordTypes));
        engine = std::make_unique<SyncEngine>(database, std::nullopt, library, QStringLiteral("ParlenData"), recordTypes);
        QList<PendingChange> changes;
        for (int i = 0; i < count; ++i) {
            const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            library.records.insert(name, historyRecord(name));
            changes.append({ PendingChange::Kind::save, QStringLiteral("DictationRecord"), name });
        }
        engine->addPendingRecordZoneChanges(changes);
    }
};

void BM_FirstFullUpload(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Server server(int(state.range(0)));
        if (!server.engine) {
            state.SkipWithError("no WebDAV server");
            return;
        }
        state.ResumeTiming();
        auto failure = run(server.engine->sendChanges(false));
        if (failure || !server.engine->state().pendingChanges.isEmpty())
            state.SkipWithError("the upload failed");
        state.PauseTiming();
        SyncEngine::retire(std::move(server.engine));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NoChangeFetch(benchmark::State& state)
{
    Server server(int(state.range(0)));
    if (!server.engine || run(server.engine->sendChanges(false))) {
        state.SkipWithError("no WebDAV server");
        return;
    }
    run(server.engine->fetchChanges());
    for (auto _ : state) {
        if (run(server.engine->fetchChanges()))
            state.SkipWithError("the fetch failed");
    }
    SyncEngine::retire(std::move(server.engine));
}

} // namespace

BENCHMARK(BM_FirstFullUpload)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoChangeFetch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FileLogger::shared().setPrintToStandardOutput(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
