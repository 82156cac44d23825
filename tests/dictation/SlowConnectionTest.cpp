// Realtime dictations while the service's connection is slow to come up (a
// congested network, a slow service): the loopback service answers the
// first connection's upgrade only when the test lets it. The key is let go
// before the stream runs; the dictation keeps all its speech.
#include "KeyWaitTestSupport.h"

using namespace parlen;
using namespace parlen::test;

namespace {

class SlowConnection : public KeyWaitTest, public ::testing::WithParamInterface<RealtimeService> {
protected:
    FakeWebSocketServer& serverOf(const RealtimeService& service)
    {
        return service.mode == std::string_view("soniox") ? sonioxServer.server : openAIServer;
    }
};

// Held, spoken into and let go while the client still waits for the answer
// to its upgrade: once the connection is up (or, when the first one never
// answers in time, a second one is), the service gets the whole speech once,
// and its text goes into the window the dictation was spoken into, with a
// history record.
TEST_P(SlowConnection, ADictationLetGoBeforeItsStreamIsUpIsTranscribedWholeAndDelivered)
{
    const RealtimeService& service = GetParam();
    struct Case {
        const char* name;
        double spoken;
        // How long after the release's stop the first upgrade is answered.
        double answeredAfter;
    };
    const Case cases[] = {
        { "let go after 1.5 s, connected a second later", 1.5, 1.0 },
        // Longer than the newest three seconds the hold delay keeps for a stream.
        { "let go after 3.5 s, connected a moment later", 3.5, 0.2 },
        // The start waits five seconds for it, then opens another.
        { "let go after 1.5 s, the first connection given up", 1.5, 5.0 },
    };
    ASSERT_NO_FATAL_FAILURE(storeKeysIn(secrets));
    setMode(QString::fromLatin1(service.mode));
    FakeWebSocketServer& server = serverOf(service);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pasted.clear();
        delivered.clear();
        store.clearHistory();
        workspace.active = editorWindow();
        const qsizetype before = audioPerConnection(service).size();
        server.holdUpgrades(1);

        const FakeAudioCapture* earlier = mic.lastCapture();
        keyboard.press(dictationKey);
        settle();
        advance(hotKeys.holdDelay() + 0.05);
        ASSERT_TRUE(waitUntil([&] {
            settle();
            return server.heldUpgrades() == 1;
        })) << "the client asks the service for its connection";
        ASSERT_EQ(engine->state(), S::recording);
        ASSERT_TRUE(mic.lastCapture() && mic.lastCapture() != earlier && !mic.lastCapture()->isStopped())
            << "the microphone records while the connection comes up";
        mic.lastCapture()->feed(tone(440, c.spoken, 48000));
        advance(c.spoken);
        settle();
        letGo();
        advance(c.answeredAfter);
        settle();
        server.answerHeldUpgrades();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        QList<double> received = audioPerConnection(service).mid(before);
        received.removeAll(0.0);
        EXPECT_EQ(received, QList<double> { c.spoken }) << "the service got the whole speech, once";
        QList<Delivered> into = delivered;
        for (Delivered& text : into)
            text.text = text.text.trimmed();
        EXPECT_EQ(into, (QList<Delivered> { { dictationTextOf(c.spoken), editorWindow().id } }))
            << "its text went into the window it was spoken into, once\n"
            << logs.messages().join(u'\n').toStdString();
        ASSERT_EQ(store.history().size(), 1);
        EXPECT_EQ(store.history().first().originalText, dictationTextOf(c.spoken));
    }
}

INSTANTIATE_TEST_SUITE_P(Services, SlowConnection, ::testing::ValuesIn(realtimeServices),
                         [](const ::testing::TestParamInfo<RealtimeService>& info) { return std::string(info.param.name); });

} // namespace
