#pragma once
// The cloud file transcription client: sends a recorded audio file to the
// OpenAI audio-transcription API ("/v1/audio/transcriptions", multipart form)
// and gives back the text. The words of the user's dictionary go along as a
// prompt. A warm-up at launch opens the connection that the first dictation
// then reuses.
//
// Main thread. The host is the setting "openAIBaseURL" (see
// platform/HttpTransfer.h); requests require TLS 1.3.

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Registry.h"
#include "core/library/DictionaryEntry.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

namespace parlen {

// Why a transcription failed. The first four are the client's own errors; the
// rest carry the failure of the file, the network or the reply's decoding.
struct WhisperError {
    enum class Kind {
        apiError,        // HTTP status other than 200 (`statusCode`, `body`)
        noAPIKey,
        invalidResponse, // the peer did not answer with HTTP, or with a reply too long to be a transcript
        encodingFailed,  // kept for callers; never produced here
        fileReadFailed,  // the recording could not be read (`detail`)
        timedOut,
        network,         // no connection, connection lost, refused address (`detail`)
        cancelled,
        decodingFailed,  // status 200 without a JSON object holding a string "text" (`detail`)
    };
    Kind kind = Kind::network;
    int statusCode = 0;
    QString body;   // the service's message, or a short excerpt of the reply body (API key removed)
    QString detail;

    // The text shown to the user and written to the log.
    QString description() const;
};

struct WhisperResult {
    std::optional<QString> text; // as the API gave it, untrimmed
    WhisperError error;          // when there is no text
    bool ok() const { return text.has_value(); }
};

class WhisperService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)

public:
    WhisperService();
    ~WhisperService() override;

    static WhisperService& shared() { return Registry<WhisperService>::get(); }

    // Transcribes the audio file at `filePath`. Without `language` the service
    // detects it. No retry.
    virtual QCoro::Task<WhisperResult> transcribe(QString filePath, std::optional<QString> language = std::nullopt,
                                                  CancelToken cancel = {});
    // A HEAD request to the API host that opens a pooled connection; its
    // outcome is ignored.
    QCoro::Task<> warmUpConnection();

    bool isTranscribing() const { return m_inFlight > 0; }

    // The endpoint from the host setting (empty when the setting is refused).
    QString apiEndpoint() const;

    // The enabled dictionary words, each once, joined with ", " in dictionary
    // order, up to `maxPromptCharacters`.
    static QString buildDictionaryPrompt(const QList<DictionaryEntry>& dictionary);
    QString buildDictionaryPrompt() const;
    // By the file's extension: mp3, m4a, wav, webm, ogg; anything else "audio/mpeg".
    static QString mimeType(const QString& filePath);

    static inline const QString model = QStringLiteral("gpt-4o-mini-transcribe");
    // A longer prompt is cut at a whole word: a huge dictionary must not make
    // every request fail.
    static constexpr int maxPromptCharacters = 1000;
    static constexpr Milliseconds idleTimeout { 30000 };
    static constexpr Milliseconds transferTimeout { 60000 };
    static constexpr Milliseconds warmUpTimeout { 5000 };
    // Far above the transcript of the longest recording.
    static constexpr qint64 maxReplyBytes = 4 * 1024 * 1024;

signals:
    void isTranscribingChanged();

private:
    QNetworkAccessManager& network();
    void setInFlight(int count);

    QNetworkAccessManager* m_network = nullptr;
    int m_inFlight = 0;
};

} // namespace parlen
