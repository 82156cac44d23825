#pragma once
// Blocking work that must not run on the interface thread: run on the
// program's own worker pool, or on a thread of its own, and its result taken
// back on the interface thread (awaited, or through a queued call). A keyring
// call made on the interface thread runs a nested event loop, in which timers,
// network replies and finished dictations would run in the middle of the
// caller's work (a merge that has copied a list and puts its copy back
// afterwards), and holds up the user's input until the keyring answers.

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QThreadPool;

namespace parlen {

// Whether the caller runs on the interface thread (the application's).
inline bool onInterfaceThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The pool for the program's slow work: what waits (the keyring, which may be asking the user to unlock it, another
// program's answer, slow media) or computes long. Qt's global pool is left to Qt: its raster painter runs the parts
// of a large fill there and waits for them on the interface thread, so one of its threads held by such work holds up
// the painting of every window. `QtConcurrent::run(&workerPool(), …)`; callable from any thread. The pool ends with
// the application object, after the calls still waiting for the keyring were ended, as Qt's own pool does.
QThreadPool& workerPool();

// Starts `work` on a thread of its own named `name` and returns at once. The
// flag `work` is handed turns true when the program quits (its quit begins, or
// the application object goes): `work` should then end soon, leaving whatever
// it was waiting for. When the application object goes, such threads are
// waited for a short while; one still running after that is abandoned to the
// end of the process. A quit never waits for what such a thread was waiting on.
void startOwnThread(std::function<void(const std::atomic_bool& stop)> work, const QString& name);

} // namespace parlen
