#pragma once
// The local language model that rewrites text offline, and where its files
// live: the GGUF model file under the data folder's "Models", and the runner
// program "llama-simple" of the llama.cpp project.
//
// The runner is looked for in this order: the program's own folder, the data
// folder (where the runner installation puts it), /usr/local/bin, /usr/bin.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace parlen {

enum class LocalModelType { qwen25_7b };

const QList<LocalModelType>& allLocalModelTypes();
QString localModelRawValue(LocalModelType model);
// Nothing for a value that names no model.
std::optional<LocalModelType> localModelFromRawValue(const QString& raw);
// The model the "selectedLocalModel" setting names; an empty or unknown value means qwen25_7b.
LocalModelType selectedLocalModel();

// "Standardní": shown in the settings and in log lines.
QString localModelDisplayName(LocalModelType model);
// "Qwen2.5-7B-Instruct-Q4_K_M.gguf".
QString localModelFileName(LocalModelType model);
// "~4.7 GB".
QString localModelSizeText(LocalModelType model);
// <data folder>/Models/<file name>. Nothing is created here.
QString localModelPath(LocalModelType model);
QString localModelsDirectory();

// Where the model file is downloaded from: the Hugging Face hub host (the
// setting "huggingFaceBaseURL", default https://huggingface.co) with the
// file's resolve path. Nothing when the stored host is not a permitted URL.
std::optional<QUrl> localModelDownloadUrl(LocalModelType model, QString* error = nullptr);

// Whether offline rewriting could run: the model file of `model` exists and a runner is found.
bool isLocalModelReady(LocalModelType model);

// ---- the runner program ----
namespace llama_runner {

inline constexpr const char* programName = "llama-simple";

// Where the runner installation puts it: <data folder>/llama-simple.
QString installPath();
// The candidates, in search order.
QStringList candidates();
// The first candidate at which a file exists.
std::optional<QString> find();
// `find()`, else the last candidate (which the caller then tests and reports missing).
QString searchPath();

// Tests replace the candidates for their lifetime.
class ScopedCandidates {
public:
    explicit ScopedCandidates(QStringList candidates);
    ~ScopedCandidates();
    ScopedCandidates(const ScopedCandidates&) = delete;
    ScopedCandidates& operator=(const ScopedCandidates&) = delete;

private:
    std::optional<QStringList> m_previous;
};

} // namespace llama_runner

} // namespace parlen
