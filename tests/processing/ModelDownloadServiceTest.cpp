// The local model's download and the runner installation, against a loopback
// server that plays the model hub and the release downloads: the pinned
// archive, laid out like today's releases (tar.gz, one "llama-<tag>/" folder
// with llama-completion) or like the older ones (zip, "build/bin/llama-simple"),
// holds a stand-in runner script, and the installed runner then really runs.
#include "processing/ModelDownloadService.h"

#include "base/Files.h"
#include "core/localization/LocalizationManager.h"
#include "processing/LocalLLMService.h"

#include "StandInRunner.h"
#include "support/ArchiveWriter.h"
#include "support/Coroutines.h"
#include "support/FileMode.h"
#include "support/InterfaceLanguage.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using namespace parlen;
using test::ArchiveEntry;
using test::HttpResponse;

namespace {

const QByteArray modelResolvePath
    = "/bartowski/Qwen2.5-7B-Instruct-GGUF/resolve/c4d0b0e03a7f4ab8901ecf6764d4dffba760d81f/Qwen2.5-7B-Instruct-Q4_K_M.gguf";
const QByteArray releaseDownloads = "/ggml-org/llama.cpp/releases/download/";

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

class ModelDownloadServiceTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    // Only the installed runner counts: whatever this machine has in /usr/bin stays out.
    llama_runner::ScopedCandidates candidates { { llama_runner::installPath(),
                                                  files::appDataDirectory() + QStringLiteral("/llama-simple") } };
    QString architecture = ModelDownloadService::releaseArchitecture();
    QString assetName = QStringLiteral("llama-b9999-bin-ubuntu-%1.tar.gz").arg(architecture);
    QByteArray archive;
    // The pinned release "b9999" with `assetName` and the digest of `archive`.
    std::optional<ModelDownloadService::ScopedPinnedRunner> pin;
    std::optional<QByteArray> modelBody; // none: the hub answers 404
    // The model the hub serves, and the size and digest the program expects of it.
    const QByteArray model = "GGUF" + QByteArray(200000, 'w');
    ScopedLocalModelFileFacts modelFacts { model.size(), sha256Hex(model) };

    void SetUp() override
    {
        ASSERT_TRUE(server.isListening());
        if (architecture.isEmpty())
            GTEST_SKIP() << "the release has no build for this processor";
        defaults.setValue(QStringLiteral("huggingFaceBaseURL"), server.baseUrl().toString());
        defaults.setValue(QStringLiteral("gitHubBaseURL"), server.baseUrl().toString());
        server.setHandler([this](const test::RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() == releaseDownloads + "b9999/" + assetName.toUtf8())
                return HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, archive };
            if (request.path() == modelResolvePath && modelBody)
                return HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, *modelBody };
            // The hub's file store, where a redirect may lead.
            if (request.path() == "/store/model" && modelBody)
                return HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, *modelBody };
            return std::nullopt;
        });
        setArchive(goodArchive());
    }

    void TearDown() override
    {
        QFile::remove(localModelPath(LocalModelType::qwen25_7b));
        const QString data = files::appDataDirectory();
        for (const QString& name : QDir(data).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            QFile::remove(data + u'/' + name);
    }

    void setArchive(QList<ArchiveEntry> entries, test::ArchiveFormat format = test::ArchiveFormat::tarGz)
    {
        archive = test::archiveBytes(entries, format);
        ASSERT_FALSE(archive.isEmpty());
        assetName = QStringLiteral("llama-b9999-bin-ubuntu-%1.%2")
                        .arg(architecture, format == test::ArchiveFormat::zip ? QStringLiteral("zip") : QStringLiteral("tar.gz"));
        pinDigest(sha256Hex(archive));
    }

    void pinDigest(const QByteArray& digest)
    {
        pin.reset();
        pin.emplace(ModelDownloadService::RunnerAsset { QStringLiteral("b9999"), assetName, digest });
    }

    // Today's release: one folder, llama-completion and the other programs,
    // the shared libraries with the CPU back ends, no llama-simple.
    static QList<ArchiveEntry> goodArchive()
    {
        return {
            ArchiveEntry::folder("llama-b9999/"),
            ArchiveEntry::file("llama-b9999/llama", "#!/bin/sh\nexit 3\n", 0755),
            ArchiveEntry::file("llama-b9999/llama-cli", "#!/bin/sh\nexit 3\n", 0755),
            ArchiveEntry::file("llama-b9999/llama-completion", test::standInRunnerScript(), 0755),
            ArchiveEntry::file("llama-b9999/llama-server", "#!/bin/sh\nexit 3\n", 0755),
            ArchiveEntry::file("llama-b9999/libllama.so.0", "ELF library"),
            ArchiveEntry::symlink("llama-b9999/libllama.so", "libllama.so.0"),
            ArchiveEntry::file("llama-b9999/libggml-cpu-haswell.so", "ELF back end"),
            ArchiveEntry::file("llama-b9999/LICENSE", "MIT"),
            ArchiveEntry::file("extra/libother.so", "elsewhere"),
        };
    }

    // The older releases: a zip with "build/bin/" and llama-simple.
    static QList<ArchiveEntry> olderArchive()
    {
        return {
            ArchiveEntry::folder("build/"),
            ArchiveEntry::folder("build/bin/"),
            ArchiveEntry::file("build/bin/llama-cli", "#!/bin/sh\nexit 3\n", 0755),
            ArchiveEntry::file("build/bin/llama-simple", test::standInRunnerScript(), 0755),
            ArchiveEntry::file("build/bin/libllama.so", "ELF library"),
            ArchiveEntry::file("build/bin/libggml.so", "ELF library"),
        };
    }

    int indexOfRequest(const QByteArray& prefix) const
    {
        for (int i = 0; i < server.requests().size(); ++i)
            if (server.requests()[i].path().startsWith(prefix))
                return i;
        return -1;
    }

    void install(ModelDownloadService& service)
    {
        auto done = test::launch(service.downloadLlamaCli());
        ASSERT_TRUE(test::waitUntil([&] { return *done; }, 20000));
    }

    // Nothing of an installation attempt is left in the temporary folder.
    static bool temporaryFolderIsEmpty()
    {
        return QDir(files::privateTemporaryDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
    }

    bool archiveRequested() const { return indexOfRequest(releaseDownloads) >= 0; }
};

} // namespace

TEST(RunnerPin, AFixedReleaseArchiveAndDigestForThisProcessor)
{
    const std::optional<ModelDownloadService::RunnerAsset> x64 = ModelDownloadService::pinnedRunnerAsset(QStringLiteral("x64"));
    ASSERT_TRUE(x64);
    EXPECT_TRUE(x64->tag.startsWith(u'b')) << x64->tag.toStdString();
    EXPECT_TRUE(x64->name.startsWith(QStringLiteral("llama-") + x64->tag + QStringLiteral("-bin-ubuntu-x64.")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(QString::fromLatin1(x64->sha256)).hasMatch());
    EXPECT_FALSE(ModelDownloadService::pinnedRunnerAsset(QStringLiteral("riscv64")));
    EXPECT_FALSE(ModelDownloadService::pinnedRunnerAsset(QString()));
}

TEST(ModelDownloadProgress, IsPassedOnEveryHalfSecondOrHundredth)
{
    using M = Milliseconds;
    EXPECT_TRUE(ModelDownloadService::shouldReport(0.0, M(0), 0.0, std::nullopt));
    EXPECT_FALSE(ModelDownloadService::shouldReport(0.305, M(100), 0.300, M(0)));
    EXPECT_TRUE(ModelDownloadService::shouldReport(0.310, M(200), 0.300, M(0)));
    EXPECT_FALSE(ModelDownloadService::shouldReport(0.300, M(499), 0.300, M(0)));
    EXPECT_TRUE(ModelDownloadService::shouldReport(0.300, M(500), 0.300, M(0)));
    EXPECT_EQ(ModelDownloadState::downloading(0.5), ModelDownloadState::downloading(0.5));
    EXPECT_NE(ModelDownloadState::downloading(0.5), ModelDownloadState::downloading(0.6));
    EXPECT_NE(ModelDownloadState::error(QStringLiteral("a")), ModelDownloadState::error(QStringLiteral("b")));
}

TEST_F(ModelDownloadServiceTest, InstallsTheRunnerWithItsLibrariesAndItRuns)
{
    struct Layout {
        const char* name;
        QList<ArchiveEntry> entries;
        test::ArchiveFormat format;
        const char* runner;
        QStringList libraries;
    };
    const Layout layouts[] = {
        { "today's release", goodArchive(), test::ArchiveFormat::tarGz, "llama-completion",
          { "libllama.so.0", "libggml-cpu-haswell.so" } },
        { "an older release", olderArchive(), test::ArchiveFormat::zip, "llama-simple", { "libllama.so", "libggml.so" } },
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TearDown();
        setArchive(layout.entries, layout.format);
        server.clearRequests();
        logs.clear();
        const QString folder = files::appDataDirectory();
        const QString runner = folder + u'/' + QString::fromLatin1(layout.runner);

        ModelDownloadService service;
        std::vector<double> progress;
        QObject::connect(&service, &ModelDownloadService::llamaCliDownloadProgressChanged,
                         [&] { progress.push_back(service.llamaCliDownloadProgress()); });
        install(service);

        EXPECT_FALSE(service.llamaCliError()) << service.llamaCliError()->toStdString();
        EXPECT_EQ(progress, (std::vector<double> { 0.01, 0.1, 0.5, 0.7, 1.0 }));
        EXPECT_FALSE(service.isLlamaCliDownloading());
        EXPECT_EQ(ModelDownloadService::llamaSimplePath(), runner);
        EXPECT_EQ(test::fileMode(runner), 0755);
        for (const QString& library : layout.libraries)
            EXPECT_EQ(test::fileMode(folder + u'/' + library), 0755) << library.toStdString();
        for (const char* other : { "LICENSE", "libother.so", "llama-cli", "llama-server", "llama" })
            EXPECT_FALSE(QFileInfo::exists(folder + u'/' + QLatin1String(other))) << other;
        EXPECT_TRUE(temporaryFolderIsEmpty());
        EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Found asset: ") + assetName));
        EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Integrity verified for '%1'").arg(assetName)));

        // The installed runner is the one the local model runs, called as its kind wants.
        test::StandInRunner::placeModel();
        LocalLLMService llm;
        ASSERT_TRUE(llm.loadModel(LocalModelType::qwen25_7b));
        auto result = test::launch(llm.processText(QStringLiteral("hotovo"), QStringLiteral("Uprav.")));
        ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }, 20000));
        ASSERT_TRUE(result->value().ok()) << result->value().error().toStdString();
        EXPECT_EQ(result->value().value(), QStringLiteral("HOTOVO"));

        // Installed already: nothing is fetched again.
        const int requests = server.requestCount();
        install(service);
        EXPECT_EQ(server.requestCount(), requests);
        EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] LlamaCLI already installed")));
    }
}

TEST_F(ModelDownloadServiceTest, TodaysLibraryLinksAreRecreated)
{
    ModelDownloadService service;
    install(service);
    const QString folder = files::appDataDirectory();
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/libllama.so")).symLinkTarget(), folder + QStringLiteral("/libllama.so.0"));
}

TEST_F(ModelDownloadServiceTest, RefusesArchivesThatCannotBeTrusted)
{
    struct Case {
        const char* name;
        QList<ArchiveEntry> entries;
        bool digestMatches;
    };
    const QList<ArchiveEntry> good = goodArchive();
    const Case cases[] = {
        { "digest differs", good, false },
        { "a name with ..", good + QList { ArchiveEntry::file("llama-b9999/../../x", "escaped") }, true },
        { "an absolute name", good + QList { ArchiveEntry::file("/tmp/parlen-runner-escape", "escaped") }, true },
        { "a link out", good + QList { ArchiveEntry::symlink("llama-b9999/libevil.so", "../../../../etc/passwd") }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setArchive(c.entries);
        if (!c.digestMatches)
            pinDigest(QByteArray(64, '0'));
        server.clearRequests();
        ModelDownloadService service;
        install(service);
        EXPECT_EQ(service.llamaCliError(), c.digestMatches ? L(LocalizedString::llamaCliInstallFailed)
                                                           : L(LocalizedString::llamaCliDigestMismatch).arg(assetName));
        EXPECT_EQ(service.llamaCliDownloadProgress(), 0.0);
        EXPECT_FALSE(service.isLlamaCliDownloading());
        EXPECT_FALSE(ModelDownloadService::llamaSimplePath());
        EXPECT_TRUE(QDir(files::appDataDirectory()).entryList(QDir::Files | QDir::System).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/parlen-runner-escape")));
        EXPECT_TRUE(temporaryFolderIsEmpty());
        EXPECT_TRUE(archiveRequested());
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] ERROR: Hash mismatch for '%1'").arg(assetName)));
}

TEST_F(ModelDownloadServiceTest, APinnedArchiveThatCannotBeFetchedIsNamedInTheInterfaceLanguage)
{
    struct Language {
        AppLanguage language;
        const char* start;
    };
    const Language languages[] = {
        { AppLanguage::czech, "Balíček llama.cpp b9999 (" },
        { AppLanguage::english, "Couldn't download the llama.cpp package b9999 (" },
    };
    // The release no longer holds the archive; whatever the newest release holds is never asked.
    server.setHandler({});
    for (const Language& l : languages) {
        test::ScopedInterfaceLanguage language(l.language);
        server.clearRequests();
        ModelDownloadService service;
        install(service);
        const QString expected = L(LocalizedString::llamaCliAssetUnavailable)
                                     .arg(QStringLiteral("b9999"), assetName, L(LocalizedString::downloadErrorServer).arg(404));
        EXPECT_EQ(service.llamaCliError(), expected);
        EXPECT_TRUE(expected.startsWith(QString::fromUtf8(l.start) + assetName)) << expected.toStdString();
        ASSERT_EQ(server.requestCount(), 1);
        EXPECT_EQ(server.requests().first().path(), releaseDownloads + "b9999/" + assetName.toUtf8());
        EXPECT_FALSE(ModelDownloadService::llamaSimplePath());
        EXPECT_TRUE(temporaryFolderIsEmpty());
    }
}

TEST_F(ModelDownloadServiceTest, AnArchiveWithoutTheRunnerSaysSo)
{
    setArchive({ ArchiveEntry::file("llama-b9999/llama-cli", "#!/bin/sh\n", 0755) });
    ModelDownloadService service;
    install(service);
    EXPECT_EQ(service.llamaCliError(), L(LocalizedString::llamaCliNotInArchive));
    EXPECT_EQ(service.llamaCliDownloadProgress(), 1.0);
    EXPECT_FALSE(ModelDownloadService::llamaSimplePath());
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(ModelDownloadServiceTest, InstallsTheRunnerBeforeTheModel)
{
    modelBody = model;
    ModelDownloadService service;
    EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b), ModelDownloadState::notDownloaded());
    service.downloadModel(LocalModelType::qwen25_7b);
    EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b).kind, ModelDownloadState::Kind::downloading);
    service.downloadModel(LocalModelType::qwen25_7b);
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Another download in progress")));

    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("Download completed: Standardní")); }, 20000));
    EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b), ModelDownloadState::downloaded());
    EXPECT_FALSE(service.currentDownload());
    QFile file(localModelPath(LocalModelType::qwen25_7b));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), model);
    EXPECT_FALSE(QFileInfo::exists(file.fileName() + QStringLiteral(".part")));
    EXPECT_TRUE(ModelDownloadService::llamaSimplePath());
    const int archiveRequest = indexOfRequest(releaseDownloads);
    const int modelRequest = indexOfRequest(modelResolvePath);
    ASSERT_GE(archiveRequest, 0);
    EXPECT_LT(archiveRequest, modelRequest) << "the runner is installed before the large download starts";

    service.downloadModel(LocalModelType::qwen25_7b);
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Model Standardní already downloaded")));
    service.deleteModel(LocalModelType::qwen25_7b);
    EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b), ModelDownloadState::notDownloaded());
    EXPECT_FALSE(file.exists());
}

TEST_F(ModelDownloadServiceTest, ARunnerThatCannotBeInstalledStopsBeforeTheModel)
{
    modelBody = model;
    setArchive({ ArchiveEntry::file("llama-b9999/llama-cli", "#!/bin/sh\n", 0755) });
    ModelDownloadService service;
    service.downloadModel(LocalModelType::qwen25_7b);
    ASSERT_TRUE(test::waitUntil([&] { return !service.currentDownload(); }, 20000));
    const ModelDownloadState state = service.downloadState(LocalModelType::qwen25_7b);
    EXPECT_EQ(state, ModelDownloadState::error(L(LocalizedString::llamaCliNotInArchive)));
    EXPECT_EQ(indexOfRequest(modelResolvePath), -1) << "the model is not downloaded without a runner";
    EXPECT_FALSE(QFileInfo::exists(localModelPath(LocalModelType::qwen25_7b)));
}

TEST_F(ModelDownloadServiceTest, AModelFileUnlikeThePublishedOneIsRefused)
{
    struct Case {
        const char* name;
        std::optional<HttpResponse> answer; // none: the served body is `body`
        QByteArray body;
    };
    QByteArray altered = model;
    altered[100] = 'x';
    const QByteArray redirect = "http://127.0.0.1:" + QByteArray::number(server.port()) + "/store/model";
    const Case cases[] = {
        { "a small page behind a redirect",
          HttpResponse { HttpResponse::Kind::respond, 302, {}, { { "Location", redirect } }, {} }, QByteArray(900, '<') },
        { "a file of the right size with other bytes", std::nullopt, altered },
        { "a file cut short", std::nullopt, model.left(model.size() - 10) },
    };
    {
        ModelDownloadService service;
        install(service); // the runner is in place: only the model is fetched below
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modelBody = c.body;
        server.setHandler([&, answer = c.answer](const test::RecordedRequest& request) -> std::optional<HttpResponse> {
            if (request.path() == modelResolvePath && answer)
                return *answer;
            if (request.path() == modelResolvePath || request.path() == "/store/model")
                return HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, *modelBody };
            return std::nullopt;
        });
        ModelDownloadService service;
        service.downloadModel(LocalModelType::qwen25_7b);
        ASSERT_TRUE(test::waitUntil([&] { return !service.currentDownload(); }, 20000));
        EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b),
                  ModelDownloadState::error(L(LocalizedString::modelDownloadFailed).arg(L(LocalizedString::downloadErrorDamaged))));
        EXPECT_FALSE(QFileInfo::exists(localModelPath(LocalModelType::qwen25_7b)));
        EXPECT_FALSE(QFileInfo::exists(localModelPath(LocalModelType::qwen25_7b) + QStringLiteral(".part")));
    }
}

TEST_F(ModelDownloadServiceTest, AFailedOrCancelledDownloadLeavesNothing)
{
    const QString path = localModelPath(LocalModelType::qwen25_7b);
    {
        ModelDownloadService service;
        service.downloadModel(LocalModelType::qwen25_7b);
        ASSERT_TRUE(test::waitUntil([&] { return !service.currentDownload(); }, 20000));
        const ModelDownloadState state = service.downloadState(LocalModelType::qwen25_7b);
        EXPECT_EQ(state.kind, ModelDownloadState::Kind::error) << "the hub answered 404";
        EXPECT_FALSE(state.message.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path));
    }

    ModelDownloadService service;
    install(service); // the runner first, so the next request is the model's
    server.setHandler({});
    server.clearRequests();
    server.enqueue(HttpResponse::partial(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, model }, 1000));
    service.downloadModel(LocalModelType::qwen25_7b);
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(test::waitUntil([&] { return server.heldCount() == 1; }));
    service.cancelDownload();
    EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b), ModelDownloadState::notDownloaded());
    EXPECT_FALSE(service.currentDownload());
    ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(path + QStringLiteral(".part")); }));
    server.releaseHeld();
    QCoreApplication::processEvents();
    EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b), ModelDownloadState::notDownloaded()) << "never an error";
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Download cancelled")));
}

TEST_F(ModelDownloadServiceTest, LookingAtTheStatesInstallsNothing)
{
    test::StandInRunner::placeModel();
    ModelDownloadService service;
    EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b), ModelDownloadState::downloaded());
    service.refreshStates();
    QCoreApplication::processEvents();
    EXPECT_FALSE(service.isLlamaCliDownloading());
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Model Standardní: downloaded at ")
                              + localModelPath(LocalModelType::qwen25_7b)));
}
