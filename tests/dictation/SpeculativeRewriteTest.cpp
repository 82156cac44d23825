// The speculative rewrite during a pause of a realtime dictation: launched
// after 1.5 s without progress on a long enough text, reused only for exactly
// the same input, never kept when it failed, and never sent for a dictation
// that was thrown away.
#include "DictationTestSupport.h"
#include "support/Coroutines.h"

using namespace parlen;
using namespace parlen::test;

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

// 5 × 50 = 250 characters.
const QString longText = QString(u("Zítra ráno pošlu zprávu s přehledem všech úkolů. ")).repeated(5).trimmed();

class SpeculativeTest : public DictationTest {
protected:
    void SetUp() override
    {
        DictationTest::SetUp();
        Preset preset;
        preset.name = QStringLiteral("Úprava");
        preset.systemPrompt = QStringLiteral("Uprav text do spisovné podoby.");
        store.selectPreset(preset, false);
    }
    // A Soniox dictation whose live text stops moving at 0.2 s: the monitor
    // sees the change at its first tick (0.5 s) and the pause at 2.0 s.
    void dictateAndPause(const QString& live = longText)
    {
        startSonioxRecording();
        ASSERT_TRUE(engine->isSpeculativePauseMonitorRunning());
        advance(0.2);
        soniox.setLive(live, 5);
    }
    void stopWith(const QString& finalText)
    {
        soniox.finalText = finalText;
        engine->stopDictation();
        settle();
    }
};

} // namespace

TEST_F(SpeculativeTest, PauseLaunchesOneRequestThatTheMatchingEndReuses)
{
    dictateAndPause();
    advance(1.7);
    EXPECT_TRUE(rewriter.calls.empty()) << "1.4 s of pause is not enough";
    advance(0.1);
    ASSERT_EQ(rewriter.calls.size(), 1u);
    EXPECT_EQ(rewriter.calls[0].text, longText);
    EXPECT_TRUE(rewriter.calls[0].constrained);
    EXPECT_EQ(engine->speculativeResult(), longText.toUpper());
    advance(5.0);
    EXPECT_EQ(rewriter.calls.size(), 1u) << "no second request while the text stands still";

    stopWith(longText);
    advance(1.0);
    EXPECT_EQ(rewriter.calls.size(), 1u);
    EXPECT_TRUE(logged(u("[DictationManager] Speculative cache HIT (exact match)")));
    EXPECT_TRUE(logged(u("[DictationManager] Using speculative result (saved ~2-5s)")));
    EXPECT_EQ(pasted, QStringList { longText.toUpper() });
    EXPECT_FALSE(engine->speculativeResult()) << "emptied once used";
}

TEST_F(SpeculativeTest, ShortTextsAndStandardRecordingsLaunchNothing)
{
    dictateAndPause(longText.left(199));
    advance(10.0);
    EXPECT_TRUE(rewriter.calls.empty());
    soniox.setLive(longText.left(200), 6);
    advance(2.0);
    EXPECT_EQ(rewriter.calls.size(), 1u) << "200 characters are enough";
    engine->cancelRecording();
    settle();

    rewriter.calls.clear();
    startFileRecording();
    EXPECT_FALSE(engine->isSpeculativePauseMonitorRunning());
    advance(10.0);
    EXPECT_TRUE(rewriter.calls.empty());
}

TEST_F(SpeculativeTest, ADifferentOrFailedRewriteIsNotReused)
{
    struct Case {
        const char* name;
        bool fails;
        QString finalText;
    };
    for (const Case& c : { Case { "one character more", false, longText + u("!") },
                           Case { "failed request", true, longText } }) {
        SCOPED_TRACE(c.name);
        rewriter.calls.clear();
        rewriter.fails = c.fails;
        logs.clear();
        pasted.clear();
        dictateAndPause();
        advance(2.0);
        ASSERT_EQ(rewriter.calls.size(), 1u);
        EXPECT_EQ(engine->speculativeResult().has_value(), !c.fails) << "a failure is never kept";
        advance(3.0);
        EXPECT_EQ(rewriter.calls.size(), 1u) << "a failure is not retried while the text stands still";

        stopWith(c.finalText);
        advance(1.0);
        EXPECT_TRUE(logged(u("[DictationManager] Speculative cache MISS")));
        ASSERT_EQ(rewriter.calls.size(), 2u) << "the normal request is made";
        EXPECT_EQ(rewriter.calls[1].text, c.finalText);
        ASSERT_EQ(pasted.size(), 1);
        EXPECT_EQ(pasted[0], c.fails ? c.finalText : c.finalText.toUpper());
        advance(10.0);
    }
}

TEST_F(SpeculativeTest, TheEndWaitsUpToThreeSecondsForARunningRequest)
{
    struct Case {
        int answerAfterMs;
        bool hit;
    };
    for (const Case& c : { Case { 1200, true }, Case { 3500, false } }) {
        SCOPED_TRACE(c.answerAfterMs);
        rewriter.calls.clear();
        rewriter.delay = Milliseconds(c.answerAfterMs);
        logs.clear();
        pasted.clear();
        dictateAndPause();
        advance(2.0);
        ASSERT_EQ(rewriter.calls.size(), 1u);
        stopWith(longText);
        EXPECT_TRUE(logged(u("[DictationManager] Speculative task running with matching input, waiting...")));
        advance(2.9);
        EXPECT_EQ(logged(u("Speculative cache HIT (waited for completion)")), c.hit);
        advance(0.2);
        EXPECT_EQ(logged(u("[DictationManager] Speculative cache MISS")), !c.hit);
        advance(5.0);
        EXPECT_EQ(rewriter.calls.size(), c.hit ? 1u : 2u);
        EXPECT_EQ(pasted, QStringList { longText.toUpper() });
        advance(10.0);
    }
}

TEST_F(SpeculativeTest, ProgressAfterTheLaunchCancelsTheRequest)
{
    rewriter.delay = Milliseconds(5000);
    dictateAndPause();
    advance(2.0);
    ASSERT_EQ(rewriter.calls.size(), 1u);
    soniox.setLive(longText + u(" A ještě"), 6);
    advance(0.5);
    EXPECT_TRUE(logged(u("[DictationManager] Text changed after speculative launch, cancelling")));
    EXPECT_EQ(rewriter.cancelled, 1);
    EXPECT_FALSE(engine->hasSpeculativeTask());
    // The new text pauses in turn; the first request would have answered at 7 s.
    advance(4.5);
    EXPECT_FALSE(engine->speculativeResult()) << "the cancelled answer is never stored";
    ASSERT_EQ(rewriter.calls.size(), 2u);
    EXPECT_EQ(rewriter.calls[1].text, longText + u(" A ještě"));
    advance(2.0);
    EXPECT_EQ(engine->speculativeResult(), (longText + u(" A ještě")).toUpper());
}

TEST_F(SpeculativeTest, NothingOfAnInterruptedDictationIsSent)
{
    const auto interruptions = std::vector<std::pair<const char*, std::function<void()>>> {
        { "cancel", [this] { engine->cancelRecording(); } },
        { "stream error",
          [this] {
              hub.post(QStringLiteral("sonioxStreamingError"), { { QStringLiteral("error"), QStringLiteral("gone") } });
          } },
        { "wake from sleep", [this] { engine->handleSystemWake(); } },
    };
    for (const auto& [name, interrupt] : interruptions) {
        for (const double at : { 1.0, 2.5 }) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(at));
            rewriter.calls.clear();
            rewriter.cancelled = 0;
            rewriter.delay = Milliseconds(5000);
            dictateAndPause();
            advance(at);
            const size_t sent = rewriter.calls.size();
            interrupt();
            settle();
            advance(20.0);
            EXPECT_EQ(rewriter.calls.size(), sent) << "no request after the interruption";
            EXPECT_EQ(rewriter.cancelled, int(sent)) << "a request under way is ended";
            EXPECT_FALSE(engine->isSpeculativePauseMonitorRunning());
            EXPECT_FALSE(engine->speculativeResult());
            EXPECT_TRUE(keys.sent.empty());
            ASSERT_EQ(engine->state(), S::idle);
        }
    }
}

TEST_F(SpeculativeTest, TakingTheKeptRewriteLeavesItInPlace)
{
    // The kept answer is handed out as a copy: the take must not empty it
    // (found when the pipeline asked a second time and got an empty text).
    for (const int answerAfterMs : { 0, 1200 }) {
        SCOPED_TRACE(answerAfterMs);
        rewriter.calls.clear();
        rewriter.delay = Milliseconds(answerAfterMs);
        dictateAndPause();
        advance(2.0);
        ASSERT_EQ(rewriter.calls.size(), 1u);
        auto taken = launch(engine->takeSpeculativeResult(longText, *store.selectedPreset()));
        advance(1.5);
        ASSERT_TRUE(taken->has_value());
        EXPECT_EQ(**taken, longText.toUpper());
        EXPECT_EQ(engine->speculativeResult(), longText.toUpper());
        engine->cancelSpeculativeTask();
        engine->stopDictation();
        settle();
        advance(10.0);
    }
}
