#pragma once
// Whether the system bus answers, found out without waiting on it.
//
// Qt's connection to the system bus (QDBusConnection::systemBus(), also made
// inside Qt's NetworkManager network backend) waits for the bus's greeting
// without a limit, on the thread that asks first and on every one that asks
// after it: a bus that takes the connection and never answers would hold the
// program there for good, before its event loop ever runs. Whoever needs the
// system bus asks `whenSystemBusAnswers` first. The bus's socket is greeted
// (the first step of the D-Bus handshake) from the event loop, and `ready`
// runs, on the main thread, once the bus has answered anything, or as soon as
// the socket cannot be reached at all (then Qt's own connection fails at once
// too). While the bus stays silent `ready` never runs. An address this check
// cannot reach by itself (not a Unix socket) is left to Qt: `ready` runs.

#include <QObject>
#include <QString>

#include <functional>

namespace parlen {

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
QString systemBusAddress();

// Runs `ready` in `context`'s event loop once the bus at `address` (a D-Bus
// address list, "unix:path=…;unix:abstract=…") has answered; never after
// `context` is gone.
void whenBusAnswers(const QString& address, QObject* context, std::function<void()> ready);

// The same for the system bus; once it has answered, later calls run
// `ready` from the event loop without asking again.
void whenSystemBusAnswers(QObject* context, std::function<void()> ready);

} // namespace parlen
