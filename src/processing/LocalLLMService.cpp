#include "processing/LocalLLMService.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/text/TextUnits.h"
#include "processing/TextProcessor.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <vector>

namespace parlen {

namespace {

const QString tag = QStringLiteral("[LocalLLMService] ");

QString seconds(Milliseconds elapsed)
{
    return QString::asprintf("%.1f", double(elapsed.count()) / 1000.0);
}

Outcome<QString> failure(LocalLLMError::Kind kind, QString message = {})
{
    return Outcome<QString>::failure(LocalLLMError { kind, std::move(message) }.description());
}

// Resumes once the process has either started or failed to start.
class StartAwaiter {
public:
    explicit StartAwaiter(QProcess* process) : m_process(process) { }
    bool await_ready() const { return m_process->state() != QProcess::Starting; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
        auto resume = [handle, connections] {
            for (const QMetaObject::Connection& connection : *connections)
                QObject::disconnect(connection);
            handle.resume();
        };
        connections->push_back(QObject::connect(m_process, &QProcess::started, m_process, resume));
        connections->push_back(QObject::connect(m_process, &QProcess::errorOccurred, m_process, resume));
    }
    void await_resume() const { }

private:
    QProcess* m_process;
};

// How many bytes the UTF-8 sequence that `lead` starts holds; 0 for a byte
// that starts none.
int sequenceLength(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

} // namespace

QString LocalLLMService::runnerText(QByteArray bytes)
{
    // A runner stopped by the token limit may end in the middle of a
    // character and then print its closing newlines: that cut character is
    // dropped, wherever it stands before them.
    qsizetype end = bytes.size();
    while (end > 0 && (bytes.at(end - 1) == '\n' || bytes.at(end - 1) == '\r'))
        --end;
    qsizetype lead = end;
    while (lead > 0 && end - lead < 3 && (static_cast<unsigned char>(bytes.at(lead - 1)) & 0xC0) == 0x80)
        --lead;
    if (lead > 0) {
        const int length = sequenceLength(static_cast<unsigned char>(bytes.at(lead - 1)));
        if (length > end - lead + 1)
            bytes.remove(lead - 1, end - lead + 1);
    }
    // Any other byte that is not UTF-8 becomes U+FFFD and the rest is kept:
    // one odd byte must not throw away a whole rewrite.
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

QString LocalLLMError::description() const
{
    switch (kind) {
    case Kind::inferenceError:
        return L(LocalizedString::errorLlmInference).arg(message);
    case Kind::processError:
        return L(LocalizedString::errorLlmProcess).arg(message);
    case Kind::modelNotDownloaded:
        return L(LocalizedString::errorLlmModelNotDownloaded);
    case Kind::modelNotLoaded:
        return L(LocalizedString::errorLlmModelNotLoaded);
    case Kind::timeout:
        return L(LocalizedString::errorLlmTimeout);
    case Kind::llamaCliNotFound:
        return L(LocalizedString::errorLlmCliNotFound);
    }
    return {};
}

LocalLLMService::LocalLLMService()
{
    log(tag + QStringLiteral("Initialized"));
}

LocalLLMService::~LocalLLMService()
{
    if (m_currentProcess && m_currentProcess->state() != QProcess::NotRunning) {
        m_currentProcess->kill();
        m_currentProcess->waitForFinished(1000);
    }
}

// ---- fixed texts ----

const QString& LocalLLMService::fallbackSystemPrompt()
{
    static const QString prompt = QStringLiteral("Output the input text exactly as received. Nothing else.");
    return prompt;
}

QString LocalLLMService::effectiveSystemPrompt(const QString& presetPrompt)
{
    if (presetPrompt.trimmed().isEmpty())
        return fallbackSystemPrompt();
    return TextProcessor::reformatterPrompt() + presetPrompt;
}

QString LocalLLMService::commandSystemPrompt(const QString& command)
{
    const QStringList lines {
        QStringLiteral("Jsi asistent pro úpravu textu. Uživatel chce upravit text podle tohoto příkazu: \"") + command
            + u'"',
        QString(),
        QStringLiteral("INSTRUKCE:"),
        QStringLiteral("1. Proveď požadovanou úpravu textu"),
        QStringLiteral("2. Vrať POUZE upravený text, nic jiného"),
        QStringLiteral("3. Nepřidávej žádné komentáře ani vysvětlení"),
        QString(),
        QStringLiteral("Pokud je příkaz překlad, přelož text do požadovaného jazyka."),
        QStringLiteral("Pokud je příkaz zkrácení, zkrať text."),
        QStringLiteral("Pokud je příkaz oprava, oprav gramatiku a pravopis."),
        QString(),
        QStringLiteral("DŮLEŽITÉ: Vrať pouze výsledný text!"),
    };
    return lines.join(u'\n');
}

QString LocalLLMService::buildChatMLPrompt(const QString& systemPrompt, const QString& userText)
{
    return QStringLiteral("<|im_start|>system\n") + systemPrompt + QStringLiteral("<|im_end|>\n<|im_start|>user\n")
        + QStringLiteral("<INPUT>\n") + userText
        + QStringLiteral("\n</INPUT>\n\nTransform the text inside <INPUT> tags according to the system rules. "
                         "Output ONLY the result:")
        + QStringLiteral("<|im_end|>\n<|im_start|>assistant\n");
}

int LocalLLMService::tokenLimit(const QString& userText)
{
    return std::clamp(2 * text::characterCount(userText), 512, 2048);
}

QStringList LocalLLMService::runnerArguments(llama_runner::Kind kind, const QString& modelPath, const QString& systemPrompt,
                                             const QString& userText)
{
    // No GPU offload flags: the runner works on the processor here.
    QStringList arguments { QStringLiteral("-m"), modelPath, QStringLiteral("-n"), QString::number(tokenLimit(userText)) };
    if (kind == llama_runner::Kind::simple) {
        arguments << buildChatMLPrompt(systemPrompt, userText);
        return arguments;
    }
    // llama-completion: one completion of the prompt as given, no chat
    // (it would wait for input), no echo of the prompt, greedy like
    // llama-simple, the text taken literally (no escape processing of a
    // dictated backslash), and a context that holds the prompt and the answer.
    arguments << QStringLiteral("-c") << QString::number(contextSize) << QStringLiteral("--temp") << QStringLiteral("0")
              << QStringLiteral("-no-cnv") << QStringLiteral("--no-display-prompt") << QStringLiteral("--no-escape")
              << QStringLiteral("--simple-io") << QStringLiteral("-p") << buildChatMLPrompt(systemPrompt, userText);
    return arguments;
}

// ---- loading ----

Outcome<> LocalLLMService::loadModel(LocalModelType model)
{
    if (!QFileInfo::exists(localModelPath(model)))
        return Outcome<>::failure(LocalLLMError { LocalLLMError::Kind::modelNotDownloaded, {} }.description());
    m_loadedModel = model;
    if (!m_isModelLoaded) {
        m_isModelLoaded = true;
        emit isModelLoadedChanged();
    }
    log(tag + QStringLiteral("Model loaded: ") + localModelDisplayName(model));
    return Outcome<>::success();
}

// ---- requests ----

void LocalLLMService::setRequestsInFlight(int count)
{
    const bool was = isProcessing();
    m_requestsInFlight = count;
    if (was != isProcessing())
        emit isProcessingChanged();
}

QCoro::Task<Outcome<QString>> LocalLLMService::processText(QString text, QString systemPrompt)
{
    if (!m_loadedModel || !QFileInfo::exists(localModelPath(*m_loadedModel)))
        co_return failure(LocalLLMError::Kind::modelNotLoaded);
    log(tag + QStringLiteral("Processing text with ") + localModelDisplayName(*m_loadedModel));
    log(tag + QStringLiteral("Original user text: %1 chars").arg(text::characterCount(text)));
    co_return co_await runRequest(text, effectiveSystemPrompt(systemPrompt));
}

QCoro::Task<Outcome<QString>> LocalLLMService::processTextWithCommand(QString text, QString command)
{
    if (!m_loadedModel || !QFileInfo::exists(localModelPath(*m_loadedModel)))
        co_return failure(LocalLLMError::Kind::modelNotLoaded);
    log(tag + QStringLiteral("Processing COMMAND on text: %1 chars").arg(text::characterCount(text)));
    co_return co_await runRequest(text, commandSystemPrompt(command));
}

QCoro::Task<Outcome<QString>> LocalLLMService::runRequest(QString text, QString systemPrompt)
{
    setRequestsInFlight(m_requestsInFlight + 1);
    const QString modelPath = localModelPath(*m_loadedModel);
    Outcome<QString> result = co_await runInference(modelPath, systemPrompt, text, text);
    setRequestsInFlight(m_requestsInFlight - 1);
    co_return result;
}

Outcome<QString> LocalLLMService::locateLlamaSimple() const
{
    const QString path = llama_runner::searchPath();
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return path;
    log(tag + QStringLiteral("No runner (llama-completion, llama-simple) found at any of the expected paths:"));
    for (const QString& candidate : llama_runner::candidates())
        log(tag + QStringLiteral("  - ") + candidate);
    log(tag + QStringLiteral("  Install llama.cpp so that llama-completion is in one of these places"));
    return failure(LocalLLMError::Kind::llamaCliNotFound);
}

QCoro::Task<Outcome<QString>> LocalLLMService::runInference(QString modelPath, QString systemPrompt, QString userText,
                                                            QString originalText)
{
    const Outcome<QString> runner = locateLlamaSimple();
    if (!runner)
        co_return runner;
    const QString runnerPath = runner.value();
    if (!QFileInfo::exists(modelPath)) {
        log(tag + QStringLiteral("Model not found at path: ") + modelPath);
        co_return failure(LocalLLMError::Kind::modelNotDownloaded);
    }
    log(tag + QStringLiteral("Runner found at: ") + runnerPath);
    log(tag + QStringLiteral("Model found at: ") + modelPath);
    log(tag + QStringLiteral("Starting %1 with %2s timeout...").arg(QFileInfo(runnerPath).fileName(), seconds(m_timeout)));
    log(tag + QStringLiteral("System prompt length: %1 chars").arg(text::characterCount(systemPrompt)));
    log(tag + QStringLiteral("User text: %1 chars").arg(text::characterCount(userText)));

    Clock& clock = Clock::shared();
    const Milliseconds startTime = clock.monotonic();
    const QStringList arguments = runnerArguments(llama_runner::kindOf(runnerPath), modelPath, systemPrompt, userText);

    auto* process = new QProcess(this);
    process->setProgram(runnerPath);
    process->setArguments(arguments);
    // The prompt holds the dictated text: the log gets its length only.
    log(tag + QStringLiteral("Arguments: ") + arguments.mid(0, arguments.size() - 1).join(u' ')
        + QStringLiteral(" <prompt: %1 chars>").arg(text::characterCount(arguments.last())));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The shared libraries that came with the runner lie beside it.
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QFileInfo(runnerPath).absolutePath());
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::SeparateChannels);

    co_await stopPreviousProcess();
    m_currentProcess = process;

    process->start(QIODevice::ReadOnly);
    co_await StartAwaiter(process);
    if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart) {
        const QString reason = process->errorString();
        log(tag + QStringLiteral("Failed to start process: ") + reason);
        if (m_currentProcess == process)
            m_currentProcess = nullptr;
        process->deleteLater();
        // The system's words ("execve: Permission denied") stay in the log.
        co_return failure(
            LocalLLMError::Kind::processError,
            L(LocalizedString::errorLlmRunnerStart).arg(QFileInfo(runnerPath).fileName(), programStartErrorText(runnerPath)));
    }

    // The time-out only makes the process end; its end finishes the wait.
    CancelSource waitEnded;
    QCoro::Task<> timeoutWatch = enforceTimeout(process, waitEnded.token());
    if (process->state() != QProcess::NotRunning)
        co_await qCoro(process, &QProcess::finished);
    waitEnded.cancel();

    const std::optional<QString> output = processResult(*process, originalText, startTime);
    endProcess(process);

    const Milliseconds elapsed = clock.monotonic() - startTime;
    if (output && !output->isEmpty()) {
        log(tag + QStringLiteral("LLM processing completed in %1s").arg(seconds(elapsed)));
        co_return *output;
    }
    if (elapsed >= m_timeout - Milliseconds(1000)) {
        log(tag + QStringLiteral("LLM processing timed out after %1s").arg(seconds(elapsed)));
        co_return failure(LocalLLMError::Kind::timeout);
    }
    log(tag + QStringLiteral("LLM processing failed after %1s").arg(seconds(elapsed)));
    co_return failure(LocalLLMError::Kind::inferenceError, L(LocalizedString::errorLlmRunFailed));
}

std::optional<QString> LocalLLMService::processResult(QProcess& process, const QString& originalText,
                                                      Milliseconds startTime)
{
    // A process ended by a signal reports the signal's number.
    const int status = process.exitCode();
    const bool exitedNormally = process.exitStatus() == QProcess::NormalExit;
    log(tag + QStringLiteral("Process finished in %1s with status: %2")
                  .arg(seconds(Clock::shared().monotonic() - startTime))
                  .arg(status));
    const QString output = runnerText(process.readAllStandardOutput());
    const QString errors = runnerText(process.readAllStandardError());
    log(tag + QStringLiteral("Raw stdout: %1 chars").arg(text::characterCount(output)));
    logStderr(errors);

    if (exitedNormally && status == 0 && !output.isEmpty()) {
        const QString cleaned = cleanOutput(output, originalText);
        log(tag + QStringLiteral("Cleaned output: %1 chars").arg(text::characterCount(cleaned)));
        return cleaned;
    }
    if (!exitedNormally || status != 0) {
        log(tag + QStringLiteral("Process failed with status %1").arg(status));
        log(tag + QStringLiteral("Full stderr: ") + errors.left(500));
        return std::nullopt;
    }
    log(tag + QStringLiteral("Empty output from process"));
    return std::nullopt;
}

QCoro::Task<> LocalLLMService::stopPreviousProcess()
{
    QPointer<QProcess> previous = m_currentProcess;
    if (!previous || previous->state() == QProcess::NotRunning)
        co_return;
    log(tag + QStringLiteral("Previous process still running, terminating"));
    previous->terminate();
    co_await Clock::shared().sleep(Milliseconds(100));
    if (previous && previous->state() != QProcess::NotRunning)
        previous->kill();
}

QCoro::Task<> LocalLLMService::enforceTimeout(QPointer<QProcess> process, CancelToken token)
{
    Clock& clock = Clock::shared();
    if (!co_await clock.sleep(m_timeout, token))
        co_return;
    if (!process || process->state() == QProcess::NotRunning)
        co_return;
    log(tag + QStringLiteral("TIMEOUT (%1s) - terminating process").arg(seconds(m_timeout)));
    if (m_currentProcess == process)
        m_currentProcess = nullptr;
    process->terminate();
    if (!co_await clock.sleep(Milliseconds(500), token))
        co_return;
    if (process && process->state() != QProcess::NotRunning) {
        log(tag + QStringLiteral("Process still running after terminate, sending SIGKILL"));
        process->kill();
    }
}

void LocalLLMService::endProcess(QProcess* process)
{
    if (m_currentProcess == process)
        m_currentProcess = nullptr;
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    log(tag + QStringLiteral("Process still running in defer, terminating"));
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->terminate();
    QPointer<QProcess> guard(process);
    Clock::shared().singleShot(Milliseconds(500), process, [guard] {
        if (guard && guard->state() != QProcess::NotRunning)
            guard->kill();
    });
}

void LocalLLMService::logStderr(const QString& errorText)
{
    if (errorText.isEmpty())
        return;
    static const QStringList noise { QStringLiteral("ggml_"),         QStringLiteral("llama_model"),
                                     QStringLiteral("print_info"),    QStringLiteral("load_tensors"),
                                     QStringLiteral("common_"),       QStringLiteral("llama_context"),
                                     QStringLiteral("llama_kv_cache") };
    QStringList kept;
    for (const QString& line : errorText.split(u'\n')) {
        if (line.isEmpty())
            continue;
        if (std::none_of(noise.begin(), noise.end(), [&](const QString& marker) { return line.contains(marker); }))
            kept.append(line);
    }
    if (!kept.isEmpty())
        log(tag + QStringLiteral("Stderr: ") + kept.join(QStringLiteral(" | ")).left(300));
}

} // namespace parlen
