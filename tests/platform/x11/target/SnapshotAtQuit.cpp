// The program's clipboard snapshot in a process of its own, for a test of
// what a quit does to a reading under way. Started, it takes the snapshot
// and prints "ready 0 <process id>". A line "quit" on its standard input
// quits the application, as the program's quit does; so does the end of its
// standard input.

#include "platform/Clipboard.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QByteArray& line)
{
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

QCoro::Task<> takeSnapshot(parlen::Clipboard& clipboard)
{
    co_await clipboard.snapshotInBackground();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    parlen::QtClipboard clipboard;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0)
            pending.append(buffer, n);
        if (n <= 0 || pending.contains("quit\n")) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    takeSnapshot(clipboard);
    say("ready 0 " + QByteArray::number(qint64(getpid())));
    return app.exec();
}
