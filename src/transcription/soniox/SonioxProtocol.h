#pragma once
// The messages of the Soniox realtime speech-to-text websocket.
//
// The client opens the socket with the API key in an "Authorization: Bearer"
// header of the handshake (never inside a frame), sends one configuration
// message as its first text frame, then raw audio (signed 16-bit little-endian,
// 16 kHz, mono) in binary frames, a keep-alive text frame every 7 s, and at the
// end a finalize command, answered by a "<fin>" token, and an empty binary
// frame that ends the audio; the service then answers "finished": true. The
// service reports a failure as one frame with "error_code" and
// "error_message" and closes the connection.

#include "core/library/DictionaryEntry.h"
#include "core/library/TextExpansion.h"
#include "core/store/CloudModels.h"
#include "transcription/SonioxService.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace parlen::soniox {

inline constexpr int sampleRate = 16000;
inline constexpr int bytesPerMillisecond = 32;

// Settings: the service's address and the real-time model.
inline constexpr const char* baseURLKey = "sonioxBaseURL";
inline constexpr const char* defaultBaseURL = "wss://stt-rt.soniox.com";
inline constexpr const char* endpointPath = "/transcribe-websocket";
inline constexpr const char* modelKey = cloud_models::sonioxRealtime.key;
inline constexpr const char* defaultModel = cloud_models::sonioxRealtime.defaultId;

inline const QString keepaliveFrame = QStringLiteral(R"({"type": "keepalive"})");
inline const QString finalizeFrame = QStringLiteral(R"({"type": "finalize"})");
inline const QString finMarker = QStringLiteral("<fin>");
inline const QString endMarker = QStringLiteral("<end>");

// The websocket URL from the settings: wss anywhere, plain ws only to this
// computer (the tests' servers). Nothing when the setting is not such a URL.
std::optional<QUrl> endpointURL();
// The model from the settings, or the default when unset or blank.
QString configuredModel();

// What a socket is configured with. A socket opened early is reused by a
// start only when its configuration equals the one the start needs.
struct SessionConfig {
    QString model;
    QStringList languageHints;
    QStringList terms;
    std::optional<QString> translationTarget;

    bool operator==(const SessionConfig&) const = default;
};

// The context terms: enabled dictionary words of at least 3 characters, then
// the triggers of enabled text expansions, at most 50 in all, in that order.
QStringList contextTerms(const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& expansions);
inline constexpr int maxContextTerms = 50;

// The configuration for a stream translating into `translationTarget` (none:
// plain transcription), from the settings and the user's dictionary.
SessionConfig makeSessionConfig(const std::optional<QString>& translationTarget,
                                const QList<DictionaryEntry>& dictionary, const QList<TextExpansion>& expansions);

// The configuration message: "context" only with terms, "translation" only
// with a target.
QJsonObject configMessage(const SessionConfig& config);

// One frame from the service, classified: the first rule that applies wins
// (finished, then a numbered error, then a text error, then tokens).
struct ServerMessage {
    enum class Kind { malformed, finished, error, tokens, other };
    Kind kind = Kind::other;
    std::optional<qint64> totalAudioProcMs; // with `finished`
    std::optional<int> errorCode;           // with `error`; none for a text-only error
    QString errorMessage;                   // with `error`
    QList<SonioxToken> tokens;              // with `tokens`: the elements with a text, as received
    bool hasFinMarker = false;              // with `tokens`: an element's text is exactly "<fin>"
};
ServerMessage parseServerMessage(const QByteArray& utf8);

// True when the service's refusal names the model ("Invalid model specified.").
bool isModelRefusal(const ServerMessage& error);

} // namespace parlen::soniox
