// A WebDAV listing of 100,000 records (a very large dictionary folder): how
// long reading it takes, and how long the interface thread is held meanwhile.
// Goal: the interface thread is never held for more than a frame (16 ms).
#include "base/Log.h"
#include "platform/WebDavCloudDatabase.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUuid>

using namespace parlen;

namespace {

QByteArray listing(int members)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:lp1=\"DAV:\">\n";
    body += "<D:response><D:href>/dav/ParlenData/DictionaryEntry/</D:href><D:propstat><D:prop><lp1:resourcetype>"
            "<D:collection/></lp1:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    for (int i = 0; i < members; ++i) {
        body += "<D:response><D:href>/dav/ParlenData/DictionaryEntry/" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper()
            + ".json</D:href><D:propstat><D:prop><lp1:resourcetype/><lp1:getetag>\"3c-5f1a2b3c" + QByteArray::number(i)
            + "\"</lp1:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    }
    return body + "</D:multistatus>\n";
}

void BM_ParseListing(benchmark::State& state)
{
    const QByteArray body = listing(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(WebDavCloudDatabase::parseMultistatus(body, QStringLiteral("/dav/ParlenData/DictionaryEntry/")));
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
        WebDavCloudDatabase db({ server.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw") });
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
        if (!result->has_value() || !(*result)->ok())
            state.SkipWithError("the listing failed");
        longestStall = std::max(longestStall, double(stall));
    }
    state.counters["longest_stall_ms"] = longestStall;
}

} // namespace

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
