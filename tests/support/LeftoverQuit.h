#pragma once
// A quit the application takes while QCoreApplication::exec() is not running
// (a Quit event that a processEvents() or a nested loop delivers after the
// application's loop has ended, or QCoreApplication::exit() called outside
// it) stays behind in Qt: every event loop started from then on
// (QEventLoop::exec, QCoro::waitFor, a dialog's exec) ends at once, until
// QCoreApplication::exec() runs again. A QCoro::waitFor that ends that way
// returns before its coroutine has finished, which then runs on with a loop
// and a result that are gone.

namespace parlen::test {

// Whether the application is left quitting, or would be by a Quit event
// still posted. Runs one pass of the event loop.
bool applicationLeftQuitting();
// The application's event loops run again. Runs the application's loop for
// a pass, so its aboutToQuit goes out once more.
void clearLeftoverQuit();

} // namespace parlen::test
