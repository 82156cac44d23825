#pragma once
// Turns SIGTERM, SIGINT and SIGHUP into a clean quit of the Qt event loop.

namespace parlen {

// Installs the handlers; a signal quits the application through its event
// loop (so quit handlers run and pending writes are flushed). Every signal
// is taken, also one that comes while the program still starts: the start's
// own brief event loops (a capture's end, a wait for a worker) can see it
// before the main loop runs, when a quit does nothing.
void quitOnTerminationSignals();

// Asks the program to end as a termination signal does (the session
// manager's request at a logout): once, and also before the main loop runs.
void requestQuit();

// Whether a signal has asked the program to end. The start checks it right
// before the main loop runs and quits as soon as that loop does.
bool terminationRequested();

} // namespace parlen
