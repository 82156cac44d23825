#pragma once
// Blocking work that must not run on the interface thread, waited for there
// without an event loop. A keyring call made on the interface thread runs a
// nested event loop, in which timers, network replies and finished dictations
// would run in the middle of the caller's work (a merge that has copied a list
// and puts its copy back afterwards).

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace parlen {

// Whether the caller runs on the interface thread (the application's).
inline bool onInterfaceThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// Runs `work` on a thread of its own named `name` and waits for it to end. Nothing else runs on this thread
// meanwhile. What `work` uses must be safe to use from another thread.
template <typename Work>
std::invoke_result_t<Work&> waitOnOwnThread(Work work, const QString& name)
{
    std::optional<std::invoke_result_t<Work&>> result;
    const std::unique_ptr<QThread> thread(QThread::create([&] { result.emplace(work()); }));
    thread->setObjectName(name);
    thread->start();
    thread->wait();
    return std::move(*result);
}

} // namespace parlen

namespace parlen {

// Starts `work` on a thread of its own named `name` and returns at once. The
// flag `work` is handed turns true when the program quits (its quit begins, or
// the application object goes): `work` should then end soon, leaving whatever
// it was waiting for. When the application object goes, such threads are
// waited for a short while; one still running after that is abandoned to the
// end of the process. A quit never waits for what such a thread was waiting on.
void startOwnThread(std::function<void(const std::atomic_bool& stop)> work, const QString& name);

} // namespace parlen
