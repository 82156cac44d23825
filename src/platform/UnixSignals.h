#pragma once
// Turns SIGTERM and SIGINT into a clean quit of the Qt event loop.

namespace parlen {

// Installs the handlers; on the first signal the application quits through
// its event loop (so quit handlers run and pending writes are flushed).
void quitOnTerminationSignals();

} // namespace parlen
