// The WebDAV cloud database against a real Apache mod_dav server on loopback,
// and against a scripted loopback server for answers Apache never gives.

#include "platform/WebDavCloudDatabase.h"

#include "base/Clock.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"
#include "support/WebDavServer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QThread>

#include <functional>
#include <future>

namespace parlen {
namespace {

using test::launch;
using test::waitUntil;

template <typename T>
T await(QCoro::Task<T> task)
{
    auto result = launch(std::move(task));
    EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, 60000));
    return std::move(**result);
}

const QStringList types { QStringLiteral("Preset"), QStringLiteral("DictationRecord") };
const QString zone = QStringLiteral("ParlenData");
const QString name = QStringLiteral("0B5A2E2C-3B5D-4C57-9A77-1E2B3C4D5E6F");

class WebDavCloudDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.startError().toStdString(); }
    test::WebDavServer server;
};

TEST_F(WebDavCloudDatabaseTest, RecordsAreCreatedListedReadGuardedAndDeleted)
{
    WebDavCloudDatabase db(server.account());
    EXPECT_TRUE(await(db.listZones()).value().isEmpty());
    auto missing = await(db.listRecords(zone, types[0]));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, CloudErrorKind::notFound);
    // A write into a zone that does not exist yet says so.
    auto early = await(db.saveRecord(zone, types[0], name, "{}", std::nullopt));
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind, CloudErrorKind::notFound);

    ASSERT_TRUE(await(db.saveZone(zone, types)).ok());
    ASSERT_TRUE(await(db.saveZone(zone, types)).ok()); // again: nothing to do
    EXPECT_EQ(await(db.listZones()).value(), QStringList { zone });

    auto created = await(db.saveRecord(zone, types[0], name, R"({"a":1})", std::nullopt));
    ASSERT_TRUE(created.ok()) << created.error().description.toStdString();
    EXPECT_FALSE(created.value().isEmpty());
    // A second "new" write of the same record is refused: it exists.
    auto duplicate = await(db.saveRecord(zone, types[0], name, R"({"a":2})", std::nullopt));
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error().kind, CloudErrorKind::changed);

    auto listed = await(db.listRecords(zone, types[0]));
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 1);
    EXPECT_EQ(listed.value()[0].name, name);
    EXPECT_EQ(listed.value()[0].etag, created.value());
    auto fetched = await(db.fetchRecord(zone, types[0], name));
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(fetched.value().data, R"({"a":1})");

    // Apache calls a tag weak for about a second after the write, and no weak tag satisfies If-Match: a
    // guarded write right after another still goes through, and one with an outdated tag is still refused.
    const QString current = await(db.listRecords(zone, types[0])).value()[0].etag;
    auto updated = await(db.saveRecord(zone, types[0], name, R"({"a":3})", current));
    ASSERT_TRUE(updated.ok()) << updated.error().description.toStdString();
    auto stale = await(db.saveRecord(zone, types[0], name, R"({"a":4})", current));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().kind, CloudErrorKind::changed);
    EXPECT_EQ(await(db.fetchRecord(zone, types[0], name)).value().data, R"({"a":3})");

    ASSERT_TRUE(await(db.deleteRecord(zone, types[0], name)).ok());
    ASSERT_TRUE(await(db.deleteRecord(zone, types[0], name)).ok()); // gone already
    EXPECT_TRUE(await(db.listRecords(zone, types[0])).value().isEmpty());

    ASSERT_TRUE(await(db.saveZoneFile(zone, QStringLiteral("SyncKey.json"), "key", std::nullopt)).ok());
    EXPECT_EQ(await(db.fetchZoneFile(zone, QStringLiteral("SyncKey.json"))).value().data, "key");
    // The zone file is not a record of any type.
    EXPECT_EQ(await(db.listZones()).value(), QStringList { zone });
}

TEST_F(WebDavCloudDatabaseTest, AWrongPasswordAndAStoppedServerAreToldApart)
{
    WebDavCloudDatabase wrong(server.account(QStringLiteral("not-the-password")));
    auto refused = await(wrong.listZones());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, CloudErrorKind::notAuthenticated);
    EXPECT_FALSE(refused.error().description.contains(QStringLiteral("not-the-password")));

    WebDavCloudDatabase db(server.account());
    server.stop();
    auto down = await(db.listZones());
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().kind, CloudErrorKind::unavailable);
}

TEST(WebDavCloudDatabase, ThePasswordNeverGoesOutOverPlainHttpToAnotherHost)
{
    test::FakeHttpServer fake;
    WebDavCloudDatabase db({ QUrl(QStringLiteral("http://cloud.example.org/dav/")), QStringLiteral("alice"), QStringLiteral("pw") });
    auto result = await(db.listZones());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, CloudErrorKind::notConfigured);
    EXPECT_FALSE(WebDavCloudDatabase::checkServerUrl(QUrl(QStringLiteral("ftp://x/"))).isEmpty());
    EXPECT_TRUE(WebDavCloudDatabase::checkServerUrl(QUrl(QStringLiteral("https://cloud.example.org/dav/"))).isEmpty());
    WebDavCloudDatabase unset({});
    EXPECT_EQ(await(unset.listZones()).error().kind, CloudErrorKind::notConfigured);
}

TEST(WebDavCloudDatabase, ServerAnswersMapToErrorKinds)
{
    struct Case {
        test::HttpResponse response;
        CloudErrorKind kind;
    };
    const QList<Case> cases {
        { test::HttpResponse::text(507, "full"), CloudErrorKind::quotaExceeded },
        { test::HttpResponse::text(403, "no"), CloudErrorKind::forbidden },
        { test::HttpResponse::text(503, "later"), CloudErrorKind::unavailable },
        { test::HttpResponse::text(207, "this is not xml"), CloudErrorKind::badResponse },
        { test::HttpResponse::text(200, "<ok/>"), CloudErrorKind::badResponse },
        { test::HttpResponse::dropConnection(), CloudErrorKind::unavailable },
    };
    for (const Case& c : cases) {
        test::FakeHttpServer fake;
        // Qt sends a request again once when its connection drops.
        fake.enqueue({ c.response, c.response });
        WebDavCloudDatabase db({ fake.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw") });
        auto result = await(db.listRecords(zone, types[0]));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << c.response.status << result.error().description.toStdString();
    }
}

TEST(WebDavCloudDatabase, AWeakTagIsCheckedAgainstTheDocumentAndNeverSentAsIfMatch)
{
    const QString expected = QStringLiteral(R"(W/"5-aa")");
    const struct {
        const char* name;
        int headStatus;
        QByteArray headTag;
        bool written;
        QByteArray ifMatch;
    } cases[] = {
        { "still young and unchanged", 200, R"(W/"5-aa")", true, {} },
        { "a second old and unchanged", 200, R"("5-aa")", true, R"("5-aa")" },
        { "changed by another device", 200, R"(W/"6-bb")", false, {} },
        { "deleted by another device", 404, {}, false, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpResponse head = test::HttpResponse::text(c.headStatus, {});
        if (!c.headTag.isEmpty())
            head.headers.append(qMakePair(QByteArray("ETag"), c.headTag));
        test::FakeHttpServer fake;
        fake.setHandler([&](const test::RecordedRequest& request) -> std::optional<test::HttpResponse> {
            if (request.method == "HEAD")
                return head;
            test::HttpResponse written = test::HttpResponse::text(204, "");
            written.headers.append(qMakePair(QByteArray("ETag"), QByteArray(R"(W/"7-cc")")));
            return written;
        });
        WebDavCloudDatabase db({ fake.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw") });
        auto saved = await(db.saveRecord(zone, types[0], name, "{}", expected));
        QList<test::RecordedRequest> puts;
        for (const test::RecordedRequest& request : fake.requests()) {
            EXPECT_FALSE(request.header("If-Match").startsWith("W/"));
            if (request.method == "PUT")
                puts.append(request);
        }
        if (!c.written) {
            ASSERT_FALSE(saved.ok());
            EXPECT_EQ(saved.error().kind, CloudErrorKind::changed);
            EXPECT_TRUE(puts.isEmpty());
            continue;
        }
        ASSERT_TRUE(saved.ok()) << saved.error().description.toStdString();
        ASSERT_EQ(puts.size(), 1);
        EXPECT_EQ(puts[0].header("If-Match"), c.ifMatch);
        EXPECT_FALSE(puts[0].hasHeader("If-None-Match"));
    }
}

TEST(WebDavCloudDatabase, TheServersClockIsReadFromItsAnswers)
{
    VirtualClock clock(QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC));
    ScopedInstall<Clock> installClock { clock };
    test::FakeHttpServer fake;
    test::HttpResponse answer = test::HttpResponse::text(404, "missing");
    answer.headers.append(qMakePair(QByteArray("Date"), QByteArray("Sun, 01 Mar 2026 10:00:00 GMT")));
    fake.enqueue(answer);
    WebDavCloudDatabase db({ fake.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw") });
    EXPECT_EQ(db.serverClockOffset(), std::nullopt);
    static_cast<void>(await(db.listRecords(zone, types[0])));
    ASSERT_TRUE(db.serverClockOffset());
    EXPECT_EQ(db.serverClockOffset()->count(), 3600500);
}

TEST(WebDavCloudDatabase, ListingsAreReadByNamespaceAndUnsafeNamesAreSkipped)
{
    const QByteArray xml = R"(<?xml version="1.0"?>
<D:multistatus xmlns:D="DAV:" xmlns:lp1="DAV:">
 <D:response><D:href>/dav/Parlen/Z/Preset/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop></D:propstat></D:response>
 <D:response><D:href>/dav/Parlen/Z/Preset/A%2DB.json</D:href><D:propstat><D:prop><lp1:getetag>"1-2"</lp1:getetag><lp1:resourcetype/></D:prop></D:propstat></D:response>
 <D:response><D:href>/dav/Parlen/Z/Preset/..%2F..%2Fx.json</D:href><D:propstat><D:prop><lp1:getetag>"3"</lp1:getetag></D:prop></D:propstat></D:response>
 <D:response><D:href>/dav/Parlen/Z/Preset/notes.txt</D:href><D:propstat><D:prop><lp1:getetag>"4"</lp1:getetag></D:prop></D:propstat></D:response>
</D:multistatus>)";
    auto members = WebDavCloudDatabase::parseMultistatus(xml, QStringLiteral("/dav/Parlen/Z/Preset/"));
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 2);
    EXPECT_EQ((*members)[0].name, QStringLiteral("A-B.json"));
    EXPECT_EQ((*members)[0].etag, QStringLiteral("\"1-2\""));
    EXPECT_EQ((*members)[1].name, QStringLiteral("notes.txt"));
    EXPECT_FALSE(WebDavCloudDatabase::isPlainName(QStringLiteral("..")));
    EXPECT_FALSE(WebDavCloudDatabase::parseMultistatus("<html/>", QStringLiteral("/")));
}

TEST(WebDavCloudDatabase, ListingsBeyondTheCapsAreRefusedNeverCutShort)
{
    // More members than allowed: a failure, not the first ones (the missing
    // ones would read as deleted on the server).
    QByteArray xml = "<D:multistatus xmlns:D=\"DAV:\">";
    for (int i = 0; i < 3; ++i)
        xml += "<D:response><D:href>/dav/P/" + QByteArray::number(i) + ".json</D:href></D:response>";
    xml += "</D:multistatus>";
    EXPECT_EQ(WebDavCloudDatabase::parseMultistatus(xml, QStringLiteral("/dav/P/"), 3)->size(), 3);
    EXPECT_FALSE(WebDavCloudDatabase::parseMultistatus(xml, QStringLiteral("/dav/P/"), 2));

    // A well-formed listing of long names, larger than any folder of records a
    // user can have, is not downloaded whole (it took hundreds of megabytes).
    const QByteArray longName(600, 'n');
    QByteArray body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    body.reserve(72 * 1024 * 1024);
    for (int i = 0; body.size() < 70 * 1024 * 1024; ++i) {
        body += "<D:response><D:href>/dav/ParlenData/Preset/" + longName + QByteArray::number(i)
            + ".json</D:href><D:propstat><D:prop><D:getetag>\"1\"</D:getetag></D:prop></D:propstat></D:response>";
    }
    body += "</D:multistatus>";
    test::FakeHttpServer fake;
    fake.enqueue(test::HttpResponse::text(207, body));
    WebDavCloudDatabase db({ fake.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw") });
    auto result = await(db.listRecords(zone, types[0]));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, CloudErrorKind::badResponse);
}

// A loopback server on a thread of its own, so that it answers whatever this
// thread does; `setUp` runs there before the first request.
struct ServerOnItsOwnThread {
    QThread thread;
    QObject context;
    std::unique_ptr<test::FakeHttpServer> fake;
    QUrl url;

    explicit ServerOnItsOwnThread(const std::function<void(test::FakeHttpServer&)>& setUp)
    {
        context.moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(
            &context,
            [&] {
                fake = std::make_unique<test::FakeHttpServer>();
                setUp(*fake);
                url = fake->baseUrl();
            },
            Qt::BlockingQueuedConnection);
    }
    ~ServerOnItsOwnThread()
    {
        QMetaObject::invokeMethod(
            &context, [&] { fake.reset(); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

// A listing goes out and is answered while the interface thread is busy
// elsewhere: its exchange runs on a thread of its own.
TEST(WebDavCloudDatabase, AListingsExchangeRunsWithoutTheInterfaceThread)
{
    QByteArray body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (int i = 0; i < 2000; ++i)
        body += "<D:response><D:href>/dav/Parlen/" + zone.toLatin1() + "/Preset/" + QByteArray::number(i)
            + ".json</D:href><D:propstat><D:prop><D:getetag>\"" + QByteArray::number(i)
            + "\"</D:getetag></D:prop></D:propstat></D:response>";
    body += "</D:multistatus>";
    std::promise<void> asked;
    ServerOnItsOwnThread server([&](test::FakeHttpServer& fake) {
        fake.setHandler([&, first = true](const test::RecordedRequest&) mutable -> std::optional<test::HttpResponse> {
            if (std::exchange(first, false))
                asked.set_value();
            return test::HttpResponse::text(207, body);
        });
    });
    WebDavCloudDatabase db({ server.url.resolved(QUrl(QStringLiteral("/dav/"))), QStringLiteral("alice"), QStringLiteral("pw") });

    auto result = launch(db.listRecords(zone, QStringLiteral("Preset")));
    // The interface thread's event loop does not run meanwhile.
    EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the request waited for the interface thread";
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 60000));
    ASSERT_TRUE((*result)->ok()) << (*result)->error().description.toStdString();
    EXPECT_EQ((*result)->value().size(), 2000);
}

// What a loopback connection can hold in its buffers, both ends together: data the server has written that the
// client has not read yet.
qint64 connectionBuffers()
{
    qint64 total = 0;
    for (const char* file : { "/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem" }) {
        QFile sizes(QString::fromLatin1(file));
        if (!sizes.open(QIODevice::ReadOnly))
            return 64 * 1024 * 1024;
        total += sizes.readAll().simplified().split(' ').value(2).toLongLong();
    }
    return total;
}

// A server that sends a body without end, as fast as the connection takes it (the whole network stack on this
// computer): the answer is refused as too long, and no more of it was ever taken in than its limit and what the
// buffers of the network layer and of the connection hold. What the server could write is what the client held
// at most, whatever the speed of either side. The listing is taken in on the receiver thread, the document on
// this one.
TEST(WebDavCloudDatabase, AnEndlessBodySentFastIsRefusedAsTooLongWithoutTakingInMoreThanItsLimit)
{
    const struct {
        const char* name;
        int status;
        qint64 limit;
    } cases[] = {
        { "a listing", 207, 64 * 1024 * 1024 },
        { "a document", 200, 16 * 1024 * 1024 },
    };
    const qint64 buffers = connectionBuffers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 bound = c.limit + buffers + 8 * 1024 * 1024;
        ServerOnItsOwnThread server([&](test::FakeHttpServer& fake) {
            test::HttpResponse head = test::HttpResponse::text(c.status, "<D:response><D:href>/x</D:href></D:response>");
            head.headers = { { "Content-Type", "application/xml; charset=utf-8" } };
            // Past the bound the server stops: the old fault shows without filling the memory.
            fake.enqueue(test::HttpResponse::endless(head, 2 * bound));
        });
        WebDavCloudDatabase db({ server.url.resolved(QUrl(QStringLiteral("/dav/"))), QStringLiteral("alice"), QStringLiteral("pw") });

        CloudError error;
        if (c.status == 207) {
            auto listed = await(db.listRecords(zone, types[0]));
            ASSERT_FALSE(listed.ok());
            error = listed.error();
        } else {
            auto fetched = await(db.fetchRecord(zone, types[0], name));
            ASSERT_FALSE(fetched.ok());
            error = fetched.error();
        }
        EXPECT_EQ(error.kind, CloudErrorKind::badResponse);
        EXPECT_TRUE(error.description.contains(QStringLiteral("longer than %1 bytes").arg(c.limit)))
            << error.description.toStdString();
        EXPECT_TRUE(waitUntil([&] { return server.fake->endlessEnded(); }));
        EXPECT_LE(server.fake->endlessBytesSent(), bound);
    }
}

} // namespace
} // namespace parlen
