#include "processing/LocalModelManager.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "processing/LocalLLMService.h"

#include <QFileInfo>

namespace parlen {

QString LocalModelError::description() const
{
    switch (kind) {
    case Kind::modelNotDownloaded:
        return L(LocalizedString::errorLocalModelMissing).arg(modelName);
    case Kind::llamaCliNotFound:
        return L(LocalizedString::errorLlmCliNotFound);
    case Kind::loadingFailed:
        return L(LocalizedString::errorLocalModelLoadRetry);
    }
    return {};
}

LocalModelManager::LocalModelManager()
{
    log(QStringLiteral("[LocalModelManager] Initialized"));
}

void LocalModelManager::setModelLoading(bool loading)
{
    if (m_isModelLoading == loading)
        return;
    m_isModelLoading = loading;
    emit isModelLoadingChanged();
}

Outcome<> LocalModelManager::ensureModelLoaded()
{
    LocalLLMService& llm = LocalLLMService::shared();
    const LocalModelType model = selectedLocalModel();
    const QString name = localModelDisplayName(model);
    if (llm.isModelLoaded() && llm.loadedModel() == model) {
        log(QStringLiteral("[LocalModelManager] Model already loaded: ") + name);
        return Outcome<>::success();
    }
    if (!QFileInfo::exists(localModelPath(model))) {
        log(QStringLiteral("[LocalModelManager] Model not downloaded: ") + name);
        return Outcome<>::failure(LocalModelError { LocalModelError::Kind::modelNotDownloaded, name }.description());
    }
    if (!QFileInfo::exists(llamaSimplePath())) {
        log(QStringLiteral("[LocalModelManager] llama.cpp not available"));
        return Outcome<>::failure(LocalModelError { LocalModelError::Kind::llamaCliNotFound, {} }.description());
    }

    // Loading only checks the file, so it ends before anyone else could join it.
    setModelLoading(true);
    log(QStringLiteral("[LocalModelManager] Loading model: ") + name);
    const Outcome<> loaded = llm.loadModel(model);
    if (loaded) {
        m_loadedModel = model;
        log(QStringLiteral("[LocalModelManager] Model loaded successfully: ") + name);
    } else {
        log(QStringLiteral("[LocalModelManager] Failed to load model: ") + loaded.error());
    }
    setModelLoading(false);
    if (!loaded)
        return Outcome<>::failure(LocalModelError { LocalModelError::Kind::loadingFailed, {} }.description());
    return Outcome<>::success();
}

} // namespace parlen
