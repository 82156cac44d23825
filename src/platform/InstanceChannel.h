#pragma once
// The line between the running Parlen and a later start of it: the running
// instance listens on a local socket in the user's private runtime folder, and
// a second start asks it to bring its window forward before it exits.
//
// A desktop's own shortcut settings drive the trigger keys through the same
// line where the keyboard cannot be watched (Wayland): `parlen-trigger
// --start` (src/trigger, or `parlen --start`) sends "start <ms>\n", with the
// moment of the call on the system's monotonic clock, and likewise "stop",
// "toggle", "command-start", "command-stop" and "command-toggle". A time
// ahead of this program's own reading of that clock (beyond a second) is
// refused like any malformed request.
//
// Only the holder of the single-instance lock listens (it removes a socket
// left by a crashed run first). The listener answers only connections from
// its own user, and only the requests it knows: "activate\n" and the trigger
// lines, each answered with "ok\n".

#include "platform/TriggerRequest.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace parlen {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(QObject* parent = nullptr);
    ~InstanceChannel() override;

    // "parlen.socket" in the private runtime folder.
    static QString defaultPath();

    // Starts listening at `path`; false (with the reason in `errorString`) when it cannot.
    bool listen(const QString& path = defaultPath());
    QString errorString() const { return m_error; }

    // Asks the instance listening at `path` to come forward; true when it
    // confirmed within `timeoutMs`. Blocks the caller meanwhile.
    static bool requestActivation(const QString& path = defaultPath(), int timeoutMs = 3000);

signals:
    // A later start of the program asked this one to show itself.
    void activationRequested();
    // A desktop shortcut pressed, released or toggled a trigger.
    void triggerRequested(parlen::TriggerRequest request);

private:
    void accept();
    void read(QLocalSocket* socket);
    static bool send(const QByteArray& request, const QString& path, int timeoutMs);

    QLocalServer* m_server = nullptr;
    QString m_error;
};

} // namespace parlen
