// Realtime dictations while the real gnome-keyring (tests/support/with-keyring.sh)
// does not answer: its daemon stopped, as a hung keyring looks to its callers.
// Two dictations and a tap during one wait, or a dictation and a command, are
// each delivered whole, in order, and the window never waits for the keyring.
#include "dictation/KeyWaitTestSupport.h"

#include "support/RealKeyring.h"

using namespace parlen;
using namespace parlen::test;

namespace {

class DictationKeyring : public KeyWaitTest {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PARLEN_KEYRING_SCRATCH"))
            GTEST_SKIP() << "needs the private keyring of tests/support/with-keyring.sh";
        KeyWaitTest::SetUp();
    }

    // The program's store of the real keyring in place of the fixture's own.
    WatchedKeyring keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
};

TEST_F(DictationKeyring, DictationsAndATapWhileTheKeyringIsStoppedAreEachDeliveredWhole)
{
    for (const RealtimeService& service : realtimeServices) {
        SCOPED_TRACE(service.name);
        setMode(QString::fromLatin1(service.mode));
        pasted.clear();
        store.clearHistory();
        // Written anew: the keys are read from the keyring again.
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
        const QList<double> before = audioPerConnection(service);
        const int callsBefore = keyring.callsOnInterfaceThread();

        StoppedKeyring stopped;
        ASSERT_TRUE(stopped.stopped());
        const auto keyringStopped = [&] { return stopped.stopped(); };
        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(3.0, keyringStopped));
        letGo();
        advance(0.2);
        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(2.0, keyringStopped));
        letGo();
        advance(1.0);
        tap();
        advance(2.0);
        EXPECT_TRUE(stopped.interfaceGoesOn());
        EXPECT_TRUE(pasted.isEmpty());
        stopped.resume();
        ASSERT_NO_FATAL_FAILURE(runUntilDone(2));

        QList<double> received = audioPerConnection(service).mid(before.size());
        received.removeAll(0.0);
        std::sort(received.begin(), received.end());
        EXPECT_EQ(received, (QList<double> { 2.0, 3.0 })) << "each dictation went out whole, once";
        EXPECT_EQ(trimmed(pasted), (QStringList { dictationTextOf(3.0), dictationTextOf(2.0) }))
            << "in the order they were dictated";
        EXPECT_EQ(keyring.callsOnInterfaceThread(), callsBefore) << "the window never waits for the keyring";
    }
}

// A command over a selection a second after a dictation was let go, and a
// dictation a second after a command was let go, while the keyring's daemon
// is stopped: neither waits for the other, each is delivered whole, in its
// own window, in the order spoken.
class DictationKeyringWithACommand : public DictationKeyring, public ::testing::WithParamInterface<RealtimeService> {
protected:
    void during(bool commandFirst)
    {
        ASSERT_NO_FATAL_FAILURE(storeKeysIn(keyring));
        const int callsBefore = keyring.callsOnInterfaceThread();
        StoppedKeyring stopped;
        ASSERT_TRUE(stopped.stopped());
        ASSERT_NO_FATAL_FAILURE(dictateAndCommandDuringOneWait(
            GetParam(), commandFirst, [&] { return stopped.stopped(); }, [&] { stopped.resume(); }));
        EXPECT_EQ(keyring.callsOnInterfaceThread(), callsBefore) << "the window never waits for the keyring";
    }
};

TEST_P(DictationKeyringWithACommand, ACommandWhileADictationWaitsForItsKeyIsCarriedOutAfterIt)
{
    during(false);
}

TEST_P(DictationKeyringWithACommand, ADictationWhileACommandWaitsForItsKeyIsDeliveredAfterIt)
{
    during(true);
}

INSTANTIATE_TEST_SUITE_P(Services, DictationKeyringWithACommand, ::testing::ValuesIn(realtimeServices),
                         [](const ::testing::TestParamInfo<RealtimeService>& info) { return std::string(info.param.name); });

} // namespace
