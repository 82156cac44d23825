#pragma once
// Clipboard contents that travel through a pipe between programs (the
// Wayland data-control protocol, the desktop portal's clipboard): written
// without blocking this program, read whole within a time budget.
// Main thread only.

#include <QByteArray>
#include <QElapsedTimer>

#include <functional>
#include <optional>

namespace parlen {

// A single transfer larger than this is not kept (a snapshot skips the format).
constexpr qsizetype largestPipeTransfer = 64 * 1024 * 1024;

// Writes `data` into `fd` as the reader takes it, then closes `fd` once the
// reader has taken it all out of the pipe (not merely once it is written: a
// short text fits the pipe's buffer whether or not anyone reads it). A reader
// that takes nothing for `stallLimitMs` (on the program's clock) is given up
// on; what it has not read stays in the pipe for it. `done` (optional) is told whether the reader took
// everything. SIGPIPE is ignored from the first call on, so a reader that
// closes its end early cannot end the program.
void sendThroughPipe(int fd, QByteArray data, int stallLimitMs, std::function<void(bool)> done = {});

// Reads `fd` to its end while `budget` has not passed `budgetMs`, then closes
// it; none when the data did not arrive whole (too slow, larger than `limit`,
// broken). Stops reading as soon as the data outgrows `limit`. Any thread.
std::optional<QByteArray> readWholePipe(int fd, const QElapsedTimer& budget, int budgetMs, qsizetype limit = largestPipeTransfer);

} // namespace parlen
