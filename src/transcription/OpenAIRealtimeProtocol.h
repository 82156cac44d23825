#pragma once
// The conversation of the OpenAI realtime client with the service's realtime
// transcription interface: the messages the client sends and the events it
// reads. Pure functions; the client (OpenAIRealtimeClient.h) drives them.
//
// The session is a transcription session: the socket opens at
// "/v1/realtime?intent=transcription" with only a bearer key, and one
// "session.update" of type "transcription" configures the input audio (16-bit
// PCM at 24 kHz), the transcription model with its language and prompt, and
// the turn detection. The current models (gpt-live-transcribe) take a list of
// languages and a list of keywords instead of one language and a vocabulary
// sentence in the prompt. The service answers the update with
// "session.updated", or refuses it with an "error" that names the update's
// event id and the refused parameter. Audio goes up base64-encoded in
// "input_audio_buffer.append" messages; "input_audio_buffer.commit" closes
// the audio at the end. The service answers with transcription deltas and one
// completed (or failed) transcript per committed turn.

#include "core/library/DictionaryEntry.h"
#include "core/library/TextExpansion.h"
#include "core/store/CloudModels.h"
#include "transcription/TranscriptionHints.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace parlen::openai_realtime {

// Settings key of the transcription model, and its default: the service's
// current realtime transcription model.
inline constexpr const char* modelSettingKey = cloud_models::openAIRealtimeTranscription.key;
inline constexpr const char* defaultModel = cloud_models::openAIRealtimeTranscription.defaultId;
// The spoken languages the session expects.
inline constexpr const char* language = "cs";
inline constexpr int sampleRate = 24000;
inline constexpr int bytesPerSecond = sampleRate * 2;

// The base instruction, in front of the vocabulary sentence.
QString baseInstructions();

// " Important vocabulary to recognize correctly: a, b, c." from the enabled
// dictionary words and whole text-expansion triggers: each term once, in
// ascending order, at most 30. Empty when there is none.
QString vocabularyInstructions(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& textExpansions);
inline constexpr int maxVocabularyTerms = 30;

// The transcription model read from the settings (the default when unset or blank).
QString configuredModel();

// Whether the model segments speech by the service's voice-activity detection.
// The newer streaming models take no turn detection: the stop's commit ends
// their single turn.
bool modelSupportsServerVad(const QString& model);

// The socket URL from the OpenAI host setting: wss://host/v1/realtime?intent=transcription
// (ws:// only for a loopback host). Nothing when the setting is refused.
std::optional<QUrl> socketUrl(QString* error = nullptr);

// The enabled dictionary words and whole text-expansion triggers, each once, in ascending order.
QStringList vocabularyTerms(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& textExpansions);
// Keywords sent to a model that takes them.
inline constexpr int maxKeywords = transcription_hints::maxKeywords;

// What the session update asks of the transcription besides the model.
struct SessionHints {
    QStringList languages; // for a model that takes lists: the user's languages
    QStringList keywords;  // for a model that takes lists: the vocabulary
};

// ---- client messages (compact JSON text) ----
// The update carries `eventId` (when given), so the error refusing it can be told apart.
QByteArray sessionUpdate(const QString& model, const QString& prompt, const QString& eventId = {},
                         const SessionHints& hints = {});
QByteArray audioAppend(const QByteArray& pcm);
// The commit carries `eventId`, so an error it causes can be told apart.
QByteArray audioCommit(const QString& eventId);

// ---- server events ----
struct ServerEvent {
    QString type;
    std::optional<QString> delta;        // transcription delta
    std::optional<QString> transcript;   // completed transcript
    QString itemId;
    QString previousItemId;
    std::optional<QString> errorMessage; // "error" and ".failed": error.message
    QString errorCode;
    QString errorEventId;                // the client event an error answers
    QString errorParam;                  // the parameter an error names
};
// Nothing for what is not a JSON object with a non-empty string "type".
std::optional<ServerEvent> parseServerEvent(const QByteArray& text);

} // namespace parlen::openai_realtime
