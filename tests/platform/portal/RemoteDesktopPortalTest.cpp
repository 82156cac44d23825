// The RemoteDesktop portal client against a fake desktop portal on a private
// bus: the person is asked once and the restore token in the keyring starts
// later runs without a dialog; refusal; the paste chords as key symbols; a
// session the desktop closes.
#include "platform/PortalRemoteDesktop.h"

#include "FakePortal.h"

#include "platform/SecretStore.h"

#include "support/Coroutines.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

namespace parlen {

namespace {

using State = PortalRemoteDesktop::State;
using Keys = QList<QPair<int, uint>>;

constexpr int control = 0xffe3;
constexpr int shift = 0xffe1;
constexpr int v = 0x76;

class RemoteDesktopPortalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(portal.isThere()) << "the fake portal is not on this bus"; }

    State started(PortalRemoteDesktop& client)
    {
        auto result = test::launch(client.start());
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        return result->value_or(State::idle);
    }
    QByteArray storedToken() { return secrets.read(PortalRemoteDesktop::tokenService, PortalRemoteDesktop::tokenAccount).data; }
    // What the fake received after `before` keys.
    Keys typedSince(qsizetype before)
    {
        test::waitUntil([&] { return portal.typed().size() > before; });
        QCoreApplication::processEvents();
        return portal.typed().mid(before);
    }

    test::FakePortal portal;
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
};

} // namespace

TEST_F(RemoteDesktopPortalTest, ThePersonIsAskedOnceAndTheKeptTokenStartsLaterRuns)
{
    const uint dialogs = portal.dialogs();
    QByteArray firstToken;
    {
        PortalRemoteDesktop client;
        ASSERT_EQ(started(client), State::active);
        EXPECT_EQ(portal.dialogs(), dialogs + 1);
        firstToken = storedToken();
        EXPECT_FALSE(firstToken.isEmpty());
    }
    PortalRemoteDesktop next;
    ASSERT_EQ(started(next), State::active);
    EXPECT_EQ(portal.dialogs(), dialogs + 1) << "asked again although a restore token was kept";
    // Tokens are good for one use: the new one replaces it.
    EXPECT_FALSE(storedToken().isEmpty());
    EXPECT_NE(storedToken(), firstToken);
}

TEST_F(RemoteDesktopPortalTest, WithoutAKeyringItStillWorksButAsksEachTime)
{
    secrets.locked = true;
    const uint dialogs = portal.dialogs();
    for (int run = 0; run < 2; ++run) {
        PortalRemoteDesktop client;
        ASSERT_EQ(started(client), State::active);
    }
    EXPECT_EQ(portal.dialogs(), dialogs + 2);
}

TEST_F(RemoteDesktopPortalTest, ARefusalLeavesNoSessionAndSendsNothing)
{
    for (const char* step : { "rd.CreateSession", "rd.SelectDevices", "rd.Start" }) {
        const QStringList before = portal.sessions();
        portal.respondNext(QString::fromLatin1(step), 1);
        PortalRemoteDesktop client;
        EXPECT_EQ(started(client), State::refused) << step;
        EXPECT_FALSE(client.sendChord(SyntheticKey::v, KeyModifier::control)) << step;
        EXPECT_TRUE(test::waitUntil([&] { return portal.sessions().size() <= before.size(); })) << step;
    }
}

TEST_F(RemoteDesktopPortalTest, ThePasteChordsGoOutAsKeySymbolsInOrder)
{
    // Also where the portal would finish calls that arrive together in any
    // order: a key goes out once the one before it is answered.
    for (const bool sideBySide : { false, true }) {
        SCOPED_TRACE(sideBySide ? "calls answered side by side" : "calls answered in turn");
        portal.keysSideBySide(sideBySide);
        PortalRemoteDesktop client;
        PortalKeyInjector keys(client);
        EXPECT_FALSE(keys.isAvailable());
        ASSERT_EQ(started(client), State::active);
        ASSERT_TRUE(keys.isAvailable());

        const qsizetype before = portal.typed().size();
        EXPECT_TRUE(keys.paste(TargetWindow { 1, 10, QStringLiteral("gedit"), QStringLiteral("Gedit"), QString() }));
        EXPECT_TRUE(keys.paste(TargetWindow { 2, 11, QStringLiteral("gnome-terminal-server"), QStringLiteral("Gnome-terminal"), QString() }));
        ASSERT_TRUE(test::waitUntil([&] { return portal.typed().size() >= before + 10; }, 10000));
        EXPECT_EQ(typedSince(before), (Keys { { control, 1 }, { v, 1 }, { v, 0 }, { control, 0 },
                                              { control, 1 }, { shift, 1 }, { v, 1 }, { v, 0 }, { shift, 0 }, { control, 0 } }));
    }
    portal.keysSideBySide(false);
}

// A session that ends under a chord (the program quits right after a paste)
// lets go of the keys it holds down, or the desktop keeps them pressed for
// every later key of the user's.
TEST_F(RemoteDesktopPortalTest, ASessionEndedUnderAChordReleasesTheKeysItHeldDown)
{
    PortalRemoteDesktop client;
    PortalKeyInjector keys(client);
    ASSERT_EQ(started(client), State::active);
    const qsizetype before = portal.typed().size();
    const QStringList sessions = portal.sessions();
    ASSERT_TRUE(keys.paste(TargetWindow { 2, 11, QStringLiteral("xterm"), QStringLiteral("XTerm"), QString() }));
    client.stop(); // Shift+Insert is under way: only its first key has gone out
    ASSERT_TRUE(test::waitUntil([&] { return portal.sessions().size() < sessions.size(); }));
    const Keys typed = typedSince(before);
    ASSERT_FALSE(typed.isEmpty());
    QList<int> down;
    for (const auto& [keysym, pressed] : typed) {
        if (pressed)
            down.append(keysym);
        else
            EXPECT_TRUE(down.removeOne(keysym)) << "released before it was pressed: " << keysym;
    }
    EXPECT_TRUE(down.isEmpty()) << "still held: " << down.size();
}

TEST_F(RemoteDesktopPortalTest, ASessionClosedByTheDesktopSendsNoMoreKeys)
{
    PortalRemoteDesktop client;
    ASSERT_EQ(started(client), State::active);
    portal.closeSession(client.sessionHandle());
    ASSERT_TRUE(test::waitUntil([&] { return client.state() == State::closed; }));
    EXPECT_FALSE(client.sendChord(SyntheticKey::v, KeyModifier::control));
    // And it can be started again.
    EXPECT_EQ(started(client), State::active);
}

} // namespace parlen
