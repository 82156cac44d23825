// Downloads of large files against the loopback HTTP server: the file appears
// only when whole and verified; every failure leaves nothing behind.

#include "platform/FileDownload.h"

#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/FileMode.h"
#include "support/Wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace parlen;
using test::HttpResponse;

namespace {

QByteArray payload(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + 7) & 0xff);
    return data;
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

class FileDownloadTest : public ::testing::Test {
protected:
    DownloadRequest request(const QString& path = QStringLiteral("/model.bin"))
    {
        DownloadRequest r;
        r.url = QUrl(server.baseUrl().toString() + path);
        r.targetPath = dir.filePath(QStringLiteral("model.bin"));
        return r;
    }
    DownloadResult run(DownloadRequest r, QList<DownloadProgress>* progress = nullptr)
    {
        auto result = test::launch(downloadFile(manager, std::move(r), [progress](const DownloadProgress& p) {
            if (progress)
                progress->append(p);
        }));
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        return result->value_or(DownloadResult { DownloadFailure::network, 0, QStringLiteral("did not end"), {} });
    }
    bool leftNothing() const
    {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty();
    }

    QTemporaryDir dir;
    test::FakeHttpServer server;
    QNetworkAccessManager manager;
};

} // namespace

TEST_F(FileDownloadTest, AVerifiedFileArrivesWholeWithProgressThatNeverGoesBack)
{
    const QByteArray data = payload(3 * 1024 * 1024 + 17);
    server.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, { { "Content-Type", "application/octet-stream" } }, data });
    DownloadRequest r = request();
    r.expectedSize = data.size();
    r.expectedDigest = sha256(data).toUpper();
    QList<DownloadProgress> progress;
    const DownloadResult result = run(r, &progress);

    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    EXPECT_EQ(result.digest, sha256(data));
    QFile file(r.targetPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), data);
    EXPECT_EQ(test::fileMode(r.targetPath), 0600);
    EXPECT_FALSE(QFile::exists(r.targetPath + QStringLiteral(".part")));
    ASSERT_FALSE(progress.isEmpty());
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].received, progress[i - 1].received);
    EXPECT_EQ(progress.last().received, data.size());
    EXPECT_EQ(progress.last().fraction(), 1.0);
}

TEST_F(FileDownloadTest, FollowsARedirectToTheFile)
{
    const QByteArray data = payload(1000);
    server.enqueue({ HttpResponse { HttpResponse::Kind::respond, 302, {}, { { "Location", "/cdn/model.bin" } }, {} },
                     HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, data } });
    const DownloadResult result = run(request());
    ASSERT_TRUE(result.ok()) << result.error.toStdString();
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.requests().at(1).path(), QByteArray("/cdn/model.bin"));
}

struct FailureCase {
    const char* name;
    std::function<void(test::FakeHttpServer&, DownloadRequest&)> arrange;
    DownloadFailure expected;
};

class FileDownloadFailureTest : public FileDownloadTest, public ::testing::WithParamInterface<FailureCase> { };

TEST_P(FileDownloadFailureTest, LeavesNothingBehind)
{
    // A stale part from an earlier run is not resumed either.
    QFile stale(request().targetPath + QStringLiteral(".part"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("old");
    stale.close();

    DownloadRequest r = request();
    GetParam().arrange(server, r);
    const DownloadResult result = run(r);
    EXPECT_EQ(result.failure, GetParam().expected) << result.error.toStdString();
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_TRUE(leftNothing());
}

INSTANTIATE_TEST_SUITE_P(
    FileDownload, FileDownloadFailureTest,
    ::testing::Values(
        FailureCase { "NotFound", [](auto& s, auto&) { s.enqueue(HttpResponse::text(404, "no such file")); },
                      DownloadFailure::httpStatus },
        FailureCase { "WrongDigest",
                      [](auto& s, auto& r) {
                          s.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, payload(5000) });
                          r.expectedDigest = sha256("something else");
                      },
                      DownloadFailure::digest },
        FailureCase { "ShorterThanExpected",
                      [](auto& s, auto& r) {
                          s.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, payload(5000) });
                          r.expectedSize = 6000;
                      },
                      DownloadFailure::size },
        FailureCase { "AnnouncedSizeDiffers",
                      [](auto& s, auto& r) {
                          s.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, payload(7000) });
                          r.expectedSize = 6000;
                      },
                      DownloadFailure::size },
        FailureCase { "ServerStopsMidFile",
                      [](auto& s, auto&) {
                          s.enqueue(HttpResponse::partial(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, payload(9000) }, 4000));
                          QObject::connect(&s, &test::FakeHttpServer::requestReceived, &s, [&s] {
                              QTimer::singleShot(50, &s, [&s] { s.closeAllConnections(); });
                          });
                      },
                      DownloadFailure::network },
        FailureCase { "RedirectLeavingHttps",
                      [](auto& s, auto&) {
                          s.enqueue(HttpResponse { HttpResponse::Kind::respond, 302, {}, { { "Location", "http://example.com/model.bin" } }, {} });
                      },
                      DownloadFailure::notPermitted },
        FailureCase { "PlainHttpElsewhere", [](auto&, auto& r) { r.url = QUrl(QStringLiteral("http://example.com/model.bin")); },
                      DownloadFailure::notPermitted },
        FailureCase { "TooManyRedirects",
                      [](auto& s, auto& r) {
                          r.maxRedirects = 2;
                          for (int i = 0; i < 3; ++i)
                              s.enqueue(HttpResponse { HttpResponse::Kind::respond, 302, {}, { { "Location", "/again" } }, {} });
                      },
                      DownloadFailure::network }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileDownloadTest, CancelEndsAWaitingDownload)
{
    server.enqueue(HttpResponse::partial(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, payload(9000) }, 1000));
    CancelSource cancel;
    DownloadRequest r = request();
    r.cancel = cancel.token();
    QList<DownloadProgress> progress;
    auto result = test::launch(downloadFile(manager, r, [&](const DownloadProgress& p) { progress.append(p); }));
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(test::waitUntil([&] { return !progress.isEmpty(); }));
    cancel.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->failure, DownloadFailure::cancelled);
    EXPECT_TRUE(leftNothing());
}

TEST_F(FileDownloadTest, AStalledDownloadTimesOut)
{
    VirtualClock clock;
    ScopedInstall<Clock> installed(clock);
    server.enqueue(HttpResponse::partial(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, payload(9000) }, 1000));
    DownloadRequest r = request();
    r.idleTimeout = Milliseconds(60000);
    qint64 received = 0;
    auto result = test::launch(downloadFile(manager, r, [&](const DownloadProgress& p) { received = p.received; }));
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(test::waitUntil([&] { return received == 1000; }));
    clock.advance(Milliseconds(59000));
    VirtualClock::settle();
    EXPECT_FALSE(result->has_value());
    clock.advance(Milliseconds(2000));
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->failure, DownloadFailure::timedOut);
    EXPECT_TRUE(leftNothing());
}
