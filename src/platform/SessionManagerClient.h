#pragma once
// The desktop's session manager as a program of the session sees it. At a
// logout the manager asks the program to save itself and then to end; the
// program answers it and ends through its own quit, which waits for the
// dictation under way. Whatever the manager does with its connection
// meanwhile (it may close it at once) ends nothing.

#include <QObject>

namespace parlen {

class SessionManagerClient : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Connected to a session manager (none in a session without one, and none
    // once its connection has closed).
    virtual bool isConnected() const = 0;

signals:
    // The session ends: the manager asks the program to end.
    void endRequested();
};

} // namespace parlen
