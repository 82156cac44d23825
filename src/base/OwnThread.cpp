#include "base/OwnThread.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <mutex>
#include <vector>

namespace parlen {

namespace {

std::mutex poolMutex;
QThreadPool* pool = nullptr;

// How long the end of the application object waits for its own threads to
// stop once asked (they are waiting on something else, not working).
constexpr int stopWaitMs = 2000;

struct RunningThread {
    std::unique_ptr<QThread> thread;
    std::shared_ptr<std::atomic_bool> stop;
};

struct OwnThreads {
    std::mutex mutex;
    std::vector<RunningThread> running;
    // Threads that did not stop when the application object went: kept,
    // never destroyed (a running QThread must not be).
    std::vector<std::unique_ptr<QThread>> abandoned;
    QPointer<QCoreApplication> watched;
};

OwnThreads& ownThreads()
{
    static auto* threads = new OwnThreads; // outlives every thread it lists
    return *threads;
}

void askAllToStop()
{
    OwnThreads& threads = ownThreads();
    std::lock_guard lock(threads.mutex);
    for (const RunningThread& running : threads.running)
        running.stop->store(true);
}

// At the end of the application object: every thread stops, or is abandoned.
void stopAll()
{
    OwnThreads& threads = ownThreads();
    std::vector<RunningThread> taken;
    {
        std::lock_guard lock(threads.mutex);
        taken = std::move(threads.running);
        threads.running.clear();
    }
    for (const RunningThread& running : taken)
        running.stop->store(true);
    const QDeadlineTimer deadline(stopWaitMs);
    for (RunningThread& running : taken) {
        if (!running.thread->wait(deadline)) {
            std::lock_guard lock(threads.mutex);
            threads.abandoned.push_back(std::move(running.thread));
        }
    }
}

} // namespace

QThreadPool& workerPool()
{
    std::lock_guard lock(poolMutex);
    if (pool)
        return *pool;
    pool = new QThreadPool;
    pool->setObjectName(QStringLiteral("Workers"));
    // Most of what runs here waits rather than computes: more threads than processors.
    pool->setMaxThreadCount(std::max(QThread::idealThreadCount(), 4) * 2);
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return *pool; // kept for the rest of the process
    pool->moveToThread(application->thread());
    // Emitted once the application object's own destructor has run (its clean-up routines end the keyring calls
    // still waiting), before the objects it owns go. Work still running may start more in the same pool.
    QObject::connect(application, &QObject::destroyed, [] {
        QThreadPool* ending = nullptr;
        {
            std::lock_guard lock(poolMutex);
            ending = pool;
        }
        ending->waitForDone();
        {
            std::lock_guard lock(poolMutex);
            pool = nullptr;
        }
        delete ending;
    });
    return *pool;
}

void startOwnThread(std::function<void(const std::atomic_bool& stop)> work, const QString& name)
{
    OwnThreads& threads = ownThreads();
    auto stop = std::make_shared<std::atomic_bool>(false);
    std::unique_ptr<QThread> thread(QThread::create([work = std::move(work), stop] { work(*stop); }));
    thread->setObjectName(name);
    QCoreApplication* application = QCoreApplication::instance();
    std::lock_guard lock(threads.mutex);
    // Threads that have ended go now.
    std::erase_if(threads.running, [](const RunningThread& running) { return running.thread->isFinished(); });
    if (application && threads.watched != application) {
        threads.watched = application;
        QObject::connect(application, &QCoreApplication::aboutToQuit, application, [] { askAllToStop(); });
        qAddPostRoutine(stopAll);
    }
    thread->start();
    threads.running.push_back({ std::move(thread), std::move(stop) });
}

} // namespace parlen
