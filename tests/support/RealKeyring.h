#pragma once
// For tests against a real gnome-keyring Secret Service in a private D-Bus
// session (tests/support/with-keyring.sh starts it): a fixture base that skips
// without that keyring, direct calls to the service to look at what it
// holds, to lock it and to unlock it, its process ended and started again or
// stopped for a while, and the program's keyring store with a count of the
// calls it was given on the interface thread.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QProcess>
#include <QVariantList>

#include "base/OwnThread.h"
#include "platform/QtKeychainSecretStore.h"
#include "support/Wait.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace parlen::test {

class RealKeyringFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PARLEN_KEYRING_SCRATCH"))
            GTEST_SKIP() << "needs the private keyring of tests/support/with-keyring.sh";
    }
};

inline QDBusMessage secretServiceCall(const QString& method, const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

// Items the service holds for this service and account: { unlocked, locked }.
inline std::pair<int, int> itemCount(const QString& serviceName, const QString& account)
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes { { QStringLiteral("server"), serviceName }, { QStringLiteral("user"), account } };
    const QDBusMessage reply = secretServiceCall(QStringLiteral("SearchItems"), { QVariant::fromValue(attributes) });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return { -1, -1 };
    return { int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size()),
             int(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size()) };
}

// Locks the login collection. The Secret Service unlocks it again only
// through a prompt: see `unlockLoginCollection`.
inline QDBusMessage lockLoginCollection()
{
    return secretServiceCall(QStringLiteral("Lock"),
                             { QVariant::fromValue(QList<QDBusObjectPath> { QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")) }) });
}

// Unlocks the login collection with the password tests/support/with-keyring.sh
// made it with, as the desktop's login does: through gnome-keyring's own
// interface for that, which takes the password as a secret of a plain session.
inline QDBusMessage unlockLoginCollection()
{
    const QDBusMessage session = secretServiceCall(QStringLiteral("OpenSession"),
                                                   { QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString())) });
    if (session.type() != QDBusMessage::ReplyMessage || session.arguments().size() != 2)
        return session;
    QDBusArgument secret;
    secret.beginStructure();
    secret << qdbus_cast<QDBusObjectPath>(session.arguments().at(1)) << QByteArray() << QByteArray("parlen-test-password")
           << QStringLiteral("text/plain");
    secret.endStructure();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"), QStringLiteral("UnlockWithMasterPassword"));
    call.setArguments({ QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))),
                        QVariant::fromValue(secret) });
    return QDBusConnection::sessionBus().call(call);
}

// Ends the keyring's process at once, as a crash does, and waits until its
// name has left the bus.
inline bool killKeyring()
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    const uint pid = bus->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
    if (pid == 0 || ::kill(pid_t(pid), SIGKILL) != 0)
        return false;
    return waitUntil([bus] { return !bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); });
}

// Starts the keyring again as tests/support/with-keyring.sh does, its login
// collection unlocked with the password, and waits for its name on the bus.
inline bool startKeyring()
{
    const QString scratch = qEnvironmentVariable("PARLEN_KEYRING_SCRATCH");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), scratch + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), scratch + QStringLiteral("/home/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch + QStringLiteral("/home/.config"));
    QProcess start;
    start.setProcessEnvironment(environment);
    start.setStandardOutputFile(QProcess::nullDevice());
    start.start(QStringLiteral("bash"), { QStringLiteral("-c"),
                                         QStringLiteral("printf parlen-test-password | gnome-keyring-daemon --unlock --components=secrets"
                                                        " && gnome-keyring-daemon --start --components=secrets") });
    if (!start.waitForFinished(eventWaitLimitMs) || start.exitCode() != 0)
        return false;
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return waitUntil([bus] { return bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); });
}

// The keyring's process stopped, as a hung daemon (or one busy with a prompt)
// looks to its callers, until `resume` or the end of the scope.
class StoppedKeyring {
public:
    StoppedKeyring()
    {
        const uint pid = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
        m_pid = pid_t(pid);
        m_stopped = m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0;
    }
    ~StoppedKeyring() { resume(); }
    StoppedKeyring(const StoppedKeyring&) = delete;
    StoppedKeyring& operator=(const StoppedKeyring&) = delete;

    bool stopped() const { return m_stopped; }
    // Whether an event posted to the interface thread now runs while the keyring is still stopped: the
    // interface goes on meanwhile.
    bool interfaceGoesOn() const
    {
        bool ran = false;
        bool stoppedThen = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                ran = true;
                stoppedThen = m_stopped;
            },
            Qt::QueuedConnection);
        return waitUntil([&] { return ran; }) && stoppedThen;
    }
    void resume()
    {
        if (m_stopped)
            ::kill(m_pid, SIGCONT);
        m_stopped = false;
    }

private:
    pid_t m_pid = 0;
    bool m_stopped = false;
};

// The program's store of the real keyring, counting the calls made on the
// interface thread (each would wait there for the keyring's answer), all
// calls begun, and those that have not come back yet.
class WatchedKeyring : public QtKeychainSecretStore {
public:
    // A call still waiting for the keyring on a worker (a test that ended
    // early, with the daemon stopped until then) comes back before the store
    // goes; the stopped daemon is let go on by then.
    ~WatchedKeyring() override
    {
        for (int waited = 0; m_underWay.load() > 0 && waited < 12000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SecretResult read(const QString& service, const QString& account) override
    {
        const Counted counted(*this);
        return QtKeychainSecretStore::read(service, account);
    }
    SecretResult write(const QString& service, const QString& account, const QByteArray& data) override
    {
        const Counted counted(*this);
        return QtKeychainSecretStore::write(service, account, data);
    }
    SecretResult remove(const QString& service, const QString& account) override
    {
        const Counted counted(*this);
        return QtKeychainSecretStore::remove(service, account);
    }
    int callsOnInterfaceThread() const { return m_onInterfaceThread.load(); }
    // Calls made on any thread (awaited ones on a worker included), counted as they begin.
    int callsBegun() const { return m_begun.load(); }
    // Calls begun that have not come back (their threads wait for the keyring's answer).
    int callsUnderWay() const { return m_underWay.load(); }

private:
    struct Counted {
        WatchedKeyring& keyring;
        explicit Counted(WatchedKeyring& k) : keyring(k)
        {
            ++keyring.m_begun;
            ++keyring.m_underWay;
            if (onInterfaceThread())
                ++keyring.m_onInterfaceThread;
        }
        ~Counted() { --keyring.m_underWay; }
    };
    std::atomic<int> m_onInterfaceThread { 0 };
    std::atomic<int> m_begun { 0 };
    std::atomic<int> m_underWay { 0 };
};

} // namespace parlen::test
