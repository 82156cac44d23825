#pragma once
// What the test windows share: answers on standard output, the "ready" line
// once the window is on screen, and commands read from standard input one
// line at a time (the program quits when its input closes).

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace parlen::target {

inline void answer(const QByteArray& line)
{
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Prints "ready <window id> <process id>" as soon as `window` is exposed.
inline void announceWhenReady(QWidget& window, QTimer& timer)
{
    QObject::connect(&timer, &QTimer::timeout, [&window, &timer] {
        if (window.windowHandle() && window.windowHandle()->isExposed()) {
            timer.stop();
            answer("ready " + QByteArray::number(quint64(window.winId())) + ' ' + QByteArray::number(qint64(getpid())));
        }
    });
    timer.start(10);
}

// Hands each line of standard input (trimmed) to `handle`.
class CommandReader {
public:
    explicit CommandReader(std::function<void(const QByteArray& line)> handle)
        : m_handle(std::move(handle)), m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&m_input, &QSocketNotifier::activated, [this] { read(); });
    }

private:
    void read()
    {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            m_input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        m_pending.append(buffer, n);
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            m_handle(line);
        }
    }

    std::function<void(const QByteArray&)> m_handle;
    QSocketNotifier m_input;
    QByteArray m_pending;
};

} // namespace parlen::target
