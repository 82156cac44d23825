#pragma once
// Makes sure the selected local model is recorded as loaded in
// `LocalLLMService` before an offline rewrite: its file and the runner must
// both be present. Loading keeps nothing in memory (every request starts a
// fresh runner), so a load is a quick check and there is no unload. Main thread.

#include "base/Outcome.h"
#include "base/Registry.h"
#include "processing/LocalModel.h"

#include <QObject>
#include <QString>

#include <optional>

namespace parlen {

struct LocalModelError {
    enum class Kind { modelNotDownloaded, llamaCliNotFound, loadingFailed };
    Kind kind = Kind::loadingFailed;
    QString modelName; // for modelNotDownloaded

    QString description() const;
};

class LocalModelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isModelLoading READ isModelLoading NOTIFY isModelLoadingChanged)

public:
    LocalModelManager();
    static LocalModelManager& shared() { return Registry<LocalModelManager>::get(); }

    bool isModelLoading() const { return m_isModelLoading; }
    // The model of this manager's last successful load.
    std::optional<LocalModelType> loadedModel() const { return m_loadedModel; }

    // Succeeds when the selected model is recorded as loaded in `LocalLLMService`.
    virtual Outcome<> ensureModelLoaded();

    // The runner search of the local model runner.
    static QString llamaSimplePath() { return llama_runner::searchPath(); }

signals:
    void isModelLoadingChanged();

private:
    void setModelLoading(bool loading);

    bool m_isModelLoading = false;
    std::optional<LocalModelType> m_loadedModel;
};

} // namespace parlen
