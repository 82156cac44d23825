// A dictation whose text never came left its recording in the history, in a
// record with a note. The history page transcribes it, as the user does it,
// through the dictation engine and the real cloud file client against a
// loopback service: the text goes into that record in place of the note (one
// record), nothing is pasted anywhere, and a failure says why and leaves the
// record and its recording as they were.
#include "dictation/DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/KeptRecordings.h"
#include "input/AudioRecorder.h"
#include "platform/HttpTransfer.h"
#include "platform/audio/WavFile.h"
#include "transcription/WhisperService.h"
#include "ui/history/HistoryAndStatisticsTab.h"
#include "ui/history/HistoryDetailView.h"
#include "ui/history/HistoryRecordList.h"

#include "support/FakeAudioInput.h"
#include "support/FakeHttpServer.h"
#include "support/Wait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>

namespace parlen::test {

namespace {

using namespace std::chrono_literals;

// Two seconds of a tone as the WAV file the kept recording is.
QByteArray keptRecordingWav()
{
    QByteArray pcm;
    for (int i = 0; i < 32000; ++i) {
        const qint16 sample = qint16(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
        pcm.append(reinterpret_cast<const char*>(&sample), sizeof sample);
    }
    return wav::build(pcm, 16000);
}

class KeptRecordingFromHistoryTest : public DictationTest {
protected:
    void SetUp() override
    {
        DictationTest::SetUp();
        ASSERT_TRUE(server.isListening());
        defaults.setValue(QString::fromLatin1(service_hosts::openAIBaseURLKey), server.baseUrl().toString());
        withKeys(true, false);
        QDir().mkpath(DictationRecord::audioFolder());
    }
    void TearDown() override
    {
        DictationTest::TearDown();
        store.flushPendingWrites();
        QDir(QFileInfo(EncryptedStorage::shared().historyFileURL()).absolutePath()).removeRecursively();
        QDir(DictationRecord::audioFolder()).removeRecursively();
    }

    // The record an interrupted dictation left: the note, no text, its recording saved.
    DictationRecord keepRecording()
    {
        QFile file(recordingPath);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(recordingBytes);
        file.close();
        const DictationRecord kept(QUuid::createUuid(), QDateTime(QDate(2026, 3, 2), QTime(9, 30)),
                                   L(LocalizedString::draftRecordingKeptAfterQuit), QString(), std::nullopt, 2.0, std::nullopt,
                                   recordingName, QStringLiteral("Soniox"));
        store.addRecord(kept);
        return kept;
    }

    // Clicks the row's button that transcribes its recording, as the user does.
    void clickTranscribe(HistoryListView* list)
    {
        const QRect button = list->transcribeButtonRect(0);
        ASSERT_FALSE(button.isEmpty()) << "the row offers to transcribe its recording";
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, button.center());
    }

    // Lets virtual time run until the transcription of `id` has ended.
    bool transcriptionEnds(const QUuid& id)
    {
        return waitUntil([&] {
            clock.advance(10ms);
            return !KeptRecordings::shared().isTranscribing(id);
        });
    }

    // The one record of the history.
    const DictationRecord& onlyRecord() const { return store.history().first(); }

    WhisperService cloudService;
    ScopedInstall<WhisperService> installCloudService { cloudService };
    // The real recorder, which deletes the files it is told to delete.
    FakeAudioInput mic;
    ScopedInstall<AudioInput> installMic { mic };
    MicrophoneRecorder microphone;
    ScopedInstall<AudioRecorder> installMicrophone { microphone };
    FakeHttpServer server;
    const QString recordingName = QStringLiteral("5B1E0C52-0000-4000-8000-0000000C0DE5.wav");
    const QString recordingPath = DictationRecord::audioFolder() + QLatin1Char('/') + recordingName;
    const QByteArray recordingBytes = keptRecordingWav();
};

} // namespace

TEST_F(KeptRecordingFromHistoryTest, ItsTextReplacesTheNoteInItsOwnRecordAndGoesNowhereElse)
{
    const QString spoken = QStringLiteral("Posílám vám podklady k zítřejší schůzce.");
    server.enqueue(HttpResponse::hold());
    const DictationRecord kept = keepRecording();
    HistoryAndStatisticsTab tab;
    tab.resize(950, 700);
    tab.show();
    HistoryListView* list = tab.list();
    ASSERT_EQ(list->historyModel()->rowCount(), 1);
    EXPECT_EQ(list->historyModel()->data(list->historyModel()->index(0), Qt::DisplayRole).toString(), kept.originalText)
        << "the row shows the note";
    ASSERT_NO_FATAL_FAILURE(clickTranscribe(list));

    // While it runs, the row says so and a second click starts nothing.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(KeptRecordings::shared().isTranscribing(kept.id));
    EXPECT_TRUE(list->badgeTexts(0).contains(L(LocalizedString::processingTranscribing)));
    ASSERT_NO_FATAL_FAILURE(clickTranscribe(list));
    EXPECT_EQ(engine->state(), S::idle) << "the engine is free for a dictation meanwhile";
    server.releaseHeld(HttpResponse::json(200, QJsonDocument(QJsonObject { { QStringLiteral("text"), spoken } }).toJson()));
    ASSERT_TRUE(transcriptionEnds(kept.id)) << logs.messages().join(u'\n').toStdString();

    ASSERT_EQ(store.history().size(), 1) << "one record, not a second one";
    const DictationRecord& record = onlyRecord();
    EXPECT_EQ(record.id, kept.id);
    EXPECT_EQ(record.originalText, spoken);
    EXPECT_EQ(record.processedText, spoken);
    EXPECT_EQ(record.date, kept.date) << "the dictation keeps when it was made";
    EXPECT_EQ(record.durationSeconds, kept.durationSeconds);
    EXPECT_EQ(record.transcriptionModel, QStringLiteral("Whisper"));
    EXPECT_FALSE(KeptRecordings::holdsOnlyRecording(record));
    // Like every dictation's, its recording stays with the record to be played back.
    EXPECT_EQ(record.audioFileName, recordingName);
    EXPECT_TRUE(record.hasAudioFile());
    EXPECT_EQ(QDir(DictationRecord::audioFolder()).entryList(QDir::Files).size(), 1) << "no second copy of it";

    ASSERT_EQ(server.requestCount(), 1);
    const auto parts = server.requests().at(0).multipartParts();
    ASSERT_TRUE(parts);
    const auto file = std::find_if(parts->begin(), parts->end(), [](const MultipartPart& p) { return p.name() == "file"; });
    ASSERT_NE(file, parts->end());
    EXPECT_EQ(file->body, recordingBytes) << "the kept recording is what went to the service";

    EXPECT_TRUE(pasted.isEmpty()) << "nothing is pasted from the history";
    EXPECT_TRUE(postPanel.shown.empty());
    EXPECT_TRUE(panel.shown.empty());
    EXPECT_TRUE(toasts.errors.isEmpty());
    EXPECT_EQ(engine->state(), S::idle);
    // The row shows the text now, and offers nothing to transcribe.
    EXPECT_EQ(list->historyModel()->data(list->historyModel()->index(0), Qt::DisplayRole).toString(), spoken);
    EXPECT_TRUE(list->transcribeButtonRect(0).isEmpty());
}

TEST_F(KeptRecordingFromHistoryTest, AFailureSaysWhyAndKeepsTheRecordAndItsRecording)
{
    struct Case {
        const char* name;
        HttpResponse answer;
        // What the toast's message says; none: the note of a failed transcription.
        std::optional<LocalizedString> message;
        // No OpenAI key and no on-device model: nothing can transcribe it.
        bool noService = false;
    };
    const Case cases[] = {
        { "the key is refused", HttpResponse::json(401, R"({"error": {"message": "Incorrect API key provided"}})"),
          std::nullopt },
        { "the service fails", HttpResponse::json(500, R"({"error": {"message": "The server had an error"}})"), std::nullopt },
        { "nothing was heard", HttpResponse::json(200, R"({"text": ""})"), LocalizedString::keptRecordingNoSpeech },
        { "no service can run", HttpResponse::json(200, R"({"text": "never asked"})"), std::nullopt, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.clearHistory();
        toasts.errors.clear();
        toasts.errorMessages.clear();
        server.clearRequests();
        server.enqueue(c.answer);
        if (c.noService)
            keychain.remove(KeychainManager::openAIAccount);
        const DictationRecord kept = keepRecording();
        HistoryAndStatisticsTab tab;
        tab.resize(950, 700);
        tab.show();
        ASSERT_NO_FATAL_FAILURE(clickTranscribe(tab.list()));
        ASSERT_TRUE(transcriptionEnds(kept.id)) << logs.messages().join(u'\n').toStdString();
        EXPECT_EQ(server.requestCount(), c.noService ? 0 : 1);

        ASSERT_EQ(store.history().size(), 1) << "the recording is not kept a second time";
        EXPECT_EQ(onlyRecord(), kept) << "the record keeps its note";
        EXPECT_TRUE(QFile::exists(recordingPath)) << "and its recording";
        // The toast on screen (each one replaces the one before) says why.
        ASSERT_FALSE(toasts.errors.isEmpty());
        EXPECT_EQ(toasts.errors.last(), L(LocalizedString::keptRecordingNotTranscribed));
        if (c.message) {
            EXPECT_EQ(toasts.errorMessages.last(), L(*c.message));
        } else {
            EXPECT_TRUE(toasts.errorMessages.last().startsWith(
                L(LocalizedString::draftRecordingKeptAfterFailedTranscription).section(QStringLiteral("%1"), 0, 0)))
                << toasts.errorMessages.last().toStdString();
        }
        EXPECT_TRUE(panel.shown.empty()) << "no card: its \"Try again\" would paste into whatever window is in front";
        EXPECT_TRUE(pasted.isEmpty());
        EXPECT_EQ(engine->state(), S::idle);
        // The row offers it again.
        EXPECT_FALSE(tab.list()->transcribeButtonRect(0).isEmpty());
        EXPECT_TRUE(tab.list()->badgeTexts(0).contains(L(LocalizedString::keptRecordingTranscribe)));
    }
}

} // namespace parlen::test
