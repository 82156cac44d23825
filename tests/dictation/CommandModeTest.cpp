// Command mode in virtual time: the start's admission and its two ways of
// listening, the stop's drops, the rewrite online and offline, and the paste
// back into the window the command began in while it is still in front (else
// the result waits on the clipboard), with the user's clipboard restored and
// a history record kept.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "platform/DesktopSession.h"
#include "processing/LocalLLMService.h"
#include "processing/LocalModel.h"
#include "processing/ModelDownloadService.h"
#include "processing/LocalModel.h"

#include "support/Wait.h"

#include <QFile>

using namespace parlen;
using namespace parlen::test;

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

const QString selection = QStringLiteral("hello world");

Clipboard::Snapshot usersClipboard()
{
    return { { { QStringLiteral("text/plain"), QByteArray("heslo123") },
               { QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\n-picture-", 17) } } };
}

// The local model: answers `[local:<command>] text`, or fails with `error`.
class FakeLocalLLM : public LocalLLMService {
public:
    QCoro::Task<Outcome<QString>> processTextWithCommand(QString text, QString command) override
    {
        calls.push_back({ text, command });
        if (!error.isEmpty())
            co_return Outcome<QString>::failure(error);
        co_return QStringLiteral("[local:%1] %2").arg(command, text);
    }
    // Marks the model as loaded (its file has to exist for that).
    void load()
    {
        const QString path = localModelPath(LocalModelType::qwen25_7b);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("GGUF");
        file.close();
        ASSERT_TRUE(loadModel(LocalModelType::qwen25_7b).ok());
    }
    std::vector<std::pair<QString, QString>> calls;
    QString error;
};

class CommandModeTest : public DictationTest {
protected:
    void SetUp() override
    {
        DictationTest::SetUp();
        clipboard.restore(usersClipboard());
    }

    void startCommand(std::optional<QString> text = selection, TargetWindow window = editorWindow())
    {
        engine->startCommandMode(std::move(text), std::move(window));
        settle();
    }
    void stopCommand()
    {
        engine->stopCommandMode();
        settle();
    }
    // Online with a Soniox key and a rewriting service: says `command` for `seconds`.
    void speakOnline(const QString& command, double seconds = 1.5)
    {
        withKeys(true, true);
        startCommand();
        ASSERT_EQ(engine->state(), S::commandWaiting);
        soniox.finalText = command;
        advance(seconds);
        stopCommand();
        advance(1.0);
    }
    void goOffline() { store.setOfflineModeEnabled(true); }
    const DictationRecord* lastRecord() const { return store.history().isEmpty() ? nullptr : &store.history().first(); }

    FakeLocalLLM llm;
    ScopedInstall<LocalLLMService> installLlm { llm };
};

// ---- the start ----

TEST_F(CommandModeTest, WithoutASelectionNothingStarts)
{
    withKeys(true, true);
    for (const std::optional<QString>& text : { std::optional<QString>(), std::optional<QString>(QString()) }) {
        toasts.errors.clear();
        startCommand(text);
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::errorSelectText) });
        EXPECT_TRUE(sounds.played.empty());
        EXPECT_TRUE(soniox.startCalls.empty());
    }
}

TEST_F(CommandModeTest, ABusyEngineRefusesAndANetworkNoticeGivesWay)
{
    withKeys(true, true);
    engine->showPresetChanged(QStringLiteral("E-mail"));
    settle();
    startCommand();
    EXPECT_EQ(engine->state(), S::showingPresetChanged);
    EXPECT_TRUE(logged(QStringLiteral("❌ Cannot start - state is showingPresetChanged, expected idle")));

    advance(5);
    engine->showOfflineIndicator();
    settle();
    startCommand();
    EXPECT_EQ(engine->state(), S::commandWaiting);
    advance(5);
    EXPECT_EQ(engine->state(), S::commandWaiting) << "the notice's hide no longer applies";
}

TEST_F(CommandModeTest, OnlineTheInstructionStreamsThroughSonioxWhateverTheMode)
{
    withKeys(true, true);
    for (const char* mode : { "standard", "openaiRealtime" }) {
        setMode(QString::fromLatin1(mode));
        soniox.startCalls.clear();
        startCommand();
        EXPECT_EQ(engine->state(), S::commandWaiting) << mode;
        ASSERT_EQ(soniox.startCalls.size(), 1u) << mode;
        EXPECT_FALSE(soniox.startCalls.front()) << "plain transcription, no translation";
        EXPECT_TRUE(store.isRecording());
        EXPECT_EQ(preview.shown.back(), RealtimePreviewMode::command);
        EXPECT_EQ(sounds.played.back(), FeedbackSound::commandMode);
        engine->cancelRecording();
        settle();
        EXPECT_EQ(engine->state(), S::idle);
    }
}

TEST_F(CommandModeTest, AnOnDeviceStreamStopsBeforeTheSonioxOne)
{
    withKeys(true, true);
    whisper.setStreaming(true);
    startCommand();
    EXPECT_EQ(whisper.stopStreamingCalls, 1);
    EXPECT_EQ(soniox.startCalls.size(), 1u);
}

TEST_F(CommandModeTest, CaptureThatCannotStartEndsInIdle)
{
    struct Case {
        const char* name;
        bool offline;
        bool sonioxKey;
        bool modelOnDisk;
        std::optional<LocalizedString> toast; // the title of the error toast
    };
    const Case cases[] = {
        { "OnlineWithoutSonioxKey", false, false, false, LocalizedString::errorApiKeyMissing },
        { "OfflineWithoutAnyModel", true, true, false, LocalizedString::errorOfflineModelMissing },
        { "SonioxRefuses", false, true, false, std::nullopt },
        { "MicrophoneRefuses", true, false, true, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.remove(KeychainManager::sonioxAccount);
        withKeys(true, c.sonioxKey);
        store.setOfflineModeEnabled(c.offline);
        if (c.modelOnDisk)
            modelOnDisk(false);
        soniox.startScript = QByteArray(c.name) == "SonioxRefuses" ? Script::failing(QStringLiteral("401")) : Script::ok();
        recorder.startScript = QByteArray(c.name) == "MicrophoneRefuses" ? Script::failing(QStringLiteral("no mic")) : Script::ok();
        toasts.errors.clear();
        startCommand();
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_FALSE(store.isRecording());
        EXPECT_FALSE(preview.visible);
        EXPECT_FALSE(engine->isUsingRealtimeMode());
        EXPECT_TRUE(engine->commandTargetText().isEmpty());
        if (c.toast)
            EXPECT_EQ(toasts.errors.value(0), L(*c.toast));
        else
            EXPECT_TRUE(toasts.errors.isEmpty());
    }
}

TEST_F(CommandModeTest, WhileTheModelDownloadsItsToastsShowTheProgressInsteadOfAskingForIt)
{
    withKeys(true, true);
    whisper.downloadModel(WhisperModelSize::small); // runs until the gate opens
    whisper.setProgress(0.426);
    const QString progress = L(LocalizedString::offlineModelDownloadProgress)
                                 .arg(WhisperModelSize(WhisperModelSize::small).displayName(), QStringLiteral("42%"));

    goOffline();
    startCommand();
    EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::errorOfflineModelMissing) });
    EXPECT_EQ(toasts.errorMessages, QStringList { progress });

    // A file dictation that lost the network on its way finds no model at its stop.
    store.setOfflineModeEnabled(false);
    toasts.errors.clear();
    toasts.errorMessages.clear();
    startFileRecording();
    network.setSatisfied(false);
    settle();
    advance(2.0);
    engine->stopDictation();
    settle();
    EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::errorOfflineModelNotDownloaded) });
    EXPECT_EQ(toasts.errorMessages, QStringList { progress });
    EXPECT_EQ(whisper.downloadCalls.size(), 1u) << "nothing starts a second download";
    whisper.downloadGate.open();
}

// ---- the whole road ----

TEST_F(CommandModeTest, TheSelectionIsReplacedInTheWindowTheCommandBeganIn)
{
    std::vector<quint32> pastedInto;
    keys.onSend = [&](const FakeKeyInjector::Chord& chord) {
        if (chord.key == SyntheticKey::v) {
            pasted << clipboard.text().value_or(QString());
            pastedInto.push_back(workspace.active.id);
        }
    };
    speakOnline(QStringLiteral("  make it upper case \n"));

    EXPECT_EQ(pastedInto, std::vector<quint32> { editorWindow().id }) << "pasted into the editor, once";
    EXPECT_TRUE(workspace.activations.empty()) << "no window was activated";
    EXPECT_EQ(pasted, QStringList { QStringLiteral("HELLO WORLD") });
    EXPECT_EQ(clipboard.snapshot().formats, usersClipboard().formats) << "every format of the clipboard comes back";
    ASSERT_EQ(rewriter.calls.size(), 1u);
    EXPECT_EQ(rewriter.calls[0].text, selection);
    EXPECT_EQ(rewriter.calls[0].prompt, DictationManager::buildCommandPrompt(QStringLiteral("make it upper case")));
    EXPECT_FALSE(rewriter.calls[0].constrained);

    const DictationRecord* record = lastRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->originalText, selection);
    EXPECT_EQ(record->processedText, QStringLiteral("HELLO WORLD"));
    EXPECT_EQ(record->presetName, u("Příkaz: make it upper case"));
    EXPECT_NEAR(record->durationSeconds, 1.5, 0.01);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(postedSince(0).contains(QStringLiteral("success")));
    EXPECT_EQ(engine->finalText(), QStringLiteral("HELLO WORLD"));
    EXPECT_TRUE(engine->commandTargetText().isEmpty());
    EXPECT_FALSE(engine->commandPreviousApp());
    EXPECT_FALSE(store.isRecording());
    EXPECT_TRUE(toasts.infos.isEmpty());
}

// The user went on in another window while the command was rewritten: the
// window they are in keeps the focus and gets no key; the result waits on the
// clipboard, is in the history, and the user is told which window it is for.
TEST_F(CommandModeTest, WhenTheUserIsInAnotherWindowTheResultWaitsOnTheClipboard)
{
    workspace.active = browserWindow();
    speakOnline(QStringLiteral("make it upper case"));

    EXPECT_TRUE(workspace.activations.empty()) << "no window was activated";
    EXPECT_EQ(workspace.active.id, browserWindow().id);
    EXPECT_TRUE(keys.sent.empty()) << "no key was sent";
    EXPECT_TRUE(keys.typed.isEmpty()) << "nothing was typed";
    EXPECT_EQ(clipboard.text(), QStringLiteral("HELLO WORLD"));
    EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionLeftOnClipboard) });
    EXPECT_EQ(toasts.infoMessages, QStringList { L(LocalizedString::commandResultWindowLeft).arg(editorWindow().title) })
        << "the user is told which window the result is for";
    ASSERT_TRUE(lastRecord());
    EXPECT_EQ(lastRecord()->processedText, QStringLiteral("HELLO WORLD"));
    EXPECT_EQ(engine->state(), S::idle);
}

// GNOME without its accessibility support, as the program sees it while it
// lives: a Wayland session where nothing shows that a window took a paste.
class GnomeWithoutAccessibility {
public:
    GnomeWithoutAccessibility()
    {
        DesktopSession session;
        session.type = SessionType::wayland;
        session.family = CompositorFamily::gnome;
        DesktopSession::setCurrent(session);
    }
    ~GnomeWithoutAccessibility() { DesktopSession::setCurrent(m_before); }
    GnomeWithoutAccessibility(const GnomeWithoutAccessibility&) = delete;
    GnomeWithoutAccessibility& operator=(const GnomeWithoutAccessibility&) = delete;

private:
    DesktopSession m_before = DesktopSession::current();
};

// Where nothing can confirm that the window took the paste, a command's
// result is told as a dictation's text is: not confirmed, and where to find
// it; no success is shown. Both go out as pastes all the same.
TEST_F(CommandModeTest, AResultNothingCanConfirmIsToldAsADictationsTextIs)
{
    const GnomeWithoutAccessibility desktop;
    for (const bool command : { false, true }) {
        SCOPED_TRACE(command ? "a command" : "a dictation");
        toasts.infos.clear();
        toasts.infoMessages.clear();
        pasted.clear();
        const int postedBefore = int(posted.size());
        if (command) {
            speakOnline(QStringLiteral("make it upper case"));
        } else {
            startFileRecording();
            advance(2.0);
            engine->stopDictation();
            settle();
            advance(1.0);
        }
        EXPECT_EQ(pasted, QStringList { command ? QStringLiteral("HELLO WORLD") : cloud.text }) << "pasted once";
        EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionUnconfirmed) });
        EXPECT_EQ(toasts.infoMessages, QStringList { L(LocalizedString::insertionFindInHistory) });
        EXPECT_FALSE(postedSince(postedBefore).contains(QStringLiteral("success")))
            << postedSince(postedBefore).join(' ').toStdString();
        EXPECT_EQ(engine->state(), S::idle);
        ASSERT_TRUE(lastRecord());
        EXPECT_EQ(lastRecord()->processedText, command ? QStringLiteral("HELLO WORLD") : cloud.text);
        advance(5.0);
    }
    EXPECT_FALSE(logged(QStringLiteral("[DictationManager] Paste completed")));
}

// The user went on in another window from a window that nothing names
// (GNOME without its accessibility support) before the result came: no key
// goes out, the result waits on the clipboard, and the user is told to paste
// it, not that it belongs in a window with no name.
TEST_F(CommandModeTest, AResultForAWindowNothingNamesWaitsOnTheClipboardWithoutAnEmptyName)
{
    const GnomeWithoutAccessibility desktop;
    TargetWindow unnamed;
    unnamed.id = 1;
    workspace.active = unnamed;
    withKeys(true, true);
    startCommand(selection, unnamed);
    ASSERT_EQ(engine->state(), S::commandWaiting);
    soniox.finalText = QStringLiteral("make it upper case");
    advance(1.5);
    stopCommand();
    workspace.active = browserWindow();
    advance(1.0);

    EXPECT_TRUE(keys.sent.empty()) << "no key was sent";
    EXPECT_EQ(clipboard.text(), QStringLiteral("HELLO WORLD"));
    EXPECT_EQ(toasts.infos, QStringList { L(LocalizedString::insertionLeftOnClipboard) });
    EXPECT_EQ(toasts.infoMessages, QStringList { L(LocalizedString::insertionPasteManually) });
    ASSERT_TRUE(lastRecord());
    EXPECT_EQ(lastRecord()->processedText, QStringLiteral("HELLO WORLD"));
}

TEST_F(CommandModeTest, CommandTextsAreShortenedToThirtyCharactersInTheRecord)
{
    EXPECT_EQ(DictationManager::commandRecordPresetName(QStringLiteral("přelož to do angličtiny")), u("Příkaz: přelož to do angličtiny"));
    EXPECT_EQ(DictationManager::commandRecordPresetName(u("zkrať ten text na polovinu a přidej nadpis")),
              u("Příkaz: zkrať ten text na polovinu a p"));
}

TEST_F(CommandModeTest, WithoutARewritingServiceTheSelectionComesBackUnchanged)
{
    withKeys(false, true);
    startCommand();
    soniox.finalText = QStringLiteral("shorten it please");
    advance(1);
    stopCommand();
    advance(1);
    EXPECT_TRUE(rewriter.calls.empty());
    EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::errorApiKeyMissing) });
    EXPECT_EQ(pasted, QStringList { selection });
    ASSERT_TRUE(lastRecord());
    EXPECT_EQ(lastRecord()->processedText, lastRecord()->originalText);
}

// The rewriting key read while the keyring asks to be unlocked: the
// interface goes on meanwhile; once the prompt is answered the command is
// done, or the selection comes back with the locked keyring named (not a
// missing key).
TEST_F(CommandModeTest, TheRewriteAwaitsTheKeyringAndALockedKeyIsToldAsLocked)
{
    for (const bool unlock : { true, false }) {
        SCOPED_TRACE(unlock ? "unlocked" : "the prompt cancelled");
        test::PromptingKeyring keyring;
        keyring.holdOnly(KeychainManager::openAIAccount);
        ScopedInstall<SecretStore> installKeyring { keyring };
        pasted.clear();
        rewriter.calls.clear();
        toasts.errors.clear();
        toasts.errorMessages.clear();
        withKeys(true, true);
        startCommand();
        ASSERT_EQ(engine->state(), S::commandWaiting);
        soniox.finalText = QStringLiteral("make it upper case");
        advance(1.5);
        engine->stopCommandMode();
        ASSERT_NO_FATAL_FAILURE(answerTheRewritingKeyPrompt(keyring, unlock));
        if (unlock) {
            EXPECT_EQ(pasted, QStringList { QStringLiteral("HELLO WORLD") });
            EXPECT_TRUE(toasts.errors.isEmpty());
        } else {
            EXPECT_EQ(pasted, QStringList { selection });
            EXPECT_TRUE(rewriter.calls.empty());
            EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::errorKeyringLocked) });
            EXPECT_EQ(toasts.errorMessages, QStringList { L(LocalizedString::errorKeyringLockedMessage).arg(QStringLiteral("OpenAI")) });
        }
    }
}

// ---- drops ----

TEST_F(CommandModeTest, ShortOrEmptyInstructionsPasteNothing)
{
    struct Case {
        const char* name;
        double seconds;
        QString spoken;
    };
    const Case cases[] = {
        { "TooShort", 0.4, QStringLiteral("make it upper case") },
        { "OnlyBlanks", 1.0, QStringLiteral("  \n ") },
        { "Hallucination", 1.0, u("Titulky vytvořil Kelbo") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        speakOnline(c.spoken, c.seconds);
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_TRUE(pasted.isEmpty());
        EXPECT_TRUE(rewriter.calls.empty());
        EXPECT_FALSE(lastRecord());
        EXPECT_FALSE(preview.visible);
        EXPECT_FALSE(store.isRecording());
        EXPECT_FALSE(soniox.streaming) << "the stream is stopped";
    }
    EXPECT_TRUE(logged(QStringLiteral("Command too short (0.4s), cancelling")));
}

TEST_F(CommandModeTest, AStopOutsideListeningChangesNothing)
{
    stopCommand();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(logged(QStringLiteral("❌ Cannot stop - state is idle, expected commandWaiting")));
}

TEST_F(CommandModeTest, ACancelWhileListeningForgetsTheCommand)
{
    withKeys(true, true);
    startCommand();
    engine->cancelRecording();
    settle();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(soniox.streaming);
    EXPECT_TRUE(engine->commandTargetText().isEmpty());
    EXPECT_FALSE(engine->commandPreviousApp());
    stopCommand();
    EXPECT_TRUE(pasted.isEmpty());
}

TEST_F(CommandModeTest, ACancelDuringTheRewritePastesNothing)
{
    withKeys(true, true);
    rewriter.delay = Milliseconds(3000);
    startCommand();
    soniox.finalText = QStringLiteral("make it upper case");
    advance(1);
    stopCommand();
    advance(1);
    engine->cancelRecording();
    settle();
    advance(5);
    EXPECT_TRUE(pasted.isEmpty());
    EXPECT_FALSE(lastRecord());
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(CommandModeTest, TheWatchdogEndsAListeningCommandAndItsStream)
{
    withKeys(true, true);
    startCommand();
    advance(31);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(soniox.streaming);
    EXPECT_TRUE(engine->commandTargetText().isEmpty());
}

// ---- offline ----

TEST_F(CommandModeTest, OfflineTheInstructionIsRecordedAndTheLocalModelRewrites)
{
    goOffline();
    modelOnDisk(false);
    llm.load();
    startCommand();
    EXPECT_EQ(engine->state(), S::commandWaiting);
    EXPECT_TRUE(soniox.startCalls.empty());
    EXPECT_EQ(recorder.startCalls, 1);
    whisper.transcript = u(" přelož to do angličtiny ");
    advance(2);
    stopCommand();
    advance(1);
    EXPECT_EQ(whisper.preloadCalls, 1) << "a downloaded model is loaded at the stop";
    EXPECT_EQ(whisper.transcribed.size(), 1u);
    ASSERT_EQ(llm.calls.size(), 1u);
    EXPECT_EQ(llm.calls[0], std::make_pair(selection, u("přelož to do angličtiny")));
    EXPECT_EQ(pasted, QStringList { u("[local:přelož to do angličtiny] hello world") });
    EXPECT_GE(recorder.deleteCalls, 1);
    ASSERT_TRUE(lastRecord());
    EXPECT_EQ(lastRecord()->isOffline, true);
}

TEST_F(CommandModeTest, OfflineRewriteProblemsPasteTheSelectionBack)
{
    struct Case {
        const char* name;
        bool loaded;
        QString error;
        LocalizedString toast;
    };
    const Case cases[] = {
        { "NotLoaded", false, QString(), LocalizedString::errorLocalModelNotLoaded },
        { "Fails", true, QStringLiteral("runner crashed"), LocalizedString::errorLocalModel },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        goOffline();
        modelOnDisk(true);
        if (c.loaded)
            llm.load();
        llm.error = c.error;
        pasted.clear();
        toasts.errors.clear();
        startCommand();
        advance(1);
        stopCommand();
        advance(1);
        EXPECT_EQ(toasts.errors, QStringList { L(c.toast) });
        EXPECT_EQ(pasted, QStringList { selection });
        EXPECT_EQ(engine->state(), S::idle);
    }
}

// The text model's own download is running: the toast shows how far it is
// instead of sending the user to download it.
TEST_F(CommandModeTest, WhileTheTextModelDownloadsTheToastShowsItsProgress)
{
    struct Downloading : ModelDownloadService {
        ModelDownloadState downloadState(LocalModelType) const override { return ModelDownloadState::downloading(0.37); }
    } downloads;
    ScopedInstall<ModelDownloadService> installDownloads { downloads };
    goOffline();
    modelOnDisk(true);
    startCommand();
    advance(1);
    stopCommand();
    advance(1);
    EXPECT_EQ(toasts.errors, QStringList { L(LocalizedString::errorLocalModelNotLoaded) });
    EXPECT_EQ(toasts.errorMessages, QStringList { L(LocalizedString::offlineModelDownloadProgress)
                                                      .arg(localModelDisplayName(selectedLocalModel()), QStringLiteral("37%")) });
    EXPECT_EQ(pasted, QStringList { selection });
}

TEST_F(CommandModeTest, AFailedTranscriptionShowsTheErrorStateBriefly)
{
    goOffline();
    modelOnDisk(true);
    whisper.transcribeError = QStringLiteral("the model gave up");
    startCommand();
    advance(1);
    const int from = int(posted.size());
    stopCommand();
    EXPECT_EQ(engine->state(), S::error);
    EXPECT_EQ(engine->errorMessage(), QStringLiteral("the model gave up"));
    advance(0.3);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(postedSince(from), (QStringList { QStringLiteral("processing"), QStringLiteral("error"), QStringLiteral("idle") }));
    EXPECT_TRUE(pasted.isEmpty());
    EXPECT_FALSE(lastRecord());
    EXPECT_TRUE(logged(QStringLiteral("Error type: TranscriptionError")));
}

TEST_F(CommandModeTest, SwitchingOnlineWhileRecordingOfflineDropsTheCommand)
{
    goOffline();
    modelOnDisk(true);
    startCommand();
    advance(1);
    store.setOfflineModeEnabled(false);
    stopCommand();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(logged(QStringLiteral("❌ Invalid state for command transcription")));
    EXPECT_TRUE(pasted.isEmpty());
}

} // namespace
