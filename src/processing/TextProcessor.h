#pragma once
// Rewrites a text with a cloud language model according to a prompt: the
// online rewriting path (preset rewriting, speculative rewrites during a pause,
// the style service's online provider, command mode).
//
// Two services can do the work, chosen in the settings: the OpenAI
// chat-completions API and the Anthropic messages API. `process` never fails
// towards its caller: without a key, with an empty prompt, or when the request
// fails after its one retry it gives back the input unchanged (a failed
// request also shows an error toast naming what went wrong). A reply that is
// empty or only white space, a rewrite cut off by the token limit and a
// refusal count as failed requests, so they never replace the dictation.
//
// The model ids are settings (core/store/CloudModels.h). What a request
// carries besides the messages depends on the model (`requestParameters`):
// the current model families refuse some parameters (a temperature, a
// reasoning effort of "none") and reason or think by default, which counts
// against the token limit. A table of the known families decides, so the
// first request is one the model accepts. For ids the table does not know, a
// parameter the service refuses is left out of that model's requests from
// then on, and the request is sent again at once without it.
//
// Constrained mode wraps the prompt in a fixed reformatter instruction and the
// text in input tags, so that dictated questions are cleaned up rather than
// answered; plain mode sends the prompt and the text as they are.
//
// A service that answers with a Retry-After header is not sent another
// request with that key before that time: a server error is retried after it
// when the wait is short, and the user is told how long to wait otherwise.
// The wait is the service's and the key's own: the other service, or a new
// key, is asked at once.
//
// Main thread. The service hosts are the settings "openAIBaseURL" and
// "anthropicBaseURL" (see platform/HttpTransfer.h).

#include "base/Cancellation.h"
#include "base/Outcome.h"
#include "core/localization/LocalizedString.h"
#include "base/Registry.h"
#include "platform/HttpTransfer.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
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

// The rewrite models on offer: each service's cheaper choice (`gpt4oMini`,
// `claudeHaiku`) and its more accurate one (`gpt4o`, `claudeSonnet`). The id
// of each is a setting whose default is the service's current model.
enum class TextProcessingModel { gpt4oMini, gpt4o, claudeHaiku, claudeSonnet };

const QList<TextProcessingModel>& allTextProcessingModels();
// The model id sent to the API: the choice's setting, or its default.
QString textProcessingModelRawValue(TextProcessingModel model);
// Exactly the four current ids; anything else is nothing.
std::optional<TextProcessingModel> textProcessingModelFromRawValue(const QString& raw);
TextProcessingService textProcessingModelService(TextProcessingModel model);
// The model id, " — " and the localized "cheaper"/"more accurate" label.
QString textProcessingModelDisplayName(TextProcessingModel model);
// The models offered for a stored service value ("claude" or anything else).
QList<TextProcessingModel> textProcessingModels(TextProcessingService service);
// The model shown for a stored id: unknown ids show as the cheaper OpenAI model.
TextProcessingModel textProcessingModelForDisplay(const QString& storedId);
// What the settings store when the user picks a service: the service's raw
// value and that service's first model.
void selectTextProcessingService(TextProcessingService service);

// Why one rewriting request failed.
struct TextProcessorError {
    enum class Kind {
        apiError,        // an HTTP status other than 200 (`statusCode`, `service`)
        noAPIKey,
        invalidResponse, // not an HTTP response, an empty rewrite, or a reply far too long
        parsingError,    // JSON without the expected members
        timedOut,        // the request time-out
        network,         // no connection, connection lost, refused address …
        malformedJson,   // the body is not JSON at all
        cancelled,
        truncated,       // the rewrite was cut off by the token limit
        refused,         // the model refused to rewrite
        noText,          // a well-formed reply without any text (`detail`: why it stopped, what it held)
        invalidAPIKey,   // the stored key holds control characters
    };
    Kind kind = Kind::network;
    int statusCode = 0;
    QString detail;       // the transport's or the parser's text, where there is one
    ServiceError service; // what the service's error body says
    QString model;        // the model asked for
    int networkError = 0; // for `network`: the QNetworkReply::NetworkError, 0 when unknown
    std::optional<int> retryAfterSeconds; // for `apiError`: the wait the service asked for (Retry-After)

    // The description seen in the log ("Chyba API: 503" …).
    QString description() const;
};

// What a rewrite request to one model carries besides the messages and the token limit.
struct RewriteRequestParameters {
    bool temperature = true;               // the low sampling temperature
    std::optional<QString> reasoningEffort; // OpenAI "reasoning_effort"
    std::optional<QString> thinking;        // Anthropic "thinking": {"type": …}
    std::optional<QString> effort;          // Anthropic "output_config": {"effort": …}
    int extraTokens = 0;                    // room for reasoning or thinking on top of the rewrite
    bool known = false;                     // from the table of model families, not the general rule

    bool operator==(const RewriteRequestParameters&) const = default;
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
    // The rewritten text, or why there is none: the message a failure is told
    // with (empty for a cancelled call). Shows nothing; for callers that must
    // not take the unchanged text for a rewrite.
    virtual QCoro::Task<parlen::Outcome<QString>> tryProcess(QString text, QString systemPrompt, bool constrained,
                                                             CancelToken cancel = {});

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
    // What a request to `model` of `service` carries: the table of the known
    // model families, else the general rule (OpenAI reasoning models told not
    // to reason, everything else with the temperature).
    static RewriteRequestParameters requestParameters(TextProcessingService service, const QString& model);
    // The toast message for a failed request.
    static QString errorToastMessage(const TextProcessorError& error);
    static LocalizedString errorToastKey(const TextProcessorError& error);

    static constexpr Milliseconds requestTimeout { 30000 };
    // The whole exchange of one attempt: the reply comes at once when the
    // rewrite is done, so only a server that drips data gets near it.
    static constexpr Milliseconds requestTotalTimeout { 60000 };
    static constexpr Milliseconds retryDelay { 1000 };
    // A server that asks for a longer wait than this (Retry-After) is not
    // asked again within the dictation: the user is told when to try again.
    static constexpr int longestRetryWaitSeconds = 10;
    // Output tokens added for a model that reasons before it answers, when it
    // cannot be told not to: its reasoning counts against the limit.
    static constexpr int reasoningTokenAllowance = 8192;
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
    QCoro::Task<Outcome> sendWithRetry(TextProcessingService service, QString userMessage, QString systemPrompt, QString apiKey,
                                       CancelToken cancel);
    // One request; a wait the service asks for is remembered for it and the key.
    QCoro::Task<Outcome> sendAndNoteWait(TextProcessingService service, QString userMessage, QString systemPrompt, QString apiKey,
                                         CancelToken cancel);
    QCoro::Task<Outcome> sendRequest(TextProcessingService service, QString userMessage, QString systemPrompt, QString apiKey,
                                     CancelToken cancel);
    QCoro::Task<Outcome> sendOpenAIRequest(QString userMessage, QString systemPrompt, QString apiKey, CancelToken cancel);
    QCoro::Task<Outcome> sendClaudeRequest(QString userMessage, QString systemPrompt, QString apiKey, CancelToken cancel);
    // Posts the body `makeBody` gives (which leaves out what the model has
    // refused); when the service refuses a parameter, posts again without it.
    QCoro::Task<Outcome> postLeavingOutRefused(TextProcessingService service, QString model, QNetworkRequest request,
                                               QString apiKey, CancelToken cancel, std::function<QJsonObject()> makeBody);
    QCoro::Task<Outcome> post(TextProcessingService service, QString model, QNetworkRequest request, QByteArray body,
                              QString apiKey, CancelToken cancel);
    void setInFlight(int count);
    // The parameter of `body` the service refused in `error`, if it is one
    // that can be left out; it is remembered for `model`.
    std::optional<QString> takeRefusedParameter(const QString& model, const TextProcessorError& error, const QJsonObject& body);
    bool isRefused(const QString& model, const char* parameter) const;

    QNetworkAccessManager* m_network;
    int m_inFlight = 0;
    QSet<QString> m_refusedParameters; // "model\nparameter"
    // The waits the services asked for: until when (monotonic) a service is
    // not sent requests with a key, and its answer then. Each is found by a
    // fingerprint of the service and the key (`holdOffName`), never the key.
    struct HoldOff {
        Milliseconds until;
        TextProcessorError error;
    };
    QHash<QByteArray, HoldOff> m_holdOffs;
};

} // namespace parlen
