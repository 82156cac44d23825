#include "base/OwnThread.h"

#include <QThreadPool>

#include <algorithm>
#include <mutex>

namespace parlen {

namespace {

std::mutex poolMutex;
QThreadPool* pool = nullptr;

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

} // namespace parlen
