#pragma once
// A loopback stand-in for the Soniox realtime service, speaking its websocket
// protocol as documented: the key in an "Authorization: Bearer" header of the
// handshake, one configuration message first, audio in binary frames,
// keep-alive and finalize commands, an empty binary frame at the end; tokens,
// "<fin>", "finished" and error frames in return.
//
// It checks each connection's handshake and configuration as the service
// would and refuses a wrong key (401) or an unknown model (400) with an error
// frame and a close. It answers a finalize with the scripted final tokens and
// "<fin>" after `finalizeDelay` on the program's clock (a virtual clock in
// tests), or never. Everything else (live tokens, errors, drops) the test
// sends itself.
//
//   test::FakeSonioxServer soniox;
//   soniox.useFor(defaults);            // points "sonioxBaseURL" at it
//   … start the client …
//   ASSERT_TRUE(soniox.waitForConfig(0));
//   soniox.sendTokens(0, { { " Dobrý", true }, { " den", false } });

#include "base/Clock.h"
#include "platform/SettingsStore.h"

#include "support/FakeWebSocketServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>

namespace parlen::test {

class FakeSonioxServer {
public:
    struct Token {
        QString text;
        bool isFinal = false;
        QString translationStatus; // empty: not sent
    };

    FakeSonioxServer()
    {
        server.setTextHandler([this](int connection, const QString& message) { return handle(connection, message); });
    }

    void useFor(SettingsStore& defaults) { defaults.setValue(QStringLiteral("sonioxBaseURL"), server.url().toString()); }

    // ---- what the service accepts and how it answers ----
    QString apiKey = QStringLiteral("soniox-key");
    QSet<QString> models { QStringLiteral("stt-rt-v6") };
    // Delay of the answer to a finalize command; none: it is never answered.
    // When set, `finalizeDelayFor` chooses it for each connection instead.
    std::optional<Milliseconds> finalizeDelay = Milliseconds(100);
    std::function<std::optional<Milliseconds>(int connection)> finalizeDelayFor;
    // Final tokens sent with "<fin>" (before it, in the same message); when
    // set, `tokensOnFinalizeFor` chooses them for each connection instead.
    QList<Token> tokensOnFinalize;
    std::function<QList<Token>(int connection)> tokensOnFinalizeFor;

    // ---- what the client sent ----
    int connectionCount() const { return server.connectionCount(); }
    const WebSocketConnection* connection(int index) const { return server.connection(index); }
    // The configuration message of a connection (its first text message).
    QJsonObject config(int index) const
    {
        const WebSocketConnection* c = server.connection(index);
        if (!c || c->texts.isEmpty())
            return {};
        return QJsonDocument::fromJson(c->texts.first().toUtf8()).object();
    }
    // Text messages after the configuration whose "type" is `type`.
    int commandCount(int index, const QString& type) const
    {
        const WebSocketConnection* c = server.connection(index);
        if (!c)
            return 0;
        int n = 0;
        for (int i = 1; i < c->texts.size(); ++i)
            n += QJsonDocument::fromJson(c->texts[i].toUtf8()).object().value(QStringLiteral("type")).toString() == type;
        return n;
    }
    // All audio bytes received on a connection (empty frames add nothing).
    QByteArray audio(int index) const
    {
        QByteArray all;
        if (const WebSocketConnection* c = server.connection(index))
            for (const QByteArray& frame : c->binaries)
                all += frame;
        return all;
    }

    bool waitForConfig(int index, int timeoutMs = eventWaitLimitMs)
    {
        return server.waitForText(index, [](const QJsonObject& o) { return o.contains(QStringLiteral("model")); }, timeoutMs);
    }
    bool waitForCommand(int index, const QString& type, int count = 1, int timeoutMs = eventWaitLimitMs)
    {
        return server.waitUntil([&] { return commandCount(index, type) >= count; }, timeoutMs);
    }

    // ---- answering ----
    void sendTokens(int index, const QList<Token>& tokens) { server.sendText(index, tokensMessage(tokens)); }
    void sendError(int index, int code, const QString& message, bool thenClose = true)
    {
        server.sendJson(index, QJsonObject { { QStringLiteral("error_code"), code }, { QStringLiteral("error_message"), message } });
        if (thenClose)
            server.close(index, 1000);
    }

    static QString tokensMessage(const QList<Token>& tokens)
    {
        QJsonArray array;
        for (const Token& token : tokens) {
            QJsonObject object { { QStringLiteral("text"), token.text }, { QStringLiteral("is_final"), token.isFinal } };
            if (!token.translationStatus.isEmpty())
                object.insert(QStringLiteral("translation_status"), token.translationStatus);
            array.append(object);
        }
        return QString::fromUtf8(QJsonDocument(QJsonObject { { QStringLiteral("tokens"), array },
                                                             { QStringLiteral("final_audio_proc_ms"), 0 },
                                                             { QStringLiteral("total_audio_proc_ms"), 0 } })
                                     .toJson(QJsonDocument::Compact));
    }

    FakeWebSocketServer server;

private:
    std::optional<QString> handle(int index, const QString& message)
    {
        const WebSocketConnection* c = server.connection(index);
        const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
        if (c->texts.size() == 1) {
            // The configuration: checked as the service checks it.
            if (c->header("authorization") != "Bearer " + apiKey.toUtf8())
                return refuse(index, 401, QStringLiteral("Invalid API key."));
            if (object.contains(QStringLiteral("api_key")))
                return refuse(index, 400, QStringLiteral("The api_key field is no longer accepted."));
            if (!models.contains(object.value(QStringLiteral("model")).toString()))
                return refuse(index, 400, QStringLiteral("Invalid model specified."));
            if (object.value(QStringLiteral("audio_format")).toString() != QLatin1String("pcm_s16le")
                || object.value(QStringLiteral("sample_rate")).toInt() != 16000
                || object.value(QStringLiteral("num_channels")).toInt() != 1)
                return refuse(index, 400, QStringLiteral("Invalid audio format."));
            return std::nullopt;
        }
        const std::optional<Milliseconds> delay = finalizeDelayFor ? finalizeDelayFor(index) : finalizeDelay;
        if (object.value(QStringLiteral("type")).toString() == QLatin1String("finalize") && delay) {
            QList<Token> answer = tokensOnFinalizeFor ? tokensOnFinalizeFor(index) : tokensOnFinalize;
            answer.append({ QStringLiteral("<fin>"), true, {} });
            Clock::shared().singleShot(*delay, &server, [this, index, answer] { sendTokens(index, answer); });
        }
        return std::nullopt;
    }

    std::optional<QString> refuse(int index, int code, const QString& message)
    {
        // The answer goes out first, then the service closes.
        QMetaObject::invokeMethod(&server, [this, index] { server.close(index, 1000); }, Qt::QueuedConnection);
        return QString::fromUtf8(QJsonDocument(QJsonObject { { QStringLiteral("error_code"), code },
                                                             { QStringLiteral("error_message"), message } })
                                     .toJson(QJsonDocument::Compact));
    }
};

} // namespace parlen::test
