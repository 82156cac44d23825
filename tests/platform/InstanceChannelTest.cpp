#include "platform/InstanceChannel.h"
#include "trigger/TriggerCall.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <limits>
#include <thread>

namespace parlen {

namespace {

class InstanceChannelTest : public ::testing::Test {
protected:
    // The later start runs its blocking request on a thread of its own, as
    // it would in its own process, while this thread's event loop serves.
    bool requestFromSecondStart()
    {
        std::atomic<int> answer { -1 };
        std::thread second([&] { answer = InstanceChannel::requestActivation(path, 5000) ? 1 : 0; });
        test::waitUntil([&] { return answer >= 0; }, 10000);
        second.join();
        return answer == 1;
    }

    // A desktop shortcut's call, as its own process makes it, while this
    // thread's event loop serves.
    bool sendFromTriggerCall(const std::string& word, qint64 sentAt)
    {
        std::atomic<int> answer { -1 };
        std::thread call([&] { answer = trigger::send(path.toStdString(), word, sentAt, 5000) ? 1 : 0; });
        test::waitUntil([&] { return answer >= 0; });
        call.join();
        return answer == 1;
    }

    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("parlen.socket"));
};

} // namespace

TEST_F(InstanceChannelTest, ASecondStartAsksTheRunningOneToComeForward)
{
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(path)) << channel.errorString().toStdString();
    int requests = 0;
    QObject::connect(&channel, &InstanceChannel::activationRequested, [&] { ++requests; });
    EXPECT_TRUE(requestFromSecondStart());
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(requestFromSecondStart());
    EXPECT_EQ(requests, 2);
}

TEST_F(InstanceChannelTest, NobodyListeningMeansThisIsTheFirstStart)
{
    EXPECT_FALSE(InstanceChannel::requestActivation(path, 1000));
    // A socket file left by a crashed run answers nobody, and the next
    // instance takes its place.
    {
        InstanceChannel crashed;
        ASSERT_TRUE(crashed.listen(path));
    }
    QFile leftover(path);
    leftover.open(QIODevice::WriteOnly);
    leftover.close();
    EXPECT_FALSE(InstanceChannel::requestActivation(path, 1000));
    InstanceChannel next;
    EXPECT_TRUE(next.listen(path)) << next.errorString().toStdString();
    EXPECT_TRUE(requestFromSecondStart());
}

TEST_F(InstanceChannelTest, AnythingButTheRequestIsDroppedWithoutEffect)
{
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(path));
    int requests = 0;
    QObject::connect(&channel, &InstanceChannel::activationRequested, [&] { ++requests; });
    int triggers = 0;
    QObject::connect(&channel, &InstanceChannel::triggerRequested, [&] { ++triggers; });
    for (const QByteArray& message :
         { QByteArray("quit\n"), QByteArray(200, 'a'), QByteArray("activate now\n"), QByteArray("start\n"),
           QByteArray("start 12 13\n"), QByteArray("start -5\n"), QByteArray("start 12x\n"), QByteArray("begin 12\n"),
           QByteArray("stop 99999999999999999999999\n") }) {
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(message);
        socket.flush();
        EXPECT_TRUE(test::waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000))
            << message.constData();
        EXPECT_TRUE(socket.readAll().isEmpty());
    }
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(triggers, 0);
}

TEST_F(InstanceChannelTest, TriggerRequestsArriveWithTheirTime)
{
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(path));
    QList<TriggerRequest> received;
    QObject::connect(&channel, &InstanceChannel::triggerRequested, [&](const TriggerRequest& r) { received << r; });
    const QList<TriggerRequest> sent {
        { TriggerRole::dictation, TriggerAction::press, 1000 },
        { TriggerRole::dictation, TriggerAction::release, 1400 },
        { TriggerRole::dictation, TriggerAction::toggle, 2000 },
        { TriggerRole::command, TriggerAction::press, 3000 },
        { TriggerRole::command, TriggerAction::release, 3500 },
        { TriggerRole::command, TriggerAction::toggle, 4000 },
    };
    for (const TriggerRequest& request : sent)
        EXPECT_TRUE(sendFromTriggerCall(request.name().toStdString(), *request.sentAt)) << request.name().toStdString();
    EXPECT_EQ(received, sent);
}

// One request stamped ahead of the clock the program reads would make every
// later one look older than it, and be dropped; it is refused, and what
// follows is taken.
TEST_F(InstanceChannelTest, ARequestFromTheFutureIsRefusedAndLaterOnesAreTaken)
{
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen(path));
    QList<TriggerRequest> received;
    QObject::connect(&channel, &InstanceChannel::triggerRequested, [&](const TriggerRequest& r) { received << r; });
    const qint64 now = systemMonotonicMilliseconds();
    EXPECT_FALSE(sendFromTriggerCall("start", now + 3'600'000));
    EXPECT_FALSE(sendFromTriggerCall("stop", std::numeric_limits<qint64>::max()));
    EXPECT_TRUE(received.isEmpty());
    EXPECT_TRUE(sendFromTriggerCall("start", now));
    EXPECT_TRUE(sendFromTriggerCall("stop", systemMonotonicMilliseconds()));
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0], (TriggerRequest { TriggerRole::dictation, TriggerAction::press, now }));
    EXPECT_EQ(received[1].action, TriggerAction::release);
}

} // namespace parlen
