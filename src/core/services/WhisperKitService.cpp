#include "core/services/WhisperKitService.h"

#include "core/Log.h"
#include "platform/MachineFacts.h"

namespace parlen {

// ---- WhisperModelSize ----

QString WhisperModelSize::rawValue() const
{
    switch (m_value) {
    case small:
        return QStringLiteral("openai_whisper-small");
    case medium:
        return QStringLiteral("openai_whisper-medium");
    case largev3turbo:
        return QStringLiteral("openai_whisper-large-v3_turbo");
    }
    return {};
}

std::optional<WhisperModelSize> WhisperModelSize::fromRawValue(const QString& raw)
{
    for (Value value : allCases) {
        if (WhisperModelSize(value).rawValue() == raw)
            return WhisperModelSize(value);
    }
    return std::nullopt;
}

WhisperModelSize WhisperModelSize::recommendedFor(const MachineFacts& machine)
{
    constexpr quint64 gibibyte = 1ull << 30;
    if (!machine.runsOnDeviceEnginesWell)
        return small;
    if (machine.physicalMemoryBytes >= 12 * gibibyte)
        return largev3turbo;
    if (machine.physicalMemoryBytes >= 8 * gibibyte)
        return medium;
    return small;
}

WhisperModelSize WhisperModelSize::recommendedForThisMac()
{
    return recommendedFor(MachineFacts::current());
}

// ---- WhisperKitService ----

QString WhisperKitService::modelNotLoadedDescription()
{
    return QStringLiteral("Whisper model není načtený. Stáhněte ho v Nastavení → Offline režim.");
}

void WhisperKitService::setIsModelLoaded(bool value)
{
    if (m_isModelLoaded == value)
        return;
    m_isModelLoaded = value;
    emit isModelLoadedChanged();
}

void WhisperKitService::setIsWarmedUp(bool value)
{
    if (m_isWarmedUp == value)
        return;
    m_isWarmedUp = value;
    emit isWarmedUpChanged();
}

void WhisperKitService::setIsStreaming(bool value)
{
    if (m_isStreaming == value)
        return;
    m_isStreaming = value;
    emit isStreamingChanged();
}

void WhisperKitService::setDownloadedModels(const QSet<WhisperModelSize>& value)
{
    if (m_downloadedModels == value)
        return;
    m_downloadedModels = value;
    emit downloadedModelsChanged();
}

void WhisperKitService::setDownloadingModel(std::optional<WhisperModelSize> value)
{
    if (m_downloadingModel == value)
        return;
    m_downloadingModel = value;
    emit downloadingModelChanged();
}

void WhisperKitService::setActiveModel(std::optional<WhisperModelSize> value)
{
    if (m_activeModel == value)
        return;
    m_activeModel = value;
    emit activeModelChanged();
}

void WhisperKitService::setPartialText(const QString& text)
{
    if (m_partialText == text)
        return;
    m_partialText = text;
    emit partialTextChanged();
}

void WhisperKitService::setIsFinalizingTranscription(bool value)
{
    if (m_isFinalizingTranscription == value)
        return;
    m_isFinalizingTranscription = value;
    emit isFinalizingTranscriptionChanged();
}

QCoro::Task<Outcome<WhisperKitService::Transcription>> WhisperKitService::transcribe(const QUrl&)
{
    co_return Outcome<Transcription>::failure(modelNotLoadedDescription());
}

// ---- NullWhisperKitService ----

QCoro::Task<Outcome<>> NullWhisperKitService::preloadActiveModel()
{
    co_return Outcome<>::failure(modelNotLoadedDescription());
}

QCoro::Task<QString> NullWhisperKitService::stopStreaming()
{
    log(QStringLiteral("[WhisperKitService] stopStreaming called but not streaming"));
    co_return QString();
}

QCoro::Task<> NullWhisperKitService::downloadModel(WhisperModelSize size)
{
    log(QStringLiteral("[WhisperKitService] No on-device engine to download ") + size.rawValue() + QStringLiteral(" with"));
    co_return;
}

} // namespace parlen
