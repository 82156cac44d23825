// A second dictation right after the first: the wall time from the second
// press of the trigger key to the microphone starting again, while the first
// dictation's recording is still waiting for its transcription at the cloud
// file service.
//
// Goal: at most 1.2 s on an idle machine (the 0.5 s hold delay plus the
// start), whatever the first dictation is doing.
//
// Each iteration starts the program as a returning user (the key in the
// keyring, the file service on loopback, which holds every transcription),
// dictates a spoken phrase into the virtual microphone, lets go, and holds
// the key again a quarter of a second later. The benchmark runs itself on the
// private desktop of tests/support/with-desktop.sh (X display, sound server
// with a microphone, keyring, accessibility bus) unless it already runs on one.
#include "core/system/KeychainManager.h"
#include "platform/QtKeychainSecretStore.h"

#include "audio/VirtualMicrophone.h"
#include "support/FakeHttpServer.h"
#include "support/ParlenProcess.h"
#include "support/Wait.h"

#include "DesktopMain.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

namespace {

using namespace parlen;
using namespace parlen::test;

const QString phrase = QStringLiteral("Dobrý den, toto je zkouška diktování.");
const QString recordingLine = QStringLiteral("[DictationManager] State changed to recording");

bool pressKey(const char* action)
{
    return QProcess::execute(QStringLiteral("xdotool"), { QString::fromLatin1(action), QStringLiteral("Super_R") }) == 0;
}

void BM_SecondPressToRecording(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    if (!writeSpeech(speech, phrase)) {
        state.SkipWithError("espeak-ng and sox make the spoken phrase");
        return;
    }
    // Every recording sent is held unanswered until the iteration ends.
    FakeHttpServer server;
    int transcriptions = 0;
    server.setHandler([&transcriptions](const RecordedRequest& request) -> std::optional<HttpResponse> {
        if (request.path() != "/v1/audio/transcriptions")
            return HttpResponse::text(200, "");
        ++transcriptions;
        return HttpResponse::hold();
    });
    QtKeychainSecretStore keyring;
    if (keyring.write(KeychainManager::serviceName, KeychainManager::openAIAccount, QByteArrayLiteral("sk-bench")).status
        != SecretStatus::ok) {
        state.SkipWithError("the keyring took no key");
        return;
    }
    QSettings settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Parlen/Parlen.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("hasCompletedOnboarding"), true);
    settings.setValue(QStringLiteral("openAIBaseURL"), server.baseUrl().toString());
    settings.setValue(QStringLiteral("transcriptionMode"), QStringLiteral("standard"));
    settings.sync();

    double totalMs = 0;
    double slowestMs = 0;
    for (auto _ : state) {
        transcriptions = 0;
        ParlenProcess parlen;
        if (!parlen.start() || !parlen.waitForLine(QStringLiteral("[AppDelegate] HotKey manager initialized"))) {
            state.SkipWithError("the program did not come up");
            return;
        }
        // The first dictation: hold, speak, let go.
        if (!pressKey("keydown")) {
            state.SkipWithError("xdotool pressed no key");
            return;
        }
        const bool firstRecording = waitUntil([&] { return parlen.count(recordingLine) > 0; }, 30000);
        if (firstRecording) {
            Playback playback(speech);
            playback.waitForEnd();
            waitUntil([] { return false; }, 300);
        }
        pressKey("keyup");
        if (!firstRecording) {
            state.SkipWithError("the first dictation did not start");
            return;
        }
        waitUntil([] { return false; }, 250);

        // The second hold, timed from the press to the microphone starting.
        pressKey("keydown");
        QElapsedTimer sincePress;
        sincePress.start();
        const bool secondRecording = waitUntil([&] { return parlen.count(recordingLine) > 1; }, 30000);
        const qint64 startedAfterMs = sincePress.elapsed();
        pressKey("keyup");
        // The first recording did reach the service and waited there.
        const bool firstHeld = waitUntil([&] { return transcriptions >= 1; }, 30000);
        server.releaseHeld(HttpResponse::json(200, QByteArrayLiteral(R"({"text":""})")));
        parlen.terminate();
        if (!secondRecording || !firstHeld) {
            state.SkipWithError(secondRecording ? "the first recording never reached the service" : "the second dictation did not start");
            return;
        }
        state.SetIterationTime(double(startedAfterMs) / 1000.0);
        totalMs += double(startedAfterMs);
        slowestMs = std::max(slowestMs, double(startedAfterMs));
    }
    state.counters["press_to_recording_ms"] = benchmark::Counter(totalMs, benchmark::Counter::kAvgIterations);
    state.counters["slowest_ms"] = slowestMs;
    state.counters["goal_ms"] = 1200;
}
BENCHMARK(BM_SecondPressToRecording)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return parlen::bench::runOnPrivateDesktop(argc, argv);
}
