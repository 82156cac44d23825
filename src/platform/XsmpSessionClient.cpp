#include "platform/XsmpSessionClient.h"

#include "base/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <iterator>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

// The session library's headers define Bool, True and False as macros: after every Qt header.
#include <X11/SM/SMlib.h>

namespace parlen {

namespace {

constexpr const char* sessionManagerVariable = "SESSION_MANAGER";

} // namespace

KeepQtFromTheSessionManager::KeepQtFromTheSessionManager() : m_address(qgetenv(sessionManagerVariable))
{
    if (!m_address.isEmpty())
        qunsetenv(sessionManagerVariable);
}

KeepQtFromTheSessionManager::~KeepQtFromTheSessionManager()
{
    if (!m_address.isEmpty())
        qputenv(sessionManagerVariable, m_address);
}

struct XsmpSessionClient::Connection {
    XsmpSessionClient* owner = nullptr;
    SmcConn smc = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    // The library said that the connection broke, or that the manager broke
    // the protocol: it is closed once the library's call has returned.
    bool broken = false;

    IceConn ice() const { return smc ? SmcGetIceConnection(smc) : nullptr; }
    void processMessages();
    void close();
};

namespace {

// The program's one connection: the library's handlers are the process's.
XsmpSessionClient::Connection* g_connection = nullptr;

void markBroken(IceConn ice, const QString& why)
{
    if (!g_connection || !ice || g_connection->ice() != ice || g_connection->broken)
        return;
    g_connection->broken = true;
    log(QStringLiteral("[SessionManager] ") + why);
}

// In place of the library's default, which ends the process.
void connectionBroke(IceConn ice)
{
    markBroken(ice, QStringLiteral("The connection to the session manager broke; the program goes on"));
}

void iceProtocolError(IceConn ice, Bool, int, unsigned long, int errorClass, int severity, IcePointer)
{
    if (severity != IceCanContinue)
        markBroken(ice,
                   QStringLiteral("The session manager's connection failed (error %1); the program goes on").arg(errorClass));
}

void sessionProtocolError(SmcConn smc, Bool, int, unsigned long, int errorClass, int severity, SmPointer)
{
    if (severity != IceCanContinue)
        markBroken(SmcGetIceConnection(smc),
                   QStringLiteral("The session manager broke the protocol (error %1); the program goes on").arg(errorClass));
}

void installHandlers()
{
    static const bool installed = [] {
        IceSetIOErrorHandler(connectionBroke);
        IceSetErrorHandler(iceProtocolError);
        SmcSetErrorHandler(sessionProtocolError);
        // A write to a manager that has gone fails with EPIPE instead of
        // ending the program.
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)installed;
}

void saveYourself(SmcConn smc, SmPointer, int, Bool shutdown, int, Bool)
{
    // What the program keeps is written as it changes, and the rest at its quit.
    log(shutdown ? QStringLiteral("[SessionManager] Asked to save before the session ends: done")
                 : QStringLiteral("[SessionManager] Asked to save: done"));
    SmcSaveYourselfDone(smc, True);
}

void die(SmcConn, SmPointer data)
{
    auto* connection = static_cast<XsmpSessionClient::Connection*>(data);
    log(QStringLiteral("[SessionManager] The session ends: the program quits"));
    // Once the library's call has returned; the connection stays open until
    // the quit is over.
    QMetaObject::invokeMethod(
        connection->owner,
        [owner = QPointer<XsmpSessionClient>(connection->owner)] {
            if (owner)
                emit owner->endRequested();
        },
        Qt::QueuedConnection);
}

void saveComplete(SmcConn, SmPointer) { }

void shutdownCancelled(SmcConn, SmPointer)
{
    log(QStringLiteral("[SessionManager] The end of the session was cancelled"));
}

QByteArray userName()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return QByteArray(found->pw_name);
    return QByteArray::number(::getuid());
}

// What the protocol asks every client to tell: its program, how to start it
// again (never: the program's own entry starts it at login), its user and process.
void tellWhoWeAre(SmcConn smc)
{
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QByteArray user = userName();
    const QByteArray process = QByteArray::number(::getpid());
    char restartNever = SmRestartNever;
    const auto value = [](const QByteArray& bytes) {
        return SmPropValue { int(bytes.size()), const_cast<char*>(bytes.constData()) };
    };
    SmPropValue programValue = value(program);
    SmPropValue userValue = value(user);
    SmPropValue processValue = value(process);
    SmPropValue hintValue { 1, &restartNever };
    SmProp programProperty { const_cast<char*>(SmProgram), const_cast<char*>(SmARRAY8), 1, &programValue };
    SmProp restartProperty { const_cast<char*>(SmRestartCommand), const_cast<char*>(SmLISTofARRAY8), 1, &programValue };
    SmProp cloneProperty { const_cast<char*>(SmCloneCommand), const_cast<char*>(SmLISTofARRAY8), 1, &programValue };
    SmProp userProperty { const_cast<char*>(SmUserID), const_cast<char*>(SmARRAY8), 1, &userValue };
    SmProp processProperty { const_cast<char*>(SmProcessID), const_cast<char*>(SmARRAY8), 1, &processValue };
    SmProp hintProperty { const_cast<char*>(SmRestartStyleHint), const_cast<char*>(SmCARD8), 1, &hintValue };
    SmProp* properties[] = { &programProperty, &restartProperty, &cloneProperty, &userProperty, &processProperty, &hintProperty };
    SmcSetProperties(smc, int(std::size(properties)), properties);
}

} // namespace

void XsmpSessionClient::Connection::processMessages()
{
    if (!smc)
        return;
    const IceProcessMessagesStatus status = IceProcessMessages(ice(), nullptr, nullptr);
    if (status == IceProcessMessagesConnectionClosed) {
        // The library has closed and freed the connection itself.
        notifier.reset();
        g_connection = g_connection == this ? nullptr : g_connection;
        smc = nullptr;
        log(QStringLiteral("[SessionManager] The session manager closed the connection"));
        return;
    }
    if (status == IceProcessMessagesIOError || broken)
        close();
}

void XsmpSessionClient::Connection::close()
{
    if (!smc)
        return;
    // Its socket is watched no more before the library closes it.
    notifier.reset();
    SmcConn closing = std::exchange(smc, nullptr);
    if (g_connection == this)
        g_connection = nullptr;
    SmcCloseConnection(closing, 0, nullptr);
}

XsmpSessionClient::XsmpSessionClient(const QByteArray& address, QObject* parent)
    : SessionManagerClient(parent)
    , m(std::make_unique<Connection>())
{
    m->owner = this;
    if (address.isEmpty() || g_connection)
        return;
    installHandlers();
    SmcCallbacks callbacks {};
    callbacks.save_yourself.callback = saveYourself;
    callbacks.save_yourself.client_data = m.get();
    callbacks.die.callback = die;
    callbacks.die.client_data = m.get();
    callbacks.save_complete.callback = saveComplete;
    callbacks.save_complete.client_data = m.get();
    callbacks.shutdown_cancelled.callback = shutdownCancelled;
    callbacks.shutdown_cancelled.client_data = m.get();
    QByteArray networkIds = address;
    char error[256] = {};
    char* clientId = nullptr;
    m->smc = SmcOpenConnection(networkIds.data(), nullptr, SmProtoMajor, SmProtoMinor,
                               SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask | SmcShutdownCancelledProcMask,
                               &callbacks, nullptr, &clientId, int(sizeof error), error);
    std::free(clientId);
    if (!m->smc) {
        log(QStringLiteral("[SessionManager] ⚠️ Could not connect to the session manager: ") + QString::fromLocal8Bit(error));
        return;
    }
    g_connection = m.get();
    tellWhoWeAre(m->smc);
    m->notifier = std::make_unique<QSocketNotifier>(IceConnectionNumber(m->ice()), QSocketNotifier::Read);
    connect(m->notifier.get(), &QSocketNotifier::activated, this, [this] { m->processMessages(); });
    log(QStringLiteral("[SessionManager] Connected to the session manager"));
}

XsmpSessionClient::~XsmpSessionClient()
{
    m->close();
}

bool XsmpSessionClient::isConnected() const
{
    return m->smc != nullptr;
}

} // namespace parlen
