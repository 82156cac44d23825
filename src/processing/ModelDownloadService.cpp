#include "processing/ModelDownloadService.h"

#include "base/Cancellation.h"
#include "base/Files.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/services/ToastManager.h"
#include "platform/FileDownload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>

#include <cmath>

namespace parlen {

namespace {
const QString tag = QStringLiteral("[ModelDownloadService] ");
} // namespace

bool ModelDownloadState::operator==(const ModelDownloadState& other) const
{
    if (kind != other.kind)
        return false;
    if (kind == Kind::downloading)
        return progress == other.progress;
    if (kind == Kind::error)
        return message == other.message;
    return true;
}

QString ModelDownloadState::text() const
{
    switch (kind) {
    case Kind::notDownloaded:
        return QStringLiteral("notDownloaded");
    case Kind::downloading:
        return QStringLiteral("downloading(%1)").arg(progress, 0, 'f', 2);
    case Kind::downloaded:
        return QStringLiteral("downloaded");
    case Kind::error:
        return QStringLiteral("error(%1)").arg(message);
    }
    return {};
}

// The state's message for a download that failed.
static QString downloadFailureText(const DownloadResult& result)
{
    switch (result.failure) {
    case DownloadFailure::file:
        return modelSaveFailedText(result.systemError);
    case DownloadFailure::httpStatus:
        return L(LocalizedString::modelDownloadFailed).arg(L(LocalizedString::downloadErrorServer).arg(result.httpStatus));
    case DownloadFailure::size:
    case DownloadFailure::digest:
        return L(LocalizedString::modelDownloadFailed).arg(L(LocalizedString::downloadErrorDamaged));
    case DownloadFailure::network:
    case DownloadFailure::timedOut:
    case DownloadFailure::notPermitted: // a redirect away from https: told as the speech models' downloads tell it
        return L(LocalizedString::modelDownloadFailed).arg(L(LocalizedString::downloadErrorConnection));
    case DownloadFailure::none:
    case DownloadFailure::cancelled:
        break;
    }
    return L(LocalizedString::modelDownloadFailed).arg(result.error);
}

ModelDownloadService::ModelDownloadService()
    : m_network(new QNetworkAccessManager(this))
{
    refreshStates();
    QStringList states;
    for (const auto& [model, state] : m_states)
        states.append(localModelRawValue(model) + QStringLiteral(": ") + state.text());
    log(tag + QStringLiteral("Initialized, LLM states: [") + states.join(QStringLiteral(", ")) + u']');
}

ModelDownloadService::~ModelDownloadService()
{
    if (m_cancel)
        m_cancel->cancel();
}

ModelDownloadState ModelDownloadService::downloadState(LocalModelType model) const
{
    const auto found = m_states.find(model);
    return found == m_states.end() ? ModelDownloadState::notDownloaded() : found->second;
}

void ModelDownloadService::setState(LocalModelType model, ModelDownloadState state)
{
    const auto found = m_states.find(model);
    if (found != m_states.end() && found->second == state)
        return;
    m_states[model] = std::move(state);
    emit downloadStatesChanged();
}

void ModelDownloadService::setCurrentDownload(std::optional<LocalModelType> model)
{
    if (m_currentDownload == model)
        return;
    m_currentDownload = model;
    emit currentDownloadChanged();
}

void ModelDownloadService::refreshStates()
{
    for (LocalModelType model : allLocalModelTypes()) {
        const QString path = localModelPath(model);
        const bool exists = QFileInfo::exists(path);
        if (downloadState(model).kind == ModelDownloadState::Kind::downloading)
            continue;
        setState(model, exists ? ModelDownloadState::downloaded() : ModelDownloadState::notDownloaded());
        log(tag + QStringLiteral("Model %1: %2 at %3")
                      .arg(localModelDisplayName(model), exists ? QStringLiteral("downloaded") : QStringLiteral("not downloaded"),
                           path));
        // The runner is installed on the user's action only, never by looking.
        if (exists && !llamaSimplePath() && !m_isLlamaCliDownloading)
            log(tag + QStringLiteral("LLM model present but no runner (llama-completion) found"));
    }
}

void ModelDownloadService::downloadModel(LocalModelType model)
{
    const QString name = localModelDisplayName(model);
    if (downloadState(model).kind == ModelDownloadState::Kind::downloaded) {
        log(tag + QStringLiteral("Model %1 already downloaded").arg(name));
        return;
    }
    if (m_currentDownload) {
        log(tag + QStringLiteral("Another download in progress"));
        return;
    }
    m_cancel = std::make_unique<CancelSource>();
    m_lastProgress = 0.0;
    m_lastProgressTime.reset();
    setCurrentDownload(model);
    setState(model, ModelDownloadState::downloading(0.0));
    runModelDownload(model, ++m_generation);
}

QCoro::Task<> ModelDownloadService::runModelDownload(LocalModelType model, quint64 generation)
{
    const QString name = localModelDisplayName(model);
    const QString folder = localModelsDirectory();
    if (!QFileInfo::exists(folder)) {
        if (files::ensurePrivateDirectory(folder))
            log(tag + QStringLiteral("Created models directory: ") + folder);
        else
            log(tag + QStringLiteral("Failed to create directory: ") + folder);
    }
    QString urlError;
    const std::optional<QUrl> url = localModelDownloadUrl(model, &urlError);
    if (!url) {
        log(tag + QStringLiteral("Download error: ") + urlError);
        setState(model, ModelDownloadState::error(L(LocalizedString::modelDownloadFailed).arg(urlError)));
        setCurrentDownload(std::nullopt);
        co_return;
    }
    QPointer<ModelDownloadService> self(this);
    // The runner first: a model of several gigabytes is no use without one,
    // and an installation that fails should say so before that download.
    if (!llamaSimplePath()) {
        log(tag + QStringLiteral("No runner yet, installing it before the model download..."));
        co_await downloadLlamaCli();
        if (!self || generation != m_generation)
            co_return; // cancelled meanwhile
        if (!llamaSimplePath()) {
            const QString why = m_llamaCliError.value_or(L(LocalizedString::llamaCliInstallFailed));
            log(tag + QStringLiteral("Runner installation failed, the model is not downloaded"));
            setState(model, ModelDownloadState::error(why));
            setCurrentDownload(std::nullopt);
            m_cancel.reset();
            // The toast says what the model's status says.
            ToastManager::shared().showInfo(L(LocalizedString::errorInstallLlamaCpp), why);
            co_return;
        }
    }
    log(tag + QStringLiteral("Starting download: %1 from %2").arg(name, url->toString()));

    DownloadRequest request;
    request.url = *url;
    request.targetPath = localModelPath(model);
    // The size and digest the model repository publishes: anything else (an
    // error page behind a redirect, a cut or altered file) is refused.
    request.expectedSize = localModelFileSize(model);
    request.expectedDigest = localModelSha256(model);
    request.cancel = m_cancel->token();
    // Named, not a temporary of the co_await expression: GCC 12 destroys such
    // temporaries twice.
    const std::function<void(const DownloadProgress&)> onProgress = [self, generation](const DownloadProgress& progress) {
        if (self)
            self->reportProgress(generation, progress.fraction().value_or(0.0));
    };
    const DownloadResult result = co_await downloadFile(*m_network, request, onProgress);
    if (!self || generation != m_generation)
        co_return; // cancelled, and perhaps a new download started since
    if (result.ok()) {
        onModelDownloaded(model);
        co_return;
    }
    log(tag + QStringLiteral("Download error: ") + result.error);
    setState(model, ModelDownloadState::error(downloadFailureText(result)));
    setCurrentDownload(std::nullopt);
}

bool ModelDownloadService::shouldReport(double fraction, Milliseconds now, double lastFraction,
                                        std::optional<Milliseconds> lastTime)
{
    // The small allowance keeps 0.300 → 0.310 a step of 0.01 despite rounding.
    return !lastTime || now - *lastTime >= progressInterval || std::abs(fraction - lastFraction) >= progressStep - 1e-9;
}

void ModelDownloadService::reportProgress(quint64 generation, double fraction)
{
    if (generation != m_generation || !m_currentDownload)
        return;
    const Milliseconds now = Clock::shared().monotonic();
    if (!shouldReport(fraction, now, m_lastProgress, m_lastProgressTime))
        return;
    m_lastProgress = fraction;
    m_lastProgressTime = now;
    setState(*m_currentDownload, ModelDownloadState::downloading(fraction));
}

void ModelDownloadService::onModelDownloaded(LocalModelType model)
{
    setState(model, ModelDownloadState::downloaded());
    setCurrentDownload(std::nullopt);
    m_cancel.reset();
    const QString name = localModelDisplayName(model);
    if (const std::optional<QString> runner = llamaSimplePath()) {
        log(tag + QStringLiteral("Runner already installed at: ") + *runner);
        log(tag + QStringLiteral("Download completed: ") + name);
        return;
    }
    log(tag + QStringLiteral("LLM model downloaded, starting runner installation..."));
    QPointer<ModelDownloadService> self(this);
    [](QPointer<ModelDownloadService> self, QString name) -> QCoro::Task<> {
        co_await self->downloadLlamaCli();
        if (!self)
            co_return;
        if (!llamaSimplePath() && self->m_llamaCliError) {
            log(tag + QStringLiteral("Runner installation failed, notifying user"));
            ToastManager::shared().showInfo(L(LocalizedString::errorInstallLlamaCpp), *self->m_llamaCliError);
        }
        log(tag + QStringLiteral("Download completed: ") + name);
    }(self, name);
}

void ModelDownloadService::cancelDownload()
{
    if (m_cancel)
        m_cancel->cancel();
    ++m_generation; // a late report of the cancelled download changes nothing
    if (m_currentDownload)
        setState(*m_currentDownload, ModelDownloadState::notDownloaded());
    setCurrentDownload(std::nullopt);
    log(tag + QStringLiteral("Download cancelled"));
}

void ModelDownloadService::deleteModel(LocalModelType model)
{
    QFile file(localModelPath(model));
    if (!file.exists())
        return;
    if (!file.remove()) {
        log(tag + QStringLiteral("Failed to delete model: ") + file.errorString());
        return;
    }
    setState(model, ModelDownloadState::notDownloaded());
    log(tag + QStringLiteral("Deleted model: ") + localModelDisplayName(model));
}

} // namespace parlen
