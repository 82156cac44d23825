// A dictation the user typed into while holding the key (after it began to
// record) keeps its text out of every window, however its stop goes: on its
// running stream, while its stream still comes up (a slow connection), or
// while the keyring is still asked for its key. The text is in the history
// whole, the card says so, and its buttons insert it where the user is now
// or copy it. The real streaming clients against loopback services, the
// dictation key pressed through the key monitor, virtual time.
#include "KeyWaitTestSupport.h"

#include "core/localization/LocalizationManager.h"

#include "support/PromptingKeyring.h"

using namespace parlen;
using namespace parlen::test;

namespace {

class KeptText : public KeyWaitTest, public ::testing::WithParamInterface<RealtimeService> { };

TEST_P(KeptText, ADictationTypedIntoIsKeptWholeAndOfferedHoweverItStops)
{
    const RealtimeService& service = GetParam();
    const bool soniox = service.mode == std::string_view("soniox");
    FakeWebSocketServer& server = soniox ? sonioxServer.server : openAIServer;
    enum class Stop { streaming, streamComingUp, keyringAsking };
    // The keyring first: once it has answered, the key is known.
    for (const Stop stop : { Stop::keyringAsking, Stop::streaming, Stop::streamComingUp }) {
        SCOPED_TRACE(stop == Stop::streaming            ? "on its stream"
                         : stop == Stop::streamComingUp ? "its stream still coming up"
                                                        : "the keyring asked for its key");
        PromptingKeyring keyring;
        std::optional<ScopedInstall<SecretStore>> installKeyring;
        if (stop == Stop::keyringAsking)
            installKeyring.emplace(keyring);
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(SecretStore::shared()));
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        delivered.clear();
        panel.shown.clear();
        store.clearHistory();
        workspace.active = editorWindow();
        if (stop == Stop::streamComingUp)
            server.holdUpgrades(1);

        const FakeAudioCapture* earlier = mic.lastCapture();
        keyboard.press(dictationKey);
        settle();
        advance(hotKeys.holdDelay() + 0.05);
        ASSERT_TRUE(waitUntil([&] {
            settle();
            switch (stop) {
            case Stop::streaming:
                // Its start lets the connection's clean-up pass first.
                clock.advance(std::chrono::milliseconds(10));
                return soniox ? sonioxClient.isStreaming() : openAIClient.isStreaming();
            case Stop::streamComingUp:
                return server.heldUpgrades() == 1;
            case Stop::keyringAsking:
                return keyring.waiting() >= 1;
            }
            return false;
        })) << logs.messages().join(u'\n').toStdString();
        ASSERT_EQ(engine->state(), S::recording);
        ASSERT_TRUE(mic.lastCapture() && mic.lastCapture() != earlier && !mic.lastCapture()->isStopped());
        mic.lastCapture()->feed(tone(440, 2.0, 48000));
        advance(2.0);
        settle();
        // A capital with the key (Shift), an arrow, Ctrl+Z: the window is no longer as it was.
        keyboard.pressKey(VirtualKey::o);
        settle();
        letGo();
        if (stop == Stop::streamComingUp)
            server.answerHeldUpgrades();
        if (stop == Stop::keyringAsking) {
            advance(1.0);
            keyring.unlock();
        }
        ASSERT_NO_FATAL_FAILURE(runUntilDone(1));

        EXPECT_TRUE(delivered.isEmpty()) << "pasted into a window the typing changed";
        EXPECT_EQ(store.history().first().originalText, dictationTextOf(2.0)) << "the whole speech";
        ASSERT_EQ(panel.shown.size(), 1u) << "the user is not told where the text is";
        const DictationErrorInfo card = panel.shown.front();
        EXPECT_EQ(card.message, L(LocalizedString::dictationKeptNotPasted));
        ASSERT_EQ(card.recoveryActions.size(), 2);

        // Insert: into the window in front now, once.
        workspace.active = browserWindow();
        card.recoveryActions[0].action();
        ASSERT_TRUE(waitUntil([&] {
            clock.advance(std::chrono::milliseconds(10));
            return !delivered.isEmpty() && !inserter.isRestorePending();
        }));
        ASSERT_EQ(delivered.size(), 1);
        EXPECT_EQ(delivered[0].window, browserWindow().id);
        EXPECT_EQ(delivered[0].text.trimmed(), dictationTextOf(2.0));
        // Copy.
        card.recoveryActions[1].action();
        EXPECT_EQ(clipboard.text(), std::optional<QString>(dictationTextOf(2.0)));
        EXPECT_EQ(store.history().size(), 1);
        clipboard.setText(QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Services, KeptText, ::testing::ValuesIn(realtimeServices),
                         [](const ::testing::TestParamInfo<RealtimeService>& info) { return std::string(info.param.name); });

} // namespace
