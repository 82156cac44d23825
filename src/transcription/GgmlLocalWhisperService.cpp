#include "transcription/GgmlLocalWhisperService.h"

#include "base/Files.h"
#include "base/Log.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "core/store/AppState.h"
#include "core/text/TextUnits.h"
#include "platform/FileDownload.h"
#include "platform/MachineFacts.h"
#include "platform/SettingsStore.h"
#include "platform/whisper/Transcriber.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <cmath>
#include <cstring>

namespace parlen {

namespace {

const QString kTag = QStringLiteral("[LocalWhisperService] ");
constexpr const char* activeModelKey = "activeWhisperModel";

void say(const QString& text)
{
    log(kTag + text);
}

QString modelLoadFailed(const QString& message)
{
    return L(LocalizedString::whisperModelLoadFailed).arg(message);
}

QString transcriptionFailed(const QString& message)
{
    return L(LocalizedString::whisperTranscriptionFailed).arg(message);
}

// What the user is told about an engine error; the log gets the engine's own text.
QString describe(const whisper::Error& error)
{
    switch (error.code) {
    case whisper::ErrorCode::InvalidModel:
        return L(LocalizedString::whisperModelFileUnusable);
    case whisper::ErrorCode::UnsupportedForm:
        // Downloading it again would bring the same file: the user needs another form.
        return L(LocalizedString::whisperModelFormUnsupported).arg(QString::fromStdString(error.form));
    case whisper::ErrorCode::InvalidAudio:
        return L(LocalizedString::whisperRecordingUnreadable);
    case whisper::ErrorCode::Cancelled:
    case whisper::ErrorCode::InvalidOptions:
    case whisper::ErrorCode::Internal:
        break;
    }
    return QString::fromStdString(error.message);
}

QString describe(const DownloadResult& result)
{
    switch (result.failure) {
    case DownloadFailure::network:
    case DownloadFailure::timedOut:
    case DownloadFailure::notPermitted:
        return L(LocalizedString::whisperDownloadFailedNetwork);
    case DownloadFailure::httpStatus:
        return L(LocalizedString::whisperDownloadFailedServer).arg(result.httpStatus);
    case DownloadFailure::size:
    case DownloadFailure::digest:
        return L(LocalizedString::whisperDownloadFailedDamaged);
    case DownloadFailure::file:
        // The reason the system gave: a read-only or refused folder is no full disk.
        return modelSaveFailedText(result.systemError);
    case DownloadFailure::none:
    case DownloadFailure::cancelled:
        break;
    }
    return result.error;
}

QString joinedText(const whisper::Transcript& transcript)
{
    QStringList parts;
    for (const auto& segment : transcript.segments)
        parts << QString::fromStdString(segment.text);
    return parts.join(QLatin1Char(' ')).trimmed();
}

bool isModelFileName(const QString& name)
{
    return name.startsWith(QLatin1String("ggml-")) && name.endsWith(QLatin1String(".bin"));
}

double secondsSince(Milliseconds start)
{
    return double((Clock::shared().monotonic() - start).count()) / 1000.0;
}

// Runs `work` on a worker thread; `co_await` the result to resume on the
// caller's thread. (Coroutine calls are made as statements of their own
// throughout this file: GCC 12 can destroy a temporary argument twice when
// the call sits inside the co_await expression.)
template <typename Work>
QFuture<void> onWorker(Work work)
{
    return QtConcurrent::run(&workerPool(), std::move(work));
}

} // namespace

struct GgmlLocalWhisperService::PendingDownload {
    WhisperModelSize size;
    CancelSource cancel;
};

GgmlLocalWhisperService::ModelFile GgmlLocalWhisperService::modelFile(WhisperModelSize size)
{
    switch (size) {
    case WhisperModelSize::small:
        return { QStringLiteral("ggml-small.bin"), QByteArrayLiteral("55356645c2b361a969dfd0ef2c5a50d530afd8d5"), 487601967 };
    case WhisperModelSize::medium:
        return { QStringLiteral("ggml-medium.bin"), QByteArrayLiteral("fd9727b6e1217c2f614f9b698455c4ffd82463b4"), 1533763059 };
    case WhisperModelSize::largev3turbo:
        // The q5_0 file: a third of the f16 file's size and memory, and decoding
        // at least as fast, since the engine reads the stored blocks directly.
        return { QStringLiteral("ggml-large-v3-turbo-q5_0.bin"), QByteArrayLiteral("e050f7970618a659205450ad97eb95a18d69c9ee"),
                 574041195 };
    }
    return {};
}

GgmlLocalWhisperService::GgmlLocalWhisperService()
    : GgmlLocalWhisperService(Options {})
{
}

GgmlLocalWhisperService::GgmlLocalWhisperService(Options options)
    : m_options(std::move(options))
{
    m_modelsDirectory = m_options.modelsDirectory;
    if (m_modelsDirectory.isEmpty()) {
        const QString data = files::appDataDirectory();
        m_modelsDirectory = data.isEmpty() ? QDir::tempPath() + QStringLiteral("/Parlen/WhisperKit")
                                           : data + QStringLiteral("/WhisperKit");
    }
    if (!m_options.catalogue)
        m_options.catalogue = &modelFile;
    if (!m_options.loader)
        m_options.loader = [](const std::string& path, const std::atomic<bool>* cancel) { return whisper::Model::load(path, cancel); };

    say(QStringLiteral("Initialized"));
    const MachineFacts& machine = MachineFacts::current();
    say(QStringLiteral("System RAM: %1 GB, runs on-device engines well: %2")
            .arg(machine.physicalMemoryBytes >> 30)
            .arg(machine.runsOnDeviceEnginesWell ? QStringLiteral("true") : QStringLiteral("false")));
    createModelsDirectoryIfNeeded();
    restoreActiveModel();
    refreshDownloadedModels();
}

GgmlLocalWhisperService::~GgmlLocalWhisperService()
{
    if (m_download)
        m_download->cancel.cancel();
}

// ---- the store ----

void GgmlLocalWhisperService::createModelsDirectoryIfNeeded()
{
    if (QFileInfo::exists(m_modelsDirectory))
        return;
    if (files::ensurePrivateDirectory(m_modelsDirectory))
        say(QStringLiteral("Created models directory: ") + m_modelsDirectory);
    else
        say(QStringLiteral("Failed to create models directory: cannot create ") + m_modelsDirectory);
}

void GgmlLocalWhisperService::restoreActiveModel()
{
    const std::optional<QString> stored = SettingsStore::shared().string(QString::fromLatin1(activeModelKey));
    if (!stored)
        return;
    assignActiveModel(WhisperModelSize::fromRawValue(*stored));
}

void GgmlLocalWhisperService::assignActiveModel(std::optional<WhisperModelSize> size)
{
    setActiveModel(size);
    if (size)
        SettingsStore::shared().setValue(QString::fromLatin1(activeModelKey), size->rawValue());
    else
        SettingsStore::shared().remove(QString::fromLatin1(activeModelKey));
}

std::optional<WhisperModelSize> GgmlLocalWhisperService::modelSize(const QString& folderName)
{
    const QString name = folderName.toLower();
    if (name.contains(QLatin1String("large-v3_turbo")) || name.contains(QLatin1String("large-v3-turbo"))
        || name.contains(QLatin1String("large_v3_turbo")))
        return WhisperModelSize::largev3turbo;
    if (name.contains(QLatin1String("medium")))
        return WhisperModelSize::medium;
    if (name.contains(QLatin1String("small")))
        return WhisperModelSize::small;
    say(QStringLiteral("Could not detect model size from: ") + folderName);
    return std::nullopt;
}

std::vector<std::pair<QString, WhisperModelSize>> GgmlLocalWhisperService::scan(bool logFound) const
{
    std::vector<std::pair<QString, WhisperModelSize>> found;
    QSet<QString> seen;
    QDirIterator walk(m_modelsDirectory, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo entry = walk.fileInfo();
        if (!entry.isFile() || !isModelFileName(entry.fileName()))
            continue;
        const QString folder = entry.absolutePath();
        if (seen.contains(folder))
            continue;
        seen.insert(folder);
        const std::optional<WhisperModelSize> size = modelSize(QFileInfo(folder).fileName());
        if (!size)
            continue;
        if (logFound)
            say(QStringLiteral("Found model: ") + size->displayName() + QStringLiteral(" at ") + folder);
        found.emplace_back(folder, *size);
    }
    return found;
}

void GgmlLocalWhisperService::refreshDownloadedModels()
{
    if (!QFileInfo(m_modelsDirectory).isDir()) {
        setDownloadedModels({});
        say(QStringLiteral("Models directory does not exist"));
        return;
    }
    QSet<WhisperModelSize> sizes;
    for (const auto& [folder, size] : scan(true))
        sizes.insert(size);
    setDownloadedModels(sizes);
    QStringList names;
    for (WhisperModelSize size : sizes)
        names << size.displayName();
    say(QStringLiteral("Downloaded models: ") + names.join(QStringLiteral(", ")));

    const std::optional<WhisperModelSize> active = activeModel();
    if ((active && sizes.contains(*active)) || (!active && sizes.isEmpty()))
        return;
    assignActiveModel(sizes.isEmpty() ? std::nullopt : std::optional<WhisperModelSize>(*sizes.begin()));
}

std::optional<QString> GgmlLocalWhisperService::modelPath(WhisperModelSize size) const
{
    if (!QFileInfo(m_modelsDirectory).isDir())
        return std::nullopt;
    for (const auto& [folder, found] : scan(false)) {
        if (found == size)
            return folder;
    }
    return std::nullopt;
}

std::optional<QString> GgmlLocalWhisperService::modelFilePath(WhisperModelSize size) const
{
    const std::optional<QString> folder = modelPath(size);
    if (!folder)
        return std::nullopt;
    const QString own = *folder + QLatin1Char('/') + m_options.catalogue(size).fileName;
    if (QFileInfo(own).isFile())
        return own;
    const QStringList others = QDir(*folder).entryList({ QStringLiteral("ggml-*.bin") }, QDir::Files, QDir::Name);
    if (others.isEmpty())
        return std::nullopt;
    return *folder + QLatin1Char('/') + others.first();
}

std::optional<QString> GgmlLocalWhisperService::shortPhraseModelFile() const
{
    for (const WhisperModelSize::Value size : WhisperModelSize::allCases) {
        if (std::optional<QString> file = modelFilePath(size))
            return file;
    }
    return std::nullopt;
}

QNetworkAccessManager& GgmlLocalWhisperService::network()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return *m_network;
}

QCoro::Task<> GgmlLocalWhisperService::downloadModel(WhisperModelSize size)
{
    if (downloadingModel()) {
        say(QStringLiteral("Download already in progress"));
        co_return;
    }
    if (downloadedModels().contains(size)) {
        say(QStringLiteral("Model ") + size.displayName() + QStringLiteral(" already downloaded"));
        co_return;
    }
    setDownloadingModel(size);
    setDownloadProgress(0.01);
    setErrorMessage(std::nullopt);
    say(QStringLiteral("Starting download of model: ") + size.displayName());
    setDownloadProgress(0.02);

    auto download = std::make_shared<PendingDownload>(PendingDownload { size, {} });
    m_download = download;
    const ModelFile file = m_options.catalogue(size);
    const QString folder = m_modelsDirectory + QLatin1Char('/') + size.rawValue();
    DownloadRequest request;
    const QString repository = SettingsStore::shared().string(QString::fromLatin1(repositoryKey), QString::fromLatin1(defaultRepository));
    request.url = QUrl(repository + QLatin1Char('/') + file.fileName);
    request.targetPath = folder + QLatin1Char('/') + file.fileName;
    request.expectedDigest = file.sha1;
    request.digestAlgorithm = QCryptographicHash::Sha1;
    request.expectedSize = file.bytes;
    request.cancel = download->cancel.token();

    QPointer<GgmlLocalWhisperService> self(this);
    DownloadResult result;
    int folderError = 0;
    if (!files::ensurePrivateDirectory(folder, &folderError)) {
        result.failure = DownloadFailure::file;
        result.error = QStringLiteral("cannot create ") + folder + QStringLiteral(": ")
            + QString::fromLocal8Bit(std::strerror(folderError));
        result.systemError = folderError;
    } else {
        const std::function<void(const DownloadProgress&)> onProgress = [self, download](const DownloadProgress& progress) {
            // The store publishes 0.02 … 0.95 while the file arrives, never going back.
            if (!self || self->m_download != download || !progress.fraction())
                return;
            const double published = *progress.fraction() * 0.93 + 0.02;
            if (published > self->downloadProgress())
                self->setDownloadProgress(published);
        };
        QCoro::Task<DownloadResult> transfer = downloadFile(network(), request, onProgress);
        result = co_await std::move(transfer);
    }
    if (!self)
        co_return;
    // After a cancel the published state belongs to whatever came next.
    const bool current = m_download == download;
    if (current)
        m_download.reset();

    if (result.ok()) {
        say(QStringLiteral("Model downloaded to: ") + folder);
        if (current)
            setDownloadProgress(1.0);
        QSet<WhisperModelSize> sizes = downloadedModels();
        sizes.insert(size);
        setDownloadedModels(sizes);
        if (!activeModel())
            assignActiveModel(size);
        if (current)
            setDownloadingModel(std::nullopt);
        say(QStringLiteral("Model ") + size.displayName() + QStringLiteral(" downloaded successfully"));
        preloadModel(size, QStringLiteral("Model ") + size.displayName() + QStringLiteral(" preloaded and warmed up after download"),
                     QStringLiteral("Failed to preload model after download: "));
        co_return;
    }
    if (result.failure == DownloadFailure::cancelled)
        co_return; // the cancel has already reset what is published
    say(QStringLiteral("Download failed: ") + result.error);
    if (current) {
        setErrorMessage(describe(result));
        setDownloadingModel(std::nullopt);
        setDownloadProgress(0);
    }
}

QCoro::Task<> GgmlLocalWhisperService::preloadModel(WhisperModelSize size, QString success, QString failure)
{
    QPointer<GgmlLocalWhisperService> self(this);
    const Outcome<> loaded = co_await loadModel(size, true);
    if (!self)
        co_return;
    say(loaded ? success : failure + loaded.error());
}

void GgmlLocalWhisperService::cancelDownload()
{
    setDownloadingModel(std::nullopt);
    setDownloadProgress(0);
    say(QStringLiteral("Download cancelled"));
    if (m_download) {
        m_download->cancel.cancel();
        m_download.reset();
    }
}

void GgmlLocalWhisperService::activateModel(WhisperModelSize size)
{
    if (!downloadedModels().contains(size)) {
        say(QStringLiteral("Cannot activate model ") + size.displayName() + QStringLiteral(" - not downloaded"));
        return;
    }
    if (activeModel() == size) {
        say(QStringLiteral("Model ") + size.displayName() + QStringLiteral(" already active"));
        return;
    }
    if (loadedModel() != size)
        unloadModel();
    assignActiveModel(size);
    say(QStringLiteral("Active model set to: ") + size.displayName());
    preloadModel(size, QStringLiteral("Model ") + size.displayName() + QStringLiteral(" preloaded successfully"),
                 QStringLiteral("Failed to preload model ") + size.displayName() + QStringLiteral(": "));
}

void GgmlLocalWhisperService::deleteModel(WhisperModelSize size)
{
    if (loadedModel() == size)
        unloadModel();
    if (const std::optional<QString> folder = modelPath(size)) {
        // A transcription still running keeps the mapped file until it ends.
        if (QDir(*folder).removeRecursively())
            say(QStringLiteral("Deleted model: ") + size.displayName());
        else
            say(QStringLiteral("Error deleting model: cannot remove ") + *folder);
    }
    QSet<WhisperModelSize> sizes = downloadedModels();
    sizes.remove(size);
    setDownloadedModels(sizes);
    if (activeModel() == size)
        assignActiveModel(sizes.isEmpty() ? std::nullopt : std::optional<WhisperModelSize>(*sizes.begin()));
    setErrorMessage(std::nullopt);
    say(QStringLiteral("Model ") + size.displayName() + QStringLiteral(" deleted"));
}

// ---- the engine ----

QCoro::Task<Outcome<>> GgmlLocalWhisperService::loadModel(WhisperModelSize size, bool warmUp)
{
    QPointer<GgmlLocalWhisperService> self(this);
    if (isModelLoaded() && loadedModel() == size) {
        say(QStringLiteral("Model ") + size.displayName() + QStringLiteral(" already loaded"));
        co_return Outcome<>::success();
    }
    if (std::shared_ptr<PendingLoad> running = m_loading) {
        say(QStringLiteral("Model loading already in progress, waiting..."));
        while (!running->finished) {
            co_await qCoro(this, &GgmlLocalWhisperService::loadEnded);
            if (!self)
                co_return Outcome<>::failure(modelNotLoadedDescription());
        }
        if (!running->outcome)
            co_return Outcome<>(running->outcome); // a copy of that load's error: every waiter gets it
        if (isModelLoaded() && loadedModel() == size)
            co_return Outcome<>::success();
    }
    // Another caller may have started a load while this one waited.
    while (m_loading) {
        const std::shared_ptr<PendingLoad> running = m_loading;
        while (!running->finished) {
            co_await qCoro(this, &GgmlLocalWhisperService::loadEnded);
            if (!self)
                co_return Outcome<>::failure(modelNotLoadedDescription());
        }
    }
    if (isModelLoaded() && loadedModel() == size)
        co_return Outcome<>::success();

    auto pending = std::make_shared<PendingLoad>(PendingLoad { size });
    m_loading = pending;
    Outcome<> outcome = co_await loadBody(size, warmUp);
    if (!self)
        co_return outcome;
    if (!outcome) {
        say(QStringLiteral("Failed to load model: ") + outcome.error());
        // The time-out's error already carries the prefix; it is not added twice.
        if (!outcome.error().startsWith(modelLoadFailed(QString())))
            outcome = Outcome<>::failure(modelLoadFailed(outcome.error()));
    }
    pending->finished = true;
    pending->outcome = outcome;
    m_loading.reset();
    emit loadEnded();
    co_return outcome;
}

QCoro::Task<Outcome<>> GgmlLocalWhisperService::loadBody(WhisperModelSize size, bool warmUp)
{
    QPointer<GgmlLocalWhisperService> self(this);
    if (isModelLoaded())
        unloadModel();
    const std::optional<QString> folder = modelPath(size);
    const std::optional<QString> found = modelFilePath(size);
    if (!folder || !found)
        co_return Outcome<>::failure(modelNotLoadedDescription());
    const QString path = *found;
    say(QStringLiteral("Loading model ") + size.displayName() + QStringLiteral(" from: ") + *folder);

    // The load runs on a worker; the clock's timer cancels it at the limit.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ScopedTimer timer = Clock::shared().singleShot(m_options.loadTimeout, this, [cancel] { cancel->store(true); });
    auto result = std::make_shared<std::optional<whisper::Expected<std::shared_ptr<const whisper::Model>>>>();
    const ModelLoader loader = m_options.loader;
    const std::string file = path.toStdString();
    const QFuture<void> loading = onWorker([loader, file, cancel, result] { *result = loader(file, cancel.get()); });
    co_await loading;
    if (!self)
        co_return Outcome<>::failure(modelNotLoadedDescription());
    timer.cancel();
    const auto& loaded = **result;
    if (!loaded) {
        if (loaded.error().code == whisper::ErrorCode::Cancelled) {
            say(QStringLiteral("⚠️ Model loading timed out after %1s").arg(m_options.loadTimeout.count() / 1000));
            co_return Outcome<>::failure(
                modelLoadFailed(L(LocalizedString::whisperModelLoadTimedOut).arg(m_options.loadTimeout.count() / 1000)));
        }
        say(QStringLiteral("Model file ") + path + QStringLiteral(": ") + QString::fromStdString(loaded.error().message));
        co_return Outcome<>::failure(describe(loaded.error()));
    }
    m_engine = std::make_shared<const whisper::Transcriber>(loaded.value());
    setIsModelLoaded(true);
    setLoadedModel(size);
    say(QStringLiteral("Model ") + size.displayName() + QStringLiteral(" loaded successfully"));
    if (warmUp)
        co_await this->warmUp();
    co_return Outcome<>::success();
}

QCoro::Task<Outcome<>> GgmlLocalWhisperService::preloadActiveModel()
{
    const std::optional<WhisperModelSize> active = activeModel();
    if (!active)
        co_return Outcome<>::failure(modelNotLoadedDescription());
    co_return co_await loadModel(*active, true);
}

void GgmlLocalWhisperService::unloadModel()
{
    m_engine.reset();
    setIsModelLoaded(false);
    setIsWarmedUp(false);
    setLoadedModel(std::nullopt);
    say(QStringLiteral("Model unloaded"));
}

QString GgmlLocalWhisperService::whisperLanguageCode()
{
    const QString language = AppState::shared().language().toLower();
    if (language == QLatin1String("sk"))
        return language;
    if (language == QLatin1String("en") || language == QLatin1String("en-us") || language == QLatin1String("en-gb"))
        return QStringLiteral("en");
    return QStringLiteral("cs");
}

whisper::DecodeOptions GgmlLocalWhisperService::decodeOptions(const QString& language)
{
    whisper::DecodeOptions options;
    options.task = whisper::Task::Transcribe;
    options.language = language.toStdString();
    options.temperature = 0.0f;
    options.temperatureIncrement = 0.2f;
    options.temperatureFallbackCount = 5;
    options.sampleLength = 224;
    options.topK = 5;
    options.withoutTimestamps = false;
    options.maxInitialTimestamp = std::nullopt;
    options.suppressBlank = false;
    options.suppressTokens.clear();
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    return options;
}

Outcome<QString> GgmlLocalWhisperService::makeSilentWAV(double seconds)
{
    const QString folder = files::privateTemporaryDirectory();
    if (folder.isEmpty())
        return Outcome<QString>::failure(QStringLiteral("no private temporary folder"));
    const quint32 samples = quint32(std::lround(seconds * 16000.0));
    QByteArray wav;
    auto put32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            wav.append(char((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](quint16 v) {
        wav.append(char(v & 0xFF));
        wav.append(char(v >> 8));
    };
    wav.append("RIFF");
    put32(36 + 2 * samples);
    wav.append("WAVE");
    wav.append("fmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    put32(32000);
    put16(2);
    put16(16);
    wav.append("data");
    put32(2 * samples);
    wav.append(QByteArray(qsizetype(2) * samples, '\0'));
    const QString path = folder + QStringLiteral("/warmup_") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral(".wav");
    QString error;
    if (!files::writeAtomically(path, wav, &error))
        return Outcome<QString>::failure(error);
    return path;
}

QCoro::Task<> GgmlLocalWhisperService::warmUp()
{
    QPointer<GgmlLocalWhisperService> self(this);
    const std::shared_ptr<const whisper::Transcriber> engine = m_engine;
    if (!isModelLoaded() || !engine) {
        say(QStringLiteral("Cannot warm up - model not loaded"));
        co_return;
    }
    if (isWarmedUp() || isWarmingUp()) {
        say(QStringLiteral("Model already warmed up or warming up"));
        co_return;
    }
    setIsWarmingUp(true);
    const Milliseconds start = Clock::shared().monotonic();
    const QString language = whisperLanguageCode();
    say(QStringLiteral("🔥 Starting model warm-up with language: ") + language + QStringLiteral("..."));
    const Outcome<QString> file = makeSilentWAV(0.5);
    if (!file) {
        setIsWarmingUp(false);
        say(QStringLiteral("⚠️ Warm-up failed: ") + file.error());
        co_return;
    }
    auto result = std::make_shared<std::optional<whisper::Expected<whisper::Transcript>>>();
    const std::string path = file.value().toStdString();
    const whisper::DecodeOptions options = decodeOptions(language);
    const QFuture<void> warming = onWorker([engine, path, options, result] { *result = engine->transcribeFile(path, options); });
    co_await warming;
    QFile::remove(file.value());
    if (!self)
        co_return;
    if (**result) {
        // A model unloaded meanwhile is not marked warm.
        if (m_engine == engine)
            setIsWarmedUp(true);
        setIsWarmingUp(false);
        say(QStringLiteral("🔥 Model warm-up completed in %1s (lang: %2)")
                .arg(QString::number(secondsSince(start), 'f', 2), language));
    } else {
        setIsWarmingUp(false);
        say(QStringLiteral("⚠️ Warm-up failed: ") + QString::fromStdString((*result)->error().message));
    }
}

void GgmlLocalWhisperService::setTranscribing(int delta)
{
    m_transcriptions += delta;
    setIsTranscribing(m_transcriptions > 0);
}

QCoro::Task<Outcome<LocalWhisperService::Transcription>> GgmlLocalWhisperService::transcribe(const QUrl& fileUrl)
{
    QPointer<GgmlLocalWhisperService> self(this);
    if (!m_engine) {
        const Outcome<> loaded = co_await preloadActiveModel();
        if (!self)
            co_return Outcome<Transcription>::failure(modelNotLoadedDescription());
        if (!loaded)
            co_return Outcome<Transcription>::failure(loaded.error());
    }
    const std::shared_ptr<const whisper::Transcriber> engine = m_engine;
    if (!engine)
        co_return Outcome<Transcription>::failure(modelNotLoadedDescription());

    setTranscribing(+1);
    const Milliseconds start = Clock::shared().monotonic();
    const QString language = whisperLanguageCode();
    say(QStringLiteral("Starting transcription with explicit language: ") + language
        + QStringLiteral(" (instead of auto-detect)"));
    auto result = std::make_shared<std::optional<whisper::Expected<whisper::Transcript>>>();
    const std::string path = fileUrl.isLocalFile() ? fileUrl.toLocalFile().toStdString() : fileUrl.toString().toStdString();
    const whisper::DecodeOptions options = decodeOptions(language);
    const QFuture<void> transcribing = onWorker([engine, path, options, result] { *result = engine->transcribeFile(path, options); });
    co_await transcribing;
    if (!self)
        co_return Outcome<Transcription>::failure(transcriptionFailed(QStringLiteral("cancelled")));
    setTranscribing(-1);
    const auto& transcript = **result;
    if (!transcript) {
        say(QStringLiteral("Transcription failed: ") + QString::fromStdString(transcript.error().message));
        co_return Outcome<Transcription>::failure(transcriptionFailed(describe(transcript.error())));
    }
    say(QStringLiteral("Raw results: %1 segments").arg(transcript->segments.size()));
    const QString text = joinedText(transcript.value());
    say(QStringLiteral("Transcription completed in %1s, language: %2, %3 chars")
            .arg(QString::number(secondsSince(start), 'f', 2), language)
            .arg(text::characterCount(text)));
    co_return Transcription { text, language };
}

// ---- the end of a live stream ----

QString GgmlLocalWhisperService::removingBlankMarkers(const QString& text)
{
    static const QList<QRegularExpression> markers = [] {
        const char* patterns[] = {
            R"(\[BLANK_AUDIO\])", R"(\[blank_audio\])", R"(\[BLANK AUDIO\])", R"(\[blank audio\])",
            R"(\(BLANK_AUDIO\))", R"(\(blank_audio\))", R"(\[Silence\])",     R"(\[silence\])",
            R"(\[SILENCE\])",     R"(\(Silence\))",     R"(\(silence\))",     R"(\[Music\])",
            R"(\[music\])",       R"(\[MUSIC\])",       R"(\(Music\))",       R"(\[Applause\])",
            R"(\[applause\])",    R"(\[Laughter\])",    R"(\[laughter\])",    R"(\[Background noise\])",
            R"(\[background noise\])", R"(\[Inaudible\])", R"(\[inaudible\])", R"(\*BLANK_AUDIO\*)",
            R"(\.\.\.)",
        };
        QList<QRegularExpression> list;
        for (const char* pattern : patterns) {
            QRegularExpression expression(QString::fromUtf8(pattern), QRegularExpression::CaseInsensitiveOption);
            if (expression.isValid())
                list << expression;
        }
        return list;
    }();
    QString result = text;
    for (const QRegularExpression& marker : markers)
        result.remove(marker);
    result = result.trimmed();
    while (result.contains(QLatin1String("  ")))
        result.replace(QLatin1String("  "), QLatin1String(" "));
    return result;
}

void GgmlLocalWhisperService::stopAudioCapture()
{
    // This engine has no capture of its own: nothing in the program starts a stream on it.
    say(QStringLiteral("Audio capture stopped"));
}

QCoro::Task<QString> GgmlLocalWhisperService::stopStreaming()
{
    QPointer<GgmlLocalWhisperService> self(this);
    if (!isStreaming()) {
        say(QStringLiteral("⚠️ stopStreaming called but not streaming"));
        co_return partialText();
    }
    Clock& clock = Clock::shared();
    const double duration = m_streamingStartTime ? double((clock.monotonic() - *m_streamingStartTime).count()) / 1000.0 : 0.0;
    say(QStringLiteral("========== STOPPING STREAMING =========="));
    say(QStringLiteral("Duration: %1s").arg(QString::number(duration, 'f', 2)));
    say(QStringLiteral("Buffer samples: %1").arg(m_audioBuffer.size()));
    stopAudioCapture();
    setIsStreaming(false);
    // Without a streaming task of its own to wind down, the full half second passes.
    for (int i = 0; i < 5; ++i) {
        if (!co_await clock.sleep(Milliseconds(100)))
            break;
        if (!self)
            co_return QString();
    }

    const QString shown = partialText();
    setIsFinalizingTranscription(true);
    const std::size_t samples = m_audioBuffer.size();
    QString finalText = shown;
    if (samples == 0) {
        say(QStringLiteral("Buffer empty, using partialText: %1 chars").arg(text::characterCount(shown)));
    } else {
        say(QStringLiteral("Performing final transcription of remaining buffer (%1 samples, ~%2s audio)...")
                .arg(samples)
                .arg(QString::number(double(samples) / 16000.0, 'f', 2)));
        const std::optional<QString> result = co_await finalTranscriptionWithTimeout();
        if (!self)
            co_return QString();
        if (!result || result->isEmpty()) {
            say(QStringLiteral("⚠️ Final transcription timeout or failed, using partialText"));
        } else {
            const QString cleaned = removingBlankMarkers(*result);
            if (cleaned.isEmpty()) {
                say(QStringLiteral("⚠️ Final transcription empty after filtering, using partialText"));
            } else {
                QCoro::Task<> reveal = revealFinalText(shown, cleaned);
                co_await std::move(reveal);
                if (!self)
                    co_return QString();
                say(QStringLiteral("✅ Final transcription complete: %1 chars").arg(text::characterCount(cleaned)));
                finalText = cleaned;
            }
        }
    }
    setIsFinalizingTranscription(false);
    const QString result = m_speculativeCorrections.apply(finalText.trimmed());
    say(QStringLiteral("Final result (complete): %1 chars").arg(text::characterCount(result)));
    m_audioBuffer.clear();
    m_streamingStartTime.reset();
    co_return result;
}

QCoro::Task<std::optional<QString>> GgmlLocalWhisperService::finalTranscriptionWithTimeout()
{
    // The transcription against the limit: whichever ends first gives the
    // result. At the limit the transcription is cancelled, and the stop goes
    // on once it has ended (the engine stops at its next decoding step).
    QPointer<GgmlLocalWhisperService> self(this);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto timedOut = std::make_shared<bool>(false);
    ScopedTimer timer = Clock::shared().singleShot(m_options.finalTranscriptionTimeout, this, [cancel, timedOut] {
        *timedOut = true;
        cancel->store(true);
    });
    QCoro::Task<QString> transcription = transcribeBuffer(true, cancel);
    const QString text = co_await std::move(transcription);
    if (!self || *timedOut || text.isEmpty())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<QString> GgmlLocalWhisperService::transcribeBuffer(bool isFinal)
{
    return transcribeBuffer(isFinal, std::make_shared<std::atomic<bool>>(false));
}

QCoro::Task<QString> GgmlLocalWhisperService::transcribeBuffer(bool isFinal, std::shared_ptr<std::atomic<bool>> cancel)
{
    QPointer<GgmlLocalWhisperService> self(this);
    const std::shared_ptr<const whisper::Transcriber> engine = m_engine;
    if (!engine || m_audioBuffer.empty())
        co_return partialText();
    const Milliseconds start = Clock::shared().monotonic();
    say(QStringLiteral("Transcribing buffer: %1 samples (%2s audio)%3")
            .arg(m_audioBuffer.size())
            .arg(QString::number(double(m_audioBuffer.size()) / 16000.0, 'f', 1), isFinal ? QStringLiteral(" [FINAL]") : QString()));
    const QString language = whisperLanguageCode();
    say(QStringLiteral("Using explicit language: ") + language + QStringLiteral(" (instead of auto-detect)"));
    auto result = std::make_shared<std::optional<whisper::Expected<whisper::Transcript>>>();
    const std::vector<float> samples = m_audioBuffer;
    const whisper::DecodeOptions options = decodeOptions(language);
    const QFuture<void> transcribing
        = onWorker([engine, samples, options, cancel, result] { *result = engine->transcribe(samples, options, cancel.get()); });
    co_await transcribing;
    if (!self)
        co_return QString();
    if (!**result) {
        say(QStringLiteral("❌ Buffer transcription failed: ") + QString::fromStdString((*result)->error().message));
        co_return partialText();
    }
    say(QStringLiteral("Buffer transcription completed in %1s").arg(QString::number(secondsSince(start), 'f', 2)));
    co_return joinedText((**result).value());
}

QCoro::Task<> GgmlLocalWhisperService::revealFinalText(QString shown, QString finalText)
{
    QPointer<GgmlLocalWhisperService> self(this);
    if (text::characterCount(shown) >= text::characterCount(finalText) || !finalText.startsWith(shown)) {
        setPartialText(finalText);
        co_return;
    }
    const QString rest = finalText.mid(shown.size());
    const int steps = text::characterCount(rest);
    const double delay = std::min(1.0 / steps, 0.02);
    for (int i = 1; i <= steps; ++i) {
        setPartialText(shown + text::firstCharacters(rest, i));
        co_await Clock::shared().sleep(Clock::seconds(delay));
        if (!self)
            co_return;
    }
    setPartialText(finalText);
}

} // namespace parlen
