// The wake-phrase listener: the phrase match in Czech, Slovak and English,
// and the listener's sessions against a scripted recogniser in virtual time
// (restarts, the error back-off and its stop, pause and resume, device
// changes, wake from sleep, reports of old sessions, no model, giving up
// and listening again once a microphone is back).
#include "input/WakePhraseListener.h"

#include "base/Clock.h"
#include "core/services/DictationControl.h"
#include "core/store/AppState.h"
#include "platform/SleepWakeMonitor.h"
#include "platform/SpeechRecognizer.h"
#include "platform/SettingsStore.h"
#include "support/FakeAudioInput.h"
#include "support/FakeLocalWhisperService.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

// ---- the phrase ----

struct MatchCase {
    const char* phrase;
    const char* transcript;
    bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os)
{
    const auto visible = [](const char* text) { return QString::fromUtf8(text).replace(QLatin1Char('\n'), QLatin1String("\\n")).toStdString(); };
    *os << '"' << visible(c.phrase) << "\" in \"" << visible(c.transcript) << '"';
}

class WakePhraseMatch : public ::testing::TestWithParam<MatchCase> { };

TEST_P(WakePhraseMatch, AsTheListenerHearsIt)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(WakePhraseListener::matchesWakePhrase(u(c.transcript), u(c.phrase)), c.matches)
        << c.phrase << " in: " << c.transcript;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WakePhraseMatch,
    ::testing::Values(
        // Czech, the default phrase: case and diacritics do not matter.
        MatchCase { "spusť diktování", "spusť diktování", true }, MatchCase { "spusť diktování", "No tak SPUSŤ DIKTOVÁNÍ", true },
        MatchCase { "spusť diktování", "spust diktovani", true },
        // Inflected forms through the stems, which must come in order.
        MatchCase { "spusť diktování", "Prosím spustit diktování.", true },
        MatchCase { "spusť diktování", "Spusťte diktováni", true },
        MatchCase { "spusť diktování", "diktování spusť", false },
        MatchCase { "spusť diktování", "Dobrý den, jak se máte?", false },
        // Only the tail counts: 2 × 15 + 20 = 50 characters.
        MatchCase { "spusť diktování",
                    "spusť diktování a pak jsem mluvil ještě dlouho o něčem úplně jiném, co s tím nesouvisí", false },
        MatchCase { "spusť diktování", "Tohle je dlouhá věta, která vede k tomu, abych řekl: spusť diktování", true },
        // Slovak.
        MatchCase { "spusti diktovanie", "Prosím, spusti diktovanie", true },
        MatchCase { "spusti diktovanie", "SPUSTITE DIKTOVANIE!", true },
        MatchCase { "spusti diktovanie", "zastav diktovanie", false },
        // English.
        MatchCase { "start dictation", "Okay, start dictation.", true },
        MatchCase { "start dictation", "starting the dictations", true },
        MatchCase { "start dictation", "dictation started", false },
        // A single word needs the whole word in the tail; no stems.
        MatchCase { "počítači", "Ahoj POČÍTAČI", true }, MatchCase { "počítači", "počítač", false },
        // A blank phrase never matches.
        MatchCase { "", "cokoli", false }, MatchCase { "  \n", "  \n", false }));

TEST(WakePhraseDelay, ErrorsBackOffUpToThirtySeconds)
{
    EXPECT_EQ(WakePhraseListener::errorRestartDelay(1), Milliseconds(500));
    EXPECT_EQ(WakePhraseListener::errorRestartDelay(2), Milliseconds(1000));
    EXPECT_EQ(WakePhraseListener::errorRestartDelay(3), Milliseconds(2000));
    EXPECT_EQ(WakePhraseListener::errorRestartDelay(4), Milliseconds(4000));
    EXPECT_EQ(WakePhraseListener::errorRestartDelay(12), Milliseconds(30000));
}

// ---- the listener ----

class ModelOnDisk : public test::FakeLocalWhisperService {
public:
    std::optional<QString> shortPhraseModelFile() const override { return file; }
    std::optional<QString> file = QStringLiteral("/models/ggml-small.bin");
};

class RecordingEngine : public DictationControl {
public:
    void requestStopDictation() override { }
    QCoro::Task<> startDictation(bool) override
    {
        ++starts;
        co_return;
    }
    void tellVoiceActivationStopped(bool modelFailed) override
    {
        told << (modelFailed ? QStringLiteral("model") : QStringLiteral("microphone"));
    }
    int starts = 0;
    // The failures the user was told of, by what failed.
    QStringList told;
};

class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        store.setVoiceActivationEnabled(true);
        logs.clear();
    }
    void advance(double seconds) { clock.advance(Clock::seconds(seconds)); }
    static void settle() { VirtualClock::settle(); }
    // The recogniser fails the running session `times` times, each restart after its back-off.
    void failRunning() { recognizer.fail(RecognitionError::audioFailed, QStringLiteral("device busy")); }

    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    ModelOnDisk whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    FakeSpeechRecognizer recognizer;
    ScopedInstall<SpeechRecognizer> installRecognizer { recognizer };
    ManualSleepWakeMonitor sleepWake;
    ScopedInstall<SleepWakeMonitor> installSleepWake { sleepWake };
    RecordingEngine engine;
    ScopedInstall<DictationControl> installEngine { engine };
    test::FakeAudioInput microphones;
    ScopedInstall<AudioInput> installMicrophones { microphones };
    test::LogCapture logs;
    WakePhraseListener listener;
};

TEST_F(Listener, StartsOnlyWhenSwitchedOnAndOnlyOnce)
{
    store.setVoiceActivationEnabled(false);
    listener.startListening();
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(recognizer.starts, 0);

    store.setVoiceActivationEnabled(true);
    listener.startListening();
    listener.startListening();
    EXPECT_TRUE(listener.isListening());
    EXPECT_EQ(recognizer.starts, 1);
    EXPECT_EQ(recognizer.lastRequest.modelPath, QStringLiteral("/models/ggml-small.bin"));
    EXPECT_EQ(recognizer.lastRequest.language, QStringLiteral("cs"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[VoiceActivation] Already listening, ignoring startListening()")));
}

TEST_F(Listener, WithoutAModelItSaysSoInsteadOfListening)
{
    whisper.file.reset();
    recognizer.available = false;
    listener.startListening();
    EXPECT_FALSE(listener.isListening());
    EXPECT_FALSE(listener.isRecognizerAvailable());
    EXPECT_EQ(recognizer.starts, 0);
    advance(60);
    EXPECT_EQ(recognizer.starts, 0) << "nothing retries without a model";

    whisper.file = QStringLiteral("/models/ggml-small.bin");
    recognizer.available = true;
    listener.startListening();
    EXPECT_TRUE(listener.isListening());
    EXPECT_TRUE(listener.isRecognizerAvailable());
}

// Switched on without a model, the listener waits for one: the download the
// card offered starts it, and no later model list change starts it again once
// it was switched off or is listening.
TEST_F(Listener, AModelDownloadedWhileSwitchedOnStartsListening)
{
    whisper.file.reset();
    recognizer.available = false;
    listener.startListening();
    ASSERT_FALSE(listener.isRecognizerAvailable());
    EXPECT_FALSE(listener.isSwitchedOn()) << "on without a model listens to nothing";

    whisper.file = QStringLiteral("/models/ggml-small.bin");
    recognizer.available = true;
    whisper.setDownloadedModels({ WhisperModelSize::small });
    EXPECT_TRUE(listener.isListening());
    EXPECT_TRUE(listener.isSwitchedOn());
    EXPECT_EQ(recognizer.starts, 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("[VoiceActivation] A model was downloaded, starting listening...")));
    whisper.setDownloadedModels({ WhisperModelSize::small, WhisperModelSize::medium });
    EXPECT_EQ(recognizer.starts, 1) << "already listening";

    // Switched off before the download ended: nothing starts.
    listener.stopListening();
    store.setVoiceActivationEnabled(true);
    recognizer.available = false;
    listener.startListening();
    store.setVoiceActivationEnabled(false);
    recognizer.available = true;
    whisper.setDownloadedModels({ WhisperModelSize::medium });
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(recognizer.starts, 1);
}

TEST_F(Listener, TheWakePhraseHandsTheMicrophoneToADictation)
{
    listener.startListening();
    const quint64 session = listener.session();
    recognizer.hear(u("no tak spusť"), false);
    EXPECT_EQ(listener.lastHeardText(), u("no tak spusť"));
    recognizer.hear(u("no tak spusť diktování"), false);
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(recognizer.running, 0u) << "the session was stopped";
    EXPECT_GE(recognizer.stops, 1);
    EXPECT_EQ(engine.starts, 0);
    advance(0.2);
    settle();
    EXPECT_EQ(engine.starts, 1);
    EXPECT_TRUE(logs.contains(u("[VoiceActivation] ✅ Wake phrase detected (22 chars)")));

    // Reports of the stopped session no longer count.
    recognizer.hear(u("spusť diktování"), true, session);
    advance(1);
    EXPECT_EQ(engine.starts, 1);
    EXPECT_FALSE(listener.isListening());

    // The engine asks for the resume when the dictation is over.
    listener.scheduleResumeAfterDictation();
    advance(0.9);
    EXPECT_FALSE(listener.isListening());
    advance(0.1);
    EXPECT_TRUE(listener.isListening());
    EXPECT_EQ(recognizer.starts, 2);
}

TEST_F(Listener, AFinalResultOrANormalEndStartsTheNextSession)
{
    listener.startListening();
    recognizer.hear(QStringLiteral("dobrý den"), true);
    advance(0.4);
    EXPECT_EQ(recognizer.starts, 1);
    advance(0.1);
    EXPECT_EQ(recognizer.starts, 2);

    recognizer.fail(RecognitionError::sessionEnded, QStringLiteral("nothing more"));
    advance(0.5);
    EXPECT_EQ(recognizer.starts, 3);
    EXPECT_EQ(listener.consecutiveErrors(), 0);
    EXPECT_TRUE(listener.isListening());
}

TEST_F(Listener, ErrorsRestartAfterGrowingPausesAndTheFifthStopsListening)
{
    listener.startListening();
    const double expectedPauses[] = { 0.5, 1, 2, 4 };
    for (double pause : expectedPauses) {
        const int before = recognizer.starts;
        failRunning();
        advance(pause - 0.05);
        EXPECT_EQ(recognizer.starts, before) << "still waiting " << pause;
        advance(0.05);
        EXPECT_EQ(recognizer.starts, before + 1) << "restarted after " << pause;
    }
    failRunning();
    EXPECT_FALSE(listener.isListening());
    EXPECT_TRUE(logs.contains(QStringLiteral("[VoiceActivation] Too many consecutive errors (5), stopping")));
    advance(60);
    EXPECT_EQ(recognizer.starts, 5);
    // Stopped for good, it says so, and the switches no longer claim it listens.
    EXPECT_TRUE(listener.hasGivenUp());
    EXPECT_FALSE(listener.isSwitchedOn());
    EXPECT_EQ(engine.told, QStringList { QStringLiteral("microphone") });
}

TEST_F(Listener, AResultBetweenErrorsStartsTheCountAfresh)
{
    listener.startListening();
    failRunning();
    advance(0.5);
    failRunning();
    advance(1);
    EXPECT_EQ(listener.consecutiveErrors(), 2);
    recognizer.hear(QStringLiteral("ahoj"), false);
    EXPECT_EQ(listener.consecutiveErrors(), 0);
    failRunning();
    EXPECT_TRUE(logs.contains(QStringLiteral("[VoiceActivation] Scheduling restart after error (attempt 1, delay 0.5s)")));
}

TEST_F(Listener, AFailedFirstStartIsNotRetriedButTold)
{
    recognizer.startFailure = QStringLiteral("no microphone");
    listener.startListening();
    EXPECT_FALSE(listener.isListening());
    advance(60);
    EXPECT_EQ(recognizer.starts, 1);
    EXPECT_TRUE(listener.hasGivenUp());
    EXPECT_FALSE(listener.isSwitchedOn());
    EXPECT_EQ(engine.told, QStringList { QStringLiteral("microphone") });
}

// Listening that stops for good (the microphone pulled out, a damaged model)
// is told once, by what failed, and comes back by itself when a microphone
// is plugged in; a change that leaves no microphone, or that comes while the
// switch is off, starts nothing.
TEST_F(Listener, AfterGivingUpItListensAgainWhenAMicrophoneComesBack)
{
    struct Case {
        const char* name;
        int code; // of the failures of the running sessions
        bool startsFail; // the microphone is gone: starts fail as well
        const char* told;
    };
    const Case cases[] = {
        { "microphone removed", RecognitionError::audioFailed, true, "microphone" },
        { "damaged model", RecognitionError::modelFailed, false, "model" },
    };
    const AudioInputDevice usb { QStringLiteral("usb-mic"), QStringLiteral("USB Microphone"), true };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.told.clear();
        recognizer.startFailure.clear();
        store.setVoiceActivationEnabled(true);
        listener.startListening();
        ASSERT_TRUE(listener.isListening());
        if (c.startsFail) {
            recognizer.startFailure = QStringLiteral("no microphone");
            microphones.setDevices({});
        }
        recognizer.fail(c.code, QStringLiteral("it broke"));
        for (int error = 1; error < WakePhraseListener::maxConsecutiveErrors; ++error) {
            advance(WakePhraseListener::errorRestartDelay(error).count() / 1000.0);
            if (!c.startsFail)
                recognizer.fail(c.code, QStringLiteral("it broke again"));
        }
        ASSERT_TRUE(listener.hasGivenUp());
        EXPECT_FALSE(listener.isListening());
        EXPECT_FALSE(listener.isSwitchedOn());
        EXPECT_EQ(engine.told, QStringList { QString::fromLatin1(c.told) });
        EXPECT_TRUE(logs.contains(QStringLiteral("[VoiceActivation] Gave up listening until a microphone is connected")));

        // A dictation's end does not start it again, nor does a change that leaves no microphone.
        const int starts = recognizer.starts;
        listener.scheduleResumeAfterDictation();
        advance(2);
        microphones.setDevices({});
        advance(60);
        EXPECT_EQ(recognizer.starts, starts);
        EXPECT_FALSE(listener.isListening());

        // The microphone is back (and the model works again).
        recognizer.startFailure.clear();
        microphones.setDevices({ usb });
        EXPECT_TRUE(listener.isListening());
        EXPECT_FALSE(listener.hasGivenUp());
        EXPECT_TRUE(listener.isSwitchedOn());
        EXPECT_EQ(recognizer.starts, starts + 1);
        EXPECT_EQ(engine.told.size(), 1) << "told once";
        listener.stopListening();
    }

    // Switched off after it gave up: a microphone plugged in starts nothing.
    recognizer.startFailure = QStringLiteral("no microphone");
    listener.startListening();
    ASSERT_TRUE(listener.hasGivenUp());
    store.setVoiceActivationEnabled(false);
    listener.stopListening();
    EXPECT_FALSE(listener.hasGivenUp());
    recognizer.startFailure.clear();
    const int starts = recognizer.starts;
    microphones.setDevices({ usb });
    EXPECT_EQ(recognizer.starts, starts);
    EXPECT_FALSE(listener.isListening());
}

TEST_F(Listener, SwitchedOffWhileARestartWaitsItEndsOff)
{
    listener.startListening();
    failRunning();
    store.setVoiceActivationEnabled(false);
    advance(1);
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(recognizer.starts, 1);
}

TEST_F(Listener, AResumeWhileListeningOrSwitchedOffDoesNothing)
{
    listener.startListening();
    listener.scheduleResumeAfterDictation();
    advance(2);
    EXPECT_EQ(recognizer.starts, 1);

    listener.stopListening();
    store.setVoiceActivationEnabled(false);
    listener.scheduleResumeAfterDictation();
    advance(2);
    EXPECT_EQ(recognizer.starts, 1);
    EXPECT_FALSE(listener.isListening());
}

TEST_F(Listener, ADeviceChangeRestartsTheSession)
{
    listener.startListening();
    emit recognizer.audioConfigurationChanged(recognizer.running);
    advance(0.3);
    EXPECT_EQ(recognizer.starts, 2);
    emit recognizer.audioConfigurationChanged(12345); // not ours
    advance(1);
    EXPECT_EQ(recognizer.starts, 2);
}

TEST_F(Listener, WakeFromSleepStartsAfreshAfterTwoSeconds)
{
    listener.startListening();
    for (int i = 0; i < 4; ++i) {
        failRunning();
        advance(WakePhraseListener::errorRestartDelay(i + 1).count() / 1000.0);
    }
    sleepWake.simulateWake();
    settle();
    EXPECT_FALSE(listener.isListening());
    advance(2);
    EXPECT_TRUE(listener.isListening());
    EXPECT_EQ(listener.consecutiveErrors(), 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("[VoiceActivation] System woke up, restarting listening...")));
}

TEST_F(Listener, PausedForADictationItListensToNothing)
{
    listener.startListening();
    listener.pauseForDictation();
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(recognizer.running, 0u);
    EXPECT_TRUE(listener.lastHeardText().isEmpty());
}

} // namespace
