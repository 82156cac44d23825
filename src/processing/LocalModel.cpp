#include "processing/LocalModel.h"

#include "base/Files.h"
#include "core/store/AppState.h"
#include "platform/HttpTransfer.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace parlen {

namespace {
constexpr const char* huggingFaceBaseURLKey = "huggingFaceBaseURL";
constexpr const char* huggingFaceDefaultBaseURL = "https://huggingface.co";
// The repository that holds the file under exactly this name.
constexpr const char* modelRepositoryPath = "/bartowski/Qwen2.5-7B-Instruct-GGUF/resolve/main/";

std::optional<QStringList>& candidateOverride()
{
    static std::optional<QStringList> value;
    return value;
}
} // namespace

const QList<LocalModelType>& allLocalModelTypes()
{
    static const QList<LocalModelType> all { LocalModelType::qwen25_7b };
    return all;
}

QString localModelRawValue(LocalModelType model)
{
    switch (model) {
    case LocalModelType::qwen25_7b:
        return QStringLiteral("qwen25_7b");
    }
    return {};
}

std::optional<LocalModelType> localModelFromRawValue(const QString& raw)
{
    for (LocalModelType model : allLocalModelTypes())
        if (localModelRawValue(model) == raw)
            return model;
    return std::nullopt;
}

LocalModelType selectedLocalModel()
{
    return localModelFromRawValue(AppState::shared().selectedLocalModel()).value_or(LocalModelType::qwen25_7b);
}

QString localModelDisplayName(LocalModelType model)
{
    switch (model) {
    case LocalModelType::qwen25_7b:
        return QStringLiteral("Standardní");
    }
    return {};
}

QString localModelFileName(LocalModelType model)
{
    switch (model) {
    case LocalModelType::qwen25_7b:
        return QStringLiteral("Qwen2.5-7B-Instruct-Q4_K_M.gguf");
    }
    return {};
}

QString localModelSizeText(LocalModelType model)
{
    switch (model) {
    case LocalModelType::qwen25_7b:
        return QStringLiteral("~4.7 GB");
    }
    return {};
}

QString localModelsDirectory()
{
    return files::appDataDirectory() + QStringLiteral("/Models");
}

QString localModelPath(LocalModelType model)
{
    return localModelsDirectory() + u'/' + localModelFileName(model);
}

std::optional<QUrl> localModelDownloadUrl(LocalModelType model, QString* error)
{
    return service_hosts::serviceUrl(huggingFaceBaseURLKey, huggingFaceDefaultBaseURL,
                                     QString::fromLatin1(modelRepositoryPath) + localModelFileName(model), error);
}

bool isLocalModelReady(LocalModelType model)
{
    return QFileInfo::exists(localModelPath(model)) && llama_runner::find().has_value();
}

namespace llama_runner {

QString installPath()
{
    return files::appDataDirectory() + u'/' + QLatin1String(programName);
}

QStringList candidates()
{
    if (candidateOverride())
        return *candidateOverride();
    const QString name = QLatin1String(programName);
    return {
        QCoreApplication::applicationDirPath() + u'/' + name,
        installPath(),
        QStringLiteral("/usr/local/bin/") + name,
        QStringLiteral("/usr/bin/") + name,
    };
}

std::optional<QString> find()
{
    for (const QString& candidate : candidates()) {
        const QFileInfo info(candidate);
        if (info.exists() && !info.isDir())
            return candidate;
    }
    return std::nullopt;
}

QString searchPath()
{
    if (std::optional<QString> found = find())
        return *found;
    const QStringList all = candidates();
    return all.isEmpty() ? QString() : all.last();
}

ScopedCandidates::ScopedCandidates(QStringList candidates)
    : m_previous(candidateOverride())
{
    candidateOverride() = std::move(candidates);
}

ScopedCandidates::~ScopedCandidates()
{
    candidateOverride() = m_previous;
}

} // namespace llama_runner

} // namespace parlen
