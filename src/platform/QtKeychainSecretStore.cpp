#include "platform/QtKeychainSecretStore.h"

#include "base/Log.h"
#include "base/OwnThread.h"
#include "platform/KeyringQueue.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QLibrary>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <qt6keychain/keychain.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>

namespace parlen {

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString defaultCollectionPath = QStringLiteral("/org/freedesktop/secrets/aliases/default");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
constexpr int probeTimeoutMs = 5000;
// libsecret gives up a D-Bus call to the Secret Service after GDBus's default time limit, and QtKeychain tells
// that only as an untyped error with the library's (translated) message.
constexpr std::chrono::seconds libsecretCallLimit { 25 };

// Questions put straight to the Secret Service, to tell a locked keyring
// from a missing item where QtKeychain cannot.
class SecretServiceProbe {
public:
    SecretServiceProbe() : m_bus(QDBusConnection::sessionBus())
    {
        static std::once_flag registered;
        std::call_once(registered, [] { qDBusRegisterMetaType<QMap<QString, QString>>(); });
    }

    // A session bus with a Secret Service running or ready to be started.
    bool reachable() const
    {
        if (!m_bus.isConnected() || !m_bus.interface())
            return false;
        if (m_bus.interface()->isServiceRegistered(secretsName).value())
            return true;
        const QDBusReply<QStringList> activatable = m_bus.interface()->activatableServiceNames();
        return activatable.isValid() && activatable.value().contains(secretsName);
    }

    // Whether the default collection is locked; nothing when there is none
    // or the service does not answer.
    std::optional<bool> defaultCollectionLocked() const
    {
        if (!m_bus.isConnected())
            return std::nullopt;
        QDBusMessage call = QDBusMessage::createMethodCall(secretsName, defaultCollectionPath,
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call << collectionInterface << QStringLiteral("Locked");
        call.setAutoStartService(false); // never start a keyring just to ask
        const QDBusMessage reply = m_bus.call(call, QDBus::Block, probeTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
        if (value.typeId() != QMetaType::Bool)
            return std::nullopt;
        return value.toBool();
    }

    // True when the service holds a locked item for this service and account
    // (QtKeychain labels its items with the attributes "server" and "user").
    bool hasLockedItem(const QString& service, const QString& account) const
    {
        if (!m_bus.isConnected())
            return false;
        QDBusMessage call = QDBusMessage::createMethodCall(secretsName, secretsPath, serviceInterface,
                                                           QStringLiteral("SearchItems"));
        QMap<QString, QString> attributes;
        attributes.insert(QStringLiteral("server"), service);
        attributes.insert(QStringLiteral("user"), account);
        call << QVariant::fromValue(attributes);
        call.setAutoStartService(false);
        const QDBusMessage reply = m_bus.call(call, QDBus::Block, probeTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
            return false;
        return !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty();
    }

    // Evidence that the keyring, not the item, is the problem.
    bool keyringLocked(const QString& service, const QString& account) const
    {
        return hasLockedItem(service, account) || defaultCollectionLocked().value_or(false);
    }

private:
    QDBusConnection m_bus;
};

// QtKeychain reaches the Secret Service through libsecret, which keeps one
// connection to the service for the process, with a session opened in the
// service's process. A keyring started again knows nothing of that session:
// libsecret is told to drop the connection, and the next call makes a new one.
void forgetSecretServiceConnection()
{
    static const auto disconnect = reinterpret_cast<void (*)()>(
        QLibrary::resolve(QStringLiteral("secret-1"), 0, "secret_service_disconnect"));
    if (disconnect)
        disconnect();
}

QString describe(const QKeychain::Job& job)
{
    return QStringLiteral("keyring error %1: %2").arg(int(job.error())).arg(job.errorString());
}

// The keyring as the queue sees it: QtKeychain's jobs, and the Secret Service
// asked directly whether it is locked.
class QtKeychainJobs : public KeyringQueue::Keyring {
public:
    // `ended` is told, right before each call's answer, whether it ended because the keyring did not answer
    // within libsecret's limit.
    QtKeychainJobs(QObject* context, std::function<void(bool unanswered)> ended) : m_context(context), m_ended(std::move(ended))
    {
    }
    void start(const KeyringQueue::Call& call, std::function<void(SecretResult)> done) override;
    bool locked(const QString& service, const QString& account) override
    {
        return SecretServiceProbe().keyringLocked(service, account);
    }
    void drop() override;

private:
    QObject* m_context;
    std::function<void(bool)> m_ended;
    // The job started last, until it is deleted.
    QPointer<QKeychain::Job> m_current;
};

// Who waits for the keyring to answer again: one list for the process, which has one keyring.
KeyringWaiters& usableWaiters()
{
    static KeyringWaiters waiters;
    return waiters;
}

// What the Secret Service says by itself of its collections: one that was unlocked may answer what it refused.
class SecretServiceSignals : public QObject {
    Q_OBJECT
public:
    SecretServiceSignals()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Any object of the service: the collections' paths are the service's own choice.
        bus.connect(secretsName, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("PropertiesChanged"), this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
        bus.connect(secretsName, secretsPath, serviceInterface, QStringLiteral("CollectionChanged"), this,
                    SLOT(collectionChanged(QDBusObjectPath)));
    }

public slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
    {
        const auto found = changed.constFind(QStringLiteral("Locked"));
        if (interface != collectionInterface || found == changed.constEnd())
            return;
        QVariant locked = *found;
        if (locked.userType() == qMetaTypeId<QDBusVariant>())
            locked = locked.value<QDBusVariant>().variant();
        if (locked.typeId() == QMetaType::Bool && !locked.toBool())
            usableWaiters().callAll();
    }
    // A service that tells its changes only this way: whether the default collection is open now.
    void collectionChanged(const QDBusObjectPath&)
    {
        if (!usableWaiters().empty() && SecretServiceProbe().defaultCollectionLocked() == false)
            usableWaiters().callAll();
    }
};

} // namespace

// The thread every QtKeychain job of the process runs on, with its own event
// loop and the queue of calls. There is one for the whole process, whatever
// the number of stores: QtKeychain's job queue stays with the thread that
// first used it.
class QtKeychainSecretStore::Worker : public QThread {
public:
    Worker()
    {
        setObjectName(QStringLiteral("Keyring"));
        start();
        m_ready.acquire();
    }
    ~Worker() override
    {
        quit();
        wait();
    }
    QObject* context() const { return m_context; }
    // Used on this worker's thread only.
    KeyringQueue* queue() const { return m_queue; }
    // What a call came back with (nothing: its caller gave up waiting): a keyring that answers after it refused
    // calls, or left them unanswered, may answer what it refused. On this worker's thread only.
    void noteAnswer(std::optional<SecretStatus> status)
    {
        // Told by the call's job just before (an answer the queue gives itself comes from no job).
        const bool unanswered = !status || std::exchange(m_jobUnanswered, false);
        const bool answered = status && (*status == SecretStatus::ok || *status == SecretStatus::notFound);
        m_silent = unanswered;
        if (!answered) {
            m_refusing = true;
            askWhileSilent();
            return;
        }
        if (std::exchange(m_refusing, false))
            usableWaiters().callAll();
    }
    // While someone waits for a keyring that left calls unanswered (a daemon that hangs), one call that asks it
    // for nothing but an answer (a D-Bus ping, which no keyring answers with a prompt) waits for it: its answer
    // tells that the keyring goes on again. On this worker's thread only.
    void askWhileSilent()
    {
        if (!m_silent || m_asking || usableWaiters().empty())
            return;
        m_asking = true;
        QDBusMessage ping = QDBusMessage::createMethodCall(secretsName, secretsPath, QStringLiteral("org.freedesktop.DBus.Peer"),
                                                           QStringLiteral("Ping"));
        ping.setAutoStartService(false);
        auto* watcher = new QDBusPendingCallWatcher(
            QDBusConnection::sessionBus().asyncCall(ping, int(std::chrono::milliseconds(libsecretCallLimit).count())), m_context);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, m_context, [this, watcher] {
            watcher->deleteLater();
            m_asking = false;
            const QDBusError error = watcher->error();
            if (!error.isValid()
                || (error.type() != QDBusError::NoReply && error.type() != QDBusError::Timeout
                    && error.type() != QDBusError::ServiceUnknown && error.type() != QDBusError::Disconnected)) {
                // It answered (a keyring without the ping answers that it has none).
                m_silent = false;
                usableWaiters().callAll();
                return;
            }
            // Still silent, or gone (a keyring that comes back is told by its name on the bus).
            if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout)
                askWhileSilent();
        });
    }

protected:
    void run() override
    {
        QObject context;
        QtKeychainJobs jobs(&context, [this](bool unanswered) { m_jobUnanswered = unanswered; });
        KeyringQueue queue(jobs);
        // A keyring whose process ends (killed while it asks the user to unlock it, say) never answers the call
        // it was given: that call ends, and the calls behind it go to the keyring that is started next. A keyring
        // that appears where there was none (started for the first call) is no reason to end anything.
        QDBusServiceWatcher watcher(secretsName, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForOwnerChange);
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, &context,
                         [&queue](const QString&, const QString& oldOwner, const QString& newOwner) {
                             if (!oldOwner.isEmpty()) {
                                 forgetSecretServiceConnection();
                                 queue.keyringGone();
                             }
                             // A keyring that was started (again) may answer what the one before could not.
                             if (!newOwner.isEmpty())
                                 usableWaiters().callAll();
                         });
        SecretServiceSignals serviceSignals;
        m_context = &context;
        m_queue = &queue;
        m_ready.release();
        exec();
        m_queue = nullptr;
        m_context = nullptr;
    }

private:
    QSemaphore m_ready;
    QObject* m_context = nullptr;
    KeyringQueue* m_queue = nullptr;
    // A call came back refused, or unanswered, and none answered since.
    bool m_refusing = false;
    // The last call went unanswered (libsecret's limit, or its caller's).
    bool m_silent = false;
    // The job that ended last did so without the keyring's answer.
    bool m_jobUnanswered = false;
    // The ping of `askWhileSilent` waits for its answer.
    bool m_asking = false;
};

QtKeychainSecretStore::QtKeychainSecretStore() = default;
QtKeychainSecretStore::~QtKeychainSecretStore() = default;

QtKeychainSecretStore::Worker& QtKeychainSecretStore::worker()
{
    static Worker worker; // ends with the process
    return worker;
}

void QtKeychainSecretStore::whenUsableAgain(QObject* context, std::function<void()> then)
{
    // The worker watches the keyring from its start on.
    Worker& keyring = worker();
    usableWaiters().add(context, std::move(then));
    QMetaObject::invokeMethod(
        keyring.context(), [&keyring] { keyring.askWhileSilent(); }, Qt::QueuedConnection);
}

void QtKeychainSecretStore::setTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(m_mutex);
    m_timeout = timeout;
}

SecretResult QtKeychainSecretStore::read(const QString& service, const QString& account)
{
    return run(Operation::read, service, account, {});
}

QCoro::Task<SecretResult> QtKeychainSecretStore::readAwaited(QString service, QString account)
{
    // The worker waits for the answer as any thread off the main one does (for as long as an unlock prompt stays
    // open, within the time limit and the quit's), on the program's own pool, never Qt's.
    co_return co_await QtConcurrent::run(&workerPool(), [this, service, account] { return read(service, account); });
}

// The call is a named future, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice,
// and the lambda's copy of the written bytes would be freed twice.
QCoro::Task<SecretResult> QtKeychainSecretStore::writeAwaited(QString service, QString account, QByteArray data)
{
    QFuture<SecretResult> writing
        = QtConcurrent::run(&workerPool(), [this, service, account, data] { return write(service, account, data); });
    co_return co_await writing;
}

QCoro::Task<SecretResult> QtKeychainSecretStore::removeAwaited(QString service, QString account)
{
    QFuture<SecretResult> removing = QtConcurrent::run(&workerPool(), [this, service, account] { return remove(service, account); });
    co_return co_await removing;
}

SecretResult QtKeychainSecretStore::write(const QString& service, const QString& account, const QByteArray& data)
{
    SecretResult result = run(Operation::write, service, account, data);
    changed();
    return result;
}

SecretResult QtKeychainSecretStore::remove(const QString& service, const QString& account)
{
    SecretResult result = run(Operation::remove, service, account, {});
    changed();
    return result;
}

namespace {

using Clock = std::chrono::steady_clock;

// What every call of the process waits on. A wait must never depend on Qt
// delivering an event to the waiting thread: once the application object
// starts to go, Qt delivers none on any thread of the program (its destructor
// drops them before it waits for the thread pool's threads), so a thread
// waiting in an event loop for its answer, or for its time limit's timer,
// would wait for ever, and the program with it.
struct KeyringCalls {
    std::mutex mutex;
    std::condition_variable changed;
    // When the program began to quit: from then on no call waits long.
    std::optional<Clock::time_point> quitSince;
    // A call went unanswered during the quit: the rest are not sent.
    bool silentAtQuit = false;
    // The application object is going: no answer can arrive any more.
    bool ended = false;

    // When a call that began at `start` with `timeout` stops waiting.
    Clock::time_point deadline(Clock::time_point start, std::chrono::milliseconds timeout) const
    {
        Clock::time_point end = start + timeout;
        if (quitSince)
            end = std::min(end, std::max(start, *quitSince) + QtKeychainSecretStore::quitWait);
        return end;
    }
};

KeyringCalls& keyringCalls()
{
    static KeyringCalls calls;
    return calls;
}

// Called from the application object's destructor, before it drops events.
void endKeyringCalls()
{
    KeyringCalls& calls = keyringCalls();
    std::lock_guard lock(calls.mutex);
    calls.ended = true;
    calls.changed.notify_all();
}

// One call in flight: filled in on the keyring thread, waited for on the caller's.
struct PendingCall {
    bool done = false;
    // The caller stopped waiting: the call is not sent if it has not been yet.
    bool abandoned = false;
    SecretResult result { SecretStatus::unavailable, {}, QStringLiteral("the keyring did not answer in time") };
    // The main thread's local event loop while it waits in one.
    QEventLoop* loop = nullptr;

    void finish(SecretResult value)
    {
        KeyringCalls& calls = keyringCalls();
        std::lock_guard lock(calls.mutex);
        done = true;
        result = std::move(value);
        if (loop)
            QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
        calls.changed.notify_all();
    }
};

SecretResult interpret(QKeychain::Job& job, bool isRead, bool isRemove, const QString& service, const QString& account)
{
    using namespace QKeychain;
    const SecretServiceProbe probe;
    switch (job.error()) {
    case NoError:
        if (isRemove && probe.hasLockedItem(service, account))
            return { SecretStatus::unavailable, {}, QStringLiteral("the keyring is locked") };
        if (isRead)
            return { SecretStatus::ok, static_cast<ReadPasswordJob&>(job).binaryData(), {} };
        return { SecretStatus::ok, {}, {} };
    case EntryNotFound:
        if (probe.keyringLocked(service, account))
            return { SecretStatus::unavailable, {}, QStringLiteral("the keyring is locked") };
        return { SecretStatus::notFound, {}, {} };
    case AccessDenied:
    case AccessDeniedByUser:
    case NoBackendAvailable:
    case NotImplemented:
        return { SecretStatus::unavailable, {}, describe(job) };
    case OtherError:
        // No bus, no service, or no usable default collection: no keyring to speak of.
        if (!probe.reachable() || probe.defaultCollectionLocked().value_or(true))
            return { SecretStatus::unavailable, {}, describe(job) };
        return { SecretStatus::error, {}, describe(job) };
    case CouldNotDeleteEntry:
    default:
        return { SecretStatus::error, {}, describe(job) };
    }
}

void QtKeychainJobs::start(const KeyringQueue::Call& call, std::function<void(SecretResult)> done)
{
    QKeychain::Job* job = nullptr;
    switch (call.operation) {
    case KeyringQueue::Operation::read:
        job = new QKeychain::ReadPasswordJob(call.service);
        break;
    case KeyringQueue::Operation::write: {
        auto* writeJob = new QKeychain::WritePasswordJob(call.service);
        writeJob->setBinaryData(call.data);
        job = writeJob;
        break;
    }
    case KeyringQueue::Operation::remove:
        job = new QKeychain::DeletePasswordJob(call.service);
        break;
    }
    job->setKey(call.account);
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, m_context,
                     [this, call, started = std::chrono::steady_clock::now(), done = std::move(done)](QKeychain::Job* finished) mutable {
                         finished->deleteLater();
                         const bool isRead = call.operation == KeyringQueue::Operation::read;
                         // A keyring that did not answer within libsecret's limit (a daemon hung for a while) may
                         // answer now: a write or removal, the same each time, goes again while its caller still
                         // waits (within the store's own limit and the quit's), unless the keyring is locked, where
                         // the long wait was an unlock prompt the user declined.
                         if (!isRead && finished->error() == QKeychain::OtherError
                             && std::chrono::steady_clock::now() - started >= libsecretCallLimit
                             && (!call.wanted || call.wanted()) && !SecretServiceProbe().keyringLocked(call.service, call.account)) {
                             log(QStringLiteral("[Keyring] The keyring did not answer in time (%1); trying again")
                                     .arg(describe(*finished)));
                             start(call, std::move(done));
                             return;
                         }
                         if (m_ended)
                             m_ended(finished->error() == QKeychain::OtherError
                                     && std::chrono::steady_clock::now() - started >= libsecretCallLimit);
                         done(interpret(*finished, isRead, call.operation == KeyringQueue::Operation::remove,
                                        call.service, call.account));
                     });
    m_current = job;
    job->start();
}

void QtKeychainJobs::drop()
{
    if (!m_current)
        return;
    QKeychain::Job* job = m_current;
    // QtKeychain starts its next job once this one says it finished, which the job of a keyring that died never
    // does: it is made to say so now, its answer is no longer wanted. The keyring's own answer, should it come
    // after all, still reaches the job, which is kept until then.
    QObject::disconnect(job, &QKeychain::Job::finished, m_context, nullptr);
    job->emitFinishedWithError(QKeychain::OtherError, QStringLiteral("the call was given up"));
    QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
}

} // namespace

void QtKeychainSecretStore::programQuits()
{
    KeyringCalls& calls = keyringCalls();
    std::lock_guard lock(calls.mutex);
    if (!calls.quitSince)
        calls.quitSince = Clock::now();
    calls.changed.notify_all();
}

SecretResult QtKeychainSecretStore::run(Operation operation, const QString& service, const QString& account,
                                        const QByteArray& data)
{
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(m_mutex);
        timeout = m_timeout;
    }
    KeyringCalls& calls = keyringCalls();
    QThread* mainThread = nullptr;
    {
        static std::once_flag watched;
        std::call_once(watched, [] { qAddPostRoutine(endKeyringCalls); });
        std::lock_guard lock(calls.mutex);
        if (calls.ended || !QCoreApplication::instance())
            return { SecretStatus::unavailable, {}, QStringLiteral("the program is ending") };
        if (calls.silentAtQuit)
            return { SecretStatus::unavailable, {}, QStringLiteral("the keyring did not answer while the program quit") };
        // Asked while the application object is sure to be there.
        mainThread = QCoreApplication::instance()->thread();
    }
    Worker& worker = QtKeychainSecretStore::worker();
    QObject* context = worker.context();
    if (QThread::currentThread() == &worker)
        return { SecretStatus::error, {}, QStringLiteral("keyring called from its own thread") };

    auto call = std::make_shared<PendingCall>();
    const Clock::time_point start = Clock::now();
    const KeyringQueue::Operation queuedOperation = operation == Operation::read    ? KeyringQueue::Operation::read
                                                    : operation == Operation::write ? KeyringQueue::Operation::write
                                                                                    : KeyringQueue::Operation::remove;
    KeyringQueue::Call queued { queuedOperation, service, account, data, {}, {} };
    queued.wanted = [call] {
        KeyringCalls& calls = keyringCalls();
        std::lock_guard lock(calls.mutex);
        return !call->abandoned && !calls.ended;
    };
    queued.answer = [call, &worker](const SecretResult& result) {
        worker.noteAnswer(result.status);
        call->finish(result);
    };
    QMetaObject::invokeMethod(
        context, [&worker, queued = std::move(queued)]() mutable { worker.queue()->add(std::move(queued)); },
        Qt::QueuedConnection);
    // The caller stops waiting (the calls' mutex held): a call of its still running no longer holds up the rest.
    auto abandon = [&] {
        call->abandoned = true;
        QMetaObject::invokeMethod(
            context,
            [&worker] {
                worker.noteAnswer(std::nullopt);
                worker.queue()->callerLeft();
            },
            Qt::QueuedConnection);
    };

    std::unique_lock lock(calls.mutex);
    if (QThread::currentThread() == mainThread && !call->done) {
        // The main thread goes on with its events meanwhile, all but the
        // user's input.
        QEventLoop loop;
        bool timedOut = false;
        QTimer guard;
        guard.setSingleShot(true);
        guard.setTimerType(Qt::PreciseTimer);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            loop.quit();
        });
        guard.start(std::max(std::chrono::milliseconds(0),
                             std::chrono::ceil<std::chrono::milliseconds>(calls.deadline(start, timeout) - Clock::now())));
        call->loop = &loop;
        lock.unlock();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        lock.lock();
        call->loop = nullptr;
        // Neither the answer nor the time limit: the application quits (a
        // quit ends every event loop of the thread, and none runs again until
        // it is over). What was being read is of no use to a program that
        // ends; what is written is waited for without a loop, so that it
        // still reaches the keyring, but only as long as a quit waits.
        if (!call->done && !timedOut) {
            if (!calls.quitSince)
                calls.quitSince = Clock::now();
            if (operation == Operation::read) {
                abandon();
                return { SecretStatus::unavailable, {}, QStringLiteral("the program quit before the keyring answered") };
            }
        }
    }
    // Other threads wait here alone: nothing they wait for needs an event.
    // The deadline shrinks when the program begins to quit meanwhile.
    while (!call->done && !calls.ended) {
        const Clock::time_point until = calls.deadline(start, timeout);
        if (Clock::now() >= until)
            break;
        calls.changed.wait_until(lock, until);
    }
    if (call->done)
        return call->result;
    // Abandoned: a late answer finds nobody waiting and is dropped, a call
    // still waiting in the queue behind an open prompt is never sent, and a
    // call already sent no longer holds up the ones behind it.
    abandon();
    if (calls.ended)
        return { SecretStatus::unavailable, {}, QStringLiteral("the program ended before the keyring answered") };
    if (calls.quitSince)
        calls.silentAtQuit = true;
    return call->result;
}

} // namespace parlen

#include "QtKeychainSecretStore.moc"
