#pragma once
// Rewrites a text with a cloud language model according to a prompt: the
// online rewriting path (preset rewriting, speculative rewrites during a pause,
// the style service's online provider, command mode).
//
// Two services can do the work, chosen in the settings: the OpenAI
// chat-completions API and the Anthropic messages API. `process` never fails
// towards its caller: without a key, with an empty prompt, or when the request
// fails after its one retry it gives back the input unchanged (a failed
// request also shows an error toast). A reply that is empty or only white
// space counts as a failed request, so it never replaces the dictation.
//
// Constrained mode wraps the prompt in a fixed reformatter instruction and the
// text in input tags, so that dictated questions are cleaned up rather than
// answered; plain mode sends the prompt and the text as they are.
//
// Main thread. The service hosts are the settings "openAIBaseURL" and
// "anthropicBaseURL" (see platform/HttpTransfer.h).

#include "base/Cancellation.h"
#include "core/localization/LocalizedString.h"
#include "base/Registry.h"
#include "platform/HttpTransfer.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

namespace parlen {

enum class TextProcessingService { openai, claude };

QString textProcessingServiceRawValue(TextProcessingService service);
std::optional<TextProcessingService> textProcessingServiceFromRawValue(const QString& raw);
// How the setting is read: "claude" is Claude, anything else OpenAI.
TextProcessingService textProcessingServiceFromSetting(const QString& stored);
// "OpenAI" or "Claude".
QString textProcessingServiceLabel(TextProcessingService service);
// The keyring account of the service's API key.
QString textProcessingServiceKeyAccount(TextProcessingService service);

enum class TextProcessingModel { gpt4oMini, gpt4o, claudeHaiku, claudeSonnet };

const QList<TextProcessingModel>& allTextProcessingModels();
// The model id sent to the API.
QString textProcessingModelRawValue(TextProcessingModel model);
// Exactly the four raw values; anything else is nothing.
std::optional<TextProcessingModel> textProcessingModelFromRawValue(const QString& raw);
TextProcessingService textProcessingModelService(TextProcessingModel model);
// "4o Mini — " followed by the localized "cheaper"/"more accurate" label.
QString textProcessingModelDisplayName(TextProcessingModel model);
// The models offered for a stored service value ("claude" or anything else).
QList<TextProcessingModel> textProcessingModels(TextProcessingService service);
// The model shown for a stored id: unknown ids show as gpt-4o-mini.
TextProcessingModel textProcessingModelForDisplay(const QString& storedId);
// What the settings store when the user picks a service: the service's raw
// value and that service's first model.
void selectTextProcessingService(TextProcessingService service);

// Why one rewriting request failed.
struct TextProcessorError {
    enum class Kind {
        apiError,        // an HTTP status other than 200 (`statusCode`)
        noAPIKey,
        invalidResponse, // not an HTTP response, an empty rewrite, or a reply far too long
        parsingError,    // JSON without the expected members
        timedOut,        // the request time-out
        network,         // no connection, connection lost, refused address …
        malformedJson,   // the body is not JSON at all
        cancelled,
    };
    Kind kind = Kind::network;
    int statusCode = 0;
    QString detail; // the transport's or the parser's text, where there is one

    // The description seen in the log ("Chyba API: 503" …).
    QString description() const;
};

class TextProcessor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)

public:
    TextProcessor();
    ~TextProcessor() override;

    static TextProcessor& shared() { return Registry<TextProcessor>::get(); }

    // The rewritten text, or `text` unchanged. Never throws. `cancel` ends a
    // request or the wait before the retry; a cancelled call shows no toast.
    virtual QCoro::Task<QString> process(QString text, QString systemPrompt, bool constrained, CancelToken cancel = {});

    // True while at least one request is under way.
    bool isProcessing() const { return m_inFlight > 0; }

    // The endpoints from the host settings (empty when a setting is refused).
    QString openaiEndpoint() const;
    QString claudeEndpoint() const;

    // The fixed instruction that starts the system prompt in constrained mode.
    static const QString& reformatterPrompt();
    // The user message of constrained mode around `text`.
    static QString constrainedUserMessage(const QString& text);
    // Output tokens asked for: twice the characters of the user message, 1000 to 4096.
    static int tokenLimit(const QString& userMessage);
    // The toast message for a failed request.
    static QString errorToastMessage(const TextProcessorError& error);
    static LocalizedString errorToastKey(const TextProcessorError& error);

    static constexpr Milliseconds requestTimeout { 30000 };
    static constexpr Milliseconds retryDelay { 1000 };
    // A reply body beyond this is no rewrite of a dictation.
    static constexpr qint64 maxReplyBytes = 1024 * 1024;
    static constexpr double temperature = 0.15;

signals:
    void isProcessingChanged();

private:
    struct Outcome {
        std::optional<QString> text;
        TextProcessorError error;
    };
    QCoro::Task<Outcome> sendWithRetry(QString userMessage, QString systemPrompt, QString apiKey, CancelToken cancel);
    QCoro::Task<Outcome> sendRequest(QString userMessage, QString systemPrompt, QString apiKey, CancelToken cancel);
    QCoro::Task<Outcome> sendOpenAIRequest(QString userMessage, QString systemPrompt, QString apiKey, CancelToken cancel);
    QCoro::Task<Outcome> sendClaudeRequest(QString userMessage, QString systemPrompt, QString apiKey, CancelToken cancel);
    QCoro::Task<Outcome> post(TextProcessingService service, QNetworkRequest request, QByteArray body, QString apiKey,
                              CancelToken cancel);
    void setInFlight(int count);

    QNetworkAccessManager* m_network;
    int m_inFlight = 0;
};

} // namespace parlen
