// Whole Soniox dictations through the engine, with the real streaming client
// talking to a loopback service that speaks the Soniox protocol: the text
// lands in the focused window, the recording in the history, a translation
// skips the preset, the service's refusal reaches the user, and the text
// limit ends the dictation.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/DiskFullNotice.h"
#include "input/TempAudioCleaner.h"
#include "transcription/soniox/SonioxStreamingService.h"
#include "base/Files.h"

#include "support/FakeAudioInput.h"
#include "support/FakeSonioxServer.h"
#include "support/FullDisk.h"
#include "support/ScopedEnvironment.h"
#include "support/PromptingKeyring.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace parlen;
using namespace parlen::test;
using namespace std::chrono_literals;

namespace {

class SonioxDictationTest : public DictationTest {
protected:
    void SetUp() override
    {
        DictationTest::SetUp();
        soniox.useFor(defaults);
        mic.sampleRate = 48000;
        client = std::make_unique<SonioxStreamingService>();
        installClient = std::make_unique<ScopedInstall<SonioxService>>(*client);
        withKeys(true, true);
        setMode(QStringLiteral("soniox"));
    }

    void TearDown() override
    {
        DictationTest::TearDown();
        installClient.reset();
        client.reset();
        for (const QUrl& url : audioHistory.saved)
            QFile::remove(url.toLocalFile());
    }

    // Starts a dictation and waits until its stream runs.
    void startStreaming()
    {
        engine->startDictation(false);
        ASSERT_TRUE(waitUntil([&] { return client->isStreaming() && engine->state() == S::recording; }));
        ASSERT_TRUE(soniox.waitForConfig(soniox.connectionCount() - 1));
        settle();
    }

    // The user stops; the service answers the finalize after 100 ms; the
    // engine then runs until it is idle again.
    void stopAndFinish()
    {
        engine->stopDictation();
        settle();
        ASSERT_TRUE(soniox.waitForCommand(soniox.connectionCount() - 1, QStringLiteral("finalize")));
        clock.advance(100ms);
        runUntilIdle();
    }

    void runUntilIdle()
    {
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(10ms);
            return engine->state() == S::idle;
        }));
    }

    // The keys are stored in the installed keyring, which asks to be unlocked when one is read.
    void storeKeysBehindThePrompt()
    {
        ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key")));
        ASSERT_TRUE(keychain.save(KeychainManager::openAIAccount, QStringLiteral("sk-openai")));
    }
    // Speaks `seconds` into the microphone that records while the keyring asks.
    void speakWhileTheKeyringAsks(const test::PromptingKeyring& keyring, double seconds)
    {
        ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1 && mic.lastCapture() && !mic.lastCapture()->isStopped(); }))
            << "the microphone records while the keyring asks";
        mic.lastCapture()->feed(tone(440, seconds, 48000));
        advance(seconds);
        settle();
    }
    // Lets the stream come up and be finalized once the key is there, until the engine is idle.
    void runUntilFinalizedAndIdle()
    {
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(10ms);
            return soniox.commandCount(0, QStringLiteral("finalize")) >= 1 && engine->state() == S::idle;
        })) << logs.messages().join(u'\n').toStdString();
    }

    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    FakeSonioxServer soniox;
    std::unique_ptr<SonioxStreamingService> client;
    std::unique_ptr<ScopedInstall<SonioxService>> installClient;
};

TEST_F(SonioxDictationTest, TheSpokenTextIsPastedAndTheRecordingKept)
{
    startStreaming();
    mic.lastCapture()->feed(tone(440, 1.0, 48000));
    soniox.sendTokens(0, { { QStringLiteral(" Posílám"), true }, { QStringLiteral(" zprávu"), false } });
    ASSERT_TRUE(waitUntil([&] { return client->partialText() == QStringLiteral("Posílám zprávu"); }));
    advance(2.0);

    soniox.tokensOnFinalize = { { QStringLiteral(" zprávu."), true } };
    stopAndFinish();
    EXPECT_EQ(pasted, QStringList { QStringLiteral("Posílám zprávu.") });
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().transcriptionModel.value_or(QString()), QStringLiteral("Soniox"));
    // The recording handed to the history is the whole stream, already written.
    ASSERT_EQ(audioHistory.saved.size(), 1u);
    EXPECT_EQ(std::optional<QUrl>(audioHistory.saved[0]), client->currentRecordingURL());
    EXPECT_EQ(QFile(audioHistory.saved[0].toLocalFile()).size(), 44 + 32000);
    EXPECT_FALSE(client->isStreaming());
    EXPECT_TRUE((!mic.lastCapture() || mic.lastCapture()->isStopped()));
}

TEST_F(SonioxDictationTest, ATranslatingPresetGetsTheTranslationAndSkipsTheRewrite)
{
    Preset preset;
    preset.name = QStringLiteral("Do angličtiny");
    preset.systemPrompt = QStringLiteral("Rewrite it.");
    preset.translationTargetLanguage = QStringLiteral("en");
    store.selectPreset(preset, false);
    store.setSonioxPreviewEnabled(true);

    startStreaming();
    EXPECT_EQ(soniox.config(0).value(QStringLiteral("translation")).toObject().value(QStringLiteral("target_language")).toString(),
              QStringLiteral("en"));
    mic.lastCapture()->feed(tone(440, 1.0, 48000));
    soniox.sendTokens(0, { { QStringLiteral(" Děkuji za zprávu."), true, QStringLiteral("original") },
                           { QStringLiteral(" Thank you for the message."), true, QStringLiteral("translation") } });
    ASSERT_TRUE(waitUntil([&] { return !client->partialText().isEmpty(); }));
    advance(1.0);
    stopAndFinish();
    EXPECT_EQ(pasted, QStringList { QStringLiteral("Thank you for the message.") });
    EXPECT_TRUE(rewriter.calls.empty()) << "a translation is not rewritten";
}

TEST_F(SonioxDictationTest, ARefusedModelShowsTheUserWhichSettingToChange)
{
    soniox.models = { QStringLiteral("stt-rt-v7") };
    engine->startDictation(false);
    // The stream starts, then the service refuses its configuration.
    ASSERT_TRUE(waitUntil([&] { return engine->state() == S::error; }));
    EXPECT_EQ(soniox.connectionCount(), 1);
    const QString expected = L(LocalizedString::errorSonioxModelRefused).arg(QStringLiteral("stt-rt-v6"));
    EXPECT_EQ(engine->errorMessage(), expected);
    ASSERT_FALSE(panel.shown.empty());
    EXPECT_EQ(panel.shown.back().message, expected);
    EXPECT_FALSE(client->isStreaming());
    EXPECT_TRUE((!mic.lastCapture() || mic.lastCapture()->isStopped()));
    runUntilIdle();
    EXPECT_TRUE(pasted.isEmpty());
}

TEST_F(SonioxDictationTest, TheTextLimitEndsTheDictationWithAllOfItsText)
{
    startStreaming();
    mic.lastCapture()->feed(tone(440, 1.0, 48000));
    advance(1.0);
    soniox.sendTokens(0, { { QString(10000, u'a'), true } });
    // The engine stops on its own and waits for the service's last words.
    ASSERT_TRUE(soniox.waitForCommand(0, QStringLiteral("finalize")));
    clock.advance(100ms);
    runUntilIdle();
    ASSERT_EQ(pasted.size(), 1);
    EXPECT_EQ(pasted[0].size(), 10000);
}

// The stream's recording is written as it comes to the private temporary
// folder; here that folder's disk fills up after the first second, for a
// second or for the rest of the dictation.
TEST_F(SonioxDictationTest, ARecordingCutByAFullDiskIsToldAndNeverKeptAsTheWholeDictation)
{
    for (const bool roomComesBack : { true, false }) {
        SCOPED_TRACE(roomComesBack ? "room again after a second" : "full to the end");
        FullDisk disk;
        PARLEN_REQUIRE_FULL_DISK(disk);
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", QFile::encodeName(disk.path()));
        DiskFullNotice notice;
        ScopedInstall<DiskFullNotice> installNotice { notice };
        toasts.errors.clear();
        toasts.errorMessages.clear();
        pasted.clear();
        audioHistory.saved.clear();
        logs.clear();

        startStreaming();
        mic.lastCapture()->feed(tone(440, 1.0, 48000));
        advance(1.0);
        settle();
        disk.fill();
        mic.lastCapture()->feed(tone(440, 1.0, 48000));
        advance(1.0);
        settle();
        if (roomComesBack)
            disk.makeRoom();
        mic.lastCapture()->feed(tone(440, 1.0, 48000));
        advance(1.0);
        settle();
        soniox.tokensOnFinalize = { { QStringLiteral(" Nahrávka se nevešla."), true } };
        stopAndFinish();

        // (The second dictation follows the first one's text with a space.)
        ASSERT_EQ(pasted.size(), 1) << "the text still arrives";
        EXPECT_EQ(pasted.first().trimmed(), QStringLiteral("Nahrávka se nevešla."));
        ASSERT_FALSE(store.history().isEmpty());
        EXPECT_EQ(store.history().first().originalText, QStringLiteral("Nahrávka se nevešla."));
        // Whatever audio the history got is the whole dictation; anything less is told.
        for (const QUrl& saved : audioHistory.saved)
            EXPECT_EQ(QFile(saved.toLocalFile()).size(), 44 + 3 * 32000) << "kept as if whole";
        if (audioHistory.saved.empty()) {
            EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::diskFullTitle) });
            ASSERT_EQ(toasts.errorMessages.size(), 1);
            EXPECT_TRUE(toasts.errorMessages.first().contains(L(LocalizedString::diskFullRecording)));
            EXPECT_FALSE(client->currentRecordingURL().has_value());
            EXPECT_FALSE(logged(QStringLiteral("✅ Saved"))) << logs.messages().join(QLatin1Char('\n')).toStdString();
        }
        // No temporary recording is left for the next start to take for an interrupted dictation.
        EXPECT_TRUE(QDir(disk.filePath(QStringLiteral("parlen"))).entryList(QDir::Files).isEmpty());
        store.clearHistory();
    }
}

TEST_F(SonioxDictationTest, ADictationStartedWhileTheKeyringAsksIsTranscribedWholeOverOneSocket)
{
    // The key is stored, and the keyring asks to be unlocked when it is read.
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_TRUE(keychain.save(KeychainManager::sonioxAccount, QStringLiteral("soniox-key")));

    // The key press opens the early connection, the hold delay ends and the
    // dictation starts: both wait for the key, and the microphone records.
    auto early = client->startEarlyConnection();
    engine->startDictation(false);
    ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1 && mic.lastCapture(); }));
    // Spoken while the prompt is open: longer than the early pre-buffer's 3 s.
    mic.lastCapture()->feed(tone(440, 5.0, 48000));
    keyring.unlock();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return client->isStreaming() && engine->state() == S::recording;
    }));
    ASSERT_TRUE(soniox.waitForConfig(0));
    settle();
    mic.lastCapture()->feed(tone(440, 1.0, 48000));
    advance(1.0);
    soniox.tokensOnFinalize = { { QStringLiteral("Všechno, co zaznělo."), true } };
    stopAndFinish();

    EXPECT_EQ(pasted, QStringList { QStringLiteral("Všechno, co zaznělo.") });
    EXPECT_EQ(soniox.connectionCount(), 1) << "one socket for the dictation";
    EXPECT_EQ(soniox.audio(0).size(), 6 * 32000) << "the speech from before the key came went out whole";
    EXPECT_TRUE(panel.shown.empty());
    EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
}

// The key let go while the keyring still asks (its daemon slow, or its
// unlock prompt open), and the keyring answering two seconds later.
TEST_F(SonioxDictationTest, ADictationLetGoBeforeTheKeyringAnswersIsTranscribedWhole)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
    auto early = client->startEarlyConnection();
    engine->startDictation(false);
    ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 3.0));
    engine->stopDictation();
    settle();
    EXPECT_TRUE(mic.lastCapture()->isStopped()) << "nothing is recorded with the key up";
    advance(2.0);
    soniox.tokensOnFinalize = { { QStringLiteral("Všechno, co zaznělo."), true } };
    keyring.unlock();
    ASSERT_NO_FATAL_FAILURE(runUntilFinalizedAndIdle());

    EXPECT_EQ(pasted, QStringList { QStringLiteral("Všechno, co zaznělo.") });
    EXPECT_FALSE(logged(QStringLiteral("Recording too short")));
    EXPECT_EQ(soniox.connectionCount(), 1);
    EXPECT_EQ(soniox.audio(0).size(), 3 * 32000) << "the speech from before the release went out whole";
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, QStringLiteral("Všechno, co zaznělo."));
    EXPECT_NEAR(store.history().first().durationSeconds, 3.0, 0.05) << "from the start to the release";
    EXPECT_EQ(keyring.readsOnInterfaceThread(), 0);
}

// Hands-free (a double tap of the dictation key) while the keyring asks: the
// tap that ends the recording comes before the key.
TEST_F(SonioxDictationTest, AHandsFreeDictationStoppedBeforeTheKeyringAnswersIsTranscribedWhole)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
    hotKeys.startMonitoring();
    settle();
    constexpr quint64 dictationKey = ModifierFlag::command | ModifierFlag::rightCommandKey;
    const auto tap = [&] {
        keyboard.press(dictationKey);
        settle();
        advance(0.1);
        keyboard.release(dictationKey);
        settle();
        advance(0.1);
    };
    tap();
    tap();
    advance(0.2);
    ASSERT_TRUE(hotKeys.isHandsFreeMode());
    ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 3.0));
    tap();
    advance(0.5);
    EXPECT_TRUE(mic.lastCapture()->isStopped()) << "nothing is recorded once it is stopped";
    advance(2.0);
    soniox.tokensOnFinalize = { { QStringLiteral("Všechno, co zaznělo."), true } };
    keyring.unlock();
    ASSERT_NO_FATAL_FAILURE(runUntilFinalizedAndIdle());

    EXPECT_EQ(pasted, QStringList { QStringLiteral("Všechno, co zaznělo.") });
    EXPECT_GE(soniox.audio(0).size(), 3 * 32000) << "the speech from before the stop went out whole";
}

// The program quits while the dictation's key is still coming: the quit
// waits for the speech as for any recording.
TEST_F(SonioxDictationTest, AQuitWhileTheKeyIsComingKeepsTheSpeech)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
    engine->startDictation(false);
    ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 2.0));
    EXPECT_EQ(engine->unfinishedDictation(), QStringLiteral("recording"));

    const auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
    [](QPointer<DictationManager> engine, std::shared_ptr<std::optional<DictationManager::QuitOutcome>> answer) -> QCoro::Task<> {
        *answer = co_await engine->finishBeforeQuit();
    }(engine.get(), outcome); // runs on by itself
    settle();
    advance(2.0);
    soniox.tokensOnFinalize = { { QStringLiteral("Ještě tohle."), true } };
    keyring.unlock();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return outcome->has_value();
    })) << logs.messages().join(u'\n').toStdString();

    EXPECT_TRUE((*outcome)->finished);
    EXPECT_EQ(pasted, QStringList { QStringLiteral("Ještě tohle.") });
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, QStringLiteral("Ještě tohle."));
}

// The key let go while the keyring still asks, and then no key comes: the
// keyring stays locked, or it holds no key. The speech is kept in the history
// with the reason, and the card tells it.
TEST_F(SonioxDictationTest, ADictationLetGoBeforeTheKeyringRefusesIsKeptWithTheReason)
{
    struct Case {
        const char* name;
        bool keyStored; // the keyring stays locked; otherwise it opens and holds no key
        LocalizedString message;
    };
    const Case cases[] = {
        { "locked", true, LocalizedString::errorKeyringLockedMessage },
        { "missing", false, LocalizedString::errorKeyOrModelNeeded },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        if (c.keyStored) {
            ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
        }
        panel.shown.clear();
        const qsizetype historyBefore = store.history().size();
        const size_t savedBefore = audioHistory.saved.size();
        auto early = client->startEarlyConnection();
        engine->startDictation(false);
        ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 3.0));
        engine->stopDictation();
        settle();
        if (c.keyStored)
            keyring.cancel();
        else
            keyring.unlock();
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(10ms);
            return early.isReady() && engine->state() == S::idle && !panel.shown.empty();
        })) << logs.messages().join(u'\n').toStdString();

        EXPECT_EQ(panel.shown.back().message, L(c.message).arg(QStringLiteral("Soniox")));
        EXPECT_EQ(soniox.connectionCount(), 0);
        EXPECT_TRUE(pasted.isEmpty());
        ASSERT_EQ(audioHistory.saved.size(), savedBefore + 1);
        ASSERT_EQ(store.history().size(), historyBefore + 1);
        const DictationRecord record = store.history().first();
        EXPECT_EQ(record.audioFileName, audioHistory.name);
        EXPECT_NEAR(record.durationSeconds, 3.0, 0.05) << "the speech whole";
        EXPECT_TRUE(record.originalText.contains(panel.shown.back().message)) << record.originalText.toStdString();
    }
}

// The keyring opens and holds no key, and a model is on the device: the
// dictation goes on there with all that was said from the press, whether the
// key was let go before the keyring answered or held past its answer.
TEST_F(SonioxDictationTest, ADictationWhoseKeyTurnsOutMissingIsTranscribedWholeOnTheDevice)
{
    struct Case {
        const char* name;
        bool letGoBeforeTheAnswer;
        bool modelLoaded;
        double seconds; // spoken in all
    };
    const Case cases[] = {
        { "let go before the answer", true, false, 3.0 },
        { "held past the answer", false, true, 5.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        store.setOfflineModeEnabled(false);
        modelOnDisk(c.modelLoaded);
        pasted.clear();
        whisper.transcribed.clear();
        whisper.transcribedSeconds.clear();
        const qsizetype historyBefore = store.history().size();
        auto early = client->startEarlyConnection();
        const Milliseconds pressed = clock.monotonic();
        engine->startDictation(false);
        ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 3.0));
        // The key is down from the press to the release, however long the
        // keyring took in the program's time.
        Milliseconds released = clock.monotonic();
        if (c.letGoBeforeTheAnswer) {
            engine->stopDictation();
            settle();
        }
        keyring.unlock();
        if (!c.letGoBeforeTheAnswer) {
            ASSERT_TRUE(waitUntil([&] {
                clock.advance(10ms);
                return early.isReady() && engine->state() == S::recording;
            })) << logs.messages().join(u'\n').toStdString();
            ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped()) << "the microphone records on";
            mic.lastCapture()->feed(tone(440, 2.0, 48000));
            advance(2.0);
            settle();
            released = clock.monotonic();
            engine->stopDictation();
        }
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(10ms);
            return early.isReady() && engine->state() == S::idle && store.history().size() > historyBefore;
        })) << logs.messages().join(u'\n').toStdString();

        EXPECT_TRUE(mic.lastCapture()->isStopped());
        EXPECT_EQ(soniox.connectionCount(), 0);
        ASSERT_EQ(whisper.transcribedSeconds.size(), 1u);
        EXPECT_NEAR(whisper.transcribedSeconds[0], c.seconds, 0.05) << "the speech from the press, whole";
        EXPECT_EQ(pasted.size(), 1);
        ASSERT_EQ(store.history().size(), historyBefore + 1) << "one record";
        const DictationRecord record = store.history().first();
        EXPECT_EQ(record.originalText, whisper.transcript);
        EXPECT_EQ(record.isOffline, std::optional<bool>(true));
        EXPECT_NEAR(record.durationSeconds, double((released - pressed).count()) / 1000.0, 0.05);
        EXPECT_TRUE(panel.shown.empty());
    }
}

// The program quits while the dictation's key is still coming, and it does
// not come within the quit's wait.
TEST_F(SonioxDictationTest, AQuitWhoseKeyNeverComesKeepsTheSpeechInTheHistory)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
    engine->startDictation(false);
    ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 2.0));

    const auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
    [](QPointer<DictationManager> engine, std::shared_ptr<std::optional<DictationManager::QuitOutcome>> answer) -> QCoro::Task<> {
        *answer = co_await engine->finishBeforeQuit();
    }(engine.get(), outcome); // runs on by itself
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return outcome->has_value();
    })) << logs.messages().join(u'\n').toStdString();

    EXPECT_EQ(soniox.connectionCount(), 0);
    ASSERT_EQ(audioHistory.saved.size(), 1u);
    ASSERT_EQ(store.history().size(), 1);
    const DictationRecord record = store.history().first();
    EXPECT_EQ(record.audioFileName, audioHistory.name);
    EXPECT_EQ(record.originalText, L(LocalizedString::draftRecordingKeptAfterQuit));
    EXPECT_NEAR(record.durationSeconds, 2.0, 0.05) << "the speech whole";
}

// A command spoken while the keyring asks for the Soniox key, and let go
// before it answers.
TEST_F(SonioxDictationTest, ACommandLetGoBeforeTheKeyringAnswersIsCarriedOut)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
    engine->startCommandMode(QStringLiteral("hello world"), editorWindow());
    ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 2.0));
    engine->stopCommandMode();
    settle();
    EXPECT_TRUE(mic.lastCapture()->isStopped()) << "nothing is recorded with the key up";
    advance(2.0);
    soniox.tokensOnFinalize = { { QStringLiteral("make it upper case"), true } };
    keyring.unlock();
    ASSERT_NO_FATAL_FAILURE(runUntilFinalizedAndIdle());

    EXPECT_FALSE(logged(QStringLiteral("Invalid state for command transcription")));
    ASSERT_EQ(rewriter.calls.size(), 1u);
    EXPECT_EQ(rewriter.calls[0].text, QStringLiteral("hello world"));
    EXPECT_EQ(rewriter.calls[0].prompt, DictationManager::buildCommandPrompt(QStringLiteral("make it upper case")));
    EXPECT_EQ(pasted.size(), 1);
    EXPECT_EQ(soniox.audio(0).size(), 2 * 32000) << "the instruction spoken before the key came went out";
}

// A command still held when the keyring answers: it goes on live, and the
// service gets all of the instruction, from the press (longer than the early
// pre-buffer's 3 s) to the release.
TEST_F(SonioxDictationTest, ACommandHeldPastTheKeyringsAnswerGoesOnLiveWithAllItsSpeech)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
    auto early = client->startEarlyConnection();
    engine->startCommandMode(QStringLiteral("hello world"), editorWindow());
    ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 5.0));
    keyring.unlock();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return client->isStreaming() && engine->state() == S::commandWaiting;
    })) << logs.messages().join(u'\n').toStdString();
    ASSERT_TRUE(soniox.waitForConfig(0));
    settle();
    ASSERT_TRUE(mic.lastCapture() && !mic.lastCapture()->isStopped()) << "the microphone records on";
    mic.lastCapture()->feed(tone(440, 1.0, 48000));
    advance(1.0);
    settle();
    soniox.tokensOnFinalize = { { QStringLiteral("make it upper case"), true } };
    engine->stopCommandMode();
    settle();
    ASSERT_NO_FATAL_FAILURE(runUntilFinalizedAndIdle());

    EXPECT_EQ(soniox.connectionCount(), 1) << "one socket for the command";
    EXPECT_EQ(soniox.audio(0).size(), 6 * 32000) << "the instruction from the press went out whole";
    ASSERT_EQ(rewriter.calls.size(), 1u);
    EXPECT_EQ(rewriter.calls[0].prompt, DictationManager::buildCommandPrompt(QStringLiteral("make it upper case")));
    EXPECT_EQ(pasted, QStringList { QStringLiteral("HELLO WORLD") });
    EXPECT_EQ(keyring.readsOnInterfaceThread(), 0);
}

// A command let go while the keyring asks for the Soniox key, and the keyring
// then holding none: with a model on the device or without, the user is told
// that the command needs the key; a keyring that stays locked is told as locked.
TEST_F(SonioxDictationTest, ACommandWhoseKeyTurnsOutMissingIsTold)
{
    struct Case {
        const char* name;
        bool model;
        bool locked;
        LocalizedString title;
    };
    const Case cases[] = {
        { "without a model", false, false, LocalizedString::errorApiKeyMissing },
        { "with a model on the device", true, false, LocalizedString::errorApiKeyMissing },
        { "the keyring stays locked", false, true, LocalizedString::errorKeyringLocked },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        if (c.locked) {
            ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
        }
        store.setOfflineModeEnabled(false);
        if (c.model)
            modelOnDisk(false);
        toasts.errors.clear();
        engine->startCommandMode(QStringLiteral("hello world"), editorWindow());
        ASSERT_NO_FATAL_FAILURE(speakWhileTheKeyringAsks(keyring, 2.0));
        engine->stopCommandMode();
        settle();
        if (c.locked)
            keyring.cancel();
        else
            keyring.unlock();
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(10ms);
            return engine->state() == S::idle && !toasts.errors.isEmpty();
        })) << logs.messages().join(u'\n').toStdString();

        EXPECT_EQ(toasts.errors, QStringList { L(c.title) });
        EXPECT_TRUE(mic.lastCapture()->isStopped());
        EXPECT_FALSE(store.isRecording());
        EXPECT_TRUE(rewriter.calls.empty());
        EXPECT_TRUE(pasted.isEmpty());
    }
}

// A tap shorter than the hold delay while the keyring is slow: the early
// connection waits for the key and is cancelled meanwhile.
TEST_F(SonioxDictationTest, AnEarlyConnectionCancelledWhileItsKeyIsReadOpensNothing)
{
    test::PromptingKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
    ASSERT_NO_FATAL_FAILURE(storeKeysBehindThePrompt());
    auto early = client->startEarlyConnection();
    ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1; }));
    client->cancelEarlyConnection();
    keyring.unlock();
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(10ms);
        return early.isReady();
    }));
    settle();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(soniox.connectionCount(), 0) << "no socket";
}

// The compositor ends during the recording (the program ends at once): the
// next start keeps what it left, one record of the dictation.
TEST_F(SonioxDictationTest, AStreamCutByTheLostDisplayLeavesOneRecord)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    startStreaming();
    mic.lastCapture()->feed(tone(440, 2.0, 48000));
    advance(2.0);
    settle();
    ASSERT_EQ(store.history().size(), 1) << "the draft";

    engine->endForTheLostDisplay();
    TempAudioCleaner::cleanup(files::recordingsInProgressDirectory(), &DictationManager::recoverInterruptedRecording);

    ASSERT_EQ(store.history().size(), 1) << "one record of the dictation";
    const DictationRecord record = store.history().first();
    EXPECT_TRUE(record.audioFileName.has_value()) << "with its speech";
    EXPECT_NEAR(record.durationSeconds, 2.0, 0.05);
}

} // namespace
