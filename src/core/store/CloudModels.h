#pragma once
// The model ids the program asks the cloud services for. Each is a setting
// (in Parlen.conf) whose default is the service's current model, so a model
// the service retires is replaced by a setting, not by a new build.
//
// The rewrite offers two models per service, a cheaper and a more accurate
// one; the one in use is the setting "textProcessingModel". At start-up a
// stored id that its service has retired is moved to its successor.

#include <QString>

#include <optional>

namespace parlen::cloud_models {

struct ModelSetting {
    const char* key;       // the settings key
    const char* defaultId; // the service's current model
};

inline constexpr ModelSetting openAICheaper { "openAICheaperModel", "gpt-6-luna" };
inline constexpr ModelSetting openAIAccurate { "openAIAccurateModel", "gpt-6.1-sol" };
inline constexpr ModelSetting anthropicCheaper { "anthropicCheaperModel", "claude-haiku-4-5" };
inline constexpr ModelSetting anthropicAccurate { "anthropicAccurateModel", "claude-sonnet-4-6" };
// The model of the cloud file transcription.
inline constexpr ModelSetting openAITranscription { "openAITranscriptionModel", "gpt-transcribe" };
// The models of the two streaming services.
inline constexpr ModelSetting openAIRealtimeTranscription { "openAIRealtimeTranscriptionModel", "gpt-live-transcribe" };
inline constexpr ModelSetting sonioxRealtime { "sonioxModel", "stt-rt-v6" };

// The setting that holds the rewrite model in use, and its default.
inline constexpr const char* rewriteModelKey = "textProcessingModel";
inline constexpr const char* defaultRewriteModel = openAICheaper.defaultId;

// The stored id, trimmed, or the default when none or a blank one is stored.
QString configured(const ModelSetting& setting);

// The model that takes the place of `id` when its service has retired it:
// the current id of the setting it belonged to. Nothing for any other id.
std::optional<QString> chatSuccessor(const QString& id);
std::optional<QString> transcriptionSuccessor(const QString& id);
std::optional<QString> realtimeTranscriptionSuccessor(const QString& id);
std::optional<QString> sonioxSuccessor(const QString& id);

// Moves stored retired ids (the rewrite model in use and the model settings
// above) to their successors and logs each move. Run once at start-up; a moved
// id is not found again.
void migrateRetiredModels();

} // namespace parlen::cloud_models
