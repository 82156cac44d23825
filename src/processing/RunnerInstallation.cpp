// Installing the runner from one pinned llama.cpp release: the Linux build
// for this processor, checked against the size and digest recorded here,
// unpacked safely, and placed with its shared libraries in the data folder.
//
// The pinned archive ("llama-b12360-bin-ubuntu-x64.tar.gz") holds one folder
// "llama-b12360/" with the programs and, beside them, the shared libraries
// they load through their run path ($ORIGIN): each program is a small
// launcher whose code lies in a library of its own
// (llama-completion → libllama-completion-impl.so), next to libllama,
// libggml with the CPU back ends it picks from at run time, and the versioned
// names' links (libllama.so.0 → libllama.so.0.…). llama-completion is the
// runner; an archive without it is refused before anything else is fetched
// for the local model.
#include "processing/ModelDownloadService.h"

#include "base/Files.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "platform/ArchiveExtraction.h"
#include "platform/FileDownload.h"
#include "platform/HttpTransfer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>

#include <unistd.h>

namespace parlen {

namespace {

const QString tag = QStringLiteral("[ModelDownloadService] ");
constexpr const char* gitHubBaseURLKey = "gitHubBaseURL";
constexpr const char* gitHubDefaultBaseURL = "https://github.com";
const QString runnerName = QString::fromLatin1(llama_runner::programName);

// The runner's archive per processor, pinned like the model's revision: the
// project's newest release changes under the program (its names and its
// layout have changed before), and a digest read from the same place as the
// file would check nothing. To move to another release: take its tag, the name
// of its Ubuntu archive for the processor, that archive's size in bytes and
// SHA-256 (the "digest" the release lists for the asset, or sha256sum of the
// downloaded file); check that the archive holds llama-completion with its
// libraries, and run the runner installation once by hand.
//
// b12360, llama-b12360-bin-ubuntu-x64.tar.gz (released 13 Nov 2026 from commit
// 2d8a325): the digest is the one the release itself lists for the asset
// ("sha256:b60dc211…", 22.2 MB); the same digest with the exact size of
// 23,310,281 bytes is pinned independently by the projects
// zaxdevv/SynteeAgentDesktop (src/main/assistants/binaryManager.ts) and
// Vit0lze/clonfield-studio (cf_llama.py).
struct PinnedRunner {
    const char* architecture;
    const char* tag;
    const char* asset;
    const char* sha256;
    qint64 size;
};
constexpr PinnedRunner pinnedRunners[] = {
    { "x64", "b12360", "llama-b12360-bin-ubuntu-x64.tar.gz", "b60dc211e4ba206bb04bbc9eb06294364c43d0aab8fc308c44a361477466ba4c",
      23310281 },
};

std::optional<ModelDownloadService::RunnerAsset>& pinOverride()
{
    static std::optional<ModelDownloadService::RunnerAsset> value;
    return value;
}

QString integrityError()
{
    return QStringLiteral("Integrity check failed — downloaded file hash does not match expected value");
}

// The runner and the shared libraries that lie beside it.
bool isInstalledEntry(const QString& name, const QString& runner)
{
    static const QRegularExpression sharedLibrary(QStringLiteral("\\.so(\\.[0-9]+)*$"));
    return name == runner || sharedLibrary.match(name).hasMatch();
}

// Removes the archive and the unpack folder however the installation ends.
struct TemporaryFiles {
    QString archive;
    QString folder;
    ~TemporaryFiles()
    {
        if (!archive.isEmpty())
            QFile::remove(archive);
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
    }
};

// Places one entry of the unpacked folder into the install folder, replacing
// an entry of that name.
Outcome<> installEntry(const QFileInfo& source, const QString& installFolder)
{
    const QString name = source.fileName();
    const QString destination = installFolder + u'/' + name;
    if (source.isSymLink()) {
        // A link may only name a file beside it, as the libraries' version links do.
        char buffer[4096];
        const ssize_t length = ::readlink(QFile::encodeName(source.filePath()).constData(), buffer, sizeof buffer - 1);
        if (length <= 0)
            return Outcome<>::failure(QStringLiteral("cannot read the link ") + name);
        const QString text = QFile::decodeName(QByteArray(buffer, int(length)));
        if (text.contains(u'/') || text == QLatin1String("..") || text == QLatin1String("."))
            return Outcome<>::failure(QStringLiteral("the link %1 leads out of its folder (%2)").arg(name, text));
        QFile::remove(destination);
        if (::symlink(QFile::encodeName(text).constData(), QFile::encodeName(destination).constData()) != 0)
            return Outcome<>::failure(QStringLiteral("cannot create the link ") + destination);
        log(tag + QStringLiteral("Created symlink: %1 -> %2").arg(name, text));
        return Outcome<>::success();
    }
    if (!source.isFile())
        return Outcome<>::success();
    // Copied beside its place and renamed over it, so a runner in use is replaced whole.
    const QString partial = destination + QStringLiteral(".part");
    QFile::remove(partial);
    if (!QFile::copy(source.filePath(), partial))
        return Outcome<>::failure(QStringLiteral("cannot copy ") + name);
    const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    if (!QFile::setPermissions(partial, executable)) {
        QFile::remove(partial);
        return Outcome<>::failure(QStringLiteral("cannot make %1 executable").arg(name));
    }
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(destination).constData()) != 0) {
        QFile::remove(partial);
        return Outcome<>::failure(QStringLiteral("cannot put %1 in place").arg(name));
    }
    log(tag + QStringLiteral("Installed: ") + name);
    return Outcome<>::success();
}

} // namespace

QString ModelDownloadService::releaseArchitecture()
{
    const QString cpu = QSysInfo::currentCpuArchitecture();
    if (cpu == QLatin1String("x86_64"))
        return QStringLiteral("x64");
    if (cpu == QLatin1String("arm64"))
        return QStringLiteral("arm64");
    return {};
}

std::optional<ModelDownloadService::RunnerAsset> ModelDownloadService::pinnedRunnerAsset(const QString& architecture)
{
    if (pinOverride())
        return pinOverride();
    for (const PinnedRunner& pin : pinnedRunners)
        if (architecture == QLatin1String(pin.architecture))
            return RunnerAsset { QString::fromLatin1(pin.tag), QString::fromLatin1(pin.asset), QByteArray(pin.sha256), pin.size };
    return std::nullopt;
}

std::optional<QUrl> ModelDownloadService::runnerAssetUrl(const RunnerAsset& asset, QString* error)
{
    return service_hosts::serviceUrl(gitHubBaseURLKey, gitHubDefaultBaseURL,
                                     QStringLiteral("/ggml-org/llama.cpp/releases/download/%1/%2").arg(asset.tag, asset.name),
                                     error);
}

ModelDownloadService::ScopedPinnedRunner::ScopedPinnedRunner(RunnerAsset asset) : m_previous(pinOverride())
{
    pinOverride() = std::move(asset);
}

ModelDownloadService::ScopedPinnedRunner::~ScopedPinnedRunner()
{
    pinOverride() = m_previous;
}

void ModelDownloadService::setLlamaCliDownloading(bool downloading)
{
    if (m_isLlamaCliDownloading == downloading)
        return;
    m_isLlamaCliDownloading = downloading;
    emit isLlamaCliDownloadingChanged();
}

void ModelDownloadService::setLlamaCliProgress(double progress)
{
    if (m_llamaCliDownloadProgress == progress)
        return;
    m_llamaCliDownloadProgress = progress;
    emit llamaCliDownloadProgressChanged();
}

void ModelDownloadService::setLlamaCliError(std::optional<QString> error)
{
    if (m_llamaCliError == error)
        return;
    m_llamaCliError = std::move(error);
    emit llamaCliErrorChanged();
}

QCoro::Task<> ModelDownloadService::downloadLlamaCli()
{
    if (m_isLlamaCliDownloading) {
        log(tag + QStringLiteral("LlamaCLI download already in progress"));
        co_return;
    }
    if (llamaSimplePath()) {
        log(tag + QStringLiteral("LlamaCLI already installed"));
        co_return;
    }
    setLlamaCliDownloading(true);
    setLlamaCliProgress(0.01);
    setLlamaCliError(std::nullopt);
    m_runnerFailureText.reset();

    QPointer<ModelDownloadService> self(this);
    const Outcome<bool> installed = co_await installRunner();
    if (!self)
        co_return;
    if (!installed) {
        log(tag + QStringLiteral("llama-cli download failed: ") + installed.error());
        setLlamaCliError(m_runnerFailureText.value_or(L(LocalizedString::llamaCliInstallFailed)));
        setLlamaCliProgress(0.0);
        setLlamaCliDownloading(false);
        co_return;
    }
    setLlamaCliProgress(1.0);
    setLlamaCliDownloading(false);
    if (installed.value()) {
        log(tag + QStringLiteral("Runner installation complete"));
    } else {
        setLlamaCliError(L(LocalizedString::llamaCliNotInArchive));
        log(tag + QStringLiteral("No runner (llama-completion) in the archive. User should install llama.cpp manually"));
    }
}

QCoro::Task<Outcome<bool>> ModelDownloadService::installRunner()
{
    using Result = Outcome<bool>;
    const QString architecture = releaseArchitecture();
    const std::optional<RunnerAsset> pinned = pinnedRunnerAsset(architecture);
    if (!pinned) {
        const QString processor = QSysInfo::currentCpuArchitecture();
        m_runnerFailureText = L(LocalizedString::llamaCliNoBuild).arg(processor);
        co_return Result::failure(QStringLiteral("no runner archive is pinned for this processor (%1)").arg(processor));
    }
    const RunnerAsset asset = *pinned;
    QString urlError;
    const std::optional<QUrl> assetUrl = runnerAssetUrl(asset, &urlError);
    if (!assetUrl)
        co_return Result::failure(urlError);
    log(tag + QStringLiteral("Found asset: ") + asset.name);

    const QString temporary = files::privateTemporaryDirectory();
    if (temporary.isEmpty())
        co_return Result::failure(QStringLiteral("no private temporary folder"));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    TemporaryFiles scratch { temporary + u'/' + id + u'-' + asset.name, temporary + u'/' + id };

    setLlamaCliProgress(0.1);
    log(tag + QStringLiteral("Downloading from: ") + assetUrl->toString());
    DownloadRequest download;
    download.url = *assetUrl;
    download.targetPath = scratch.archive;
    download.expectedSize = asset.size;
    download.expectedDigest = asset.sha256;
    QPointer<ModelDownloadService> self(this);
    const DownloadResult downloaded = co_await downloadFile(*m_network, download);
    if (!self)
        co_return Result::failure(QStringLiteral("the service ended"));
    if (downloaded.failure == DownloadFailure::digest || downloaded.failure == DownloadFailure::size) {
        // Not the recorded file, whichever check found it.
        if (downloaded.failure == DownloadFailure::digest)
            log(tag + QStringLiteral("ERROR: Hash mismatch for '%1'. Expected: %2, got: %3")
                          .arg(asset.name, QString::fromLatin1(asset.sha256), QString::fromLatin1(downloaded.digest)));
        else
            log(tag + QStringLiteral("ERROR: Size mismatch for '%1'. Expected: %2 bytes (%3)")
                          .arg(asset.name, QString::number(asset.size), downloaded.error));
        m_runnerFailureText = L(LocalizedString::llamaCliDigestMismatch).arg(asset.name);
        co_return Result::failure(integrityError());
    }
    if (!downloaded.ok()) {
        // The pinned archive could not be fetched: said with its release and name.
        if (downloaded.failure == DownloadFailure::httpStatus)
            m_runnerFailureText = L(LocalizedString::llamaCliAssetUnavailable)
                                      .arg(asset.tag, asset.name,
                                           L(LocalizedString::downloadErrorServer).arg(downloaded.httpStatus));
        else if (downloaded.failure == DownloadFailure::network || downloaded.failure == DownloadFailure::timedOut)
            m_runnerFailureText = L(LocalizedString::llamaCliAssetUnavailable)
                                      .arg(asset.tag, asset.name, L(LocalizedString::downloadErrorConnection));
        co_return Result::failure(downloaded.error);
    }
    setLlamaCliProgress(0.5);
    log(tag + QStringLiteral("Integrity verified for '%1'").arg(asset.name));

    const Outcome<QStringList> unpacked = archive::extractArchive(scratch.archive, scratch.folder);
    if (!unpacked)
        co_return Result::failure(unpacked.error());
    setLlamaCliProgress(0.7);
    const QString installFolder = QFileInfo(llama_runner::installPath()).absolutePath();
    if (!files::ensurePrivateDirectory(installFolder))
        co_return Result::failure(QStringLiteral("cannot create the folder ") + installFolder);

    QStringList names;
    for (const QString& entry : unpacked.value())
        names.append(entry.section(u'/', -1));
    log(tag + QStringLiteral("Archive contents: ") + names.mid(0, 20).join(QStringLiteral(", "))
        + (names.size() > 20 ? QStringLiteral("...") : QString()));

    // The folder that holds llama-completion; its libraries lie beside it.
    QString sourceFolder;
    for (const QString& entry : unpacked.value()) {
        if (entry.section(u'/', -1) != runnerName)
            continue;
        const QFileInfo info(scratch.folder + u'/' + entry);
        if (!info.isFile() || info.isSymLink())
            continue;
        sourceFolder = info.absolutePath();
        log(tag + QStringLiteral("Found %1 at: ").arg(runnerName) + info.filePath());
        break;
    }
    if (sourceFolder.isEmpty())
        co_return false;

    bool found = false;
    const QFileInfoList entries = QDir(sourceFolder).entryInfoList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                                                    QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!isInstalledEntry(entry.fileName(), runnerName))
            continue;
        const Outcome<> placed = installEntry(entry, installFolder);
        if (!placed)
            co_return Result::failure(placed.error());
        if (entry.fileName() == runnerName)
            found = true;
    }
    co_return found;
}

} // namespace parlen
