#pragma once
// The on-device Whisper engine as the rest of the program sees it: which
// models are on disk, which one the user chose, whether it is loaded and
// warmed up, and loading it ahead of need. The transcription subsystem
// provides the implementation; the null engine has no models.
//
// Main thread only. The published values are properties with change signals;
// implementations change them through the protected setters.

#include "base/Outcome.h"
#include "base/Registry.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <array>
#include <optional>

namespace parlen {

struct MachineFacts;

// The on-device model choices, stored by their raw values.
class WhisperModelSize {
public:
    enum Value { small, medium, largev3turbo };

    constexpr WhisperModelSize(Value value) : m_value(value) { }
    constexpr operator Value() const { return m_value; }

    static constexpr std::array<Value, 3> allCases { small, medium, largev3turbo };

    // "openai_whisper-small", "openai_whisper-medium", "openai_whisper-large-v3_turbo".
    QString rawValue() const;
    // The model's name in the current interface language.
    QString displayName() const;
    static std::optional<WhisperModelSize> fromRawValue(const QString& raw);

    // The size to suggest on this machine: small unless the processor runs the
    // engines well; then large-v3 turbo from 12 GiB of memory, medium from 8 GiB.
    static WhisperModelSize recommendedForThisMachine();
    static WhisperModelSize recommendedFor(const MachineFacts& machine);
    // Whether this machine can run the size: where the processor does not
    // run the engines well only small; otherwise at least 12 GiB of memory
    // (whole GiB) for large-v3 turbo and 8 GiB for small and medium.
    bool isSupportedOnThisMachine() const;
    bool isSupportedOn(const MachineFacts& machine) const;

private:
    Value m_value;
};

inline size_t qHash(WhisperModelSize size, size_t seed = 0) noexcept
{
    return ::qHash(int(WhisperModelSize::Value(size)), seed);
}

class NullLocalWhisperService;

class LocalWhisperService : public QObject {
    Q_OBJECT
public:
    using DefaultImplementation = NullLocalWhisperService;
    ~LocalWhisperService() override = default;
    static LocalWhisperService& shared() { return Registry<LocalWhisperService>::get(); }

    bool isModelLoaded() const { return m_isModelLoaded; }
    // The loaded model has been warmed up.
    bool isWarmedUp() const { return m_isWarmedUp; }
    bool isStreaming() const { return m_isStreaming; }
    // Sizes whose files are in the model folder.
    const QSet<WhisperModelSize>& downloadedModels() const { return m_downloadedModels; }
    // The size being downloaded; none when no download runs.
    std::optional<WhisperModelSize> downloadingModel() const { return m_downloadingModel; }
    // How far the running download is, from 0 to 1.
    double downloadProgress() const { return m_downloadProgress; }
    // The description of the last download failure; none after a new start.
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    // The size the user chose; none when no model is active.
    std::optional<WhisperModelSize> activeModel() const { return m_activeModel; }
    // The live partial transcript of the engine's own streaming. The dictation
    // engine empties it after delivering a dictation.
    QString partialText() const { return m_partialText; }
    void setPartialText(const QString& text);
    // True while a stop transcribes the audio that is left over.
    bool isFinalizingTranscription() const { return m_isFinalizingTranscription; }

    // The text of an audio file and, when one was recognised, its language code.
    struct Transcription {
        QString text;
        std::optional<QString> language;
    };
    // Loads the active model when needed and transcribes `file`. The default
    // (an engine without models) fails with the model-not-loaded error.
    virtual QCoro::Task<Outcome<Transcription>> transcribe(const QUrl& file);

    // Loads the active model and warms it up. Fails with the engine's
    // model-not-loaded error when no model is active, or with the load's error.
    virtual QCoro::Task<Outcome<>> preloadActiveModel() = 0;
    // Ends the engine's own live transcription and gives its text.
    virtual QCoro::Task<QString> stopStreaming() = 0;
    // Downloads `size` into the model folder, then loads and warms it up;
    // reports its own failures.
    virtual QCoro::Task<> downloadModel(WhisperModelSize size) = 0;
    // Makes a downloaded size the active model (stored as the user's choice)
    // and loads it; a size that is not downloaded is refused with a log line.
    // This base only refuses or sets it; the engine stores and loads.
    virtual void activateModel(WhisperModelSize size);
    // Gives up the running download: no size is downloading any more and the
    // progress is 0. This base only publishes that; the engine also stops the transfer.
    virtual void cancelDownload();
    // Looks at the model folder again and publishes what is downloaded. The
    // null engine has no folder.
    virtual void refreshDownloadedModels() { }
    // Gets a model ready for offline dictation: loads the active one when a
    // model is downloaded (a failed load only stays in the log), otherwise
    // downloads the active size, or the size recommended for this machine.
    QCoro::Task<> prepareForOfflineUse();

    // The description of the model-not-loaded error.
    static QString modelNotLoadedDescription();

signals:
    void isModelLoadedChanged();
    void isWarmedUpChanged();
    void isStreamingChanged();
    void downloadedModelsChanged();
    void downloadingModelChanged();
    void downloadProgressChanged();
    void errorMessageChanged();
    void activeModelChanged();
    void partialTextChanged();
    void isFinalizingTranscriptionChanged();

protected:
    void setIsModelLoaded(bool value);
    void setIsWarmedUp(bool value);
    void setIsStreaming(bool value);
    void setDownloadedModels(const QSet<WhisperModelSize>& value);
    void setDownloadingModel(std::optional<WhisperModelSize> value);
    void setDownloadProgress(double value);
    void setErrorMessage(std::optional<QString> value);
    void setActiveModel(std::optional<WhisperModelSize> value);
    void setIsFinalizingTranscription(bool value);

private:
    bool m_isModelLoaded = false;
    bool m_isWarmedUp = false;
    bool m_isStreaming = false;
    QSet<WhisperModelSize> m_downloadedModels;
    std::optional<WhisperModelSize> m_downloadingModel;
    double m_downloadProgress = 0;
    std::optional<QString> m_errorMessage;
    std::optional<WhisperModelSize> m_activeModel;
    QString m_partialText;
    bool m_isFinalizingTranscription = false;
};

// No models, nothing to load.
class NullLocalWhisperService : public LocalWhisperService {
    Q_OBJECT
public:
    QCoro::Task<Outcome<>> preloadActiveModel() override;
    QCoro::Task<QString> stopStreaming() override;
    QCoro::Task<> downloadModel(WhisperModelSize size) override;
};

} // namespace parlen
