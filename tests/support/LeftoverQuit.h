#pragma once
// A quit the application takes while QCoreApplication::exec() is not running
// (a Quit event that a processEvents() or a nested loop delivers after the
// application's loop has ended) stays behind in Qt: every event loop started
// from then on (QEventLoop::exec, QCoro::waitFor, a dialog's exec) ends at
// once, until QCoreApplication::exec() runs again. A QCoro::waitFor that ends
// that way returns before its coroutine has finished, which then runs on with
// a loop and a result that are gone.

#include <QObject>

namespace parlen::test {

// Watches the application for such a quit from its construction on.
class LeftoverQuitWatch : public QObject {
public:
    LeftoverQuitWatch();
    // Whether the application is left quitting. A Quit event still posted is
    // delivered first: whatever delivered it next would quit. Runs an event
    // loop only once a quit was taken since the application's loop last
    // ended.
    bool applicationLeftQuitting();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_quitTaken = false;
};

// The application's event loops run again. Runs the application's loop for
// a pass, so its aboutToQuit goes out once more.
void clearLeftoverQuit();

} // namespace parlen::test
