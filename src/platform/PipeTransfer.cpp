#include "platform/PipeTransfer.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace parlen {

namespace {

// One transfer; deletes itself when done.
class PipeWriter : public QObject {
public:
    PipeWriter(int fd, QByteArray data, int stallLimitMs, std::function<void(bool)> done)
        : m_fd(fd), m_data(std::move(data)), m_done(std::move(done)), m_notifier(fd, QSocketNotifier::Write)
    {
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        connect(&m_notifier, &QSocketNotifier::activated, this, &PipeWriter::write);
        m_stall.setSingleShot(true);
        m_stall.setInterval(stallLimitMs);
        connect(&m_stall, &QTimer::timeout, this, [this] { finish(); });
        m_stall.start();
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
                m_stall.start();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            break; // the reader went away
        }
        finish();
    }
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_notifier.setEnabled(false);
        m_stall.stop();
        // Closed before the caller is told, so the reader sees the end.
        ::close(m_fd);
        m_fd = -1;
        if (m_done)
            m_done(m_written == m_data.size());
        deleteLater();
    }

    int m_fd;
    QByteArray m_data;
    std::function<void(bool)> m_done;
    qsizetype m_written = 0;
    bool m_finished = false;
    QSocketNotifier m_notifier;
    QTimer m_stall;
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
