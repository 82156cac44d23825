// How long a dictation waits at its end for the OpenAI realtime client: from
// the stop to the final text, against a loopback service that sends the
// transcript of the committed audio 100 ms after the commit (real clock).
#include "transcription/OpenAIRealtimeClient.h"

#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "platform/HttpTransfer.h"
#include "platform/SecretStore.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SettingsStore.h"

#include "support/Coroutines.h"
#include "support/FakeAudioInput.h"
#include "support/FakeWebSocketServer.h"
#include "support/Wait.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

using namespace parlen;

static void BM_StopToFinalText(benchmark::State& state)
{
    QTemporaryDir home;
    qputenv("XDG_DOCUMENTS_DIR", QFile::encodeName(home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    FileLogger::shared().setPrintToStandardOutput(false);

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults(defaults);
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets(secrets);
    KeychainManager keychain;
    ScopedInstall<KeychainManager> installKeychain(keychain);
    AppState store;
    ScopedInstall<AppState> installStore(store);
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub(hub);
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake(sleepWake);
    test::FakeAudioInput mic;
    mic.sampleRate = 48000;
    ScopedInstall<AudioInput> installMic(mic);
    test::FakeWebSocketServer server;
    defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey),
                      QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-bench"));

    int turn = 0;
    server.setTextHandler([&](int c, const QString& text) -> std::optional<QString> {
        const QString type = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString();
        if (type != QLatin1String("input_audio_buffer.commit"))
            return std::nullopt;
        const QString item = QStringLiteral("item_%1").arg(++turn);
        QTimer::singleShot(100, &server, [&server, c, item] {
            server.sendJson(c, { { "type", "input_audio_buffer.committed" }, { "item_id", item } });
            server.sendJson(c, { { "type", "conversation.item.input_audio_transcription.completed" },
                                 { "item_id", item },
                                 { "transcript", "Dobrý den, tady je krátký diktát." } });
        });
        return std::nullopt;
    });

    OpenAIRealtimeClient client;
    const QList<float> speech = test::tone(440, 0.1, mic.sampleRate);
    for (auto _ : state) {
        state.PauseTiming();
        auto started = test::launch(client.startStreaming());
        test::waitUntil([&] { return started->has_value(); });
        if (!started->value_or(Outcome<>::failure(QString()))) {
            state.SkipWithError("the stream did not start");
            break;
        }
        for (int i = 0; i < 20; ++i)
            mic.lastCapture()->feed(speech);
        state.ResumeTiming();

        auto stopped = test::launch(client.stopStreaming());
        test::waitUntil([&] { return stopped->has_value(); }, 5000);
        if (!stopped->has_value() || stopped->value().isEmpty()) {
            state.SkipWithError("no final text");
            break;
        }
    }
    state.SetLabel("service answers 100 ms after the commit");
}
BENCHMARK(BM_StopToFinalText)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
