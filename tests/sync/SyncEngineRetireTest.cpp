// A retired engine (sync switched off, account changed) may still have a fetch
// under way and a send waiting for its turn. Nothing new may start in it, and
// it may be deleted only once every one of its coroutines has ended.

#include "sync/SyncEngine.h"
#include "sync/MemoryCloudDatabase.h"
#include "support/Coroutines.h"
#include "support/Wait.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

namespace parlen {
namespace {

using Call = test::MemoryCloudDatabase::Call;

// Opens once per answer the test lets through.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

// The memory database whose every call waits at the gate, as a server's reply
// takes its time.
class SlowCloudDatabase : public CloudDatabase {
public:
    test::MemoryCloudDatabase memory;
    Gate gate;
    int waiting = 0;

    QString accountId() const override { return memory.accountId(); }
    QCoro::Task<CloudReply<QStringList>> listZones() override
    {
        co_await held();
        co_return co_await memory.listZones();
    }
    QCoro::Task<CloudReply<CloudDone>> saveZone(QString zone, QStringList recordTypes) override
    {
        co_await held();
        co_return co_await memory.saveZone(zone, recordTypes);
    }
    QCoro::Task<CloudReply<QList<CloudEntry>>> listRecords(QString zone, QString recordType) override
    {
        co_await held();
        co_return co_await memory.listRecords(zone, recordType);
    }
    QCoro::Task<CloudReply<CloudDocument>> fetchRecord(QString zone, QString recordType, QString name) override
    {
        co_await held();
        co_return co_await memory.fetchRecord(zone, recordType, name);
    }
    QCoro::Task<CloudReply<QString>> saveRecord(QString zone, QString recordType, QString name, QByteArray data,
                                                std::optional<QString> expectedEtag) override
    {
        co_await held();
        co_return co_await memory.saveRecord(zone, recordType, name, data, expectedEtag);
    }
    QCoro::Task<CloudReply<CloudDone>> deleteRecord(QString zone, QString recordType, QString name) override
    {
        co_await held();
        co_return co_await memory.deleteRecord(zone, recordType, name);
    }
    QCoro::Task<CloudReply<CloudDocument>> fetchZoneFile(QString zone, QString fileName) override
    {
        co_await held();
        co_return co_await memory.fetchZoneFile(zone, fileName);
    }
    QCoro::Task<CloudReply<QString>> saveZoneFile(QString zone, QString fileName, QByteArray data,
                                                  std::optional<QString> expectedEtag) override
    {
        co_await held();
        co_return co_await memory.saveZoneFile(zone, fileName, data, expectedEtag);
    }

private:
    QCoro::Task<> held()
    {
        ++waiting;
        co_await qCoro(&gate, &Gate::opened);
        --waiting;
    }
};

class NoteTakingDelegate : public SyncEngineDelegate {
public:
    QList<SyncEvent::Type> events;
    void handleEvent(const SyncEvent& event, SyncEngine&) override { events.append(event.type); }
    std::optional<SyncBatch> nextRecordZoneChangeBatch(SyncEngine& engine) override
    {
        if (engine.state().pendingChanges.isEmpty())
            return std::nullopt;
        return SyncBatch { engine.state().pendingChanges, {}, {} };
    }
};

const QString zone = QStringLiteral("ParlenZone");
const QString type = QStringLiteral("Snippet");

TEST(SyncEngineRetire, WorkWaitingForARunningFetchStartsNothingAndTheEngineOutlivesIt)
{
    // What waits for its turn behind a fetch whose listing is under way:
    // another fetch, or a send with a zone to save. Either one would begin
    // with a database call.
    enum class Waiting { fetch, sendWithAZoneSave };
    for (const Waiting waiting : { Waiting::fetch, Waiting::sendWithAZoneSave }) {
        SCOPED_TRACE(int(waiting));
        auto database = std::make_shared<SlowCloudDatabase>();
        database->memory.zones[zone][type];
        NoteTakingDelegate delegate;
        auto owned = std::make_unique<SyncEngine>(database, std::nullopt, delegate, zone, QStringList { type });
        QPointer<SyncEngine> engine = owned.get();

        auto fetched = test::launch(engine->fetchChanges());
        ASSERT_EQ(database->waiting, 1); // the listing is under way
        std::shared_ptr<std::optional<std::optional<CloudError>>> second;
        if (waiting == Waiting::fetch) {
            second = test::launch(engine->fetchChanges());
        } else {
            engine->addPendingZoneSave(zone);
            engine->addPendingRecordZoneChanges({ { PendingChange::Kind::deletion, type, QStringLiteral("A") } });
            second = test::launch(engine->sendChanges(false));
        }
        SyncEngine::retire(std::move(owned));
        ASSERT_FALSE(engine.isNull()) << "deleted under a suspended fetch";

        // The listing answers; the fetch ends and the waiting one gets its turn.
        emit database->gate.opened();
        ASSERT_TRUE(test::waitUntil([&] { return fetched->has_value() && second->has_value(); }, 2000))
            << "a retired engine started a database call that is still waiting";
        EXPECT_EQ(database->waiting, 0);
        EXPECT_EQ(database->memory.count(Call::saveZone), 0);
        EXPECT_EQ(database->memory.count(Call::deleteRecord), 0);
        EXPECT_EQ(database->memory.count(Call::listRecords), 1) << "only the first fetch's listing";

        // Once nothing of it runs, the engine goes.
        ASSERT_TRUE(test::waitUntil([&] { return engine.isNull(); }, 2000));
    }
}

TEST(SyncEngineRetire, AnIdleEngineIsDeletedAtOnce)
{
    auto database = std::make_shared<SlowCloudDatabase>();
    NoteTakingDelegate delegate;
    auto owned = std::make_unique<SyncEngine>(database, std::nullopt, delegate, zone, QStringList { type });
    QPointer<SyncEngine> engine = owned.get();
    SyncEngine::retire(std::move(owned));
    EXPECT_TRUE(engine.isNull());
}

} // namespace
} // namespace parlen

#include "SyncEngineRetireTest.moc"
