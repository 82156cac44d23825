#pragma once
// The on-device Whisper service on Linux: the model store and the engine on
// the single-file ggml models of the public whisper.cpp model repository.
//
// Store. Each size has a folder named by its raw value below the models
// folder ($XDG_DATA_HOME/Parlen/WhisperKit), holding the size's model file
// ("ggml-small.bin" ...). A folder at any depth that directly holds a
// "ggml-*.bin" file and whose name names a size counts as that size's model.
// Downloads come over HTTPS from the repository (a setting, so tests can use a
// loopback server), are streamed to a ".part" file beside the target and
// renamed only after the size and the pinned SHA-1 digest were checked.
// Cancelling a download ends its transfer. The active size is stored under
// "activeWhisperModel".
//
// Engine. Loading maps and checks the model file on a worker thread within
// 60 s (a load still running then is cancelled and fails); transcriptions run
// on worker threads with the decoding options below, so neither ever blocks
// the interface thread. Every call holds its own reference to the loaded
// engine: unloading or deleting a model while a transcription runs is safe.
//
// Log lines are tagged "[LocalWhisperService]". Main thread only.

#include "base/Clock.h"
#include "core/services/LocalWhisperService.h"
#include "platform/whisper/Decoding.h"
#include "platform/whisper/Model.h"
#include "transcription/SpeculativeCorrections.h"

#include <QDateTime>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace parlen {

namespace whisper {
class Transcriber;
}

class GgmlLocalWhisperService : public LocalWhisperService {
    Q_OBJECT
public:
    // Reads a model file; the engine's own loader unless a test puts a slow
    // or failing one in its place. It must end soon once `cancel` is raised.
    using ModelLoader = std::function<whisper::Expected<std::shared_ptr<const whisper::Model>>(
        const std::string& path, const std::atomic<bool>* cancel)>;

    // The model file offered for each size, with its published digest.
    struct ModelFile {
        QString fileName;
        QByteArray sha1;        // lower-case hex
        qint64 bytes;           // the exact size of the published file
    };
    static ModelFile modelFile(WhisperModelSize size);

    struct Options {
        // Empty: the models folder of the XDG data folder.
        QString modelsDirectory;
        ModelLoader loader;
        // The files offered for download; `modelFile` unless a test serves its own.
        std::function<ModelFile(WhisperModelSize)> catalogue;
        // Longest a load may take.
        Milliseconds loadTimeout { 60000 };
        // Longest the final transcription of a stream may take.
        Milliseconds finalTranscriptionTimeout { 5000 };
    };

    // Settings key and default of the repository the model files come from.
    static constexpr const char* repositoryKey = "whisperModelRepository";
    static constexpr const char* defaultRepository = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

    GgmlLocalWhisperService();
    explicit GgmlLocalWhisperService(Options options);
    ~GgmlLocalWhisperService() override;

    // ---- the store ----
    // $XDG_DATA_HOME/Parlen/WhisperKit, or the temporary folder's
    // Parlen/WhisperKit without a data folder. Not created here.
    QString modelsDirectory() const { return m_modelsDirectory; }
    // The size a folder name names: large-v3 turbo, medium or small, in that
    // order of tests; none (with a log line) for any other name.
    static std::optional<WhisperModelSize> modelSize(const QString& folderName);
    // The folder of a downloaded size, first in walking order.
    std::optional<QString> modelPath(WhisperModelSize size) const;
    // The model file of a downloaded size: its own file, else any ggml model
    // file in its folder (one the user put there).
    std::optional<QString> modelFilePath(WhisperModelSize size) const;
    // The smallest downloaded size's model file.
    std::optional<QString> shortPhraseModelFile() const override;
    void refreshDownloadedModels() override;
    QCoro::Task<> downloadModel(WhisperModelSize size) override;
    void cancelDownload() override;
    void activateModel(WhisperModelSize size) override;
    void deleteModel(WhisperModelSize size) override;

    // ---- the engine ----
    QCoro::Task<Outcome<>> loadModel(WhisperModelSize size, bool warmUp) override;
    QCoro::Task<Outcome<>> preloadActiveModel() override;
    void unloadModel() override;
    // Transcribes half a second of silence so the first dictation is not the
    // slow first run; never fails towards the caller.
    QCoro::Task<> warmUp();
    QCoro::Task<Outcome<Transcription>> transcribe(const QUrl& file) override;
    // "cs", "sk" or "en", from the dictation language setting.
    static QString whisperLanguageCode();
    // The decoding options of every transcription of this engine.
    static whisper::DecodeOptions decodeOptions(const QString& language);
    // A WAV file of `seconds` of silence (16 kHz, 16-bit mono) named
    // "warmup_<UUID>.wav" in the private temporary folder.
    static Outcome<QString> makeSilentWAV(double seconds);

    // ---- the end of a live stream ----
    QCoro::Task<QString> stopStreaming() override;
    // The collected samples transcribed; the current partial text on failure.
    QCoro::Task<QString> transcribeBuffer(bool isFinal);
    // Shows the final text growing from the shown one, within a second.
    QCoro::Task<> revealFinalText(QString shown, QString finalText);
    void stopAudioCapture();
    // The final text without the engine's markers for silence, music and the like.
    static QString removingBlankMarkers(const QString& text);

signals:
    // A load ended (for callers that wait for it).
    void loadEnded();

protected:
    // The audio of a live stream, 16 kHz mono; nothing in the program starts
    // one, so only a subclass fills it.
    std::vector<float> m_audioBuffer;
    std::optional<Milliseconds> m_streamingStartTime;

private:
    struct PendingLoad {
        WhisperModelSize size;
        bool finished = false;
        Outcome<> outcome = Outcome<>::success();
    };
    struct PendingDownload;

    void createModelsDirectoryIfNeeded();
    void restoreActiveModel();
    // Sets the active model and stores it (or removes the stored value).
    void assignActiveModel(std::optional<WhisperModelSize> size);
    // Folders below the models folder that hold a model file, in walking order.
    std::vector<std::pair<QString, WhisperModelSize>> scan(bool logFound) const;
    QCoro::Task<Outcome<>> loadBody(WhisperModelSize size, bool warmUp);
    // Loads with warm-up and logs `success`, or `failure` followed by the error.
    QCoro::Task<> preloadModel(WhisperModelSize size, QString success, QString failure);
    QCoro::Task<std::optional<QString>> finalTranscriptionWithTimeout();
    QCoro::Task<QString> transcribeBuffer(bool isFinal, std::shared_ptr<std::atomic<bool>> cancel);
    QNetworkAccessManager& network();
    void setTranscribing(int delta);

    Options m_options;
    QString m_modelsDirectory;
    std::shared_ptr<const whisper::Transcriber> m_engine;
    std::shared_ptr<PendingLoad> m_loading;
    std::shared_ptr<PendingDownload> m_download;
    QNetworkAccessManager* m_network = nullptr;
    int m_transcriptions = 0;
    SpeculativeCorrections m_speculativeCorrections { QStringLiteral("[LocalWhisperService]") };
};

} // namespace parlen
