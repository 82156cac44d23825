// Realtime dictations while the real gnome-keyring (tests/support/with-keyring.sh)
// does not answer: its daemon stopped, as a hung keyring looks to its callers.
// Two dictations and a tap during one wait are each delivered whole, in order,
// and the window never waits for the keyring.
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

} // namespace
