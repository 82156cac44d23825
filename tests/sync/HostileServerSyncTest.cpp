// A device syncing with a loopback server that answers what no sound WebDAV
// server would: listings that read as "everything is gone", broken or
// absurdly nested XML, a reply that trickles in a byte at a time, and writes
// refused for no reason the device can see. None of it may delete the user's
// data or drop a change, and none of it may keep a sync running past its time
// limit.

#include "sync/CloudRecordJson.h"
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

// A WebDAV server in memory behind `server`: folders under /dav/Parlen/ParlenData/ list their documents,
// writes are guarded by If-Match and If-None-Match. `fault` answers first when it has something to say.
class DocumentServer {
public:
    std::map<QByteArray, std::pair<QByteArray, QByteArray>> documents; // path → body, tag
    std::function<std::optional<HttpResponse>(const test::RecordedRequest&)> fault;

    static QByteArray path(const QString& type, const QUuid& id)
    {
        return "/dav/Parlen/ParlenData/" + type.toLatin1() + '/' + json::uuidString(id).toLatin1() + ".json";
    }

    void serve(FakeHttpServer& server)
    {
        server.setHandler([this](const test::RecordedRequest& request) -> std::optional<HttpResponse> {
            if (fault)
                if (auto answer = fault(request))
                    return answer;
            return answer(request);
        });
    }

private:
    HttpResponse answer(const test::RecordedRequest& request)
    {
        const QByteArray path = request.path();
        const auto found = documents.find(path);
        if (request.method == "PROPFIND") {
            QByteArray listing = member(path, "\"folder\"");
            for (const auto& [documentPath, document] : documents)
                if (documentPath.startsWith(path) && !documentPath.mid(path.size()).contains('/'))
                    listing += member(documentPath, document.second);
            HttpResponse response = HttpResponse::text(207, multistatus(listing));
            response.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
            return response;
        }
        if (request.method == "GET" || request.method == "HEAD") {
            if (found == documents.end())
                return HttpResponse::text(404, "Not Found");
            HttpResponse response = HttpResponse::json(200, found->second.first);
            response.headers.append(qMakePair(QByteArray("ETag"), found->second.second));
            return response;
        }
        if (request.method == "PUT") {
            const QByteArray ifMatch = request.header("If-Match");
            if ((!ifMatch.isEmpty() && (found == documents.end() || found->second.second != ifMatch))
                || (request.header("If-None-Match") == "*" && found != documents.end()))
                return HttpResponse::text(412, "Precondition Failed");
            const QByteArray tag = "\"" + QByteArray::number(++m_writes) + "-dd\"";
            documents[path] = { request.body, tag };
            HttpResponse response = HttpResponse::text(201, "Created");
            response.headers.append(qMakePair(QByteArray("ETag"), tag));
            return response;
        }
        if (request.method == "DELETE") {
            if (found == documents.end())
                return HttpResponse::text(404, "Not Found");
            documents.erase(found);
            return HttpResponse::text(204, "");
        }
        return HttpResponse::text(405, "Method Not Allowed");
    }

    int m_writes = 0;
};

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
        test::waitUntil([&] { return *done || server.heldCount() == 1; }, 2000);
        test::waitUntil([&] { return *done; }, 20);
    }
    ASSERT_TRUE(*done);
    EXPECT_LE(steps * step.count(), SyncEngine::timeLimit.count() + step.count());
    EXPECT_EQ(device.sync->syncStatus(), CloudSyncService::SyncStatus::error);
    EXPECT_EQ(device.sync->lastError(), L(LocalizedString::syncErrorServerUnavailable));
    EXPECT_EQ(device.state->dictionary().size(), 1);
}

// A device that has synced with a server holding its dictionary entry and history record.
class RefusingServerSyncTest : public HostileServerSyncTest {
protected:
    // The devices go before the documents their server answers from.
    ~RefusingServerSyncTest() override { devices.reset(); }

    Device& deviceWithServer()
    {
        dav = DocumentServer();
        dav.documents[DocumentServer::path(DictionaryEntry::recordType, word.id)] = { record_json::encode(word.toRecord({})),
                                                                                      "\"11-aa\"" };
        dav.documents[DocumentServer::path(DictationRecord::recordType, dictation.id)] = { "{}", "\"22-bb\"" };
        dav.serve(server);
        return syncedDevice();
    }

    bool pending(Device& device, PendingChange::Kind kind, const QUuid& id)
    {
        devices->activate(device);
        for (const PendingChange& change : device.sync->engine()->state().pendingChanges)
            if (change.kind == kind && change.recordName == json::uuidString(id))
                return true;
        return false;
    }

    void expectRefusalShown(Device& device)
    {
        devices->activate(device);
        EXPECT_EQ(device.sync->syncStatus(), CloudSyncService::SyncStatus::error);
        EXPECT_EQ(device.sync->lastError(), L(LocalizedString::syncErrorChangesNotAccepted));
    }

    void expectSynced(Device& device)
    {
        devices->activate(device);
        EXPECT_NE(device.sync->syncStatus(), CloudSyncService::SyncStatus::error);
        EXPECT_TRUE(device.sync->lastError().isEmpty());
        EXPECT_TRUE(device.sync->engine()->state().pendingChanges.isEmpty());
    }

    DocumentServer dav;
};

TEST_F(RefusingServerSyncTest, ANewEntryRefusedAsIfItExistedIsKeptAndSentAgain)
{
    Device& device = deviceWithServer();
    const DictionaryEntry added(QUuid::createUuid(), QStringLiteral("Grafana"));
    const QByteArray addedPath = DocumentServer::path(DictionaryEntry::recordType, added.id);
    int refusals = 0;
    dav.fault = [&](const test::RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.method == "PUT" && request.path() == addedPath && refusals < 2) {
            ++refusals;
            return HttpResponse::text(412, "Precondition Failed");
        }
        return std::nullopt;
    };
    devices->activate(device);
    device.state->addDictionaryEntry(added);

    // Refused twice, with nothing on the server: no device deleted it, so it stays here and waits.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        devices->sync(device);
        expectRefusalShown(device);
        ASSERT_EQ(device.state->dictionary().size(), 2);
        EXPECT_EQ(device.state->dictionary()[1].id, added.id);
        EXPECT_TRUE(pending(device, PendingChange::Kind::save, added.id));
    }
    EXPECT_EQ(refusals, 2);
    EXPECT_EQ(dav.documents.count(addedPath), 0u);

    // Taken the third time.
    devices->sync(device);
    expectSynced(device);
    ASSERT_EQ(dav.documents.count(addedPath), 1u);
    EXPECT_TRUE(dav.documents[addedPath].first.contains("Grafana"));
    devices->restart(device);
    devices->activate(device);
    EXPECT_EQ(device.state->dictionary().size(), 2);
}

TEST_F(RefusingServerSyncTest, AChangeTheServerDoesNotAcceptStaysPendingAndTheStatusSaysSo)
{
    const struct {
        const char* name;
        QByteArray method;
        int status;
    } cases[] = {
        { "a locked document", "PUT", 423 },
        { "a write refused for another reason", "PUT", 422 },
        { "a locked deletion", "DELETE", 423 },
        { "a document that changes again at every write", "PUT", 412 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device& device = deviceWithServer();
        const QByteArray wordPath = DocumentServer::path(DictionaryEntry::recordType, word.id);
        bool refuse = true;
        dav.fault = [&](const test::RecordedRequest& request) -> std::optional<HttpResponse> {
            if (refuse && request.method == c.method && request.path() == wordPath)
                return HttpResponse::text(c.status, "Refused");
            return std::nullopt;
        };
        devices->activate(device);
        clock.setNow(clock.now().addSecs(60)); // an edit later than the server's copy
        const bool deletes = c.method == "DELETE";
        if (deletes) {
            device.state->deleteDictionaryEntry(word);
        } else {
            DictionaryEntry changed = word;
            changed.word = QStringLiteral("Kubernetes 2");
            device.state->updateDictionaryEntry(changed);
        }
        const PendingChange::Kind kind = deletes ? PendingChange::Kind::deletion : PendingChange::Kind::save;

        devices->sync(device);
        expectRefusalShown(device);
        EXPECT_TRUE(pending(device, kind, word.id));
        ASSERT_EQ(dav.documents.count(wordPath), 1u);
        EXPECT_FALSE(dav.documents[wordPath].first.contains("Kubernetes 2"));

        // Still waiting after a restart, and sent once the server takes it.
        devices->restart(device);
        EXPECT_TRUE(pending(device, kind, word.id));
        refuse = false;
        devices->sync(device);
        expectSynced(device);
        if (deletes)
            EXPECT_EQ(dav.documents.count(wordPath), 0u);
        else
            EXPECT_TRUE(dav.documents[wordPath].first.contains("Kubernetes 2"));
    }
}

} // namespace
} // namespace parlen
