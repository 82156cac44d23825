#pragma once
// The session manager over XSMP, the X session management protocol (spoken
// over ICE; gnome-session, cinnamon-session, mate-session, xfce4-session,
// lxqt-session and ksmserver speak it), through the session library (libSM).
//
// The session library's default handler of a broken connection ends the
// process with exit(), and so do its default handlers of protocol errors: a
// manager that closes its connection while the quit waits for a dictation
// would end the program in the middle of it. The handlers here only close
// the connection. Qt's own client of the session manager knows no other
// handler, so it is kept from connecting (`keepQtFromTheSessionManager`).
//
// Answers: a save is done at once (what the program keeps is written as it
// changes and at its quit); the end asks the program to quit, and the
// connection stays open until the program ends, so the manager knows it has
// not ended yet. The program is started by its own entry at login, never
// restarted by the manager (a session that brings back its programs would
// start a second one).

#include "platform/SessionManagerClient.h"

#include <QByteArray>

#include <memory>

namespace parlen {

// The session manager's address (SESSION_MANAGER), taken from the environment
// for the time the QApplication is made, so Qt's client does not connect; put
// back when this goes, for the programs the program starts. Made before the
// QApplication, gone once it exists.
class KeepQtFromTheSessionManager {
public:
    KeepQtFromTheSessionManager();
    ~KeepQtFromTheSessionManager();
    KeepQtFromTheSessionManager(const KeepQtFromTheSessionManager&) = delete;
    KeepQtFromTheSessionManager& operator=(const KeepQtFromTheSessionManager&) = delete;

    QByteArray address() const { return m_address; }

private:
    QByteArray m_address;
};

class XsmpSessionClient final : public SessionManagerClient {
    Q_OBJECT
public:
    // Connects to the manager at `address` (a SESSION_MANAGER value); empty:
    // no manager. Main thread, with the application made.
    explicit XsmpSessionClient(const QByteArray& address, QObject* parent = nullptr);
    // Closes the connection: the manager learns that the program has ended.
    ~XsmpSessionClient() override;

    bool isConnected() const override;

    struct Connection;

private:
    std::unique_ptr<Connection> m;
};

} // namespace parlen
