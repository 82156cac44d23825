#include "platform/PipeTransfer.h"

#include "base/Clock.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace parlen {

namespace {

// How often a transfer whose data is all in the pipe looks whether the
// reader has taken it (nothing wakes a writer when a pipe empties).
constexpr int drainCheckIntervalMs = 10;

// One transfer; deletes itself when done.
class PipeWriter : public QObject {
public:
    PipeWriter(int fd, QByteArray data, int stallLimitMs, std::function<void(bool)> done)
        : m_fd(fd), m_data(std::move(data)), m_done(std::move(done)), m_notifier(fd, QSocketNotifier::Write),
          m_stallLimit(stallLimitMs)
    {
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        connect(&m_notifier, &QSocketNotifier::activated, this, &PipeWriter::write);
        restartStallLimit();
        m_drain.setInterval(drainCheckIntervalMs);
        connect(&m_drain, &QTimer::timeout, this, &PipeWriter::checkTaken);
    }
    ~PipeWriter() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    void write()
    {
        while (m_written < m_data.size()) {
            const ssize_t n = ::write(m_fd, m_data.constData() + m_written, size_t(m_data.size() - m_written));
            if (n > 0) {
                m_written += n;
                restartStallLimit();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            finish(false); // the reader went away
            return;
        }
        // A short text fits the pipe's buffer: written says nothing about
        // whether the reader has taken it (a busy window that asked for it may
        // never read it). The transfer stays open until the pipe is empty.
        m_notifier.setEnabled(false);
        m_unread = -1;
        m_drain.start();
        checkTaken();
    }
    void checkTaken()
    {
        int unread = 0;
        // Where the pipe cannot tell (not a pipe), written is all there is to see.
        if (::ioctl(m_fd, FIONREAD, &unread) != 0 || unread <= 0) {
            finish(true);
            return;
        }
        pollfd writable { m_fd, POLLOUT, 0 };
        if (::poll(&writable, 1, 0) > 0 && (writable.revents & (POLLERR | POLLHUP))) {
            finish(false); // the reader closed its end with data unread
            return;
        }
        if (m_unread < 0 || unread < m_unread)
            restartStallLimit();
        m_unread = unread;
    }
    // The limit runs on the program's clock: a reader stopped for a while
    // is waited for by the same time as the rest of the program's waits.
    void restartStallLimit()
    {
        m_stall = Clock::shared().singleShot(m_stallLimit, this, [this] { finish(false); });
    }
    void finish(bool whole)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_notifier.setEnabled(false);
        m_stall.cancel();
        m_drain.stop();
        // Closed before the caller is told, so the reader sees the end.
        ::close(m_fd);
        m_fd = -1;
        if (m_done)
            m_done(whole);
        deleteLater();
    }

    int m_fd;
    QByteArray m_data;
    std::function<void(bool)> m_done;
    qsizetype m_written = 0;
    // Bytes still in the pipe at the last look (-1: not looked yet).
    int m_unread = -1;
    bool m_finished = false;
    QSocketNotifier m_notifier;
    Milliseconds m_stallLimit;
    ScopedTimer m_stall;
    QTimer m_drain;
};

} // namespace

void sendThroughPipe(int fd, QByteArray data, int stallLimitMs, std::function<void(bool)> done)
{
    std::signal(SIGPIPE, SIG_IGN);
    new PipeWriter(fd, std::move(data), stallLimitMs, std::move(done));
}

std::optional<QByteArray> readWholePipe(int fd, const QElapsedTimer& budget, int budgetMs, qsizetype limit)
{
    QByteArray data;
    char chunk[65536];
    for (;;) {
        const qint64 left = budgetMs - budget.elapsed();
        if (left <= 0)
            break;
        pollfd readable { fd, POLLIN, 0 };
        const int ready = poll(&readable, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            ::close(fd);
            return data;
        }
        if (n < 0 || data.size() + n > limit)
            break;
        data.append(chunk, n);
    }
    ::close(fd);
    return std::nullopt;
}

} // namespace parlen
