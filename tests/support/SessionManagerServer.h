#pragma once
// A session manager of the test's own, speaking XSMP through the session
// library's manager side (libSM over libICE), as gnome-session,
// cinnamon-session and mate-session do. It takes connections on a local
// socket only (its address is the SESSION_MANAGER value for the programs it
// manages) and runs on a thread of its own, so a client in the test's own
// process (whose connection waits for the manager's answer) can reach it.
// At a logout it asks its clients to save with the session's end coming,
// then to end, and it may close their connections at any moment.

#include <QByteArray>
#include <QMap>
#include <QStringList>

#include <memory>

namespace parlen::test {

class SessionManagerServer {
public:
    SessionManagerServer();
    ~SessionManagerServer();
    SessionManagerServer(const SessionManagerServer&) = delete;
    SessionManagerServer& operator=(const SessionManagerServer&) = delete;

    bool isListening() const;
    // The SESSION_MANAGER value that reaches it.
    QByteArray address() const;

    // Clients connected now, and clients that ever registered.
    int connectedClients() const;
    int registeredClients() const;
    // Answers to the saves asked for (SaveYourselfDone), and those that said it succeeded.
    int savesDone() const;
    int savesSucceeded() const;
    // Connections the clients closed themselves (CloseConnection).
    int closedByClients() const;
    // The properties the clients set, by name: the values of the last one set.
    QMap<QString, QList<QByteArray>> properties() const;

    // SaveYourself to every client: global, with the session's end coming,
    // any interaction allowed, not fast (what a logout sends).
    void askToSaveBeforeTheEnd();
    // Die to every client.
    void askToEnd();
    // Closes every client's connection from the manager's side, as a
    // manager that ends (or one that waits no longer) does.
    void closeConnections();

    struct Worker;

private:
    std::unique_ptr<Worker> m;
};

} // namespace parlen::test
