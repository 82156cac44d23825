// A WebDAV listing of 100,000 records (a very large dictionary folder): how
// long reading it takes, and how long the interface thread is held meanwhile;
// and the interface thread's own CPU time for a listing of 150,000 records,
// as many as a listing may hold.
// Goal: the interface thread is never held for more than a frame (16 ms).
#include "base/Log.h"
#include "platform/WebDavCloudDatabase.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"

#include "ThreadTime.h"

#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QUuid>

using namespace parlen;
using parlen::bench::threadSeconds;

namespace {

// The folder a database on the server's "/dav/" lists for the dictionary of zone "ParlenData".
const QByteArray listedFolder = "/dav/Parlen/ParlenData/DictionaryEntry/";

QUrl davFolder(const QUrl& server)
{
    return server.resolved(QUrl(QStringLiteral("/dav/")));
}

QByteArray listing(int members)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:lp1=\"DAV:\">\n";
    body += "<D:response><D:href>" + listedFolder + "</D:href><D:propstat><D:prop><lp1:resourcetype>"
            "<D:collection/></lp1:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    for (int i = 0; i < members; ++i) {
        body += "<D:response><D:href>" + listedFolder + QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper()
            + ".json</D:href><D:propstat><D:prop><lp1:resourcetype/><lp1:getetag>\"3c-5f1a2b3c" + QByteArray::number(i)
            + "\"</lp1:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    }
    return body + "</D:multistatus>\n";
}

void BM_ParseListing(benchmark::State& state)
{
    const QByteArray body = listing(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(WebDavCloudDatabase::parseMultistatus(body, QString::fromLatin1(listedFolder)));
    state.counters["MB"] = double(body.size()) / 1e6;
}

// The whole listing through the database, with a 1 ms timer on the interface
// thread: the longest gap between its ticks is how long the thread was held.
void BM_ListingHoldsTheInterfaceThread(benchmark::State& state)
{
    const QByteArray body = listing(int(state.range(0)));
    double longestStall = 0;
    for (auto _ : state) {
        test::FakeHttpServer server;
        server.enqueue(test::HttpResponse::text(207, body));
        WebDavCloudDatabase db({ davFolder(server.baseUrl()), QStringLiteral("alice"), QStringLiteral("pw") });
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 stall = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            stall = std::max(stall, sinceTick.elapsed());
            sinceTick.restart();
        });
        ticker.start();
        auto result = test::launch(db.listRecords(QStringLiteral("ParlenData"), QStringLiteral("DictionaryEntry")));
        test::waitUntil([&] { return result->has_value(); }, 120000);
        ticker.stop();
        if (!result->has_value() || !(*result)->ok() || (*result)->value().size() != state.range(0))
            state.SkipWithError("the listing failed");
        longestStall = std::max(longestStall, double(stall));
    }
    state.counters["longest_stall_ms"] = longestStall;
}

// The interface thread's own CPU time for one listing of the records of a
// folder, the server answering from a thread of its own: what the program's
// thread spends from the request to the list of entries (goal: 16 ms).
void BM_ListingInterfaceThreadTime(benchmark::State& state)
{
    const QByteArray body = listing(int(state.range(0)));
    QThread serverThread;
    QObject onServerThread;
    onServerThread.moveToThread(&serverThread);
    serverThread.start();
    for (auto _ : state) {
        std::unique_ptr<test::FakeHttpServer> server;
        QUrl url;
        QMetaObject::invokeMethod(
            &onServerThread, [&] {
                server = std::make_unique<test::FakeHttpServer>();
                server->enqueue(test::HttpResponse::text(207, body));
                url = server->baseUrl();
            },
            Qt::BlockingQueuedConnection);
        WebDavCloudDatabase db({ davFolder(url), QStringLiteral("alice"), QStringLiteral("pw") });
        const double start = threadSeconds();
        auto result = test::launch(db.listRecords(QStringLiteral("ParlenData"), QStringLiteral("DictionaryEntry")));
        while (!result->has_value())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        state.SetIterationTime(threadSeconds() - start);
        if (!(*result)->ok())
            state.SkipWithError(("the listing failed: " + (*result)->error().description.toStdString()).c_str());
        else if ((*result)->value().size() != state.range(0))
            state.SkipWithError("the listing is not whole");
        QMetaObject::invokeMethod(&onServerThread, [&] { server.reset(); }, Qt::BlockingQueuedConnection);
        // The entries are the caller's to keep or drop: what lets go of them
        // late (the waits' deferred deletions) is not counted in the next listing.
        result.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    serverThread.quit();
    serverThread.wait();
}

} // namespace

BENCHMARK(BM_ListingInterfaceThreadTime)->Arg(150000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseListing)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ListingHoldsTheInterfaceThread)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FileLogger::shared().setPrintToStandardOutput(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
