#include "support/LeftoverQuit.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace parlen::test {

namespace {
// Whether a new loop runs until it is told to end, instead of ending at once.
bool aLoopRuns()
{
    constexpr int endedWhenTold = 1;
    QEventLoop loop;
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.exit(endedWhenTold); }, Qt::QueuedConnection);
    return loop.exec() == endedWhenTold;
}
} // namespace

bool applicationLeftQuitting()
{
    // A Quit event still posted quits with whatever delivers it next: a
    // processEvents() does, a loop that starts drops it.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::Quit);
    return !aLoopRuns();
}

void clearLeftoverQuit()
{
    // The application's loop clears the quit as it starts and as it ends.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QCoreApplication::exec();
}

} // namespace parlen::test
