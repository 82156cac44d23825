// A dictation the program ends in the middle of: a quit lets it be delivered
// within its grace period or keeps its recording; recordings an earlier run
// left behind go to the audio history at the next launch; a recording whose
// transcription failed says why when it is kept.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "input/TempAudioCleaner.h"
#include "platform/whisper/AudioFile.h"
#include "support/AudioFileFacts.h"
#include "support/FaultShim.h"

#include <QTemporaryDir>

namespace parlen::test {

namespace {

using QuitAnswer = std::shared_ptr<std::optional<DictationManager::QuitOutcome>>;

// Runs the quit's wait and hands its answer over once it has one.
QCoro::Task<> runQuit(DictationManager& engine, QuitAnswer answer)
{
    *answer = co_await engine.finishBeforeQuit();
}

// The audio history as seen from outside: what each saved file held when it
// was saved (the file may be gone afterwards).
struct ContentKeepingAudioHistory : AudioHistoryService {
    QList<QByteArray> contents;
    QStringList names;
    bool refuses = false;
    void cleanupOldFiles() override { }
    std::optional<QString> saveAudio(const QUrl& recording) override
    {
        if (refuses)
            return std::nullopt;
        QFile file(recording.toLocalFile());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        contents << file.readAll();
        names << QStringLiteral("5B1E0C52-0000-4000-8000-%1.%2")
                     .arg(names.size(), 12, 10, QLatin1Char('0'))
                     .arg(QFileInfo(recording.toLocalFile()).suffix());
        return names.last();
    }
};

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

} // namespace

TEST_F(DictationTest, AQuitLetsTheDictationUnderWayBeDeliveredWithinItsGracePeriod)
{
    struct Case {
        const char* name;
        bool stillRecording; // the quit comes while the key is held
        double answerAfter; // seconds the service takes
        bool delivered;
    };
    for (const Case& c : { Case { "being transcribed", false, 5.0, true }, Case { "still recording", true, 1.0, true },
                           Case { "the service answers too late", false, 60.0, false } }) {
        SCOPED_TRACE(c.name);
        freshEngine();
        store.clearHistory();
        pasted.clear();
        cloud.delay = Clock::seconds(c.answerAfter);
        startFileRecording();
        advance(2.0);
        if (!c.stillRecording) {
            engine->stopDictation();
            settle();
            ASSERT_EQ(engine->state(), S::processing);
        }
        ASSERT_FALSE(engine->unfinishedDictation().isEmpty());
        const int deletes = recorder.deleteCalls;

        auto answer = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
        runQuit(*engine, answer); // runs on by itself
        settle();
        for (int tenths = 0; tenths < 200 && !answer->has_value(); ++tenths)
            advance(0.1);
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ((*answer)->finished, c.delivered);
        EXPECT_FALSE((*answer)->textOnlyInHistory) << "pasted, or not transcribed at all";
        if (c.delivered) {
            ASSERT_EQ(pasted.size(), 1);
            EXPECT_EQ(pasted.first().trimmed(), cloud.text);
            ASSERT_EQ(store.history().size(), 1);
            EXPECT_EQ(store.history().first().originalText, cloud.text);
            EXPECT_TRUE(engine->unfinishedDictation().isEmpty());
        } else {
            EXPECT_TRUE(pasted.isEmpty());
            EXPECT_EQ(recorder.deleteCalls, deletes) << "the recording stays for the next start";
            EXPECT_TRUE(logged(QStringLiteral("The dictation was not delivered before the quit")));
            // The late answer changes nothing any more.
            advance(60.0);
            EXPECT_TRUE(pasted.isEmpty());
            EXPECT_TRUE(store.history().isEmpty());
            EXPECT_EQ(recorder.deleteCalls, deletes);
        }
    }
}

TEST_F(DictationTest, ATextThatDidNotReachItsWindowDuringTheQuitIsReportedAsKeptInTheHistoryOnly)
{
    // The paste of a dictation the quit waits for: taken by its window; left
    // on a clipboard that ends with the program (the focus moved); waiting for
    // a key the user still holds when the grace period ends.
    struct Case {
        const char* name;
        bool focusMoves;
        bool keyHeld;
        bool finished;
        bool textOnlyInHistory;
    };
    for (const Case& c : { Case { "pasted", false, false, true, false }, Case { "focus moved", true, false, true, true },
                           Case { "key held to the end", false, true, false, true } }) {
        SCOPED_TRACE(c.name);
        freshEngine();
        store.clearHistory();
        pasted.clear();
        recorder.deletedFiles.clear();
        workspace.active = editorWindow();
        keys.heldModifiers = c.keyHeld;
        cloud.delay = Clock::seconds(1.0);
        startFileRecording();
        advance(2.0);
        // The quit comes while the key is held: it ends the recording.
        auto answer = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
        runQuit(*engine, answer); // runs on by itself
        settle();
        if (c.focusMoves)
            workspace.active = browserWindow();
        for (int tenths = 0; tenths < 200 && !answer->has_value(); ++tenths)
            advance(0.1);
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ((*answer)->finished, c.finished);
        EXPECT_EQ((*answer)->textOnlyInHistory, c.textOnlyInHistory);
        EXPECT_EQ(pasted.size(), c.focusMoves || c.keyHeld ? 0 : 1);
        // One dictation, one record: its recording is not kept for the next
        // start as well, where it would become a second one.
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText, cloud.text);
        EXPECT_EQ(recorder.deletedFiles, std::vector<QUrl> { recorder.file });
        if (c.keyHeld) {
            EXPECT_TRUE(
                logged(QStringLiteral("The dictation was not delivered before the quit; its text is kept in the history")));
        }
        EXPECT_FALSE(logged(QStringLiteral("its recording is kept for the next start")));
        // Nothing goes in any more while the program ends.
        keys.heldModifiers = false;
        advance(60.0);
        EXPECT_EQ(pasted.size(), c.focusMoves || c.keyHeld ? 0 : 1);
        EXPECT_EQ(store.history().size(), 1);
    }
}

TEST_F(DictationTest, NoDictationStartsOnceTheQuitHasBegun)
{
    // The quit waits for a dictation being transcribed; meanwhile a desktop
    // shortcut, the tray menu or the wake phrase asks for a new one.
    store.setVoiceActivationEnabled(true);
    cloud.delay = Clock::seconds(3.0);
    startFileRecording();
    advance(2.0);
    engine->stopDictation();
    settle();
    ASSERT_EQ(engine->state(), S::processing);
    const int starts = recorder.startCalls;
    const int resumes = voice.resumes;
    auto answer = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
    runQuit(*engine, answer); // runs on by itself
    settle();

    engine->startDictation(false);
    settle();
    engine->retryKeptRecording();
    settle();
    engine->startCommandMode(QStringLiteral("vybraný text"), editorWindow());
    settle();
    EXPECT_EQ(engine->state(), S::processing);
    EXPECT_EQ(recorder.startCalls, starts) << "the microphone stays closed";
    EXPECT_TRUE(soniox.startCalls.empty());
    EXPECT_EQ(countLogged(QStringLiteral("The program is quitting;")), 3);

    for (int tenths = 0; tenths < 100 && !answer->has_value(); ++tenths)
        advance(0.1);
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->finished);
    EXPECT_EQ(pasted.size(), 1);
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(voice.resumes, resumes) << "the wake-phrase listener does not take the microphone again";
    EXPECT_EQ(recorder.startCalls, starts);
}

TEST_F(DictationTest, AnIdleQuitDoesNotWaitAndKeepsARecordingTheErrorCardStillOffers)
{
    auto answer = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
    runQuit(*engine, answer);
    ASSERT_TRUE(answer->has_value()) << "nothing to wait for";
    EXPECT_TRUE((*answer)->finished);

    freshEngine();
    failFileDictation(WhisperError {});
    ASSERT_EQ(engine->keptRecording(), recorder.file);
    answer->reset();
    runQuit(*engine, answer);
    ASSERT_TRUE(answer->has_value());
    EXPECT_FALSE(engine->keptRecording());
    EXPECT_EQ(audioHistory.saved, std::vector<QUrl> { recorder.file });
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().audioFileName, audioHistory.name);
}

TEST_F(DictationTest, AKeptRecordingArchivedWithoutTheUserSaysWhyTheTranscriptionFailed)
{
    WhisperError serverError;
    serverError.kind = WhisperError::Kind::apiError;
    serverError.statusCode = 500;
    WhisperError refused;
    refused.kind = WhisperError::Kind::network;
    refused.detail = QStringLiteral("Connection refused");
    WhisperError timedOut;
    timedOut.kind = WhisperError::Kind::timedOut;
    for (const WhisperError& error : { serverError, refused, timedOut }) {
        const QString reason = error.description();
        SCOPED_TRACE(reason.toStdString());
        store.clearHistory();
        failFileDictation(error);
        ASSERT_EQ(engine->keptRecording(), recorder.file);
        // The card goes away by itself.
        panel.shown.back().closedWithoutAction(false);
        ASSERT_EQ(store.history().size(), 1);
        const QString text = store.history().first().originalText;
        EXPECT_NE(text, L(LocalizedString::draftRecordingInterrupted)) << "no sleep was involved";
        EXPECT_TRUE(text.contains(reason)) << text.toStdString();
        EXPECT_EQ(text, L(LocalizedString::draftRecordingKeptAfterFailedTranscription)
                            .arg(reason.endsWith(QLatin1Char('.')) ? reason : reason + QLatin1Char('.')));
    }
}

TEST_F(DictationTest, AnOnDeviceTranscriptionWithoutAModelKeepsTheRecording)
{
    for (const bool audioHistoryKeepsIt : { true, false }) {
        SCOPED_TRACE(audioHistoryKeepsIt ? "kept in the audio history" : "audio history refuses");
        audioHistory.saved.clear();
        audioHistory.name = audioHistoryKeepsIt
            ? std::optional<QString>(QStringLiteral("5B1E0C52-0000-4000-8000-00000000A0D1.m4a"))
            : std::nullopt;
        store.clearHistory();
        // The network goes away during the recording: the device would
        // transcribe, but no model is downloaded.
        startFileRecording();
        network.setSatisfied(false);
        settle();
        advance(2.0);
        const int deletes = recorder.deleteCalls;
        engine->stopDictation();
        settle();

        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_TRUE(logged(QStringLiteral("[DictationManager] Whisper model not downloaded - showing toast")));
        EXPECT_EQ(audioHistory.saved, std::vector<QUrl> { recorder.file });
        if (audioHistoryKeepsIt) {
            ASSERT_EQ(store.history().size(), 1);
            const DictationRecord& record = store.history().first();
            EXPECT_EQ(record.audioFileName, audioHistory.name);
            // What went wrong, and that it can be transcribed once a model is there.
            EXPECT_EQ(record.originalText, L(LocalizedString::draftRecordingKeptAfterFailedTranscription)
                                               .arg(L(LocalizedString::errorOfflineModelNotDownloaded) + QLatin1Char('.')));
            EXPECT_DOUBLE_EQ(record.durationSeconds, 2.0);
            EXPECT_EQ(recorder.deleteCalls - deletes, 1) << "the temporary file goes once its copy is kept";
        } else {
            EXPECT_TRUE(store.history().isEmpty());
            EXPECT_EQ(recorder.deleteCalls - deletes, 0) << "the only copy stays";
        }
        network.setSatisfied(true);
        settle();
    }
}

TEST_F(DictationTest, RecordingsAnEarlierRunLeftBehindGoToTheAudioHistory)
{
    ContentKeepingAudioHistory kept;
    ScopedInstall<AudioHistoryService> installKept { kept };
    QTemporaryDir dir;
    // A recording the program was killed in the middle of, as long as what of it plays.
    const QString cut = dir.filePath(QStringLiteral("parlen_0A1B.m4a"));
    ASSERT_TRUE(writeCutRecording(cut, 3.5));
    const auto playing = whisper::loadAudioFile(QFile::encodeName(cut).toStdString());
    ASSERT_TRUE(playing) << playing.error().message;
    const double playedSeconds = double(playing->size()) / 16000;
    QFile cutFile(cut);
    ASSERT_TRUE(cutFile.open(QIODevice::ReadOnly));
    const QByteArray compressed = cutFile.readAll();
    const QByteArray oneSecondOfStream(2 * 16000, '\x01');
    writeFile(dir.filePath(QStringLiteral("soniox_audio_0A1B.pcm")), oneSecondOfStream);
    writeFile(dir.filePath(QStringLiteral("openai_audio_0A1B.pcm")), QByteArray(2 * 24000 / 10, '\x01')); // 0.1 s
    writeFile(dir.filePath(QStringLiteral("parlen_empty.m4a")), {});
    writeFile(dir.filePath(QStringLiteral("parlen_0C2D.m4a")), QByteArray(3000, 'a'));

    EXPECT_EQ(TempAudioCleaner::cleanup(dir.path(), &DictationManager::recoverInterruptedRecording), 3)
        << "the empty file, the one of which nothing plays and the blip are removed";
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("[TempAudioCleaner] Kept 2 interrupted recordings in the history")));
    ASSERT_EQ(kept.contents.size(), 2);
    EXPECT_TRUE(kept.contents.contains(compressed));
    // The stream's raw audio became a WAV file of the same samples.
    const auto wav = std::find_if(kept.contents.begin(), kept.contents.end(),
                                  [](const QByteArray& c) { return c.startsWith("RIFF"); });
    ASSERT_NE(wav, kept.contents.end());
    EXPECT_TRUE(wav->endsWith(oneSecondOfStream));
    ASSERT_EQ(store.history().size(), 2);
    for (const DictationRecord& record : store.history()) {
        EXPECT_EQ(record.originalText, L(LocalizedString::draftRecordingKeptAfterQuit));
        ASSERT_TRUE(record.audioFileName);
        EXPECT_TRUE(kept.names.contains(*record.audioFileName));
    }
    const auto stream = std::find_if(store.history().begin(), store.history().end(),
                                     [](const DictationRecord& r) { return r.audioFileName->endsWith(QLatin1String(".wav")); });
    ASSERT_NE(stream, store.history().end());
    EXPECT_DOUBLE_EQ(stream->durationSeconds, 1.0);
    const auto recording = std::find_if(store.history().begin(), store.history().end(), [](const DictationRecord& r) {
        return r.audioFileName->endsWith(QLatin1String(".m4a"));
    });
    ASSERT_NE(recording, store.history().end());
    EXPECT_NEAR(recording->durationSeconds, playedSeconds, 0.03);
}

TEST_F(DictationTest, ARecordingLeftBehindThatCannotBeKeptStaysForTheNextStart)
{
    ContentKeepingAudioHistory refusing;
    refusing.refuses = true;
    ScopedInstall<AudioHistoryService> installRefusing { refusing };
    QTemporaryDir dir;
    ASSERT_TRUE(writeCutRecording(dir.filePath(QStringLiteral("parlen_0A1B.m4a")), 2.5));
    writeFile(dir.filePath(QStringLiteral("soniox_audio_0A1B.pcm")), QByteArray(2 * 16000, '\x01'));

    EXPECT_EQ(TempAudioCleaner::cleanup(dir.path(), &DictationManager::recoverInterruptedRecording), 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({ QStringLiteral("parlen_0A1B.m4a"), QStringLiteral("soniox_audio_0A1B.pcm") }));
    EXPECT_TRUE(store.history().isEmpty());
}

// An earlier run's recording whose open or first read fails as it is measured
// at the start (an error of the disk, once) says nothing of what it holds: it
// stays where it is, and the next start keeps it.
TEST_F(DictationTest, ARecordingLeftBehindThatCouldNotBeReadOnceIsKeptAtTheNextStart)
{
    ContentKeepingAudioHistory kept;
    ScopedInstall<AudioHistoryService> installKept { kept };
    for (const Fault::Call call : { Fault::Open, Fault::Read }) {
        SCOPED_TRACE(call == Fault::Open ? "open" : "first read");
        QTemporaryDir dir;
        const QString left = dir.filePath(QStringLiteral("parlen_0A1B.m4a"));
        ASSERT_TRUE(writeCutRecording(left, 2.5));
        QFile file(left);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray audio = file.readAll();
        file.close();
        logs.clear();

        {
            ScopedFault fault({ .call = call, .path = "parlen_0A1B.m4a", .error = EIO });
            EXPECT_EQ(TempAudioCleaner::cleanup(dir.path(), &DictationManager::recoverInterruptedRecording), 0);
            EXPECT_GT(fault.hits(), 0);
        }
        EXPECT_TRUE(QFile::exists(left)) << "not deleted for a read that failed once";
        EXPECT_FALSE(logged(QStringLiteral("orphaned temp audio files")));
        EXPECT_TRUE(store.history().isEmpty());

        // The next start reads it.
        EXPECT_EQ(TempAudioCleaner::cleanup(dir.path(), &DictationManager::recoverInterruptedRecording), 0);
        EXPECT_FALSE(QFile::exists(left));
        EXPECT_EQ(kept.contents, QList<QByteArray> { audio });
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_GT(store.history().first().durationSeconds, 1.0);
        kept.contents.clear();
        kept.names.clear();
        store.clearHistory();
    }
}

} // namespace parlen::test
