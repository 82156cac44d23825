// Spoken stop and cancel phrases: the matching rule, the cut of the stop
// phrase from the final text, and what a heard phrase does to a dictation.
#include "DictationTestSupport.h"

#include "core/localization/LocalizationManager.h"

using namespace parlen;
using namespace parlen::test;

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

// 13 thumbs with a skin tone: one character each, four UTF-16 units each.
QString thumbs(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += u("👍🏽");
    return text;
}

} // namespace

TEST(SpokenPhraseMatching, PhraseNearTheEndOfTheLiveText)
{
    struct Case {
        QString text;
        QString phrase;
        bool matches;
    };
    const Case cases[] = {
        // "stop now": 8 characters, the last 22 are examined.
        { u("and that is all stop now"), u("stop now"), true },
        { u("stop now. Then more"), u("stop now"), true },
        { u("stop now, and"), u("stop now"), true },
        { u("stop now and then continue talking for a while"), u("stop now"), false },
        { u("we went stop nowhere"), u("stop now"), false },
        // The phrase must start a word: "stop" is not said inside "nonstop".
        { u("we work nonstop"), u("stop"), false },
        { u("nonstop. Then stop"), u("stop"), true },
        { u("jedeme NONSTOP, a pak"), u("stop"), false },
        // Case and diacritics do not matter, in either direction.
        { u("Napiš to. ZASTAV DIKTOVÁNÍ"), u("zastav diktovani"), true },
        { u("napis to zastav diktovani"), u("Zastav Diktování"), true },
        // A decomposed accent is one character with its letter.
        { u("napiš to zastav diktova\u0301ni\u0301"), u("zastav diktování"), true },
        // The window counts characters, not UTF-16 units: 9 + 13 characters fit in 22.
        { u("stop now,") + thumbs(13), u("stop now"), true },
        { u("stop now,") + thumbs(14), u("stop now"), false },
        { u("anything"), u("   "), false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DictationManager::textEndsWithPhrase(c.text, c.phrase), c.matches)
            << c.text.toStdString() << " / " << c.phrase.toStdString();
}

TEST(SpokenPhraseMatching, StopPhraseIsCutBetweenWholeCharacters)
{
    struct Case {
        QString text;
        QString phrase;
        std::optional<QString> before;
    };
    const Case cases[] = {
        { u("Write the report today. Stop now."), u("stop now"), u("Write the report today.") },
        // Only the last occurrence, and whatever follows it, goes.
        { u("stop now and more. Stop now then"), u("stop now"), u("stop now and more.") },
        // Folding drops the combining marks before the phrase; the cut still
        // lands right after "zavřeno".
        { u("Kave\u0301 zavr\u030Ceno\u0301 zastav diktova\u0301ni\u0301 konec"), u("Zastav diktování"),
          u("Kave\u0301 zavr\u030Ceno\u0301") },
        { u("Super 👍🏽 ZASTAV diktování"), u("zastav diktování"), u("Super 👍🏽") },
        { u("Nic takového tu není"), u("zastav diktování"), std::nullopt },
        { u("We work nonstop. Stop"), u("stop"), u("We work nonstop.") },
        { u("Stop the nonstop work"), u("stop"), u("") },
        { u("We work nonstop"), u("stop"), std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DictationManager::textBeforeLastPhrase(c.text, c.phrase), c.before) << c.text.toStdString();
}

TEST_F(DictationTest, RemovingTheStopPhraseLogsBothLengths)
{
    EXPECT_EQ(engine->removeStopPhrase(u("Write the report today. Stop now.")), u("Write the report today. Stop now."))
        << "without a detected phrase the text stays";
    engine->handleStopPhraseDetected(u("stop now"));
    EXPECT_EQ(engine->removeStopPhrase(u("Write the report today. Stop now.")), u("Write the report today."));
    EXPECT_TRUE(logged(u("[VoiceActivation] Removed stop phrase from transcription: 33 chars → 23 chars")));
    EXPECT_FALSE(engine->detectedStopPhrase());

    engine->handleStopPhraseDetected(u("stop now"));
    EXPECT_EQ(engine->removeStopPhrase(u("Something else")), u("Something else"));
    EXPECT_TRUE(logged(u("[VoiceActivation] ⚠️ Stop phrase not found in final text, returning as-is")));
    settle();
}

TEST_F(DictationTest, SpokenStopPhraseEndsTheDictationAndLeavesTheText)
{
    store.setVoiceActivationEnabled(true);
    startSonioxRecording();
    advance(3.0);
    soniox.finalText = u("Napiš Petrovi, že přijdu později. Zastav diktování.");
    soniox.setLive(u("Napiš Petrovi, že přijdu později. Zastav diktování"), 6);
    EXPECT_TRUE(logged(u("[VoiceActivation] Stop phrase detected (50 chars)")));
    EXPECT_FALSE(engine->isStopPhraseMonitoring());
    EXPECT_TRUE(engine->isCancelPhraseMonitoring()) << "the cancel phrase is still watched";
    settle();
    advance(1.0);

    EXPECT_EQ(soniox.stopCalls, 1);
    EXPECT_EQ(pasted, QStringList { u("Napiš Petrovi, že přijdu později.") });
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(store.history().first().originalText, u("Napiš Petrovi, že přijdu později."));
    EXPECT_EQ(engine->state(), S::idle);
}

TEST_F(DictationTest, SpokenCancelPhraseThrowsTheDictationAway)
{
    store.setVoiceActivationEnabled(true);
    hotKeys.setIsHandsFreeMode(true);
    hotKeys.setIsKeyDown(true);
    startSonioxRecording();
    advance(3.0);
    soniox.setLive(u("Tohle nechci, zruš diktování"), 4);
    settle();

    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_EQ(soniox.stopCalls, 1);
    EXPECT_FALSE(hotKeys.isHandsFreeMode());
    EXPECT_FALSE(hotKeys.isKeyDown());
    EXPECT_TRUE(store.history().isEmpty()) << "the draft went with the dictation";
    advance(1.0);
    EXPECT_TRUE(keys.sent.empty());
    EXPECT_TRUE(logged(u("[VoiceActivation] Cancelling recording (cancel phrase)")));
}

TEST_F(DictationTest, PhrasesAreNotWatchedWithoutVoiceActivationNorOutsideARecording)
{
    startSonioxRecording();
    EXPECT_FALSE(engine->isStopPhraseMonitoring());
    soniox.setLive(u("Konec zastav diktování"), 2);
    settle();
    EXPECT_EQ(engine->state(), S::recording);
    engine->cancelRecording();
    settle();

    store.setVoiceActivationEnabled(true);
    store.setVoiceActivationStopPhrase(u("   "));
    startSonioxRecording();
    EXPECT_FALSE(engine->isStopPhraseMonitoring()) << "a blank phrase is not watched";
    EXPECT_TRUE(engine->isCancelPhraseMonitoring());
    engine->setState(S::processing);
    soniox.setLive(u("Konec zruš diktování"), 2);
    settle();
    EXPECT_EQ(engine->state(), S::processing) << "a late text outside the recording is ignored";
}
