// A device syncing with a loopback server that answers what no sound WebDAV
// server would: listings that read as "everything is gone", broken or
// absurdly nested XML, and a reply that trickles in a byte at a time. None of
// it may delete the user's data, and none of it may keep a sync running past
// its time limit.

#include "sync/CloudSyncService.h"
#include "sync/SyncDevices.h"
#include "sync/SyncMetadataStore.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "platform/WebDavCloudDatabase.h"
#include "support/FakeHttpServer.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

using test::awaitTask;
using test::FakeHttpServer;
using test::HttpResponse;
using Device = test::SyncDevices::Device;

QByteArray multistatus(const QByteArray& responses)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}

QByteArray member(const QByteArray& href, const QByteArray& etag)
{
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:getetag>" + etag
        + "</D:getetag><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

class HostileServerSyncTest : public ::testing::Test {
protected:
    WebDavAccount account() const
    {
        return { QUrl(server.baseUrl().toString() + QStringLiteral("/dav/")), QStringLiteral("alice"), QStringLiteral("secret") };
    }

    CloudSyncService::DatabaseFactory factory()
    {
        return [this]() -> std::shared_ptr<CloudDatabase> { return std::make_shared<WebDavCloudDatabase>(account()); };
    }

    // A device that has synced with this server before: it holds a dictionary entry and a history
    // record, and knows the tags they had on the server.
    Device& syncedDevice()
    {
        SyncEngineState state;
        state.accountId = WebDavCloudDatabase(account()).accountId();
        state.knownTags[DictionaryEntry::recordType].insert(json::uuidString(word.id), QStringLiteral("\"11-aa\""));
        state.knownTags[DictationRecord::recordType].insert(json::uuidString(dictation.id), QStringLiteral("\"22-bb\""));
        devices.reset();
        devices.emplace(clock);
        Device& device = devices->add(QStringLiteral("A"), factory(), [&](MemoryDefaults& defaults) {
            defaults.setValue(SyncMetadataStore::stateKey, state.toJson());
        });
        devices->activate(device);
        // Stored without being queued for sending: these tests only fetch.
        device.sync->setSyncEnabled(false);
        device.state->addDictionaryEntry(word);
        device.state->addRecord(dictation);
        device.state->flushPendingWrites();
        device.defaults.remove(CloudSyncService::outboxKey);
        device.sync->setSyncEnabled(true);
        EXPECT_TRUE(device.sync->engine()->state().pendingChanges.isEmpty());
        return device;
    }

    VirtualClock clock { QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC) };
    ScopedInstall<Clock> installClock { clock };
    FakeHttpServer server;
    std::optional<test::SyncDevices> devices;
    const DictionaryEntry word { QUuid::createUuid(), QStringLiteral("Kubernetes") };
    const DictationRecord dictation { QUuid::createUuid(), clock.now(), QStringLiteral("Tajná schůzka"), QStringLiteral("Tajná schůzka."),
                                      QStringLiteral("Přepis"), 2.0 };
};

TEST_F(HostileServerSyncTest, AListingThatReadsAsEmptyOrBrokenDeletesNothingAndIsAnError)
{
    const QByteArray folderItself = member("/dav/Parlen/ParlenData/DictionaryEntry/", "\"1-1\"");
    QByteArray deep = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (int i = 0; i < 20000; ++i)
        deep += "<D:x>";
    for (int i = 0; i < 20000; ++i)
        deep += "</D:x>";
    deep += "</D:multistatus>";
    const struct {
        const char* name;
        QByteArray body;
    } answers[] = {
        { "an empty multistatus", multistatus("") },
        { "only the folder itself", multistatus(folderItself) },
        { "deeply nested elements", deep },
        { "XML cut off", multistatus(folderItself).left(120) },
        { "not XML", "<html><body>Maintenance</body></html>" },
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.name);
        const QByteArray body = answer.body;
        server.setHandler([body](const test::RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.method != "PROPFIND")
                return HttpResponse::text(500, "unexpected");
            HttpResponse response = HttpResponse::text(207, body);
            response.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
            return response;
        });
        Device& device = syncedDevice();
        const SyncEngineState before = device.sync->engine()->state();

        awaitTask(device.sync->fetchChanges());
        devices->activate(device);
        EXPECT_EQ(device.sync->syncStatus(), CloudSyncService::SyncStatus::error);
        ASSERT_EQ(device.state->dictionary().size(), 1);
        EXPECT_EQ(device.state->dictionary()[0].id, word.id);
        ASSERT_EQ(device.state->history().size(), 1);
        EXPECT_EQ(device.state->history()[0].id, dictation.id);
        EXPECT_EQ(device.sync->engine()->state().knownTags, before.knownTags);

        // Also after a restart: nothing was deleted in the files either.
        devices->restart(device);
        devices->activate(device);
        EXPECT_EQ(device.state->dictionary().size(), 1);
        EXPECT_EQ(device.state->history().size(), 1);
    }
}

TEST_F(HostileServerSyncTest, AServerThatAnswersAByteEveryTenSecondsEndsTheSyncWithinItsTimeLimit)
{
    QByteArray listing;
    for (int i = 0; i < 4; ++i)
        listing += member("/dav/Parlen/ParlenData/DictionaryEntry/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1()
                              + ".json",
                          "\"" + QByteArray::number(i) + "-cc\"");
    server.setHandler([listing](const test::RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.method == "PROPFIND") {
            if (!request.path().endsWith("/DictionaryEntry/"))
                return HttpResponse::text(404, "missing");
            HttpResponse response = HttpResponse::text(207, multistatus(listing));
            response.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
            return response;
        }
        // Every document: the status line at once, then a byte now and then.
        return HttpResponse::partial(HttpResponse::json(200, QByteArray(4000, ' ') + "{}"), 1);
    });
    Device& device = syncedDevice();
    devices->activate(device);
    auto done = test::launch(device.sync->fetchChanges());
    ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() == 1; }));

    const Milliseconds step(10000);
    int steps = 0;
    while (!*done && steps < 60) {
        clock.advance(step);
        ++steps;
        server.sendMoreOfHeld(1);
        test::waitUntil([&] { return *done || server.heldCount() == 1; });
        test::waitUntil([&] { return *done; }, 20);
    }
    ASSERT_TRUE(*done);
    EXPECT_LE(steps * step.count(), SyncEngine::timeLimit.count() + step.count());
    EXPECT_EQ(device.sync->syncStatus(), CloudSyncService::SyncStatus::error);
    EXPECT_EQ(device.sync->lastError(), L(LocalizedString::syncErrorServerUnavailable));
    EXPECT_EQ(device.state->dictionary().size(), 1);
}

} // namespace
} // namespace parlen
