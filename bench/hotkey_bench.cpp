// The trigger-key monitor: how long a key event takes to become a gesture
// decision (goal: at most 1 ms), and how often the monitor wakes the program
// while no key is pressed (goal: never).
//
// The decision is measured on a keyboard fed by hand, in virtual time (the
// debounce needs time to pass between events, which is not measured). The
// idle wake-ups are counted on the X server's keyboard when a display is
// there (run under tests/support/with-xvfb.sh), else on the keyboard fake.
#include "base/Clock.h"
#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "input/HotKeyManager.h"
#include "platform/AppShell.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/NetworkMonitor.h"
#include "platform/SecretStore.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SettingsStore.h"
#include "platform/X11Connection.h"
#include "../tests/support/QuietShell.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

using namespace parlen;

namespace {

// The settings and services the monitor reads, in memory.
struct Environment {
    Environment()
    {
        FileLogger::shared().setPrintToStandardOutput(false);
        defaults.setValue(QStringLiteral("transcriptionMode"), QStringLiteral("standard"));
        store.start();
    }
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    test::QuietShell shell;
    ScopedInstall<AppShell> installShell { shell };
    FakeNetworkMonitorFactory network;
    ScopedInstall<NetworkMonitorFactory> installNetwork { network };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    AppState store;
    ScopedInstall<AppState> installStore { store };
};

void BM_KeyEventToGestureDecision(benchmark::State& state)
{
    Environment environment;
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    FakeGlobalKeyMonitor keyboard;
    ScopedInstall<GlobalKeyMonitor> installKeyboard { keyboard };
    HotKeyManager monitor;
    monitor.startMonitoring();
    const quint64 dictationKey = ModifierFlag::command | ModifierFlag::rightCommandKey;

    // A press starts the hold delay, a release 100 ms later cancels it: two decisions.
    for (auto _ : state) {
        keyboard.press(dictationKey);
        state.PauseTiming();
        clock.advance(Milliseconds(100));
        state.ResumeTiming();
        keyboard.release(dictationKey);
        state.PauseTiming();
        clock.advance(Milliseconds(400));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("per item: one key event handled");
    monitor.stopMonitoring();
}
BENCHMARK(BM_KeyEventToGestureDecision)->Unit(benchmark::kMicrosecond);

// Counts what wakes the event loop (timers and socket activity), except
// the timer that ends the measurement.
class WakeUpCounter : public QObject {
public:
    explicit WakeUpCounter(const QObject* ignored) : m_ignored(ignored) { }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_ignored && (event->type() == QEvent::Timer || event->type() == QEvent::SockAct)) {
            ++wakeUps;
            woken << QString::fromLatin1(watched->metaObject()->className());
        }
        return QObject::eventFilter(watched, event);
    }
    int wakeUps = 0;
    QStringList woken;

private:
    const QObject* m_ignored;
};

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleMonitorWakeUps(benchmark::State& state)
{
    Environment environment;
    const bool onX11 = !x11::isWaylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY");
    FakeGlobalKeyMonitor fake;
    std::unique_ptr<ScopedInstall<GlobalKeyMonitor>> installFake;
    if (!onX11)
        installFake = std::make_unique<ScopedInstall<GlobalKeyMonitor>>(fake);
    HotKeyManager monitor;
    monitor.startMonitoring();

    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The store's start-up saves (0.5 s after loading) are not the monitor's.
    end.start(1500);
    loop.exec();

    WakeUpCounter counter(&end);
    QCoreApplication::instance()->installEventFilter(&counter);
    double idleSeconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        QElapsedTimer elapsed;
        elapsed.start();
        end.start(1000);
        loop.exec();
        idleSeconds += double(elapsed.elapsed()) / 1000.0;
        cpu += cpuSeconds() - cpuBefore;
    }
    QCoreApplication::instance()->removeEventFilter(&counter);
    if (!counter.woken.isEmpty())
        fprintf(stderr, "woken: %s\n", qPrintable(counter.woken.join(QLatin1Char(' '))));
    state.counters["wakeups_per_s"] = double(counter.wakeUps) / idleSeconds;
    state.counters["cpu_percent"] = 100.0 * cpu / idleSeconds;
    state.SetLabel(onX11 && GlobalKeyMonitor::shared().isRunning() ? "X11 keyboard" : "keyboard fake (no X display)");
    monitor.stopMonitoring();
}
BENCHMARK(BM_IdleMonitorWakeUps)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The program's folders point into a scratch folder for the run.
    QTemporaryDir home;
    for (const char* variable : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME" }) {
        const QString folder = home.path() + QLatin1Char('/') + QString::fromLatin1(variable).toLower();
        QDir().mkpath(folder);
        qputenv(variable, QFile::encodeName(folder));
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
