// The Soniox streaming client against a loopback service on this computer.
//
// StopToFinalText: from the stop of a stream to its final text, with the
// service answering the finalize command with "<fin>" after 100 ms.
// Goal: at most 150 ms median (the service's 100 ms plus at most 50 ms of ours).
//
// ResampleAndSend: the work for one 20 ms chunk of 48 kHz microphone audio:
// resampled to 16 kHz 16-bit PCM, written to the recording and sent.
#include "core/NotificationHub.h"
#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "platform/SecretStore.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SettingsStore.h"
#include "platform/audio/AudioInput.h"
#include "transcription/soniox/SonioxStreamingService.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cmath>
#include <memory>

using namespace parlen;

namespace {

// The microphone: 48 kHz, fed by the benchmark.
class BenchCapture : public AudioCapture {
public:
    int sampleRate() const override { return 48000; }
    QString deviceId() const override { return QStringLiteral("bench"); }
    void stop() override { stopped = true; }
    void feed(const QList<float>& samples)
    {
        if (!stopped)
            emit samplesCaptured(samples);
    }
    bool stopped = false;
};

class BenchMicrophone : public AudioInput {
public:
    QList<AudioInputDevice> devices() const override { return { { QStringLiteral("bench"), QStringLiteral("Bench"), true } }; }
    Outcome<std::unique_ptr<AudioCapture>> startCapture(const QString&) override
    {
        auto capture = std::make_unique<BenchCapture>();
        last = capture.get();
        return Outcome<std::unique_ptr<AudioCapture>>(std::unique_ptr<AudioCapture>(std::move(capture)));
    }
    BenchCapture* last = nullptr;
};

// The service: accepts every stream and answers a finalize after 100 ms.
class BenchService {
public:
    BenchService()
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [socket](const QString& text) {
                    if (!text.contains(QLatin1String("\"finalize\"")))
                        return;
                    QTimer::singleShot(100, socket, [socket] {
                        socket->sendTextMessage(QStringLiteral(
                            R"({"tokens":[{"text":" hotovo","is_final":true},{"text":"<fin>","is_final":true}]})"));
                    });
                });
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort()); }

    QWebSocketServer server { QStringLiteral("soniox-bench"), QWebSocketServer::NonSecureMode };
};

QList<float> tone(int samples, int rate)
{
    QList<float> out(samples);
    for (int i = 0; i < samples; ++i)
        out[i] = float(0.5 * std::sin(2.0 * M_PI * 440.0 * i / rate));
    return out;
}

template <typename T>
T wait(const std::shared_ptr<std::optional<T>>& result)
{
    while (!result->has_value())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return std::move(**result);
}

template <typename T>
QCoro::Task<> keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    *out = co_await std::move(task);
}

template <typename T>
std::shared_ptr<std::optional<T>> launch(QCoro::Task<T> task)
{
    auto out = std::make_shared<std::optional<T>>();
    keep(std::move(task), out);
    return out;
}

struct Setup {
    Setup()
    {
        defaults.setValue(QStringLiteral("sonioxBaseURL"), service.url());
        keychain.save(KeychainManager::sonioxAccount, QStringLiteral("bench-key"));
    }
    void start()
    {
        const Outcome<> started = wait(launch(client.startStreaming(std::nullopt)));
        if (!started)
            qFatal("the stream did not start: %s", qPrintable(started.error()));
    }

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain { keychain };
    AppState state;
    ScopedInstall<AppState> installState { state };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    BenchMicrophone microphone;
    ScopedInstall<AudioInput> installMicrophone { microphone };
    BenchService service;
    SonioxStreamingService client;
};

void BM_StopToFinalText(benchmark::State& state)
{
    Setup setup;
    const QList<float> speech = tone(48000 / 2, 48000);
    for (auto _ : state) {
        setup.start();
        setup.microphone.last->feed(speech);
        QElapsedTimer timer;
        timer.start();
        const QString text = wait(launch(setup.client.stopStreaming()));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        if (text != QLatin1String("hotovo"))
            state.SkipWithError("wrong final text");
        if (const std::optional<QUrl> recording = setup.client.currentRecordingURL())
            QFile::remove(recording->toLocalFile());
    }
}
BENCHMARK(BM_StopToFinalText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_ResampleAndSend(benchmark::State& state)
{
    Setup setup;
    setup.start();
    const QList<float> chunk = tone(960, 48000); // 20 ms
    int chunks = 0;
    for (auto _ : state) {
        setup.microphone.last->feed(chunk);
        if (++chunks % 50 == 0) {
            // Let the socket write what is queued, outside the measurement.
            state.PauseTiming();
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(chunks);
    wait(launch(setup.client.stopStreaming()));
    if (const std::optional<QUrl> recording = setup.client.currentRecordingURL())
        QFile::remove(recording->toLocalFile());
}
BENCHMARK(BM_ResampleAndSend)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Recordings and settings of the benchmark stay in a folder of its own.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/state")).toUtf8());
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
