#pragma once
// The local language model that rewrites text offline, and where its files
// live: the GGUF model file under the data folder's "Models", and a runner
// program of the llama.cpp project.
//
// The runner is "llama-completion", the one-shot text generator that today's
// llama.cpp releases ship and the runner installation installs;
// "llama-simple", which older releases shipped and which a user may still
// have installed, is taken where no llama-completion is found. Each is looked
// for in this order: the program's own folder, the data folder (where the
// runner installation puts it), /usr/local/bin, /usr/bin.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <utility>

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

// The size and SHA-256 digest (lower-case hex) the model repository publishes
// for the file; a download that differs is refused.
qint64 localModelFileSize(LocalModelType model);
QByteArray localModelSha256(LocalModelType model);

// Tests replace the size and digest of every model for their lifetime.
class ScopedLocalModelFileFacts {
public:
    ScopedLocalModelFileFacts(qint64 size, QByteArray sha256);
    ~ScopedLocalModelFileFacts();
    ScopedLocalModelFileFacts(const ScopedLocalModelFileFacts&) = delete;
    ScopedLocalModelFileFacts& operator=(const ScopedLocalModelFileFacts&) = delete;

private:
    std::optional<std::pair<qint64, QByteArray>> m_previous;
};

// Where the model file is downloaded from: the Hugging Face hub host (the
// setting "huggingFaceBaseURL", default https://huggingface.co) with the
// file's resolve path. Nothing when the stored host is not a permitted URL.
std::optional<QUrl> localModelDownloadUrl(LocalModelType model, QString* error = nullptr);

// Whether offline rewriting could run: the model file of `model` exists and a runner is found.
bool isLocalModelReady(LocalModelType model);

// ---- the runner program ----
namespace llama_runner {

// The program the runner installation installs and the search prefers.
inline constexpr const char* programName = "llama-completion";
// The runner of older releases: still run where the user has it.
inline constexpr const char* legacyProgramName = "llama-simple";

// How a runner is called: llama-completion takes the prompt behind "-p" and
// must be told not to chat or echo the prompt; llama-simple takes it as its
// last argument and echoes it.
enum class Kind { completion, simple };
// By the program's file name; anything but "llama-simple" is called like llama-completion.
Kind kindOf(const QString& runnerPath);

// Where the runner installation puts it: <data folder>/llama-completion.
QString installPath();
// The candidates, in search order: per folder llama-completion, then llama-simple.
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
