#include "core/store/CloudModels.h"

#include "base/Log.h"
#include "platform/SettingsStore.h"

namespace parlen::cloud_models {

namespace {

struct Retired {
    const char* id;
    const ModelSetting& successor;
};

// Models the services have shut down, each with the setting whose model
// follows it: the cheaper or the more accurate choice it stood for.
const Retired retiredChatModels[] = {
    { "gpt-4o-mini", openAICheaper },
    { "gpt-4o-mini-2024-07-18", openAICheaper },
    { "gpt-4o", openAIAccurate },
    { "gpt-4o-2024-08-06", openAIAccurate },
    { "gpt-4o-2024-11-20", openAIAccurate },
    { "claude-3-5-haiku-20241022", anthropicCheaper },
    { "claude-3-5-haiku-latest", anthropicCheaper },
};
const Retired retiredTranscriptionModels[] = {
    { "gpt-4o-mini-transcribe", openAITranscription },
    { "gpt-4o-transcribe", openAITranscription },
    { "whisper-1", openAITranscription },
};
// Shut down on 26 February 2027: moved ahead of time, before a stream is
// refused in the middle of someone's dictation.
const Retired retiredRealtimeModels[] = {
    { "gpt-4o-mini-transcribe", openAIRealtimeTranscription },
    { "gpt-4o-mini-transcribe-2025-12-15", openAIRealtimeTranscription },
    { "gpt-4o-transcribe", openAIRealtimeTranscription },
    { "whisper-1", openAIRealtimeTranscription },
};
// stt-rt-v5 was removed on 15 December 2026; the earlier ones before it.
const Retired retiredSonioxModels[] = {
    { "stt-rt-v5", sonioxRealtime },
    { "stt-rt-v4", sonioxRealtime },
    { "stt-rt-v3", sonioxRealtime },
    { "stt-rt-v3-preview", sonioxRealtime },
    { "stt-rt-preview", sonioxRealtime },
    { "stt-rt-preview-v2", sonioxRealtime },
};

template <std::size_t N>
const Retired* findRetired(const Retired (&table)[N], const QString& id)
{
    for (const Retired& retired : table) {
        if (id.trimmed() == QLatin1String(retired.id))
            return &retired;
    }
    return nullptr;
}

std::optional<QString> stored(const char* key)
{
    return SettingsStore::shared().string(QString::fromLatin1(key));
}

void logMove(const char* key, const QString& from, const QString& to)
{
    log(QStringLiteral("[AppState] The model \"%1\" in \"%2\" has been retired by its service; using \"%3\" instead")
            .arg(from, QString::fromLatin1(key), to));
}

// A retired id in one of the model settings gives way to the setting's default.
template <std::size_t N>
void resetIfRetired(const ModelSetting& setting, const Retired (&table)[N])
{
    const std::optional<QString> id = stored(setting.key);
    if (!id || !findRetired(table, *id))
        return;
    SettingsStore::shared().remove(QString::fromLatin1(setting.key));
    logMove(setting.key, *id, QString::fromLatin1(setting.defaultId));
}

} // namespace

QString configured(const ModelSetting& setting)
{
    const QString id = stored(setting.key).value_or(QString()).trimmed();
    return id.isEmpty() ? QString::fromLatin1(setting.defaultId) : id;
}

std::optional<QString> chatSuccessor(const QString& id)
{
    const Retired* retired = findRetired(retiredChatModels, id);
    return retired ? std::optional<QString>(configured(retired->successor)) : std::nullopt;
}

std::optional<QString> transcriptionSuccessor(const QString& id)
{
    const Retired* retired = findRetired(retiredTranscriptionModels, id);
    return retired ? std::optional<QString>(configured(retired->successor)) : std::nullopt;
}

std::optional<QString> realtimeTranscriptionSuccessor(const QString& id)
{
    const Retired* retired = findRetired(retiredRealtimeModels, id);
    return retired ? std::optional<QString>(configured(retired->successor)) : std::nullopt;
}

std::optional<QString> sonioxSuccessor(const QString& id)
{
    const Retired* retired = findRetired(retiredSonioxModels, id);
    return retired ? std::optional<QString>(configured(retired->successor)) : std::nullopt;
}

void migrateRetiredModels()
{
    // The model settings first: the rewrite model in use follows their values.
    for (const ModelSetting* setting : { &openAICheaper, &openAIAccurate, &anthropicCheaper, &anthropicAccurate })
        resetIfRetired(*setting, retiredChatModels);
    resetIfRetired(openAITranscription, retiredTranscriptionModels);
    resetIfRetired(openAIRealtimeTranscription, retiredRealtimeModels);
    resetIfRetired(sonioxRealtime, retiredSonioxModels);
    const std::optional<QString> inUse = stored(rewriteModelKey);
    if (const std::optional<QString> successor = inUse ? chatSuccessor(*inUse) : std::nullopt) {
        SettingsStore::shared().setValue(QString::fromLatin1(rewriteModelKey), *successor);
        logMove(rewriteModelKey, *inUse, *successor);
    }
}

} // namespace parlen::cloud_models
