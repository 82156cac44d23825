// Starting a dictation: admission, the offline choice, model loading and the
// capture start of each transcription mode.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

#include "support/PromptingKeyring.h"
#include "support/Wait.h"

using namespace parlen;
using namespace parlen::test;

namespace {

enum class Capture { none, soniox, openAI, file };

struct AdmissionCase {
    const char* name;
    const char* mode;
    std::optional<QString> openAIKey; // stored text, none = no item
    bool sonioxKey;
    bool offline;
    bool modelOnDisk;
    bool modelLoaded;
    bool fallbackAvailable;
    Script preload;
    bool preloadLoadsModel;
    // Expected.
    QStringList states;
    Capture capture;
    const char* logFragment;
    const char* sessionError; // nullptr: no session end
    std::optional<LocalizedString> errorToast;
    std::optional<LocalizedString> infoToast;
    bool offlineAfter;
    const char* literalErrorToast = nullptr;
};

QString key(const char* text)
{
    return QString::fromUtf8(text);
}

void PrintTo(const AdmissionCase& c, std::ostream* os)
{
    *os << c.name;
}

class AdmissionTest : public DictationTest, public ::testing::WithParamInterface<AdmissionCase> { };

TEST_P(AdmissionTest, EndsInTheExpectedStatesAndCapture)
{
    const AdmissionCase& c = GetParam();
    if (c.openAIKey)
        storeKey(KeychainManager::openAIAccount, *c.openAIKey);
    if (c.sonioxKey)
        storeKey(KeychainManager::sonioxAccount, QStringLiteral("soniox-key"));
    setMode(QString::fromUtf8(c.mode));
    store.setOfflineModeEnabled(c.offline);
    if (c.modelOnDisk)
        modelOnDisk(c.modelLoaded);
    speech.available = c.fallbackAvailable;
    whisper.preloadScript = c.preload;
    whisper.loadsModel = c.preloadLoadsModel;

    start();
    advance(7.0);

    EXPECT_EQ(posted, c.states);
    EXPECT_EQ(soniox.startCalls.size(), c.capture == Capture::soniox ? 1u : 0u);
    EXPECT_EQ(openAI.startCalls, c.capture == Capture::openAI ? 1 : 0);
    EXPECT_EQ(recorder.startCalls, c.capture == Capture::file ? 1 : 0);
    EXPECT_EQ(engine->isUsingRealtimeMode(), c.capture == Capture::soniox || c.capture == Capture::openAI);
    if (c.logFragment) {
        EXPECT_TRUE(logged(QString::fromUtf8(c.logFragment))) << c.logFragment;
    }
    if (c.sessionError) {
        EXPECT_TRUE(logged(QStringLiteral("=== Error: %1 ===").arg(QString::fromUtf8(c.sessionError))));
    }
    else
        EXPECT_FALSE(logged(QStringLiteral("=== SESSION ENDED ===")));
    QStringList errorToasts;
    if (c.errorToast)
        errorToasts << L(*c.errorToast);
    if (c.literalErrorToast)
        errorToasts << QString::fromUtf8(c.literalErrorToast);
    EXPECT_EQ(toasts.errors, errorToasts);
    EXPECT_EQ(toasts.infos, c.infoToast ? QStringList { L(*c.infoToast) } : QStringList());
    EXPECT_EQ(store.offlineModeEnabled(), c.offlineAfter);
}

const Script ok = Script::ok();
const Script boom = Script::failing(QStringLiteral("boom"));

INSTANTIATE_TEST_SUITE_P(
    Dictation, AdmissionTest,
    ::testing::Values(
        AdmissionCase { "SonioxOnline", "soniox", key("sk"), true, false, false, false, false, ok, true,
                        { "recording" }, Capture::soniox, "[DictationManager] Soniox streaming started", nullptr,
                        std::nullopt, std::nullopt, false },
        AdmissionCase { "UnknownModeCountsAsSoniox", "whisperCloud", key("sk"), true, false, false, false, false, ok,
                        true, { "recording" }, Capture::soniox, "Starting Soniox realtime streaming...", nullptr,
                        std::nullopt, std::nullopt, false },
        AdmissionCase { "OpenAIRealtimeOnline", "openaiRealtime", key("sk"), false, false, false, false, false, ok,
                        true, { "recording" }, Capture::openAI, "[DictationManager] OpenAI Realtime streaming started",
                        nullptr, std::nullopt, std::nullopt, false },
        AdmissionCase { "StandardRecordsAFile", "standard", key("sk"), false, false, false, false, false, ok, true,
                        { "recording" }, Capture::file, "[DictationManager] Recording started to: parlen_0A1B.m4a",
                        nullptr, std::nullopt, std::nullopt, false },
        AdmissionCase { "ModeKeyMissingNoModelBlocks", "soniox", key("sk"), false, false, false, false, false, ok,
                        true, {}, Capture::none, "No API key for online mode and not in offline - blocking",
                        "API key required", std::nullopt, std::nullopt, false },
        AdmissionCase { "StandardWithoutOpenAIKeyNoModelBlocks", "standard", std::nullopt, true, false, false, false,
                        true, ok, true, {}, Capture::none, "No API key for online mode and not in offline - blocking",
                        "API key required", std::nullopt, std::nullopt, false },
        AdmissionCase { "ModeKeyMissingWithModelSwitchesOfflineForGood", "soniox", key("sk"), false, false, true,
                        true, true, ok, true, { "recording" }, Capture::file,
                        "No API key - auto-switching to offline mode (model available)", nullptr, std::nullopt,
                        LocalizedString::switchedToOfflineMode, true },
        AdmissionCase { "EmptyOpenAIKeyCountsAsMissing", "openaiRealtime", key(""), true, false, true, true, true, ok,
                        true, { "recording" }, Capture::file,
                        "No API key - auto-switching to offline mode (model available)", nullptr, std::nullopt,
                        LocalizedString::switchedToOfflineMode, true },
        AdmissionCase { "SonioxKeyAloneStreamsToSoniox", "soniox", std::nullopt, true, false, false, false, false, ok,
                        true, { "recording" }, Capture::soniox, "[DictationManager] Soniox streaming started", nullptr,
                        std::nullopt, std::nullopt, false },
        AdmissionCase { "SonioxKeyAloneWithAModelStillStreamsToSoniox", "soniox", std::nullopt, true, false, true,
                        false, true, ok, true, { "recording" }, Capture::soniox,
                        "[DictationManager] Soniox streaming started", nullptr, std::nullopt, std::nullopt, false },
        AdmissionCase { "ModeKeyMissingLoadsTheModelAndReenters", "standard", std::nullopt, true, false, true, false,
                        true, ok, true, { "loading", "idle", "recording" }, Capture::file,
                        "[DictationManager] Model loaded, continuing to dictation...", nullptr, std::nullopt,
                        LocalizedString::switchedToOfflineMode, true },
        AdmissionCase { "ModeKeyMissingModelFailsToLoad", "standard", std::nullopt, true, false, true, false, true,
                        boom, true, { "loading", "idle" }, Capture::none, "[DictationManager] Failed to load model: boom",
                        "Model load failed: boom", LocalizedString::errorModelLoadFailed,
                        LocalizedString::switchedToOfflineMode, true },
        AdmissionCase { "OfflineLoadsTheModelAndReenters", "soniox", key("sk"), true, true, true, false, true, ok,
                        true, { "loading", "idle", "recording" }, Capture::file,
                        "startDictation() called, current state: idle, recursive: true", nullptr, std::nullopt,
                        std::nullopt, true },
        AdmissionCase { "OfflineModelFailsToLoad", "soniox", key("sk"), true, true, true, false, true, boom, true,
                        { "loading", "idle" }, Capture::none, "[DictationManager] Failed to load model: boom",
                        "Model load failed: boom", LocalizedString::errorModelLoadFailed, std::nullopt, true },
        AdmissionCase { "OfflineLoadThatLeavesNoModelDoesNotLoop", "soniox", key("sk"), true, true, true, false, true,
                        ok, false, { "loading", "idle", "idle" }, Capture::none,
                        "Failed to load model: the model is still not loaded after loading it", nullptr,
                        LocalizedString::errorModelLoadFailed, std::nullopt, true },
        AdmissionCase { "OfflineWithoutModel", "soniox", key("sk"), true, true, false, false, true, ok, true, {},
                        Capture::none, "Offline mode active but model not downloaded - showing the card",
                        "Offline model not downloaded", std::nullopt, std::nullopt, true }),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) { return std::string(info.param.name); });

} // namespace

TEST_F(DictationTest, WithoutTheModesKeyOrAModelTheCardOffersBothWays)
{
    withKeys(true, false);
    setMode(QStringLiteral("soniox"));
    QStringList openedTabs;
    QObject::connect(&hub, &NotificationHub::openSettings, [&](const QString& tab) { openedTabs << tab; });
    start();
    advance(7.0);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(toasts.errors.isEmpty()) << "a card, not a toast that is gone before it is read";
    ASSERT_EQ(panel.shown.size(), 1u);
    const DictationErrorInfo& card = panel.shown[0];
    EXPECT_EQ(card.type, DictationErrorType::noAPIKey);
    EXPECT_EQ(card.message, L(LocalizedString::errorKeyOrModelNeeded).arg(QStringLiteral("Soniox")));
    ASSERT_EQ(card.recoveryActions.size(), 2);
    EXPECT_EQ(card.recoveryActions[0].title, L(LocalizedString::errorEnterApiKey));
    EXPECT_EQ(card.recoveryActions[1].title, L(LocalizedString::errorDownloadModel));
    EXPECT_TRUE(whisper.downloadCalls.empty()) << "the key press downloads nothing";

    card.recoveryActions[0].action();
    settle();
    EXPECT_EQ(openedTabs, QStringList { QStringLiteral("api") });
    EXPECT_TRUE(whisper.downloadCalls.empty());
    card.recoveryActions[1].action();
    settle();
    ASSERT_EQ(whisper.downloadCalls.size(), 1u);
    EXPECT_EQ(whisper.downloadCalls[0], WhisperModelSize::recommendedForThisMachine());
    EXPECT_EQ(openedTabs, (QStringList { QStringLiteral("api"), QStringLiteral("api") }));
    whisper.downloadGate.open();
}

TEST_F(DictationTest, AKeyTheKeyringWouldNotGiveIsToldAsLockedAndSwitchesNothing)
{
    // The keys are stored and a model is on disk; the keyring asks to be
    // unlocked when the dictation starts, and the user cancels the prompt.
    // The dictation records meanwhile, as a file dictation does (see
    // FileDictationKeyWaitTest), and ends when the keyring has answered.
    struct Case {
        const char* mode;
        const char* service;
        int sonioxStarts, openAIStarts, fileStarts;
    };
    const Case cases[] = { { "soniox", "Soniox", 1, 0, 0 }, { "openaiRealtime", "OpenAI", 0, 1, 0 } };
    modelOnDisk(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        test::PromptingKeyring keyring;
        ScopedInstall<SecretStore> installKeyring { keyring };
        withKeys(true, true);
        setMode(QString::fromUtf8(c.mode));
        panel.shown.clear();
        posted.clear();
        logs.clear();
        const size_t sonioxBefore = soniox.startCalls.size();
        const int openAIBefore = openAI.startCalls;
        const int fileBefore = recorder.startCalls;

        start();
        ASSERT_TRUE(waitUntil([&] { return keyring.waiting() >= 1; })) << "the start waits for the prompt";
        keyring.cancel();
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return !panel.shown.empty();
        }));

        // The card says the key is locked away, and how to go on: not that it is missing.
        const DictationErrorInfo& card = panel.shown.back();
        EXPECT_EQ(card.title, L(LocalizedString::errorKeyringLocked));
        EXPECT_EQ(card.message, L(LocalizedString::errorKeyringLockedMessage).arg(QString::fromUtf8(c.service)));
        ASSERT_EQ(card.recoveryActions.size(), 1);
        EXPECT_EQ(card.recoveryActions[0].title, L(LocalizedString::errorTryAgain));
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_EQ(posted, (QStringList { QStringLiteral("recording"), QStringLiteral("idle") }));
        EXPECT_FALSE(logged(QStringLiteral("auto-switching to offline mode")));
        EXPECT_TRUE(toasts.infos.isEmpty());
        EXPECT_EQ(keyring.readsOnInterfaceThread(), 0) << "the interface never waits for the keyring";
        // Nothing switched, in the settings as the next start reads them.
        EXPECT_FALSE(store.offlineModeEnabled());
        EXPECT_FALSE(defaults.boolean(QStringLiteral("offlineModeEnabled"), false));

        // Unlocked, the same press dictates with the mode's service.
        keyring.unlock();
        card.recoveryActions[0].action();
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return engine->state() == S::recording && engine->isUsingRealtimeMode();
        }));
        EXPECT_EQ(soniox.startCalls.size() - sonioxBefore, size_t(c.sonioxStarts));
        EXPECT_EQ(openAI.startCalls - openAIBefore, c.openAIStarts);
        EXPECT_EQ(recorder.startCalls - fileBefore, c.fileStarts);
        EXPECT_EQ(keyring.readsOnInterfaceThread(), 0);
        auto cancelling = engine->cancelRecording();
        advance(7.0);
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return engine->state() == S::idle;
        }));
    }
}

TEST_F(DictationTest, OfflineWithoutModelDownloadsOnlyWhenTheUserAsks)
{
    withKeys(true, true);
    store.setOfflineModeEnabled(true);
    start();
    EXPECT_TRUE(whisper.downloadCalls.empty()) << "hundreds of megabytes never start from a key press";
    ASSERT_EQ(panel.shown.size(), 1u);
    EXPECT_EQ(panel.shown[0].type, DictationErrorType::modelNotReady);
    EXPECT_EQ(engine->state(), S::idle);

    // The card's button starts one download of the recommended size; a
    // second click while it runs starts no second one.
    panel.shown[0].recoveryActions[0].action();
    settle();
    ASSERT_EQ(whisper.downloadCalls.size(), 1u);
    EXPECT_EQ(whisper.downloadCalls[0], WhisperModelSize::recommendedForThisMachine());
    panel.shown[0].recoveryActions[0].action();
    settle();
    EXPECT_EQ(whisper.downloadCalls.size(), 1u);
    whisper.downloadGate.open();

    // The refusal's description does not outlive it into the next dictation.
    ASSERT_TRUE(engine->errorInfo());
    store.setOfflineModeEnabled(false);
    start();
    ASSERT_EQ(engine->state(), S::recording);
    EXPECT_FALSE(engine->errorInfo());
}

TEST_F(DictationTest, ModelLoadingShowsItsMessageAndTheReentryOpensNoSession)
{
    withKeys(true, true);
    store.setOfflineModeEnabled(true);
    modelOnDisk(false);
    whisper.preloadScript = Script::hanging();
    start();
    EXPECT_EQ(engine->state(), S::loading);
    EXPECT_EQ(engine->loadingMessage(), L(LocalizedString::errorModelLoadingWait));

    // A start during the load finds the engine busy and is queued.
    start();
    advance(0.5);
    EXPECT_TRUE(engine->pendingDictationRequest());

    whisper.preloadGate.open();
    settle();
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_EQ(countLogged(QStringLiteral("recursive: true")), 1);
    // The idle before the re-entry launched the queued start; it runs after the
    // re-entry has taken the engine, opens its own session and waits again.
    EXPECT_EQ(countLogged(QStringLiteral("=== NEW DICTATION SESSION ===")), 3);
    advance(0.5);
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_TRUE(engine->pendingDictationRequest());
    EXPECT_EQ(recorder.startCalls, 1);
}

TEST_F(DictationTest, SonioxTranslationTargetComesFromThePreset)
{
    struct Case {
        bool previewEnabled;
        std::optional<QString> target;
        std::optional<QString> expected;
    };
    for (const Case& c : { Case { true, QStringLiteral("en"), QStringLiteral("en") },
                           Case { false, QStringLiteral("en"), std::nullopt },
                           Case { true, QStringLiteral(""), std::nullopt },
                           Case { true, std::nullopt, std::nullopt } }) {
        SCOPED_TRACE(c.target.value_or(QStringLiteral("<none>")).toStdString());
        Preset preset;
        preset.name = QStringLiteral("Translate");
        preset.translationTargetLanguage = c.target;
        store.selectPreset(preset, false);
        store.setSonioxPreviewEnabled(c.previewEnabled);
        soniox.startCalls.clear();
        logs.clear();
        startSonioxRecording();
        ASSERT_EQ(soniox.startCalls.size(), 1u);
        EXPECT_EQ(soniox.startCalls[0], c.expected);
        if (c.expected) {
            EXPECT_TRUE(logged(QStringLiteral("Starting Soniox realtime translation (CS/SK → EN)...")));
            EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Soniox streaming started (translation to EN)")));
        } else {
            EXPECT_TRUE(logged(QStringLiteral("Starting Soniox realtime streaming...")));
        }
        engine->cancelRecording();
        settle();
    }
}

TEST_F(DictationTest, CaptureStartPreparesTheRecording)
{
    Preset rewrite;
    rewrite.name = QStringLiteral("Rewrite");
    rewrite.systemPrompt = QStringLiteral("Rewrite it.");
    store.selectPreset(rewrite, false);
    // The spoken stop and cancel phrases are watched only with voice activation on.
    store.setVoiceActivationEnabled(true);
    soniox.partial = QStringLiteral("old text");
    startSonioxRecording();

    EXPECT_EQ(sounds.played, (std::vector<FeedbackSound> { FeedbackSound::start }));
    EXPECT_EQ(preview.shown, (std::vector<RealtimePreviewMode> { RealtimePreviewMode::dictation }));
    EXPECT_TRUE(soniox.partial.isEmpty());
    EXPECT_EQ(openAI.resetCalls, 1);
    EXPECT_TRUE(store.isRecording());
    EXPECT_TRUE(engine->draftRecordId().has_value());
    EXPECT_EQ(engine->recordingStartTime(), clock.now());
    EXPECT_TRUE(engine->isStopPhraseMonitoring());
    EXPECT_TRUE(engine->isCancelPhraseMonitoring());
    EXPECT_TRUE(engine->isSpeculativePauseMonitorRunning());
    EXPECT_TRUE(logged(QStringLiteral(
        "[DictationManager] State changed to recording (online: true, realtime: true, offlineStreaming: false)")));
}

TEST_F(DictationTest, WatchersDependOnPresetAndCapture)
{
    struct Case {
        const char* mode;
        const char* prompt;
        bool online;
        bool speculative;
        bool draft;
    };
    for (const Case& c : { Case { "soniox", "Rewrite it.", true, true, true },
                           Case { "soniox", "", true, false, true },
                           Case { "standard", "Rewrite it.", true, false, false },
                           Case { "soniox", "Rewrite it.", false, false, false } }) {
        SCOPED_TRACE(std::string(c.mode) + " / " + c.prompt);
        store.setVoiceActivationEnabled(true);
        Preset preset;
        preset.name = QStringLiteral("P");
        preset.systemPrompt = QString::fromUtf8(c.prompt);
        store.selectPreset(preset, false);
        // Without a network the store works offline by itself (on the loaded model).
        modelOnDisk(true);
        network.setSatisfied(c.online);
        settle();
        ASSERT_EQ(store.isAutoOffline(), !c.online);
        withKeys(true, true);
        setMode(QString::fromUtf8(c.mode));
        start();
        ASSERT_EQ(engine->state(), S::recording);
        EXPECT_EQ(engine->isSpeculativePauseMonitorRunning(), c.speculative);
        EXPECT_EQ(engine->draftRecordId().has_value(), c.draft);
        EXPECT_TRUE(engine->isStopPhraseMonitoring());
        EXPECT_TRUE(engine->isCancelPhraseMonitoring());
        engine->cancelRecording();
        settle();
    }
}

TEST_F(DictationTest, LeftoverStreamsAreStoppedBeforeTheNewCapture)
{
    soniox.connected = true;
    openAI.streaming = true;
    whisper.setStreaming(true);
    withKeys(true, true);
    soniox.startScript = Script::ok();
    start();
    // The Soniox stop is followed by a 200 ms pause, then OpenAI's with its own.
    EXPECT_EQ(soniox.stopCalls, 1);
    EXPECT_EQ(openAI.stopCalls, 0);
    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Soniox state - isStreaming: false, isConnected: true")));
    advance(0.2);
    EXPECT_TRUE(logged(QStringLiteral("✅ Soniox cleanup completed")));
    EXPECT_EQ(openAI.stopCalls, 1);
    advance(0.2);
    EXPECT_TRUE(logged(QStringLiteral("✅ OpenAI Realtime cleanup completed")));
    EXPECT_EQ(whisper.stopStreamingCalls, 1);
    EXPECT_EQ(soniox.startCalls.size(), 1u);
    EXPECT_EQ(engine->state(), S::recording);
}

TEST_F(DictationTest, BusyEngineQueuesOneRequestThatStartsByItself)
{
    startFileRecording();
    engine->setState(S::processing);
    const int before = posted.size();

    engine->startDictation(false);
    engine->startDictation(false);
    advance(0.45);
    EXPECT_FALSE(engine->pendingDictationRequest()) << "ten polls of 50 ms first";
    advance(0.1);
    EXPECT_TRUE(engine->pendingDictationRequest());
    EXPECT_EQ(countLogged(QStringLiteral("Cannot start - still not idle (state: processing), queuing request")), 2);
    EXPECT_EQ(countLogged(QStringLiteral("=== Error: Queued - not idle ===")), 2);
    EXPECT_EQ(toasts.infos, QStringList({ L(LocalizedString::processingTranscribing),
                                          L(LocalizedString::processingTranscribing) }));

    recorder.recording = false;
    engine->setState(S::idle);
    EXPECT_EQ(countLogged(QStringLiteral("Auto-starting queued dictation request")), 1);
    settle();
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_EQ(recorder.startCalls, 2);
    EXPECT_EQ(postedSince(before), QStringList({ "idle", "recording" }));
    advance(1.0);
    EXPECT_EQ(recorder.startCalls, 2) << "exactly one automatic start";
}

TEST_F(DictationTest, BusyStartProceedsAsSoonAsTheEngineIsIdle)
{
    withKeys(true, false);
    setMode(QStringLiteral("standard"));
    engine->setState(S::success);
    start();
    advance(0.12);
    engine->setState(S::idle);
    advance(0.05);
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_FALSE(engine->pendingDictationRequest());
    EXPECT_TRUE(logged(QStringLiteral("Not idle, waiting briefly...")));
}

TEST_F(DictationTest, StartDuringANoticeBeginsAtOnce)
{
    withKeys(true, false);
    setMode(QStringLiteral("standard"));
    engine->showPresetChanged(QStringLiteral("E-mail"));
    start();
    EXPECT_TRUE(logged(QStringLiteral("Cancelling notification, allowing immediate start")));
    EXPECT_FALSE(logged(QStringLiteral("Not idle, waiting briefly...")));
    EXPECT_EQ(engine->state(), S::recording);
    advance(3.0);
    EXPECT_EQ(engine->state(), S::recording) << "the cancelled hide task never sets idle";
}

TEST_F(DictationTest, FailedCaptureShowsWhatFailedAndReturnsToIdle)
{
    struct Case {
        const char* name;
        const char* mode;
        bool realtime;
        DictationErrorType type;
    };
    for (const Case& c : { Case { "file", "standard", false, DictationErrorType::transcriptionFailed },
                           Case { "soniox", "soniox", true, DictationErrorType::noConnection },
                           Case { "openai", "openaiRealtime", true, DictationErrorType::noConnection } }) {
        SCOPED_TRACE(c.name);
        const QString reason = QStringLiteral("Přístup k mikrofonu byl odepřen.");
        recorder.startScript = Script::failing(reason);
        soniox.startScript = Script::failing(reason);
        openAI.startScript = Script::failing(reason);
        panel.shown.clear();
        // A description left from an earlier refusal.
        store.setOfflineModeEnabled(true);
        start();
        ASSERT_EQ(panel.shown.size(), 1u);
        ASSERT_EQ(panel.shown[0].type, DictationErrorType::modelNotReady);
        store.setOfflineModeEnabled(false);
        withKeys(true, true);
        setMode(QString::fromUtf8(c.mode));
        const int before = posted.size();

        start();
        EXPECT_EQ(postedSince(before), QStringList({ "recording", "error" }));
        EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Recording/streaming start error: ") + reason));
        EXPECT_EQ(engine->errorMessage(), reason);
        ASSERT_EQ(panel.shown.size(), 2u);
        EXPECT_EQ(panel.shown[1].type, c.type);
        EXPECT_EQ(panel.shown[1].message, reason);
        EXPECT_FALSE(store.isRecording());
        EXPECT_FALSE(engine->isUsingRealtimeMode());
        EXPECT_FALSE(engine->draftRecordId().has_value());
        EXPECT_FALSE(preview.visible);
        EXPECT_FALSE(engine->isStopPhraseMonitoring());
        EXPECT_EQ(sounds.played.back(), FeedbackSound::start) << "a failed start plays no sound of its own";

        advance(5.9);
        EXPECT_EQ(engine->state(), S::error) << "the card is never cut short";
        advance(0.2);
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(engine->errorMessage());
        EXPECT_FALSE(engine->errorInfo());
        EXPECT_FALSE(panel.visible);
        EXPECT_FALSE(logged(QStringLiteral("Watchdog")));
    }
}

TEST_F(DictationTest, StopEntryHandsOnOnlyWhileRecording)
{
    engine->setState(S::processing);
    engine->startStopPhraseMonitoring();
    engine->stopDictation();
    settle();
    EXPECT_TRUE(logged(QStringLiteral(
        "[DictationManager] stopDictation() called, current state: processing, realtime: false, offlineStreaming: false")));
    EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Cannot stop - not recording")));
    EXPECT_FALSE(engine->isStopPhraseMonitoring());
    EXPECT_EQ(engine->state(), S::processing);
    engine->setState(S::idle);

    for (bool realtime : { true, false }) {
        SCOPED_TRACE(realtime);
        if (realtime)
            startSonioxRecording();
        else
            startFileRecording();
        sounds.played.clear();
        engine->stopDictation();
        settle();
        EXPECT_EQ(sounds.played, (std::vector<FeedbackSound> { FeedbackSound::stop }));
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(store.isRecording());
        EXPECT_FALSE(soniox.streaming);
        EXPECT_FALSE(recorder.recording);
    }
}

TEST_F(DictationTest, StopWhileTheCaptureIsBeingPreparedStartsNoCapture)
{
    withKeys(true, true);
    soniox.connected = true; // a leftover connection: its clean-up pauses 200 ms
    start();
    ASSERT_EQ(engine->state(), S::recording);
    engine->stopDictation();
    settle();
    EXPECT_EQ(engine->state(), S::idle);
    advance(1.0);
    EXPECT_TRUE(soniox.startCalls.empty());
    EXPECT_FALSE(soniox.streaming);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(engine->isStopPhraseMonitoring());
}

TEST_F(DictationTest, AStopAskedForWhileStartingEndsTheRecordingOnceItRuns)
{
    struct Case {
        const char* name;
        // Begins the start and lets go of the key while it is under way;
        // then lets the start go on.
        std::function<void()> letGoWhileStarting;
        std::function<void()> startGoesOn;
    };
    const Case cases[] = {
        { "during the model load",
          [this] {
              store.setOfflineModeEnabled(true);
              modelOnDisk(false);
              whisper.preloadScript = Script::hanging();
              start();
              ASSERT_EQ(engine->state(), S::loading);
              engine->stopDictation();
              settle();
          },
          [this] {
              whisper.preloadGate.open();
              settle();
          } },
        { "while the engine is busy",
          [this] {
              engine->setState(S::processing);
              start();
              advance(0.1);
              engine->stopDictation();
              settle();
          },
          [this] {
              engine->setState(S::idle);
              advance(0.1);
          } },
        { "while queued",
          [this] {
              engine->setState(S::processing);
              start();
              advance(1.0);
              ASSERT_TRUE(engine->pendingDictationRequest());
              engine->stopDictation();
              settle();
          },
          [this] {
              engine->setState(S::idle);
              settle();
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withKeys(true, false);
        setMode(QStringLiteral("standard"));
        logs.clear();
        const int startsBefore = recorder.startCalls;
        c.letGoWhileStarting();
        EXPECT_TRUE(logged(QStringLiteral("Stop requested while the dictation is starting")));
        EXPECT_FALSE(logged(QStringLiteral("Cannot stop - not recording")));
        c.startGoesOn();

        EXPECT_EQ(recorder.startCalls, startsBefore + 1);
        EXPECT_TRUE(logged(QStringLiteral("A stop was asked for while the dictation was starting, stopping now")));
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(recorder.recording) << "the microphone is not left on";
        EXPECT_FALSE(store.isRecording());
        advance(1800.0);
        EXPECT_FALSE(logged(QStringLiteral("Watchdog")));

        // Nothing of it is left over for the next dictation.
        store.setOfflineModeEnabled(false);
        start();
        EXPECT_EQ(engine->state(), S::recording);
        advance(2.0);
        EXPECT_EQ(engine->state(), S::recording);
        engine->cancelRecording();
        settle();
    }
}
