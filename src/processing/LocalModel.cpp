#include "processing/LocalModel.h"

#include "base/Files.h"
#include "core/store/AppState.h"
#include "platform/HttpTransfer.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <utility>

namespace parlen {

namespace {
constexpr const char* huggingFaceBaseURLKey = "huggingFaceBaseURL";
constexpr const char* huggingFaceDefaultBaseURL = "https://huggingface.co";
// The repository that holds the file under exactly this name, at the revision
// whose file the size and digest below describe: a later upload under the same
// name cannot turn into a download that is refused for its digest.
constexpr const char* modelRepositoryPath
    = "/bartowski/Qwen2.5-7B-Instruct-GGUF/resolve/c4d0b0e03a7f4ab8901ecf6764d4dffba760d81f/";
// The repository's Git LFS record of the file at that revision.
constexpr qint64 qwen25FileSize = 4683074048;
constexpr const char* qwen25Sha256 = "da5c9930891bea8fef464ab3827008e1c461000d9911be8da474e0c6772f4689";

std::optional<std::pair<qint64, QByteArray>>& fileFactsOverride()
{
    static std::optional<std::pair<qint64, QByteArray>> value;
    return value;
}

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

qint64 localModelFileSize(LocalModelType model)
{
    if (fileFactsOverride())
        return fileFactsOverride()->first;
    switch (model) {
    case LocalModelType::qwen25_7b:
        return qwen25FileSize;
    }
    return 0;
}

QByteArray localModelSha256(LocalModelType model)
{
    if (fileFactsOverride())
        return fileFactsOverride()->second;
    switch (model) {
    case LocalModelType::qwen25_7b:
        return QByteArray(qwen25Sha256);
    }
    return {};
}

ScopedLocalModelFileFacts::ScopedLocalModelFileFacts(qint64 size, QByteArray sha256)
    : m_previous(fileFactsOverride())
{
    fileFactsOverride() = std::make_pair(size, std::move(sha256));
}

ScopedLocalModelFileFacts::~ScopedLocalModelFileFacts()
{
    fileFactsOverride() = m_previous;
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

Kind kindOf(const QString& runnerPath)
{
    return QFileInfo(runnerPath).fileName() == QLatin1String(legacyProgramName) ? Kind::simple : Kind::completion;
}

QString installPath()
{
    return files::appDataDirectory() + u'/' + QLatin1String(programName);
}

QStringList candidates()
{
    if (candidateOverride())
        return *candidateOverride();
    const QStringList folders {
        QCoreApplication::applicationDirPath(),
        files::appDataDirectory(),
        QStringLiteral("/usr/local/bin"),
        QStringLiteral("/usr/bin"),
    };
    QStringList all;
    for (const QString& folder : folders)
        all << folder + u'/' + QLatin1String(programName) << folder + u'/' + QLatin1String(legacyProgramName);
    return all;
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
