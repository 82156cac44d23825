#pragma once
// The cloud file transcription client: sends a recorded audio file to the
// OpenAI audio-transcription API ("/v1/audio/transcriptions", multipart form)
// and gives back the text. The words of the user's dictionary go along: as
// keywords, with the user's languages, to the current model (gpt-transcribe),
// as a prompt to the older ones. A warm-up at launch opens the connection that
// the first dictation then reuses.
//
// Main thread. The host is the setting "openAIBaseURL" (see
// platform/HttpTransfer.h); requests require TLS 1.3.

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Registry.h"
#include "core/library/DictionaryEntry.h"
#include "platform/HttpTransfer.h"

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
        apiError,        // HTTP status other than 200 (`statusCode`, `service`, `model`)
        noAPIKey,
        invalidResponse, // the peer did not answer with HTTP, or with a reply too long to be a transcript
        encodingFailed,  // kept for callers; never produced here
        fileReadFailed,  // the recording could not be read (`detail`, `systemError`)
        timedOut,
        network,         // no connection, connection lost, refused address (`detail`)
        cancelled,
        decodingFailed,  // status 200 without a JSON object holding a string "text" (`detail`)
        invalidAPIKey,   // the stored key holds control characters
        fileTooLarge,    // over the service's upload limit (`fileBytes`), found before sending or by a 413
    };
    Kind kind = Kind::network;
    int statusCode = 0;
    QString detail;
    ServiceError service; // what the service's error body says
    QString model;        // the model asked for
    qint64 fileBytes = 0;
    int networkError = 0; // for `network`: the QNetworkReply::NetworkError (0: none known)
    int systemError = 0;  // for `fileReadFailed`: the system's errno (0: none known)
    std::optional<int> retryAfterSeconds; // for `apiError`: the wait the service asked for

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
    // The enabled dictionary words in dictionary order: the keywords of a
    // model that takes them (see TranscriptionHints.h), cleaned there.
    static QStringList dictionaryTerms(const QList<DictionaryEntry>& dictionary);
    // By the file's extension: mp3, m4a, wav, webm, ogg; anything else "audio/mpeg".
    static QString mimeType(const QString& filePath);

    // The model asked for: the setting "openAITranscriptionModel", or the
    // service's current transcription model.
    static QString model();
    // A longer prompt is cut at a whole word: a huge dictionary must not make
    // every request fail.
    static constexpr int maxPromptCharacters = 1000;
    // The service takes files up to 25 MB; a larger one is refused before it is sent.
    static constexpr qint64 maxUploadBytes = 25 * 1024 * 1024;
    // A file size for the user: "9 KB" below a megabyte, else "12.3 MB".
    static QString sizeText(qint64 bytes);
    // The service answers only when it has transcribed the whole file, so the
    // time-outs grow with the upload and the audio: no data for
    // `idleTimeout` + `processingAllowance` × the audio's length, and at most
    // `transferTimeout` + the upload at `slowUploadBytesPerSecond` + the same
    // processing allowance in all.
    static constexpr Milliseconds idleTimeout { 30000 };
    static constexpr Milliseconds transferTimeout { 60000 };
    static constexpr double processingAllowance = 0.5;
    static constexpr qint64 slowUploadBytesPerSecond = 64 * 1024;
    // For a file whose length cannot be read: the bytes of one second of the
    // leanest speech recording.
    static constexpr qint64 leanestBytesPerSecond = 2000;
    static constexpr Milliseconds warmUpTimeout { 5000 };
    struct Timeouts {
        Milliseconds idle;
        Milliseconds total;
    };
    static Timeouts timeoutsFor(qint64 fileBytes, std::optional<double> audioSeconds);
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
