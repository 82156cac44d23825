#pragma once
// The calls of the desktop's portal (org.freedesktop.portal.Desktop) that
// answer through a Request object: the call returns at once with the path of
// the request, and the answer comes later as its Response signal, perhaps
// after the desktop has asked the person. The path is known before the call
// (it is made from our bus name and a token of ours), so the answer is
// listened for before it can be sent.
//
// Main thread only. The bus is the session bus unless a test gives another.

#include "base/Clock.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

namespace parlen {

struct PortalResponse {
    enum class Status {
        success,   // response 0
        cancelled, // response 1: the person (or the desktop for them) said no
        failed,    // response 2, or an error reply to the call
        missing,   // no portal, or it lacks the interface or method
        timedOut,  // no answer in time
    };
    Status status = Status::failed;
    QVariantMap results;
    QString error; // for the log: the error name and message, when there was one

    bool ok() const { return status == Status::success; }
    QString describe() const;
};

class DesktopPortal {
public:
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

    explicit DesktopPortal(QDBusConnection bus = QDBusConnection::sessionBus());

    QDBusConnection bus() const { return m_bus; }

    // Calls `method` of `interface` with `arguments` followed by `options`
    // (which gets a fresh "handle_token") and waits up to `timeout` for its
    // Response.
    QCoro::Task<PortalResponse> request(QString interface, QString method, QVariantList arguments, QVariantMap options,
                                        Milliseconds timeout);
    // A plain method call (no Request object); the reply message, or an error message.
    QCoro::Task<QDBusMessage> call(QString interface, QString method, QVariantList arguments);
    // The "version" property of `interface`; 0 when there is none.
    QCoro::Task<uint> version(QString interface);

    // A token for handle_token and session_handle_token: letters, digits and
    // underscores only, unique within this program's run.
    static QString newToken(const QString& prefix);

private:
    QDBusConnection m_bus;
};

// Receives the one Response of a request.
class PortalResponseWaiter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool answered = false;
    uint code = 2;
    QVariantMap results;

public slots:
    void respond(uint responseCode, const QVariantMap& responseResults);
    void giveUp();

signals:
    void finished();
};

} // namespace parlen
