// The local model's download and the runner installation, against a loopback
// server that plays the model hub and the release downloads. The pinned
// archive is laid out like the pinned release's (a GNU tar.gz with one
// "llama-<tag>/" folder: launchers, the libraries beside them, the CPU back
// ends); its llama-completion launcher runs a stand-in runner script, so the
// installed runner then really runs.
#include "processing/ModelDownloadService.h"

#include "base/Files.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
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
    // The pinned release's tag; the tests pin their own archive under it.
    const QString tag = ModelDownloadService::pinnedRunnerAsset(QStringLiteral("x64"))->tag;
    QString assetName = QStringLiteral("llama-%1-bin-ubuntu-%2.tar.gz").arg(tag, architecture);
    QByteArray archive;
    // The release `tag` with `assetName` and the digest and size of `archive`.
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
            if (request.path() == releaseDownloads + tag.toUtf8() + '/' + assetName.toUtf8())
                return HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, archive };
            if (request.path() == modelResolvePath && modelBody)
                return HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, *modelBody };
            // The hub's file store, where a redirect may lead.
            if (request.path() == "/store/model" && modelBody)
                return HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, *modelBody };
            return std::nullopt;
        });
        setArchive(releaseArchive(tag));
    }

    void TearDown() override
    {
        QFile::remove(localModelPath(LocalModelType::qwen25_7b));
        const QString data = files::appDataDirectory();
        for (const QString& name : QDir(data).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            QFile::remove(data + u'/' + name);
    }

    void setArchive(QList<ArchiveEntry> entries, test::ArchiveFormat format = test::ArchiveFormat::gnuTarGz)
    {
        archive = test::archiveBytes(entries, format);
        ASSERT_FALSE(archive.isEmpty());
        assetName = QStringLiteral("llama-%1-bin-ubuntu-%2.%3")
                        .arg(tag, architecture,
                             format == test::ArchiveFormat::zip ? QStringLiteral("zip") : QStringLiteral("tar.gz"));
        pinArchive(sha256Hex(archive), archive.size());
    }

    void pinArchive(const QByteArray& digest, qint64 size)
    {
        pin.reset();
        pin.emplace(ModelDownloadService::RunnerAsset { tag, assetName, digest, size });
    }

    // The release's Ubuntu archive as its release workflow packs it: the
    // build's "bin" folder under one top folder "llama-<tag>/". Each program
    // is a small launcher whose code lies in a library of its own beside it,
    // found through the run path $ORIGIN; beside them lie libllama, libggml
    // and the others under their versioned names with the links the loader
    // asks for (version numbers are examples), ggml's CPU back ends (it loads
    // the best one from the program's folder) and the licence. The
    // llama-completion launcher here stops like the dynamic loader when a
    // library it needs is missing, and otherwise runs the stand-in runner
    // that its library holds.
    static QList<ArchiveEntry> releaseArchive(const QString& tag)
    {
        const QByteArray top = "llama-" + tag.toUtf8() + '/';
        const QByteArray launcher = R"SH(#!/bin/sh
dir=$(dirname "$0")
for lib in libllama-completion-impl.so libllama-common.so.0 libllama.so.0 libggml.so.0 libggml-base.so.0; do
  [ -e "$dir/$lib" ] || { echo "$0: error while loading shared libraries: $lib: cannot open shared object file" >&2; exit 127; }
done
for backend in "$dir"/libggml-cpu-*.so; do
  [ -e "$backend" ] && exec sh "$dir/libllama-completion-impl.so" "$@"
done
echo "no CPU back end beside $0" >&2
exit 1
)SH";
        const QByteArray otherLauncher = "#!/bin/sh\nexit 3\n";
        QList<ArchiveEntry> entries {
            ArchiveEntry::folder(top),
            ArchiveEntry::file(top + "LICENSE", "MIT License"),
            ArchiveEntry::file(top + "llama", otherLauncher, 0755),
            ArchiveEntry::file(top + "llama-cli", otherLauncher, 0755),
            ArchiveEntry::file(top + "llama-completion", launcher, 0755),
            ArchiveEntry::file(top + "llama-server", otherLauncher, 0755),
            ArchiveEntry::file(top + "rpc-server", otherLauncher, 0755),
            ArchiveEntry::file(top + "libllama-cli-impl.so", "ELF library"),
            ArchiveEntry::file(top + "libllama-completion-impl.so", test::standInRunnerScript()),
            ArchiveEntry::file(top + "libllama-server-impl.so", "ELF library"),
        };
        const std::pair<const char*, const char*> versioned[] = {
            { "libggml", "0.27.0" }, { "libggml-base", "0.27.0" }, { "libllama", "0.7.0" },
            { "libllama-common", "0.7.0" }, { "libmtmd", "0.7.0" },
        };
        for (const auto& [name, version] : versioned) {
            const QByteArray library = QByteArray(name) + ".so";
            entries << ArchiveEntry::file(top + library + '.' + version, "ELF library")
                    << ArchiveEntry::symlink(top + library + ".0", library + '.' + version)
                    << ArchiveEntry::symlink(top + library, library + ".0");
        }
        for (const char* backend : { "cpu-x64", "cpu-sse42", "cpu-haswell", "cpu-alderlake", "cpu-zen4", "rpc" })
            entries << ArchiveEntry::file(top + "libggml-" + backend + ".so", "ELF back end");
        return entries;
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

TEST(RunnerPin, AFixedReleaseArchiveWithItsSizeAndDigestForThisProcessor)
{
    const std::optional<ModelDownloadService::RunnerAsset> x64 = ModelDownloadService::pinnedRunnerAsset(QStringLiteral("x64"));
    ASSERT_TRUE(x64);
    // A release whose Ubuntu archive holds llama-completion, as its record lists it.
    EXPECT_EQ(x64->tag, QStringLiteral("b12360"));
    EXPECT_EQ(x64->name, QStringLiteral("llama-b12360-bin-ubuntu-x64.tar.gz"));
    EXPECT_EQ(x64->sha256, QByteArray("b60dc211e4ba206bb04bbc9eb06294364c43d0aab8fc308c44a361477466ba4c"));
    EXPECT_EQ(x64->size, 23310281);
    const std::optional<QUrl> url = ModelDownloadService::runnerAssetUrl(*x64);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toString(),
              QStringLiteral("https://github.com/ggml-org/llama.cpp/releases/download/b12360/llama-b12360-bin-ubuntu-x64.tar.gz"));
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

TEST_F(ModelDownloadServiceTest, InstallsTheReleasesRunnerWithItsLibrariesAndItRunsThroughTheLauncher)
{
    // A library elsewhere in the archive is not the runner's.
    setArchive(releaseArchive(tag) + QList { ArchiveEntry::file("extra/libother.so", "elsewhere") });
    const QString folder = files::appDataDirectory();
    const QString runner = folder + QStringLiteral("/llama-completion");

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
    for (const char* library : { "libllama-completion-impl.so", "libllama.so.0.7.0", "libggml-base.so.0.27.0",
                                 "libggml-cpu-haswell.so", "libggml-cpu-x64.so" })
        EXPECT_EQ(test::fileMode(folder + u'/' + QLatin1String(library)), 0755) << library;
    for (const char* link : { "libllama.so.0", "libllama-common.so.0", "libggml.so.0", "libggml-base.so.0", "libmtmd.so.0" })
        EXPECT_TRUE(QFileInfo(folder + u'/' + QLatin1String(link)).isSymLink()) << link;
    for (const char* other : { "LICENSE", "libother.so", "llama-cli", "llama-server", "llama", "rpc-server" })
        EXPECT_FALSE(QFileInfo::exists(folder + u'/' + QLatin1String(other))) << other;
    EXPECT_TRUE(temporaryFolderIsEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Found asset: ") + assetName));
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Integrity verified for '%1'").arg(assetName)));

    // The installed runner is the one the local model runs: its launcher finds
    // its libraries beside it and the runner takes llama-completion's options.
    test::StandInRunner::placeModel();
    LocalLLMService llm;
    ASSERT_TRUE(llm.loadModel(LocalModelType::qwen25_7b));
    auto result = test::launch(llm.processText(QStringLiteral("hotovo"), QStringLiteral("Uprav.")));
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }, 20000));
    ASSERT_TRUE(result->value().ok()) << result->value().error().toStdString();
    EXPECT_EQ(result->value().value(), QStringLiteral("HOTOVO"));
    QFile call(folder + QStringLiteral("/last-call.txt"));
    ASSERT_TRUE(call.open(QIODevice::ReadOnly));
    const QByteArray recorded = call.readAll();
    EXPECT_TRUE(recorded.contains("flags= -c 8192 --temp 0 -no-cnv --no-display-prompt --no-escape --simple-io\n")) << recorded.constData();
    EXPECT_TRUE(recorded.contains("ld=" + QFile::encodeName(folder) + '\n')) << recorded.constData();

    // Installed already: nothing is fetched again.
    const int requests = server.requestCount();
    install(service);
    EXPECT_EQ(server.requestCount(), requests);
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] LlamaCLI already installed")));
}

TEST_F(ModelDownloadServiceTest, TheLibraryLinksAreRecreatedInsideTheFolder)
{
    ModelDownloadService service;
    install(service);
    const QString folder = files::appDataDirectory();
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/libllama.so")).symLinkTarget(), folder + QStringLiteral("/libllama.so.0"));
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/libllama.so.0")).symLinkTarget(), folder + QStringLiteral("/libllama.so.0.7.0"));
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/libllama.so")).canonicalFilePath(),
              QFileInfo(folder + QStringLiteral("/libllama.so.0.7.0")).canonicalFilePath());
}

TEST_F(ModelDownloadServiceTest, RefusesArchivesThatCannotBeTrusted)
{
    enum class Pin { matches, otherDigest, otherSize };
    struct Case {
        const char* name;
        QList<ArchiveEntry> entries;
        Pin pin;
    };
    const QList<ArchiveEntry> good = releaseArchive(tag);
    const QByteArray top = "llama-" + tag.toUtf8() + '/';
    const Case cases[] = {
        { "digest differs", good, Pin::otherDigest },
        { "size differs", good, Pin::otherSize },
        { "a name with ..", good + QList { ArchiveEntry::file(top + "../../x", "escaped") }, Pin::matches },
        { "an absolute name", good + QList { ArchiveEntry::file("/tmp/parlen-runner-escape", "escaped") }, Pin::matches },
        { "a link out", good + QList { ArchiveEntry::symlink(top + "libevil.so", "../../../../etc/passwd") }, Pin::matches },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setArchive(c.entries);
        if (c.pin == Pin::otherDigest)
            pinArchive(QByteArray(64, '0'), archive.size());
        if (c.pin == Pin::otherSize)
            pinArchive(sha256Hex(archive), archive.size() + 1);
        server.clearRequests();
        ModelDownloadService service;
        install(service);
        EXPECT_EQ(service.llamaCliError(), c.pin == Pin::matches ? L(LocalizedString::llamaCliInstallFailed)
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
    EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] ERROR: Size mismatch for '%1'").arg(assetName)));
}

TEST_F(ModelDownloadServiceTest, APinnedArchiveThatCannotBeFetchedIsNamedInTheInterfaceLanguage)
{
    struct Language {
        AppLanguage language;
        const char* start;
    };
    const Language languages[] = {
        { AppLanguage::czech, "Balíček llama.cpp b12360 (" },
        { AppLanguage::english, "Couldn't download the llama.cpp package b12360 (" },
    };
    // The release no longer holds the archive; whatever the newest release holds is never asked.
    server.setHandler({});
    for (const Language& l : languages) {
        test::ScopedInterfaceLanguage language(l.language);
        server.clearRequests();
        ModelDownloadService service;
        install(service);
        const QString expected = L(LocalizedString::llamaCliAssetUnavailable)
                                     .arg(tag, assetName, L(LocalizedString::downloadErrorServer).arg(404));
        EXPECT_EQ(service.llamaCliError(), expected);
        EXPECT_TRUE(expected.startsWith(QString::fromUtf8(l.start) + assetName)) << expected.toStdString();
        ASSERT_EQ(server.requestCount(), 1);
        EXPECT_EQ(server.requests().first().path(), releaseDownloads + tag.toUtf8() + '/' + assetName.toUtf8());
        EXPECT_FALSE(ModelDownloadService::llamaSimplePath());
        EXPECT_TRUE(temporaryFolderIsEmpty());
    }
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

// An archive without llama-completion installs nothing, says so, and the
// model download that waited for the runner stops there: the model is never
// asked for.
TEST_F(ModelDownloadServiceTest, AnArchiveWithoutLlamaCompletionSaysSoBeforeTheModelIsFetched)
{
    struct Case {
        const char* name;
        QList<ArchiveEntry> entries;
        test::ArchiveFormat format;
    };
    QList<ArchiveEntry> withoutRunner;
    for (const ArchiveEntry& entry : releaseArchive(tag))
        if (!entry.name.endsWith("/llama-completion"))
            withoutRunner << entry;
    const Case cases[] = {
        { "the release's layout without llama-completion", withoutRunner, test::ArchiveFormat::gnuTarGz },
        // The zip the program once pinned: the tools, no examples.
        { "a zip of the tools only",
          { ArchiveEntry::folder("build/"), ArchiveEntry::folder("build/bin/"),
            ArchiveEntry::file("build/bin/llama-cli", "#!/bin/sh\nexit 3\n", 0755),
            ArchiveEntry::file("build/bin/llama-server", "#!/bin/sh\nexit 3\n", 0755),
            ArchiveEntry::file("build/bin/libllama.so", "ELF library") },
          test::ArchiveFormat::zip },
        // An older example program is no runner this installation installs.
        { "llama-simple instead",
          { ArchiveEntry::folder("build/"), ArchiveEntry::folder("build/bin/"),
            ArchiveEntry::file("build/bin/llama-simple", test::standInRunnerScript(), 0755),
            ArchiveEntry::file("build/bin/libllama.so", "ELF library") },
          test::ArchiveFormat::zip },
    };
    modelBody = model;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setArchive(c.entries, c.format);
        server.clearRequests();
        logs.clear();
        ModelDownloadService service;
        service.downloadModel(LocalModelType::qwen25_7b);
        ASSERT_TRUE(test::waitUntil([&] { return !service.currentDownload(); }, 20000));
        EXPECT_EQ(service.downloadState(LocalModelType::qwen25_7b),
                  ModelDownloadState::error(L(LocalizedString::llamaCliNotInArchive)));
        EXPECT_EQ(service.llamaCliError(), L(LocalizedString::llamaCliNotInArchive));
        EXPECT_TRUE(archiveRequested());
        EXPECT_EQ(indexOfRequest(modelResolvePath), -1) << "the model is not downloaded without a runner";
        EXPECT_FALSE(QFileInfo::exists(localModelPath(LocalModelType::qwen25_7b)));
        EXPECT_FALSE(ModelDownloadService::llamaSimplePath());
        EXPECT_TRUE(QDir(files::appDataDirectory()).entryList(QDir::Files | QDir::System).isEmpty()) << "nothing installed";
        EXPECT_TRUE(temporaryFolderIsEmpty());
        EXPECT_TRUE(logs.contains(QStringLiteral("[ModelDownloadService] Runner installation failed, the model is not downloaded")));
    }
}

// The toast beside the model's status says the same reason as the status,
// in the interface language: a package without llama-completion is no
// download that failed.
TEST_F(ModelDownloadServiceTest, TheToastOfAFailedRunnerInstallationSaysWhatTheStatusSays)
{
    struct ToastsShown : ToastManager {
        QStringList titles;
        QStringList messages;
        void showError(const QString& title, const QString& message) override { showInfo(title, message); }
        void showInfo(const QString& title, const QString& message) override
        {
            titles << title;
            messages << message;
        }
    } toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    QList<ArchiveEntry> withoutRunner;
    for (const ArchiveEntry& entry : releaseArchive(tag))
        if (!entry.name.endsWith("/llama-completion"))
            withoutRunner << entry;
    setArchive(withoutRunner);
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        toasts.titles.clear();
        toasts.messages.clear();
        ModelDownloadService service;
        service.downloadModel(LocalModelType::qwen25_7b);
        ASSERT_TRUE(test::waitUntil([&] { return !service.currentDownload(); }, 20000));
        const ModelDownloadState state = service.downloadState(LocalModelType::qwen25_7b);
        ASSERT_EQ(state, ModelDownloadState::error(L(LocalizedString::llamaCliNotInArchive)));
        EXPECT_EQ(toasts.titles, QStringList { L(LocalizedString::errorInstallLlamaCpp) });
        EXPECT_EQ(toasts.messages, QStringList { state.message });
    }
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
