#include "support/LeftoverQuit.h"

#include <QCoreApplication>
#include <QEvent>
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

LeftoverQuitWatch::LeftoverQuitWatch()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Every quit reaches the application as its Quit event (a quit() with no
    // loop running does nothing).
    app->installEventFilter(this);
    // The application's loop clears the quit as it ends, and then says so.
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { m_quitTaken = false; });
}

bool LeftoverQuitWatch::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
        m_quitTaken = true;
    return false;
}

bool LeftoverQuitWatch::applicationLeftQuitting()
{
    // A loop that starts drops a Quit event still posted; processEvents()
    // delivers it.
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::Quit);
    // Only a loop can ask Qt, and where no quit is left it runs what the
    // test left posted: it is asked only once a quit was taken. It may run
    // after all (a window refused to close, a filter took the event).
    if (m_quitTaken && aLoopRuns())
        m_quitTaken = false;
    return m_quitTaken;
}

void clearLeftoverQuit()
{
    // The application's loop clears the quit as it starts and as it ends.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QCoreApplication::exec();
}

} // namespace parlen::test
