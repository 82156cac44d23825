// A kept recording transcribed from the history goes on beside the dictations:
// it leaves the engine to them, no dictation's paste waits for it, a reset of
// a stuck dictation does not end it, and a quit does not wait for it (the
// record keeps its recording and its note, to be transcribed another time).
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/KeptRecordings.h"

#include <QFile>

namespace parlen::test {

namespace {

// Runs the quit's wait and hands its answer over once it has one.
QCoro::Task<> awaitQuit(DictationManager& engine, std::shared_ptr<std::optional<DictationManager::QuitOutcome>> answer)
{
    *answer = co_await engine.finishBeforeQuit();
}

class KeptRecordingTranscriptionTest : public DictationTest {
protected:
    void SetUp() override
    {
        DictationTest::SetUp();
        QDir().mkpath(DictationRecord::audioFolder());
        QFile file(DictationRecord::audioFolder() + QLatin1Char('/') + recordingName);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, '\x11'));
    }
    void TearDown() override
    {
        DictationTest::TearDown();
        QDir(DictationRecord::audioFolder()).removeRecursively();
    }

    // The record a dictation interrupted by the end of the program left.
    DictationRecord keptRecord()
    {
        const DictationRecord kept(QUuid::createUuid(), QDateTime(QDate(2026, 3, 2), QTime(9, 30)),
                                   L(LocalizedString::draftRecordingKeptAfterQuit), QString(), std::nullopt, 3.0, std::nullopt,
                                   recordingName, QStringLiteral("Soniox"));
        store.addRecord(kept);
        return kept;
    }
    const DictationRecord* recordOf(const QUuid& id) const
    {
        for (const DictationRecord& record : store.history()) {
            if (record.id == id)
                return &record;
        }
        return nullptr;
    }
    // The history's transcription of the kept recording, as a click starts it.
    void transcribeFromTheHistory(const QUuid& id)
    {
        KeptRecordings::shared().transcribe(id);
        settle();
        ASSERT_TRUE(KeptRecordings::shared().isTranscribing(id));
    }
    static bool transcribing(const QUuid& id) { return KeptRecordings::shared().isTranscribing(id); }

    const QString recordingName = QStringLiteral("5B1E0C52-0000-4000-8000-0000000C0DE6.m4a");
    const QString historyText = QStringLiteral("Text nahrávky, která zůstala v historii.");
    const QString dictatedText = QStringLiteral("Diktát, který jde do okna.");
};

} // namespace

TEST_F(KeptRecordingTranscriptionTest, ItGoesOnBesideTheDictationsAndTheirResets)
{
    withKeys(true, false);
    setMode(QStringLiteral("standard"));
    const DictationRecord kept = keptRecord();
    // The history's recording takes its time; the dictation's answers at once.
    cloud.answerFor = [&](const QString& path) { return path.endsWith(recordingName) ? historyText : dictatedText; };
    cloud.delays = { Clock::seconds(6.0), Milliseconds(0) };
    transcribeFromTheHistory(kept.id);
    EXPECT_EQ(engine->state(), S::idle) << "the engine stays free";
    EXPECT_TRUE(posted.isEmpty() || posted.last() == QStringLiteral("idle"));

    // A dictation meanwhile records, and its text goes into its window at
    // once: it waits for nothing of the history's.
    start();
    ASSERT_EQ(engine->state(), S::recording);
    advance(2.0);
    engine->stopDictation();
    settle();
    advance(0.5);
    EXPECT_EQ(pasted, QStringList { dictatedText });
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(transcribing(kept.id));

    // The next dictation hangs in its recording and the computer wakes from
    // sleep: the reset of the stuck dictation leaves the history's alone.
    start();
    ASSERT_EQ(engine->state(), S::recording);
    engine->handleSystemWake();
    settle();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_TRUE(transcribing(kept.id));

    advance(6.0);
    EXPECT_FALSE(transcribing(kept.id));
    const DictationRecord* record = recordOf(kept.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->processedText, historyText);
    EXPECT_EQ(pasted, QStringList { dictatedText }) << "the history's text is pasted nowhere";
    EXPECT_TRUE(std::none_of(recorder.deletedFiles.begin(), recorder.deletedFiles.end(), [&](const QUrl& url) {
        return url.toLocalFile().endsWith(recordingName);
    })) << "its recording stays with its record";
    EXPECT_EQ(std::count_if(store.history().begin(), store.history().end(),
                            [&](const DictationRecord& r) { return r.originalText == historyText; }),
              1)
        << "one record of it";
}

TEST_F(KeptRecordingTranscriptionTest, AQuitDoesNotWaitForItAndTheRecordStaysAsItWas)
{
    withKeys(true, false);
    const DictationRecord kept = keptRecord();
    cloud.text = historyText;
    cloud.delay = Clock::seconds(5.0);
    transcribeFromTheHistory(kept.id);
    ASSERT_TRUE(engine->unfinishedDictation().isEmpty()) << "no dictation to wait for";

    auto outcome = std::make_shared<std::optional<DictationManager::QuitOutcome>>();
    awaitQuit(*engine, outcome); // runs on by itself
    settle();
    ASSERT_TRUE(outcome->has_value()) << "the quit ends without waiting";
    EXPECT_TRUE((*outcome)->finished);
    EXPECT_FALSE((*outcome)->textOnlyInHistory);
    EXPECT_FALSE(logged(QStringLiteral("its recording is kept for the next start")));

    // An answer that comes while the program ends changes nothing.
    advance(10.0);
    const DictationRecord* record = recordOf(kept.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, kept);
    EXPECT_TRUE(toasts.errors.isEmpty()) << "nothing failed: it is to be transcribed another time";
    EXPECT_FALSE(transcribing(kept.id));
}

} // namespace parlen::test
