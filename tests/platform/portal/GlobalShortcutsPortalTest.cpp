// The GlobalShortcuts portal client against a fake desktop portal on a
// private bus: the Request/Response exchange, the shortcuts handed over at
// CreateSession under a fixed token, refusal, presses of our own session
// only, and a session the desktop closes.
#include "platform/PortalGlobalShortcuts.h"

#include "FakePortal.h"

#include "support/Coroutines.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>


namespace parlen {

namespace {

using State = GlobalShortcuts::State;

const QList<GlobalShortcut> shortcuts {
    { QStringLiteral("dictation"), QStringLiteral("Dictate (hold)"), QStringLiteral("CTRL+ALT+D") },
    { QStringLiteral("command"), QStringLiteral("Command mode (hold)"), QStringLiteral("CTRL+ALT+E") },
};

class GlobalShortcutsPortalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(portal.isThere()) << "the fake portal is not on this bus"; }

    State started(PortalGlobalShortcuts& client)
    {
        auto result = test::launch(client.start(shortcuts));
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        return result->value_or(State::idle);
    }

    test::FakePortal portal;
};

} // namespace

TEST_F(GlobalShortcutsPortalTest, BoundShortcutsReportPressAndRelease)
{
    PortalGlobalShortcuts client;
    ASSERT_EQ(started(client), State::active);
    // The fixed token: KDE keeps the person's keys under it from run to run.
    EXPECT_TRUE(client.sessionHandle().endsWith(QStringLiteral("/parlen"))) << client.sessionHandle().toStdString();
    EXPECT_EQ(client.boundShortcuts(),
              (QList<BoundShortcut> { { QStringLiteral("dictation"), QStringLiteral("Dictate (hold)"), QStringLiteral("CTRL+ALT+D") },
                                      { QStringLiteral("command"), QStringLiteral("Command mode (hold)"), QStringLiteral("CTRL+ALT+E") } }));

    QStringList events;
    QObject::connect(&client, &GlobalShortcuts::activated, [&](const QString& id) { events << "+" + id; });
    QObject::connect(&client, &GlobalShortcuts::deactivated, [&](const QString& id) { events << "-" + id; });
    portal.press(client.sessionHandle(), QStringLiteral("dictation"));
    // Another program's session: not ours to report.
    portal.press(QStringLiteral("/org/freedesktop/portal/desktop/session/other/parlen"), QStringLiteral("command"));
    portal.release(client.sessionHandle(), QStringLiteral("dictation"));
    ASSERT_TRUE(test::waitUntil([&] { return events.size() >= 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(events, (QStringList { "+dictation", "-dictation" }));

    // A second start while active changes nothing.
    EXPECT_EQ(started(client), State::active);
    client.stop();
    EXPECT_EQ(client.state(), State::idle);
    EXPECT_TRUE(test::waitUntil([&] { return !portal.sessions().contains(client.sessionHandle()); }))
        << "the session stays open after stop";
}

// KDE keeps every session's keys under the same name: a session of an ended
// run that the desktop lets go late takes the keys of the next run. When the
// quit's end returns, the desktop has let the session go, however slowly.
TEST_F(GlobalShortcutsPortalTest, TheQuitEndsTheSessionBeforeItGoesOn)
{
    PortalGlobalShortcuts client;
    ASSERT_EQ(started(client), State::active);
    const QString session = client.sessionHandle();
    QStringList events;
    QObject::connect(&client, &GlobalShortcuts::activated, [&](const QString& id) { events << "+" + id; });
    QObject::connect(&client, &GlobalShortcuts::deactivated, [&](const QString& id) { events << "-" + id; });
    portal.press(session, QStringLiteral("dictation"));
    ASSERT_TRUE(test::waitUntil([&] { return !events.isEmpty(); }));

    portal.slowClose(true);
    client.endBeforeQuit();
    const QStringList left = portal.sessions();
    portal.slowClose(false);
    EXPECT_FALSE(left.contains(session)) << "the desktop still holds the session";
    EXPECT_EQ(client.state(), State::idle);
    EXPECT_TRUE(client.sessionHandle().isEmpty());
    EXPECT_EQ(events, (QStringList { "+dictation", "-dictation" })) << "what was held is released";
}

TEST_F(GlobalShortcutsPortalTest, ARefusalAtEitherStepLeavesNoSession)
{
    for (const char* step : { "gs.CreateSession", "gs.BindShortcuts" }) {
        const QStringList before = portal.sessions();
        portal.respondNext(QString::fromLatin1(step), 1);
        PortalGlobalShortcuts client;
        EXPECT_EQ(started(client), State::refused) << step;
        EXPECT_TRUE(test::waitUntil([&] { return portal.sessions().size() <= before.size(); })) << step;
        EXPECT_TRUE(client.boundShortcuts().isEmpty()) << step;
    }
}

TEST_F(GlobalShortcutsPortalTest, ASessionClosedByTheDesktopReleasesWhatWasHeld)
{
    PortalGlobalShortcuts client;
    ASSERT_EQ(started(client), State::active);
    QStringList events;
    QObject::connect(&client, &GlobalShortcuts::activated, [&](const QString& id) { events << "+" + id; });
    QObject::connect(&client, &GlobalShortcuts::deactivated, [&](const QString& id) { events << "-" + id; });
    portal.press(client.sessionHandle(), QStringLiteral("command"));
    ASSERT_TRUE(test::waitUntil([&] { return !events.isEmpty(); }));
    portal.closeSession(client.sessionHandle());
    ASSERT_TRUE(test::waitUntil([&] { return client.state() == State::closed; }));
    EXPECT_EQ(events, (QStringList { "+command", "-command" }));
    EXPECT_TRUE(client.sessionHandle().isEmpty());
    // It can be started again.
    EXPECT_EQ(started(client), State::active);
}

TEST_F(GlobalShortcutsPortalTest, AnInterfaceTheDesktopLacksIsReportedMissing)
{
    DesktopPortal desktop;
    auto result = test::launch(desktop.request(QStringLiteral("org.freedesktop.portal.NoSuchThing"), QStringLiteral("CreateSession"),
                                               {}, {}, Milliseconds(5000)));
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ((*result)->status, PortalResponse::Status::missing) << (*result)->error.toStdString();
}

} // namespace parlen
