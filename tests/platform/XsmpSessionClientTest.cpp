// The program as a client of the desktop's session manager (XSMP), against a
// session manager of the test's own: a logout's save is answered, its end
// asks the program to quit, and the connection stays open until the program
// ends; a manager that closes the connection on its side ends nothing.
#include "platform/XsmpSessionClient.h"

#include "support/LogCapture.h"
#include "support/SessionManagerServer.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

#include <X11/SM/SM.h>

using namespace parlen;

namespace {

struct SessionFixture {
    SessionFixture()
    {
        if (!manager.isListening())
            return;
        client.emplace(manager.address());
        QObject::connect(&*client, &SessionManagerClient::endRequested, [this] { ++endsAsked; });
    }

    // The logout as a desktop's manager begins it: a save with the end
    // coming, answered, then the end.
    void logOut()
    {
        manager.askToSaveBeforeTheEnd();
        ASSERT_TRUE(test::waitUntil([&] { return manager.savesDone() == 1; }));
        EXPECT_EQ(manager.savesSucceeded(), 1);
        EXPECT_EQ(endsAsked, 0) << "a save is no end: the logout may still be cancelled";
        manager.askToEnd();
        ASSERT_TRUE(test::waitUntil([&] { return endsAsked == 1; }));
    }

    test::LogCapture logs;
    test::SessionManagerServer manager;
    std::optional<XsmpSessionClient> client;
    int endsAsked = 0;
};

} // namespace

TEST(XsmpSessionClient, ALogoutIsAnsweredAndAsksTheProgramToQuitWithTheConnectionOpenUntilItEnds)
{
    SessionFixture session;
    ASSERT_TRUE(session.manager.isListening());
    ASSERT_TRUE(session.client->isConnected()) << session.logs.messages().join(u'\n').toStdString();
    EXPECT_EQ(session.manager.registeredClients(), 1);
    // What the protocol asks every client to tell; the program's own entry
    // starts it at login, so the manager never starts it again.
    ASSERT_TRUE(test::waitUntil([&] { return session.manager.properties().contains(QStringLiteral(SmRestartStyleHint)); }));
    const QMap<QString, QList<QByteArray>> properties = session.manager.properties();
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    EXPECT_EQ(properties.value(QStringLiteral(SmProgram)), QList<QByteArray> { program });
    EXPECT_EQ(properties.value(QStringLiteral(SmRestartCommand)), QList<QByteArray> { program });
    EXPECT_EQ(properties.value(QStringLiteral(SmCloneCommand)), QList<QByteArray> { program });
    EXPECT_EQ(properties.value(QStringLiteral(SmProcessID)), QList<QByteArray> { QByteArray::number(::getpid()) });
    EXPECT_FALSE(properties.value(QStringLiteral(SmUserID)).value(0).isEmpty());
    EXPECT_EQ(properties.value(QStringLiteral(SmRestartStyleHint)), QList<QByteArray> { QByteArray(1, char(SmRestartNever)) });

    session.logOut();
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_TRUE(session.client->isConnected());
    EXPECT_EQ(session.manager.connectedClients(), 1);
    EXPECT_EQ(session.manager.closedByClients(), 0);

    // The program has ended.
    session.client.reset();
    EXPECT_TRUE(test::waitUntil([&] { return session.manager.closedByClients() == 1; }));
}

TEST(XsmpSessionClient, AManagerThatClosesTheConnectionEndsNothing)
{
    // Before the end, or while the program quits after it (Cinnamon closes
    // its side within a moment of the end).
    for (const bool afterTheEnd : { false, true }) {
        SCOPED_TRACE(afterTheEnd ? "after the end" : "before the end");
        SessionFixture session;
        ASSERT_TRUE(session.manager.isListening());
        ASSERT_TRUE(session.client->isConnected());
        if (afterTheEnd) {
            session.logOut();
            if (::testing::Test::HasFatalFailure())
                return;
        }
        session.manager.closeConnections();
        // The session library's own handler would have ended this process here.
        ASSERT_TRUE(test::waitUntil([&] { return !session.client->isConnected(); }));
        EXPECT_TRUE(session.logs.contains(
            QStringLiteral("[SessionManager] The connection to the session manager broke; the program goes on")));
        EXPECT_EQ(session.endsAsked, afterTheEnd ? 1 : 0);
    }
}
