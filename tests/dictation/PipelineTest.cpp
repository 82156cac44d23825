// A stopped dictation from its transcript to the text in the focused window:
// the drops, the failed transcription, each way of the preset step, the
// delivery choices and the spoken backspaces.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "support/Wait.h"

using namespace parlen;
using namespace parlen::test;

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

const QString spoken = QStringLiteral("Posílám vám zprávu o zítřejší schůzce");

Preset rewritingPreset(const QString& prompt = QStringLiteral("Uprav text do spisovné podoby."))
{
    Preset preset;
    preset.name = QStringLiteral("Úprava");
    preset.systemPrompt = prompt;
    return preset;
}

Clipboard::Snapshot usersClipboard()
{
    return { { { QStringLiteral("text/plain"), QByteArray("heslo123") },
               { QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\n-picture-", 17) } } };
}

class PipelineTest : public DictationTest {
protected:
    // A Soniox dictation of `seconds` whose stream ends with `text`.
    void speakSoniox(const QString& text, double seconds = 2.0, TextDelivery delivery = TextDelivery::paste)
    {
        startSonioxRecording();
        soniox.finalText = text;
        advance(seconds);
        engine->stopDictation(std::nullopt, delivery);
        settle();
        advance(1.0);
    }
    // A recorded file of `seconds`, transcribed to `text` by the cloud (or the device).
    void speakFile(const QString& text, double seconds = 2.0)
    {
        startFileRecording();
        cloud.text = text;
        whisper.transcript = text;
        advance(seconds);
        engine->stopDictation();
        settle();
        advance(1.0);
    }
    bool sessionFailedWith(const QString& error) const { return logged(QStringLiteral("=== Error: %1 ===").arg(error)); }
};

// ---- drops ----

struct DropCase {
    const char* name;
    const char* mode;
    double seconds;
    const char* text;
    const char* logLine;
    const char* sessionError;
    int recordingsDeleted;
    // Conditions.
    bool serviceGone = false;
    const char* stopPhrase = nullptr;
    double peak = 0.6;
    bool noFile = false;
    bool networkLost = false;
};

void PrintTo(const DropCase& c, std::ostream* os)
{
    *os << c.name;
}

class DropTest : public PipelineTest, public ::testing::WithParamInterface<DropCase> { };

TEST_P(DropTest, NothingIsInsertedOrKept)
{
    const DropCase& c = GetParam();
    withKeys(true, true);
    setMode(u(c.mode));
    start();
    ASSERT_EQ(engine->state(), S::recording);
    soniox.finalText = u(c.text);
    cloud.text = u(c.text);
    recorder.peak = c.peak;
    if (c.noFile)
        recorder.recording = false;
    advance(c.seconds);
    if (c.serviceGone)
        soniox.streaming = false;
    if (c.networkLost) {
        network.setSatisfied(false);
        settle();
    }
    const int deletesBefore = recorder.deleteCalls;
    sounds.played.clear();
    if (c.stopPhrase)
        engine->handleStopPhraseDetected(u(c.stopPhrase));
    else
        engine->stopDictation();
    settle();
    advance(1.0);

    EXPECT_TRUE(logged(u(c.logLine))) << c.logLine;
    EXPECT_TRUE(sessionFailedWith(u(c.sessionError))) << c.sessionError;
    EXPECT_EQ(recorder.deleteCalls - deletesBefore, c.recordingsDeleted);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(store.isRecording());
    EXPECT_FALSE(engine->isUsingRealtimeMode());
    EXPECT_FALSE(soniox.streaming);
    EXPECT_TRUE(store.history().isEmpty()) << "no record, and no draft left behind";
    EXPECT_FALSE(engine->draftRecordId());
    EXPECT_FALSE(engine->isSpeculativePauseMonitorRunning());
    EXPECT_FALSE(preview.visible);
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_EQ(sounds.played, (std::vector<FeedbackSound> { FeedbackSound::stop }));
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, DropTest,
    ::testing::Values(
        DropCase { "RealtimeTooShort", "soniox", 0.4, "Dobrý večer všem u stolu", "[DictationManager] Recording too short, ignoring",
                   "Recording too short", 0 },
        DropCase { "RealtimeServiceGone", "soniox", 2.0, "Dobrý večer všem u stolu",
                   "[DictationManager] ⚠️ No active realtime service found", "Empty transcription", 0, true },
        DropCase { "RealtimeOnlyTheStopPhrase", "soniox", 2.0, "Zastav diktování.",
                   "[DictationManager] Empty realtime transcription", "Empty transcription", 0, false, "zastav diktování" },
        DropCase { "RealtimeHallucination", "soniox", 2.0, "Titulky vytvořil JohnyX",
                   "[DictationManager] Detected AI hallucination in Soniox streaming (23 chars)", "AI hallucination detected", 0 },
        DropCase { "FileTooShort", "standard", 0.49, "Dobrý večer všem u stolu", "[DictationManager] Recording too short, ignoring",
                   "Recording too short", 1 },
        DropCase { "FileSilent", "standard", 2.0, "Dobrý večer všem u stolu",
                   "[DictationManager] Audio level too low (peak: 0.119), likely silence - ignoring",
                   "Audio level too low - likely silence", 1, false, nullptr, 0.119 },
        DropCase { "FileWithoutRecording", "standard", 2.0, "Dobrý večer všem u stolu", "[DictationManager] No audio URL",
                   "No audio URL", 0, false, nullptr, 0.6, true },
        DropCase { "FileEmptyTranscript", "standard", 2.0, "  \n", "[DictationManager] Empty transcription",
                   "Empty transcription", 1 },
        DropCase { "FileHallucination", "standard", 2.0, "Titulky vytvořil JohnyX",
                   "[DictationManager] Detected AI hallucination before style processing, ignoring (23 chars)",
                   "AI hallucination detected before processing", 1 }),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, BoundariesOfTheDropsAreKept)
{
    // Exactly 0.5 s and a peak of exactly 0.12 are processed.
    recorder.peak = 0.12;
    speakFile(spoken, 0.5);
    EXPECT_EQ(pasted, QStringList { spoken });
    EXPECT_TRUE(logged(u("[DictationManager] Audio levels - peak: 0.120, avg: 0.200")));
    EXPECT_TRUE(logged(u("[DictationManager] Mode decision: isOnline=true, hasApiKey=true, isEffectivelyOffline=false")));
    ASSERT_EQ(cloud.calls.size(), 1u);
    EXPECT_EQ(cloud.calls[0].filePath, recorder.file.toLocalFile());
    EXPECT_FALSE(cloud.calls[0].language) << "the service detects the language";
}

TEST_F(PipelineTest, FailedTranscriptionShowsTheErrorBrieflyAndKeepsNothing)
{
    struct Case {
        const char* name;
        bool online;
        bool preloadFails;
        QString description;
    };
    WhisperError refused;
    refused.kind = WhisperError::Kind::network;
    refused.detail = QStringLiteral("Connection refused");
    const Case cases[] = {
        { "cloud", true, false, refused.description() },
        { "on-device", false, false, QStringLiteral("model failed") },
        { "model load", false, true, OfflineModelNotReadyError { false }.description() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.error = refused;
        whisper.transcribeError = QStringLiteral("model failed");
        if (!c.online) {
            // No network during the recording: the device transcribes.
            whisper.addDownloaded(WhisperModelSize::small);
            whisper.setActive(WhisperModelSize::small);
            whisper.setLoaded(!c.preloadFails);
            whisper.preloadScript = Script::failing(QStringLiteral("broken file"));
        }
        startFileRecording();
        if (!c.online) {
            network.setSatisfied(false);
            settle();
        }
        advance(2.0);
        const int before = posted.size();
        const int deletes = recorder.deleteCalls;
        engine->stopDictation();
        settle();
        EXPECT_EQ(engine->state(), S::error);
        EXPECT_EQ(engine->errorMessage(), c.description);
        EXPECT_TRUE(logged(u("[DictationManager] Transcription error: ") + c.description));
        EXPECT_TRUE(sessionFailedWith(c.description));
        EXPECT_EQ(recorder.deleteCalls - deletes, 0) << "the recording stays for the card's retry";
        EXPECT_EQ(engine->keptRecording(), recorder.file);
        ASSERT_FALSE(panel.shown.empty());
        EXPECT_EQ(panel.shown.back().type, DictationErrorType::transcriptionFailed);
        advance(0.14);
        EXPECT_EQ(engine->state(), S::error);
        advance(0.02);
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_EQ(postedSince(before), QStringList({ "processing", "error", "idle" }));
        EXPECT_TRUE(engine->processingStep().isEmpty());
        EXPECT_EQ(engine->processingStepType(), ProcessingStepType::none);
        EXPECT_TRUE(store.history().isEmpty());
        EXPECT_TRUE(keys.sent.empty());
        network.setSatisfied(true);
        settle();
    }
}

// ---- the hand-over of each kind of transcript ----

TEST_F(PipelineTest, EachTranscriptIsHandedOnWithItsLabelAudioAndPreview)
{
    struct Case {
        const char* name;
        const char* mode;
        bool translating;
        // Expected.
        const char* label;
        const char* logLine;
        bool audioKept;  // the recording goes to the audio history
        bool previewRewrites; // the preview shows the text under the preset's name
    };
    const QUrl sonioxRecording = QUrl::fromLocalFile(QStringLiteral("/run/parlen/soniox_audio_1.wav"));
    const Preset preset = rewritingPreset();
    for (const Case& c : {
             Case { "soniox", "soniox", false, "Soniox", "[DictationManager] Soniox transcription: 37 chars", true, true },
             Case { "soniox translating", "soniox", true, "Soniox", "[DictationManager] Soniox transcription: 37 chars", true,
                    false },
             Case { "openai", "openaiRealtime", true, "OpenAI", "[DictationManager] OpenAI transcription: 37 chars", false,
                    true },
             Case { "cloud file", "standard", false, "Whisper", "[DictationManager] Transcription result (Online): 37 chars",
                    true, false },
         }) {
        SCOPED_TRACE(c.name);
        store.clearHistory();
        store.selectPreset(preset, false);
        rewriter.calls.clear();
        audioHistory.saved.clear();
        preview = FakePreview();
        logs.clear();
        soniox.recording = sonioxRecording;
        soniox.translating = c.translating;
        soniox.finalText = spoken;
        openAI.finalText = spoken;
        cloud.text = spoken;
        withKeys(true, true);
        setMode(u(c.mode));
        start();
        ASSERT_EQ(engine->state(), S::recording);
        const int deletes = recorder.deleteCalls;
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);

        ASSERT_EQ(engine->state(), S::idle);
        EXPECT_TRUE(logged(u(c.logLine))) << c.logLine;
        ASSERT_EQ(store.history().size(), 1);
        const DictationRecord& record = store.history().first();
        EXPECT_EQ(record.transcriptionModel, u(c.label));
        EXPECT_NEAR(record.durationSeconds, 2.0, 0.01);
        const bool file = QLatin1String(c.mode) == QLatin1String("standard");
        if (c.audioKept) {
            EXPECT_EQ(audioHistory.saved, std::vector<QUrl> { file ? recorder.file : sonioxRecording });
            EXPECT_EQ(record.audioFileName, audioHistory.name);
            EXPECT_EQ(recorder.deleteCalls - deletes, 1) << "the recording goes once it is kept";
        } else {
            EXPECT_TRUE(audioHistory.saved.empty()) << "the OpenAI client keeps its own recordings";
            EXPECT_FALSE(record.audioFileName);
        }
        // Only a Soniox translation skips the rewrite; the OpenAI result never counts as one.
        const bool translated = c.translating && QLatin1String(c.mode) == QLatin1String("soniox");
        EXPECT_EQ(rewriter.calls.size(), translated ? 0u : 1u);
        if (!file) {
            EXPECT_EQ(preview.processingSwitches, c.previewRewrites ? 1 : 0);
            if (c.previewRewrites) {
                EXPECT_EQ(preview.processingText, spoken);
                EXPECT_EQ(preview.processingStyle, preset.name);
            }
        }
        EXPECT_FALSE(preview.visible);
        advance(20.0);
    }
}

// ---- the preset step ----

struct PresetCase {
    const char* name;
    const char* prompt; // nullptr: no preset selected
    bool offline = false;
    bool translated = false;
    bool rewritingKey = true;
    bool styleFails = false;
    // Expected.
    const char* processed = nullptr;
    const char* label = nullptr;
    const char* logLine = nullptr;
};

void PrintTo(const PresetCase& c, std::ostream* os)
{
    *os << c.name;
}

class PresetStepTest : public PipelineTest, public ::testing::WithParamInterface<PresetCase> { };

TEST_P(PresetStepTest, RewritesAndLabelsTheRecord)
{
    const PresetCase& c = GetParam();
    if (c.prompt) {
        store.selectPreset(rewritingPreset(u(c.prompt)), false);
    }
    if (!c.rewritingKey)
        store.setTextProcessingService(QStringLiteral("claude"));
    if (c.styleFails) {
        styles.error = QStringLiteral("Offline zpracování není dostupné.");
        rewriter.fails = true;
    }
    soniox.translating = c.translated;
    std::optional<QUuid> draft;
    if (c.offline) {
        modelOnDisk(true);
        store.setOfflineModeEnabled(true);
        withKeys(true, false);
        whisper.transcript = spoken;
        start();
        ASSERT_EQ(engine->state(), S::recording);
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);
    } else {
        startSonioxRecording();
        draft = engine->draftRecordId();
        soniox.finalText = spoken;
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);
    }

    ASSERT_EQ(engine->state(), S::idle);
    const QString processed = u(c.processed);
    EXPECT_EQ(pasted, QStringList { processed });
    ASSERT_EQ(store.history().size(), 1);
    const DictationRecord& record = store.history().first();
    if (draft) {
        EXPECT_EQ(record.id, *draft) << "the draft became the record";
    }
    EXPECT_EQ(record.originalText, spoken);
    EXPECT_EQ(record.processedText, processed);
    EXPECT_EQ(record.presetName, c.label ? std::optional<QString>(u(c.label)) : std::nullopt);
    EXPECT_EQ(record.transcriptionModel, c.offline ? L(LocalizedString::whisperSmallName) : QStringLiteral("Soniox"));
    EXPECT_EQ(record.wordCount, 6) << "counts describe the transcript";
    EXPECT_EQ(record.isOffline, c.offline);
    const bool online = c.prompt && *c.prompt && !c.offline && !c.translated && c.rewritingKey;
    ASSERT_EQ(rewriter.calls.size(), online ? 1u : 0u);
    if (online) {
        EXPECT_EQ(rewriter.calls[0].text, spoken);
        EXPECT_EQ(rewriter.calls[0].prompt, u(c.prompt));
        EXPECT_TRUE(rewriter.calls[0].constrained);
    }
    EXPECT_EQ(styles.calls.size(), c.offline && c.prompt && *c.prompt ? 1u : 0u);
    if (online && c.styleFails) {
        EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::styleNotApplied) });
        EXPECT_EQ(toasts.errorMessages, QStringList { rewriter.failure }) << "the toast says why";
    }
    if (c.logLine) {
        EXPECT_TRUE(logged(u(c.logLine))) << c.logLine;
    }
    EXPECT_TRUE(logged(u("=== SESSION ENDED ===")));
    EXPECT_FALSE(logged(u("=== Error:")));
    EXPECT_EQ(sounds.played.back(), FeedbackSound::success);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, PresetStepTest,
    ::testing::Values(
        PresetCase { "NoPreset", nullptr, false, false, true, false, "Posílám vám zprávu o zítřejší schůzce", nullptr },
        PresetCase { "EmptyPrompt", "", false, false, true, false, "Posílám vám zprávu o zítřejší schůzce", nullptr },
        PresetCase { "Online", "Uprav text.", false, false, true, false, "POSÍLÁM VÁM ZPRÁVU O ZÍTŘEJŠÍ SCHŮZCE", "Úprava",
                     "[DictationManager] ✅ Style 'Úprava' successfully modified text (37 → 37 chars)" },
        PresetCase { "OnlineWithoutRewritingKey", "Uprav text.", false, false, false, false,
                     "Posílám vám zprávu o zítřejší schůzce", nullptr,
                     "[DictationManager] Skipping preset (no internet or API key)" },
        PresetCase { "SonioxTranslation", "Uprav text.", false, true, true, false, "Posílám vám zprávu o zítřejší schůzce",
                     "Úprava (Soniox)", "[DictationManager] Skipping preset processing (Soniox translation already applied)" },
        PresetCase { "Offline", "Uprav text.", true, false, true, false, "[local] Posílám vám zprávu o zítřejší schůzce",
                     "Úprava (offline)", "[DictationManager] ✅ Offline style 'Úprava' successfully modified text" },
        PresetCase { "OfflineStyleFails", "Uprav text.", true, false, true, true, "Posílám vám zprávu o zítřejší schůzce",
                     nullptr, "[DictationManager] Falling back to raw transcription" },
        // As offline: the text goes in unchanged and its record bears no style.
        PresetCase { "OnlineStyleFails", "Uprav text.", false, false, true, true, "Posílám vám zprávu o zítřejší schůzce",
                     nullptr, "[DictationManager] ⚠️ Online style processing failed, falling back to raw transcription" }),
    [](const ::testing::TestParamInfo<PresetCase>& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, WithOnlyTheSonioxKeyAStyleLeavesTheTextAndSaysSoOnce)
{
    storeKey(KeychainManager::sonioxAccount, QStringLiteral("soniox-key"));
    setMode(QStringLiteral("soniox"));
    store.selectPreset(rewritingPreset(), false);
    for (int dictation = 0; dictation < 2; ++dictation) {
        start();
        ASSERT_EQ(engine->state(), S::recording) << "the Soniox key is all the Soniox mode needs";
        soniox.finalText = spoken;
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);
        ASSERT_EQ(engine->state(), S::idle);
    }
    // (The second one right after the first gets the dictation's leading space.)
    EXPECT_EQ(pasted, (QStringList { spoken, QLatin1Char(' ') + spoken }));
    EXPECT_TRUE(rewriter.calls.empty());
    EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::styleNotApplied) }) << "told once, not every time";
    EXPECT_TRUE(toasts.errors.isEmpty());
}

// The rewriting key read while the keyring asks to be unlocked: the
// interface goes on meanwhile, and once the prompt is answered the text is
// rewritten, or goes in as transcribed with the locked keyring named (the
// key may well be stored: it is not told as missing).
TEST_F(PipelineTest, AStyleAwaitsTheKeyringAndALockedKeyIsToldAsLocked)
{
    for (const bool unlock : { true, false }) {
        SCOPED_TRACE(unlock ? "unlocked" : "the prompt cancelled");
        test::PromptingKeyring keyring;
        keyring.holdOnly(KeychainManager::openAIAccount);
        ScopedInstall<SecretStore> installKeyring { keyring };
        store.selectPreset(rewritingPreset(), false);
        pasted.clear();
        rewriter.calls.clear();
        for (QStringList* list : { &toasts.errors, &toasts.errorMessages, &toasts.infos, &toasts.infoMessages })
            list->clear();
        startSonioxRecording();
        soniox.finalText = spoken;
        advance(2.0);
        engine->stopDictation();
        ASSERT_NO_FATAL_FAILURE(answerTheRewritingKeyPrompt(keyring, unlock));
        ASSERT_EQ(pasted.size(), 1);
        if (unlock) {
            EXPECT_EQ(pasted.first().trimmed(), spoken.toUpper());
            EXPECT_EQ(rewriter.calls.size(), 1u);
            EXPECT_TRUE(toasts.infos.isEmpty());
        } else {
            EXPECT_EQ(pasted.first().trimmed(), spoken) << "the text goes in as transcribed";
            EXPECT_TRUE(rewriter.calls.empty());
            EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::styleNotApplied) });
            EXPECT_EQ(toasts.infoMessages, QStringList { L(LocalizedString::rewriteKeyLocked).arg(QStringLiteral("OpenAI")) });
        }
        // (The history's own key is not in this keyring: only the style's toasts count here.)
        EXPECT_FALSE(toasts.errors.contains(L(LocalizedString::styleNotApplied)));
    }
}

TEST_F(PipelineTest, AFailedLocalRewriteIsToldAsAFailedOnlineOneIs)
{
    store.selectPreset(rewritingPreset(), false);
    modelOnDisk(true);
    store.setOfflineModeEnabled(true);
    withKeys(true, false);
    struct Case {
        const char* name;
        StyleApplicationError error;
        // Expected: an error every time, or a note once.
        bool everyTime;
        QString message;
    };
    const Case cases[] = {
        { "the local model failed", { StyleApplicationError::Kind::processingFailed, L(LocalizedString::errorLlmTimeout) }, true,
          L(LocalizedString::errorLlmTimeout) },
        { "no local model", { StyleApplicationError::Kind::offlineProviderUnavailable, {} }, false,
          L(LocalizedString::errorLocalModelHint) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        styles.error = c.error.description();
        for (QStringList* list : { &toasts.errors, &toasts.errorMessages, &toasts.infos, &toasts.infoMessages })
            list->clear();
        for (int dictation = 0; dictation < 2; ++dictation) {
            pasted.clear();
            whisper.transcript = spoken;
            start();
            ASSERT_EQ(engine->state(), S::recording);
            advance(2.0);
            engine->stopDictation();
            settle();
            advance(1.0);
            ASSERT_EQ(engine->state(), S::idle);
            ASSERT_EQ(pasted.size(), 1);
            EXPECT_EQ(pasted.first().trimmed(), spoken) << "the text goes in as transcribed";
        }
        if (c.everyTime) {
            EXPECT_EQ(toasts.errors, QStringList(2, L(LocalizedString::styleNotApplied)));
            EXPECT_EQ(toasts.errorMessages, QStringList(2, c.message));
            EXPECT_TRUE(toasts.infos.isEmpty());
        } else {
            EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::styleNotApplied) }) << "told once, not every time";
            EXPECT_EQ(toasts.infoMessages, QStringList { c.message });
            EXPECT_TRUE(toasts.errors.isEmpty());
        }
    }
}

// ---- delivery ----

struct DeliveryCase {
    const char* name;
    bool autoInsert;
    bool autoCopy;
    bool focusMoves = false;
    const char* beforeCaret = nullptr;
    // Expected.
    bool space = false;
    bool pastes = true;
    const char* clipboardAfter = nullptr; // nullptr: the user's clipboard, every format
    bool panel = true;
    const char* logLine = nullptr;
};

void PrintTo(const DeliveryCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeliveryTest : public PipelineTest, public ::testing::WithParamInterface<DeliveryCase> { };

TEST_P(DeliveryTest, TextEndsUpWhereTheSettingsSay)
{
    const DeliveryCase& c = GetParam();
    store.setAutoInsertText(c.autoInsert);
    store.setAutoCopyToClipboard(c.autoCopy);
    clipboard.contents = usersClipboard();
    const Preset preset = rewritingPreset();
    store.selectPreset(preset, false);
    rewriter.rewrite = [](const QString& text) { return text + QStringLiteral("."); };
    if (c.beforeCaret)
        accessibility.answer = CaretText { CaretText::Status::ok, u(c.beforeCaret) };
    // The rewrite takes a moment, long enough to switch windows.
    rewriter.delay = Milliseconds(700);
    startSonioxRecording();
    soniox.finalText = spoken;
    advance(2.0);
    engine->stopDictation();
    settle();
    EXPECT_EQ(engine->insertionTarget().id, editorWindow().id);
    if (c.focusMoves)
        workspace.active = browserWindow();
    advance(2.0);

    const QString processed = spoken + QStringLiteral(".");
    const QString inserted = (c.space ? QStringLiteral(" ") : QString()) + processed;
    EXPECT_EQ(pasted, c.pastes ? QStringList { inserted } : QStringList());
    EXPECT_EQ(keys.count(SyntheticKey::v), c.pastes ? 1 : 0) << "nothing reaches another window";
    if (c.clipboardAfter)
        EXPECT_EQ(clipboard.text(), u(c.clipboardAfter) == u("=") ? inserted : u(c.clipboardAfter));
    else
        EXPECT_EQ(clipboard.contents, usersClipboard());
    ASSERT_EQ(store.history().size(), 1) << "the record is saved whatever the delivery";
    EXPECT_EQ(store.history().first().processedText, processed);
    EXPECT_EQ(engine->finalText(), processed);
    if (c.panel) {
        ASSERT_EQ(postPanel.shown.size(), 1u);
        EXPECT_EQ(postPanel.shown[0].text, processed) << "the panel gets the text without the added space";
        EXPECT_EQ(postPanel.shown[0].presetId, preset.id);
    } else {
        EXPECT_TRUE(postPanel.shown.empty());
    }
    EXPECT_EQ(community.sends, c.autoInsert ? 1 : 0);
    EXPECT_EQ(toasts.infos, c.focusMoves ? QStringList { L(LocalizedString::insertionLeftOnClipboard) } : QStringList());
    if (c.logLine) {
        EXPECT_TRUE(logged(u(c.logLine))) << c.logLine;
    }
    EXPECT_EQ(sounds.played.back(), FeedbackSound::success);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(preview.visible);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, DeliveryTest,
    ::testing::Values(
        DeliveryCase { "InsertAndRestoreTheClipboard", true, false, false, nullptr, false, true, nullptr, true,
                       "[DictationManager] Restored original clipboard" },
        DeliveryCase { "InsertAndKeepTheText", true, true, false, nullptr, false, true, "=", true,
                       "[DictationManager] Text kept in clipboard" },
        DeliveryCase { "LeadingSpaceAfterASentence", true, true, false, ".", true, true, "=", true,
                       "[DictationManager] Added leading space after: '.'" },
        DeliveryCase { "NoSpaceAfterABracket", true, false, false, "(", false, true, nullptr, true,
                       "[DictationManager] No space needed for: '('" },
        DeliveryCase { "ClipboardOnly", false, true, false, nullptr, false, false, "=", false,
                       "[DictationManager] Copied to clipboard only: true" },
        DeliveryCase { "Nowhere", false, false, false, nullptr, false, false, nullptr, false, nullptr },
        DeliveryCase { "FocusMovedLeavesTheTextOnTheClipboard", true, false, true, nullptr, false, false, "=", false,
                       "[TextInserter] Focus moved from" }),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

// A clipboard that never takes what is written to it.
class RefusingClipboard : public MemoryClipboard {
public:
    void setText(const QString&) override { }
    bool holdsOwnContent() override { return false; }
};

// A clipboard that sees who fetches its text; nobody ever does.
class UnfetchedClipboard : public MemoryClipboard {
public:
    std::optional<int> readsBy(const TargetWindow&) override { return 0; }
};

TEST_F(PipelineTest, ADeliveryThatFailsIsReportedAndTheRecordStays)
{
    struct Case {
        const char* name;
        bool clipboardRefuses;
        bool keysFail;
        // Expected.
        bool textOnClipboard;
        const char* logLine;
        bool targetNeverFetches = false;
    };
    for (const Case& c : { Case { "paste keys not sent", false, true, true,
                                  "[DictationManager] ⚠️ Text left on the clipboard instead of being inserted" },
                           Case { "clipboard refuses", true, false, false,
                                  "[DictationManager] ❌ Text could not be inserted (it is kept in the history)" },
                           Case { "target never fetches the paste", false, false, true,
                                  "[DictationManager] ⚠️ Text left on the clipboard instead of being inserted", true } }) {
        SCOPED_TRACE(c.name);
        RefusingClipboard refusing;
        UnfetchedClipboard unfetched;
        std::optional<ScopedInstall<Clipboard>> installRefusing;
        if (c.clipboardRefuses)
            installRefusing.emplace(refusing);
        if (c.targetNeverFetches)
            installRefusing.emplace(unfetched);
        MemoryClipboard& used = c.targetNeverFetches ? unfetched : clipboard;
        keys.failSends = c.keysFail;
        logs.clear();
        toasts.infos.clear();
        toasts.errors.clear();
        sounds.played.clear();
        postPanel.shown.clear();
        store.clearHistory();

        speakSoniox(spoken);
        advance(TextInserter::fetchWaitLimit.count() / 1000.0);

        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_EQ(keys.count(SyntheticKey::v), c.targetNeverFetches ? 1 : 0);
        EXPECT_TRUE(logged(u(c.logLine))) << c.logLine;
        EXPECT_FALSE(logged(u("[DictationManager] Text inserted via TextInserter")));
        ASSERT_EQ(store.history().size(), 1) << "the record is saved whatever the delivery";
        EXPECT_EQ(store.history().first().processedText, spoken);
        EXPECT_TRUE(postPanel.shown.empty()) << "the panel acts on inserted text only";
        EXPECT_FALSE(preview.visible);
        if (c.textOnClipboard) {
            EXPECT_EQ(used.text(), spoken) << "the user finds the text on the clipboard";
            EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionLeftOnClipboard) });
            EXPECT_EQ(sounds.played.back(), FeedbackSound::success);
        } else {
            EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::insertionFailed) });
            EXPECT_EQ(sounds.played.back(), FeedbackSound::error);
            EXPECT_TRUE(sessionFailedWith(u("Text could not be inserted")));
        }
        EXPECT_EQ(inserter.lastInsertedText(), QString()) << "nothing counts as inserted";
        keys.failSends = false;
        keys.sent.clear();
        advance(20.0);
    }
}

TEST_F(PipelineTest, ACancelWhileTheTextIsAboutToBePastedPastesNothing)
{
    clipboard.contents = usersClipboard();
    startSonioxRecording();
    soniox.finalText = spoken;
    advance(2.0);
    engine->stopDictation();
    settle();
    // The text is on the clipboard; the paste chord follows 30 ms later.
    ASSERT_EQ(clipboard.text(), spoken);
    ASSERT_TRUE(keys.sent.empty());
    engine->cancelRecording();
    settle();
    advance(2.0);

    EXPECT_TRUE(keys.sent.empty()) << "nothing of a cancelled dictation reaches the window";
    EXPECT_EQ(clipboard.contents, usersClipboard());
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(logged(u("[DictationManager] Text inserted via TextInserter")));
    EXPECT_FALSE(logged(u("[DictationManager] Returned to idle")));
    EXPECT_TRUE(postPanel.shown.empty());
    EXPECT_EQ(sounds.played.back(), FeedbackSound::stop);
}

TEST_F(PipelineTest, LeadingSpaceFallsBackToTheLastInsertionForTenSeconds)
{
    struct Case {
        double after;
        bool space;
    };
    for (const Case& c : { Case { 9.0, true }, Case { 10.0, false } }) {
        SCOPED_TRACE(c.after);
        pasted.clear();
        speakSoniox(QStringLiteral("První věta je hotová"));
        // The first text went in 0.11 s after its stop and 0.89 s ago; the
        // second dictation lasts 2 s, and its text is placed at its stop.
        advance(c.after - 0.89 - 2.0);
        speakSoniox(QStringLiteral("Druhá věta následuje"), 2.0);
        ASSERT_EQ(pasted.size(), 2);
        EXPECT_EQ(pasted[1].startsWith(QLatin1Char(' ')), c.space) << pasted[1].toStdString();
        advance(20.0);
    }
}

TEST_F(PipelineTest, SpokenBackspacesStayWithinTheLastInsertion)
{
    struct Case {
        const char* name;
        bool sameWindow;
        int backspaces;
        // The caret cannot be read: the rest of the last insertion decides the
        // space in its own window; in another window it says nothing.
        const char* pastedNext;
        // The user typed while holding the key: nothing is sent to the window.
        bool kept = false;
    };
    for (const Case& c : { Case { "same window", true, 5, "RADĚJI POZÍTŘÍ" }, Case { "other window", false, 0, "RADĚJI POZÍTŘÍ" },
                           Case { "kept out of its window", true, 0, nullptr, true } }) {
        SCOPED_TRACE(c.name);
        pasted.clear();
        store.selectPreset(Preset(), false);
        workspace.active = editorWindow();
        speakSoniox(QStringLiteral("Posílám zprávu zítra"));
        ASSERT_EQ(pasted.size(), 1);
        keys.sent.clear();
        pasted.clear();
        store.selectPreset(rewritingPreset(), false);
        if (!c.sameWindow)
            workspace.active = browserWindow();
        speakSoniox(QStringLiteral("smaž poslední slovo raději pozítří"), 2.0,
                    c.kept ? TextDelivery::keepAndTell : TextDelivery::paste);
        EXPECT_EQ(keys.count(SyntheticKey::backspace), c.backspaces);
        if (c.kept) {
            EXPECT_TRUE(keys.sent.empty()) << "keys went to a window the typing changed";
            EXPECT_EQ(store.history().first().processedText, u("RADĚJI POZÍTŘÍ"));
            advance(20.0);
            logs.clear();
            continue;
        }
        EXPECT_TRUE(logged(u("[DictationManager] Voice command: deleting 5 characters from previous text")));
        ASSERT_FALSE(keys.sent.empty());
        EXPECT_EQ(keys.sent.back().key, SyntheticKey::v) << "the deletions come before the new text";
        EXPECT_EQ(pasted, QStringList { u(c.pastedNext) }) << "no double space where a word was deleted";
        advance(20.0);
        logs.clear();
    }
}

TEST_F(PipelineTest, ASpokenDeletionAloneIsNotRewritten)
{
    speakSoniox(QStringLiteral("Posílám zprávu zítra"));
    advance(20.0);
    pasted.clear();
    keys.sent.clear();
    store.selectPreset(rewritingPreset(), false);
    speakSoniox(QStringLiteral("smaž poslední slovo"));

    EXPECT_TRUE(logged(u("[DictationManager] Voice command: deleting 5 characters from previous text")));
    EXPECT_EQ(keys.count(SyntheticKey::backspace), 5);
    EXPECT_TRUE(rewriter.calls.empty()) << "nothing is left to rewrite";
    EXPECT_TRUE(logged(u("[DictationManager] Nothing left to rewrite after the voice commands, skipping preset")));
    EXPECT_EQ(pasted, QStringList { QString() }) << "not even a space goes in";
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(PipelineTest, AnExpansionWithoutLettersIsInserted)
{
    struct Case {
        const char* said;
        const char* expanded; // nullptr: the time of day
    };
    store.addTextExpansion(TextExpansion(QUuid::createUuid(), u("moje telefonní číslo"), u("+420 777 123 456")));
    store.addTextExpansion(TextExpansion(QUuid::createUuid(), u("adresa našeho webu"), u("https://www.firma.cz")));
    for (const Case& c : { Case { "Moje telefonní číslo", "+420 777 123 456" },
                           Case { "Adresa našeho webu", "https://www.firma.cz" }, Case { "Aktuální čas", nullptr } }) {
        SCOPED_TRACE(c.said);
        pasted.clear();
        store.clearHistory();
        speakSoniox(u(c.said));
        ASSERT_EQ(pasted.size(), 1);
        if (c.expanded)
            EXPECT_EQ(pasted[0], u(c.expanded));
        else
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{1,2}:\\d{2}$")).match(pasted[0]).hasMatch()) << pasted[0].toStdString();
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().processedText, pasted[0]);
        EXPECT_FALSE(logged(u("Detected AI hallucination")));
        advance(20.0);
    }
}

TEST_F(PipelineTest, ALongTranscriptIsCleanedUpOnAWorkerLikeAShortOne)
{
    DictionaryEntry name;
    name.word = u("Novotný");
    store.addDictionaryEntry(name);
    store.addTextExpansion(TextExpansion(QUuid::createUuid(), u("moje telefonní číslo"), u("+420 777 123 456")));
    QString said = u("Pan Nowotny volal.");
    while (said.size() < 3000)
        said += u(" Posílám zprávu o projektu a termínu schůzky.");
    said += u(" Moje telefonní číslo.");
    startSonioxRecording();
    soniox.finalText = said;
    advance(2.0);
    engine->stopDictation();
    // The clean-up runs on a worker thread: the pipeline goes on when it is back.
    ASSERT_TRUE(test::waitUntil([&] {
        advance(0.05);
        return !pasted.isEmpty();
    }, 30000));
    EXPECT_TRUE(pasted[0].startsWith(u("Pan Novotný volal. Posílám"))) << pasted[0].left(40).toStdString();
    EXPECT_TRUE(pasted[0].endsWith(u(" +420 777 123 456."))) << pasted[0].right(40).toStdString();
}

TEST_F(PipelineTest, WaitsForATranscriptionStillFinishing)
{
    struct Case {
        double finishesAfter; // < 0: never
        int waitingLines;
        bool timeout;
    };
    for (const Case& c : { Case { 0.35, 4, false }, Case { -1, 150, true } }) {
        SCOPED_TRACE(c.finishesAfter);
        logs.clear();
        pasted.clear();
        startSonioxRecording();
        soniox.finalText = spoken;
        advance(2.0);
        soniox.finalizing = true;
        engine->stopDictation();
        settle();
        if (c.finishesAfter > 0) {
            advance(c.finishesAfter);
            soniox.finalizing = false;
        } else {
            advance(14.9);
            EXPECT_TRUE(pasted.isEmpty());
        }
        advance(1.0);
        soniox.finalizing = false;
        EXPECT_EQ(countLogged(u("Waiting for final transcription to complete before processing...")), c.waitingLines);
        EXPECT_EQ(logged(u("⚠️ Final transcription did not complete within 15.0s timeout before processing.")), c.timeout);
        EXPECT_EQ(pasted, QStringList { spoken }) << "processing goes on with the handed-over text";
        advance(20.0);
    }
}

TEST_F(PipelineTest, ARunOutlivedByTheWatchdogNeverPastesNorEndsANewerDictation)
{
    store.selectPreset(rewritingPreset(), false);
    rewriter.delay = Milliseconds(200'000);
    startSonioxRecording();
    soniox.finalText = spoken;
    advance(2.0);
    engine->stopDictation();
    settle();
    ASSERT_EQ(engine->state(), S::processing);
    advance(150.0);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(logged(u("Watchdog: state 'processing' stuck for 150.0s")));
    EXPECT_EQ(rewriter.cancelled, 1) << "the abandoned request is ended";
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, spoken) << "the draft keeps the transcript";
    EXPECT_FALSE(engine->draftRecordId());

    rewriter.delay = Milliseconds(0);
    startSonioxRecording();
    advance(100.0);
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_TRUE(keys.sent.empty());
}

} // namespace
