#include "support/SessionManagerServer.h"

#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <list>

// The session library's headers define Bool, True and False as macros: after every Qt header.
#include <X11/SM/SMlib.h>

namespace parlen::test {

namespace {

// Only clients on this machine's local sockets are let in.
Bool onlyLocalClients(char* hostName)
{
    return hostName && (std::strncmp(hostName, "local/", 6) == 0 || std::strncmp(hostName, "unix/", 5) == 0);
}

} // namespace

struct SessionManagerServer::Worker {
    struct Client {
        IceConn ice = nullptr;
        SmsConn sms = nullptr;
        std::unique_ptr<QSocketNotifier> notifier;
    };

    QThread thread;
    QObject* context = nullptr; // lives on the thread
    int listenCount = 0;
    IceListenObj* listenObjects = nullptr;
    std::list<std::unique_ptr<QSocketNotifier>> listeners;
    std::list<Client> clients;

    mutable QMutex mutex;
    QByteArray address;
    int registered = 0;
    int savesDone = 0;
    int savesSucceeded = 0;
    int closedByClients = 0;
    QMap<QString, QList<QByteArray>> properties;

    // On the thread.
    template <typename F>
    void run(F&& work)
    {
        QMetaObject::invokeMethod(context, std::forward<F>(work), Qt::BlockingQueuedConnection);
    }

    Client* clientOf(SmsConn sms)
    {
        for (Client& client : clients)
            if (client.sms == sms)
                return &client;
        return nullptr;
    }

    void forget(IceConn ice)
    {
        clients.remove_if([ice](const Client& client) { return client.ice == ice; });
    }

    void drop(Client& client, bool byClient)
    {
        IceConn ice = client.ice;
        SmsConn sms = client.sms;
        client.notifier.reset();
        if (sms)
            SmsCleanUp(sms);
        IceSetShutdownNegotiation(ice, False);
        IceCloseConnection(ice);
        if (byClient) {
            QMutexLocker lock(&mutex);
            ++closedByClients;
        }
        forget(ice);
    }

    void accept(IceListenObj listener)
    {
        IceAcceptStatus status {};
        IceConn ice = IceAcceptConnection(listener, &status);
        if (!ice || status != IceAcceptSuccess)
            return;
        clients.push_back(Client { ice, nullptr, nullptr });
        Client& client = clients.back();
        client.notifier = std::make_unique<QSocketNotifier>(IceConnectionNumber(ice), QSocketNotifier::Read);
        QObject::connect(client.notifier.get(), &QSocketNotifier::activated, context, [this, ice] { process(ice); });
    }

    void process(IceConn ice)
    {
        const IceProcessMessagesStatus status = IceProcessMessages(ice, nullptr, nullptr);
        if (status == IceProcessMessagesIOError) {
            for (Client& client : clients)
                if (client.ice == ice)
                    return drop(client, false);
        }
        if (status == IceProcessMessagesConnectionClosed)
            forget(ice);
    }

    static Worker* of(SmPointer data) { return static_cast<Worker*>(data); }

    static Status newClient(SmsConn sms, SmPointer data, unsigned long* mask, SmsCallbacks* callbacks, char**)
    {
        Worker* worker = of(data);
        IceConn ice = SmsGetIceConnection(sms);
        for (Client& client : worker->clients)
            if (client.ice == ice)
                client.sms = sms;
        std::memset(callbacks, 0, sizeof *callbacks);
        callbacks->register_client.callback = registerClient;
        callbacks->register_client.manager_data = data;
        callbacks->interact_request.callback = [](SmsConn sms, SmPointer, int) { SmsInteract(sms); };
        callbacks->interact_done.callback = [](SmsConn, SmPointer, Bool) {};
        callbacks->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {};
        callbacks->save_yourself_phase2_request.callback = [](SmsConn sms, SmPointer) { SmsSaveYourselfPhase2(sms); };
        callbacks->save_yourself_done.callback = saveDone;
        callbacks->save_yourself_done.manager_data = data;
        callbacks->close_connection.callback = closeConnection;
        callbacks->close_connection.manager_data = data;
        callbacks->set_properties.callback = setProperties;
        callbacks->set_properties.manager_data = data;
        callbacks->delete_properties.callback = [](SmsConn, SmPointer, int count, char** names) {
            for (int i = 0; i < count; ++i)
                std::free(names[i]);
            std::free(names);
        };
        callbacks->get_properties.callback = [](SmsConn sms, SmPointer) { SmsReturnProperties(sms, 0, nullptr); };
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask | SmsSaveYourselfRequestProcMask
            | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask
            | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
        return 1;
    }

    static Status registerClient(SmsConn sms, SmPointer data, char* previousId)
    {
        std::free(previousId);
        char* id = SmsGenerateClientID(sms);
        if (!id)
            return 0;
        {
            // Counted before the reply, which lets the client's connection go on.
            QMutexLocker lock(&of(data)->mutex);
            ++of(data)->registered;
        }
        SmsRegisterClientReply(sms, id);
        std::free(id);
        return 1;
    }

    static void saveDone(SmsConn, SmPointer data, Bool success)
    {
        QMutexLocker lock(&of(data)->mutex);
        ++of(data)->savesDone;
        of(data)->savesSucceeded += success ? 1 : 0;
    }

    static void closeConnection(SmsConn sms, SmPointer data, int count, char** reasons)
    {
        SmFreeReasons(count, reasons);
        Worker* worker = of(data);
        // After the library's call that brought this: the connection is in use until then.
        QMetaObject::invokeMethod(
            worker->context,
            [worker, sms] {
                if (Client* client = worker->clientOf(sms))
                    worker->drop(*client, true);
            },
            Qt::QueuedConnection);
    }

    static void setProperties(SmsConn, SmPointer data, int count, SmProp** props)
    {
        {
            QMutexLocker lock(&of(data)->mutex);
            for (int i = 0; i < count; ++i) {
                QList<QByteArray> values;
                for (int v = 0; v < props[i]->num_vals; ++v)
                    values << QByteArray(static_cast<const char*>(props[i]->vals[v].value), props[i]->vals[v].length);
                of(data)->properties.insert(QString::fromLatin1(props[i]->name), values);
            }
        }
        for (int i = 0; i < count; ++i)
            SmFreeProperty(props[i]);
        std::free(props);
    }
};

SessionManagerServer::SessionManagerServer() : m(std::make_unique<Worker>())
{
    IceInitThreads();
    m->thread.start();
    m->context = new QObject;
    m->context->moveToThread(&m->thread);
    m->run([this] {
        char error[256] = {};
        if (!SmsInitialize("parlen-test", "1.0", &Worker::newClient, m.get(), onlyLocalClients, sizeof error, error))
            return;
        if (!IceListenForConnections(&m->listenCount, &m->listenObjects, sizeof error, error))
            return;
        QByteArray address;
        for (int i = 0; i < m->listenCount; ++i) {
            IceListenObj listener = m->listenObjects[i];
            char* id = IceGetListenConnectionString(listener);
            const QByteArray name(id ? id : "");
            std::free(id);
            if (!name.startsWith("local/") && !name.startsWith("unix/"))
                continue;
            IceSetHostBasedAuthProc(listener, onlyLocalClients);
            auto notifier = std::make_unique<QSocketNotifier>(IceGetListenConnectionNumber(listener), QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, m->context, [this, listener] { m->accept(listener); });
            m->listeners.push_back(std::move(notifier));
            address += (address.isEmpty() ? "" : ",") + name;
        }
        QMutexLocker lock(&m->mutex);
        m->address = address;
    });
}

SessionManagerServer::~SessionManagerServer()
{
    m->run([this] {
        while (!m->clients.empty())
            m->drop(m->clients.front(), false);
        m->listeners.clear();
        if (m->listenObjects)
            IceFreeListenObjs(m->listenCount, m->listenObjects);
        delete m->context;
    });
    m->thread.quit();
    m->thread.wait();
}

bool SessionManagerServer::isListening() const
{
    return !address().isEmpty();
}

QByteArray SessionManagerServer::address() const
{
    QMutexLocker lock(&m->mutex);
    return m->address;
}

int SessionManagerServer::connectedClients() const
{
    int count = 0;
    m->run([&] {
        for (const Worker::Client& client : m->clients)
            count += client.sms ? 1 : 0;
    });
    return count;
}

int SessionManagerServer::registeredClients() const
{
    QMutexLocker lock(&m->mutex);
    return m->registered;
}

int SessionManagerServer::savesDone() const
{
    QMutexLocker lock(&m->mutex);
    return m->savesDone;
}

int SessionManagerServer::savesSucceeded() const
{
    QMutexLocker lock(&m->mutex);
    return m->savesSucceeded;
}

int SessionManagerServer::closedByClients() const
{
    QMutexLocker lock(&m->mutex);
    return m->closedByClients;
}

QMap<QString, QList<QByteArray>> SessionManagerServer::properties() const
{
    QMutexLocker lock(&m->mutex);
    return m->properties;
}

void SessionManagerServer::askToSaveBeforeTheEnd()
{
    m->run([this] {
        for (Worker::Client& client : m->clients)
            if (client.sms)
                SmsSaveYourself(client.sms, SmSaveGlobal, True, SmInteractStyleAny, False);
    });
}

void SessionManagerServer::askToEnd()
{
    m->run([this] {
        for (Worker::Client& client : m->clients)
            if (client.sms)
                SmsDie(client.sms);
    });
}

void SessionManagerServer::closeConnections()
{
    m->run([this] {
        while (!m->clients.empty())
            m->drop(m->clients.front(), false);
    });
}

} // namespace parlen::test
