#include "platform/WebSocketOpen.h"

#include "platform/HttpTransfer.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>

#include <coroutine>
#include <memory>

namespace parlen {

namespace {

struct OpenState {
    std::coroutine_handle<> handle;
    bool finished = false;
    QString error; // empty: opened
    QList<QMetaObject::Connection> connections;
    Timer timer;

    void finish(QString failure)
    {
        if (finished)
            return;
        finished = true;
        error = std::move(failure);
        for (const QMetaObject::Connection& connection : connections)
            QObject::disconnect(connection);
        timer.cancel();
        // Resume from the event loop, never inside the socket's own signal.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [h = handle] { h.resume(); }, Qt::QueuedConnection);
    }
};

QString openTimeoutText()
{
    return QStringLiteral("the connection timed out");
}

class OpenAwaiter {
public:
    OpenAwaiter(QWebSocket* socket, QNetworkRequest request, Milliseconds timeout)
        : m_socket(socket), m_request(std::move(request)), m_timeout(timeout), m_state(std::make_shared<OpenState>())
    {
    }

    bool await_ready() const { return m_socket.isNull(); }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_state->handle = handle;
        std::weak_ptr<OpenState> weak = m_state;
        const auto fail = [weak](QString why) {
            if (auto state = weak.lock())
                state->finish(std::move(why));
        };
        QWebSocket* socket = m_socket;
        m_state->connections << QObject::connect(socket, &QWebSocket::connected, [fail] { fail(QString()); });
        m_state->connections << QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [fail, socket](QAbstractSocket::SocketError) {
            fail(socket->errorString());
        });
        m_state->connections << QObject::connect(socket, &QWebSocket::disconnected, [fail, socket] {
            const QString reason = socket->errorString();
            fail(reason.isEmpty() ? QStringLiteral("the connection was closed") : reason);
        });
        m_state->connections << QObject::connect(socket, &QObject::destroyed, [fail] { fail(QStringLiteral("the connection was abandoned")); });
        m_state->timer = Clock::shared().singleShot(m_timeout, nullptr, [fail] { fail(openTimeoutText()); });

        if (m_request.url().scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setProtocol(QSsl::TlsV1_3OrLater);
            socket->setSslConfiguration(tls);
        }
        socket->open(m_request);
    }

    Outcome<> await_resume() const
    {
        if (m_socket.isNull() && !m_state->finished)
            return Outcome<>::failure(QStringLiteral("the connection was abandoned"));
        return m_state->error.isEmpty() ? Outcome<>::success() : Outcome<>::failure(m_state->error);
    }

private:
    QPointer<QWebSocket> m_socket;
    QNetworkRequest m_request;
    Milliseconds m_timeout;
    std::shared_ptr<OpenState> m_state;
};

} // namespace

QCoro::Task<Outcome<>> openWebSocket(QWebSocket* socket, QNetworkRequest request, Milliseconds timeout)
{
    // A line break in a header (a pasted key, say) would end the handshake's
    // header block early: nothing is sent. The value is never told, it may be a key.
    if (const std::optional<QByteArray> name = headerWithLineBreak(request))
        co_return Outcome<>::failure(QStringLiteral("the request header \"%1\" holds a line break").arg(QString::fromLatin1(*name)));
    Outcome<> opened = co_await OpenAwaiter(socket, std::move(request), timeout);
    co_return opened;
}

std::optional<int> refusedUpgradeStatus(const QString& failure)
{
    // Qt 6: "QWebSocketPrivate::processHandshake: Unhandled http status code: 401 (Unauthorized)."
    static const QRegularExpression status(QStringLiteral("http status code: ([1-5][0-9][0-9])\\b"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = status.match(failure);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

bool isKeyRefusal(const QString& failure)
{
    const std::optional<int> status = refusedUpgradeStatus(failure);
    return status == 401 || status == 403;
}

bool isRateLimitRefusal(const QString& failure)
{
    return refusedUpgradeStatus(failure) == 429;
}

bool isOpenTimeout(const QString& failure)
{
    return failure == openTimeoutText();
}

} // namespace parlen
