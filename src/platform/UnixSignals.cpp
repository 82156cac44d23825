#include "platform/UnixSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace parlen {

namespace {
int g_signalFds[2] = { -1, -1 };
std::atomic<bool> g_terminationRequested { false };
// The application's quit has begun (its aboutToQuit went out).
bool g_quitUnderWay = false;

void handleSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] auto written = ::write(g_signalFds[0], &byte, 1);
}
} // namespace

void quitOnTerminationSignals()
{
    if (g_signalFds[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { g_quitUnderWay = true; });
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        char byte = 0;
        [[maybe_unused]] auto n = ::read(g_signalFds[1], &byte, 1);
        g_terminationRequested = true;
        if (g_quitUnderWay) {
            notifier->setEnabled(false);
            return;
        }
        requestQuit();
    });
    struct sigaction action {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // The end of a session sends SIGHUP right after SIGTERM (logind), and a
    // closed terminal that started the program sends it alone.
    ::sigaction(SIGHUP, &action, nullptr);
}

void requestQuit()
{
    g_terminationRequested = true;
    // Once the quit is under way, another one would end the waits of the
    // quit itself (a dictation being finished) with their loops.
    if (g_quitUnderWay)
        return;
    // Before the main loop runs a quit does nothing: the request stays for
    // the start to carry out, and later requests are still heard.
    QCoreApplication::quit();
}

bool terminationRequested()
{
    return g_terminationRequested;
}

} // namespace parlen
