// Installing the runner from the llama.cpp project's latest release: the Linux
// build for this processor, checked against the digest the release publishes,
// unpacked safely, and placed with its shared libraries in the data folder.
//
// Today's archives ("llama-<tag>-bin-ubuntu-x64.tar.gz") hold one folder
// "llama-<tag>/" with llama-completion, llama-cli, llama-server and the shared
// libraries (the CPU back ends among them, loaded from the program's folder),
// but no llama-simple: the examples are no longer built. Older archives (zip,
// "build/bin/") held llama-simple. llama-completion is taken where there is
// one, else llama-simple.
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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>

#include <unistd.h>

namespace parlen {

namespace {

const QString tag = QStringLiteral("[ModelDownloadService] ");
constexpr const char* gitHubAPIBaseURLKey = "gitHubAPIBaseURL";
constexpr const char* gitHubAPIDefaultBaseURL = "https://api.github.com";
const QString releasePath = QStringLiteral("/repos/ggml-org/llama.cpp/releases/latest");
const QString runnerName = QString::fromLatin1(llama_runner::programName);
const QString legacyRunnerName = QString::fromLatin1(llama_runner::legacyProgramName);

QString releaseInfoError()
{
    return QStringLiteral("Nepodařilo se získat informace o releasu");
}

QString noAssetError()
{
    return QStringLiteral("Nebyl nalezen vhodný asset pro Linux");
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

Outcome<ModelDownloadService::RunnerAsset> ModelDownloadService::chooseRunnerAsset(const QByteArray& releaseJson,
                                                                                   const QString& architecture)
{
    using Result = Outcome<RunnerAsset>;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(releaseJson, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Result::failure(QStringLiteral("the release description is not JSON: ") + parseError.errorString());
    if (!document.isObject() || !document.object().value(QStringLiteral("assets")).isArray())
        return Result::failure(releaseInfoError());
    const QJsonArray assets = document.object().value(QStringLiteral("assets")).toArray();
    for (const QJsonValue& asset : assets)
        if (!asset.isObject())
            return Result::failure(releaseInfoError());
    if (architecture.isEmpty())
        return Result::failure(noAssetError());

    const QString build = QStringLiteral("-ubuntu-") + architecture + u'.';
    for (const QJsonValue& value : assets) {
        const QJsonObject asset = value.toObject();
        const QJsonValue name = asset.value(QStringLiteral("name"));
        const QJsonValue address = asset.value(QStringLiteral("browser_download_url"));
        if (!name.isString() || !address.isString())
            continue;
        const QString fileName = name.toString();
        const bool zip = fileName.endsWith(QLatin1String(".zip"));
        const bool tarGz = fileName.endsWith(QLatin1String(".tar.gz"));
        // "llama-b6000-bin-ubuntu-x64.zip", not the Vulkan or other builds.
        const QString stem = fileName.left(fileName.size() - (zip ? 4 : 7)) + u'.';
        if (!(zip || tarGz) || !stem.endsWith(build))
            continue;
        const QUrl url(address.toString(), QUrl::StrictMode);
        if (!url.isValid() || !service_hosts::isPermittedServiceUrl(url))
            return Result::failure(noAssetError());
        const QString digest = asset.value(QStringLiteral("digest")).toString();
        static const QRegularExpression sha256(QStringLiteral("^sha256:([0-9a-fA-F]{64})$"));
        const QRegularExpressionMatch match = sha256.match(digest);
        if (!match.hasMatch())
            return Result::failure(QStringLiteral("the release publishes no SHA-256 digest for '%1'").arg(fileName));
        return RunnerAsset { fileName, url, match.captured(1).toLower().toLatin1() };
    }
    return Result::failure(noAssetError());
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

    QPointer<ModelDownloadService> self(this);
    const Outcome<bool> installed = co_await installRunner();
    if (!self)
        co_return;
    if (!installed) {
        log(tag + QStringLiteral("llama-cli download failed: ") + installed.error());
        setLlamaCliError(L(LocalizedString::llamaCliInstallFailed));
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
        log(tag + QStringLiteral("No runner (llama-completion or llama-simple) in the archive. User should install llama.cpp manually"));
    }
}

QCoro::Task<Outcome<bool>> ModelDownloadService::installRunner()
{
    using Result = Outcome<bool>;
    log(tag + QStringLiteral("Fetching latest llama.cpp release info..."));
    QString urlError;
    const std::optional<QUrl> releaseUrl = service_hosts::serviceUrl(gitHubAPIBaseURLKey, gitHubAPIDefaultBaseURL, releasePath,
                                                                     &urlError);
    if (!releaseUrl)
        co_return Result::failure(urlError);
    QNetworkRequest request(*releaseUrl);
    request.setRawHeader("Accept", "application/vnd.github+json");
    request.setRawHeader("User-Agent", "Parlen");
    HttpOptions options;
    options.idleTimeout = Milliseconds(60000);
    const HttpResult release = co_await sendHttp(*m_network, request, QByteArrayLiteral("GET"), QByteArray(), options);
    if (!release.isResponse())
        co_return Result::failure(QStringLiteral("the release description could not be fetched: ")
                                  + (release.outcome == HttpResult::Outcome::timedOut ? QStringLiteral("timed out")
                                                                                       : release.errorString));
    if (release.statusCode != 200)
        co_return Result::failure(releaseInfoError() + QStringLiteral(" (HTTP %1)").arg(release.statusCode));

    const Outcome<RunnerAsset> chosen = chooseRunnerAsset(release.body, releaseArchitecture());
    if (!chosen)
        co_return Result::failure(chosen.error());
    const RunnerAsset& asset = chosen.value();
    log(tag + QStringLiteral("Found asset: ") + asset.name);

    const QString temporary = files::privateTemporaryDirectory();
    if (temporary.isEmpty())
        co_return Result::failure(QStringLiteral("no private temporary folder"));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    TemporaryFiles scratch { temporary + u'/' + id + u'-' + asset.name, temporary + u'/' + id };

    setLlamaCliProgress(0.1);
    log(tag + QStringLiteral("Downloading from: ") + asset.url.toString());
    DownloadRequest download;
    download.url = asset.url;
    download.targetPath = scratch.archive;
    download.expectedDigest = asset.sha256;
    const DownloadResult downloaded = co_await downloadFile(*m_network, download);
    if (downloaded.failure == DownloadFailure::digest) {
        log(tag + QStringLiteral("ERROR: Hash mismatch for '%1'. Expected: %2, got: %3")
                      .arg(asset.name, QString::fromLatin1(asset.sha256), QString::fromLatin1(downloaded.digest)));
        co_return Result::failure(integrityError());
    }
    if (!downloaded.ok())
        co_return Result::failure(downloaded.error);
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

    // llama-completion where the archive has it, else the older llama-simple.
    QString sourceFolder;
    QString runner;
    for (const QString& wanted : { runnerName, legacyRunnerName }) {
        for (const QString& entry : unpacked.value()) {
            if (entry.section(u'/', -1) != wanted)
                continue;
            const QFileInfo info(scratch.folder + u'/' + entry);
            if (!info.isFile() || info.isSymLink())
                continue;
            sourceFolder = info.absolutePath();
            runner = wanted;
            log(tag + QStringLiteral("Found %1 at: ").arg(wanted) + info.filePath());
            break;
        }
        if (!runner.isEmpty())
            break;
    }
    if (sourceFolder.isEmpty())
        co_return false;

    bool found = false;
    const QFileInfoList entries = QDir(sourceFolder).entryInfoList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                                                    QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!isInstalledEntry(entry.fileName(), runner))
            continue;
        const Outcome<> placed = installEntry(entry, installFolder);
        if (!placed)
            co_return Result::failure(placed.error());
        if (entry.fileName() == runner)
            found = true;
    }
    co_return found;
}

} // namespace parlen
