// The draft history record of a realtime dictation: rewritten every 10 s,
// turned into the final record, kept after a failure, gone after a cancel.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

using namespace parlen;
using namespace parlen::test;

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

const DictationRecord* findRecord(const AppState& store, const QUuid& id)
{
    for (const DictationRecord& record : store.history())
        if (record.id == id)
            return &record;
    return nullptr;
}

} // namespace

TEST_F(DictationTest, DraftFollowsTheLiveTextAndBecomesTheFinalRecord)
{
    startSonioxRecording();
    ASSERT_TRUE(engine->draftRecordId());
    const QUuid id = *engine->draftRecordId();
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, L(LocalizedString::draftRecordingInProgress));
    EXPECT_EQ(store.history().first().transcriptionModel, QStringLiteral("Soniox"));

    struct Step {
        double at;
        const char* live; // set just before `at`
        const char* stored;
        double duration;
    };
    const Step steps[] = {
        { 10.0, "První věta", "První věta", 10.0 },
        { 20.0, "První věta. Druhá věta", "První věta. Druhá věta", 20.0 },
    };
    double now = 0;
    for (const Step& step : steps) {
        advance(step.at - 0.5 - now);
        soniox.setPartialText(u(step.live));
        advance(0.5);
        now = step.at;
        const DictationRecord* draft = findRecord(store, id);
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->originalText, u(step.stored));
        EXPECT_DOUBLE_EQ(draft->durationSeconds, step.duration);
        EXPECT_EQ(draft->date, clock.now());
    }

    soniox.finalText = QStringLiteral("První věta. Druhá věta. Třetí věta.");
    advance(5.0);
    engine->stopDictation();
    settle();
    advance(11.0);
    ASSERT_EQ(store.history().size(), 1) << "finalized, not duplicated";
    const DictationRecord& record = store.history().first();
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.originalText, QStringLiteral("První věta. Druhá věta. Třetí věta."));
    EXPECT_DOUBLE_EQ(record.durationSeconds, 25.0);
    EXPECT_EQ(record.wordCount, 6);
    EXPECT_TRUE(logged(u("[DictationManager] Draft record finalized: 35 chars, 6 words, 25.0s")));
    EXPECT_FALSE(engine->draftRecordId());
}

TEST_F(DictationTest, DraftOfAFailedStreamKeepsWhatWasSaid)
{
    struct Case {
        const char* live;
        bool kept;
    };
    for (const Case& c : { Case { "Tohle jsem stihl říct, než spojení spadlo", true }, Case { "", false } }) {
        SCOPED_TRACE(c.kept);
        store.clearHistory();
        startSonioxRecording();
        soniox.setPartialText(u(c.live));
        advance(30.0);
        hub.post(QStringLiteral("sonioxStreamingError"), { { QStringLiteral("error"), QStringLiteral("gone") } });
        settle();
        EXPECT_FALSE(engine->draftRecordId());
        if (c.kept) {
            ASSERT_EQ(store.history().size(), 1);
            EXPECT_EQ(store.history().first().originalText, u(c.live));
            EXPECT_TRUE(logged(u("[DictationManager] Draft preserved on error: 41 chars, 30.0s")));
        } else {
            EXPECT_TRUE(store.history().isEmpty());
            EXPECT_TRUE(logged(u("[DictationManager] Draft has no real text, deleting on error")));
        }
        advance(7.0);
        ASSERT_EQ(engine->state(), S::idle);
        EXPECT_EQ(store.history().size(), c.kept ? 1 : 0) << "nothing later touches it";
        logs.clear();
    }
}

TEST_F(DictationTest, OnlyRealtimeDictationsHaveDraftsAndACancelLeavesNone)
{
    // A cancelled realtime dictation.
    startSonioxRecording();
    soniox.setPartialText(u("Rozmyslel jsem si to"));
    advance(12.0);
    ASSERT_EQ(store.history().size(), 1);
    engine->cancelRecording();
    settle();
    EXPECT_TRUE(store.history().isEmpty());
    advance(30.0);
    EXPECT_TRUE(store.history().isEmpty()) << "no timer writes it back";

    // A file dictation adds its one record at the end.
    startFileRecording();
    EXPECT_FALSE(engine->draftRecordId());
    EXPECT_TRUE(store.history().isEmpty());
    cloud.text = u("Krátká poznámka k nákupu");
    advance(2.0);
    engine->stopDictation();
    settle();
    advance(1.0);
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().transcriptionModel, QStringLiteral("Whisper"));
    EXPECT_EQ(store.history().first().audioFileName, audioHistory.name);
    ASSERT_EQ(audioHistory.saved.size(), 1u);
    EXPECT_EQ(audioHistory.saved[0], recorder.file);
}

TEST_F(DictationTest, DraftModelLabelFollowsTheCapture)
{
    struct Case {
        const char* mode;
        const char* label;
    };
    for (const Case& c : { Case { "openaiRealtime", "OpenAI" }, Case { "something", "Soniox" } }) {
        SCOPED_TRACE(c.mode);
        store.clearHistory();
        withKeys(true, true);
        setMode(u(c.mode));
        start();
        ASSERT_TRUE(engine->draftRecordId());
        EXPECT_EQ(engine->transcriptionModelLabel(), u(c.label));
        EXPECT_EQ(store.history().first().transcriptionModel, u(c.label));
        engine->cancelRecording();
        settle();
    }
    // Outside a realtime dictation: the on-device model's name, "Offline" without one, or the cloud.
    EXPECT_EQ(engine->transcriptionModelLabel(), QStringLiteral("Whisper"));
    store.setOfflineModeEnabled(true);
    EXPECT_EQ(engine->transcriptionModelLabel(), QStringLiteral("Offline"));
    whisper.setActive(WhisperModelSize::medium);
    EXPECT_EQ(engine->transcriptionModelLabel(), L(LocalizedString::whisperMediumName));
}
