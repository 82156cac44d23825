// Asking whether a bus answers before connecting to it, against loopback
// sockets that answer, stay silent, or are not there.
#include "platform/SystemBus.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>

#include <memory>
#include <unistd.h>

using namespace parlen;

namespace {

// A bus socket that takes connections and keeps what they say; it answers
// only when told to.
class QuietBus {
public:
    explicit QuietBus(const QString& name, bool abstract = false)
    {
        if (abstract)
            m_server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        m_server.listen(name);
        QObject::connect(&m_server, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* peer = m_server.nextPendingConnection()) {
                m_peers << peer;
                QObject::connect(peer, &QLocalSocket::readyRead, [this, peer] { m_heard += peer->readAll(); });
            }
        });
    }
    bool listening() const { return m_server.isListening(); }
    const QByteArray& heard() const { return m_heard; }
    void answer(const QByteArray& line)
    {
        for (QLocalSocket* peer : std::as_const(m_peers))
            peer->write(line);
    }

private:
    QLocalServer m_server;
    QList<QLocalSocket*> m_peers;
    QByteArray m_heard;
};

QByteArray expectedGreeting()
{
    return QByteArray("\0AUTH EXTERNAL ", 15) + QByteArray::number(qulonglong(::getuid())).toHex() + "\r\n";
}

} // namespace

TEST(SystemBus, ReadyOnlyOnceTheBusHasAnsweredItsGreeting)
{
    struct Case {
        const char* name;
        bool abstract;
        QByteArray answer;
    };
    const QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A space in the path is written %20 in an address.
    const QString path = dir.filePath(QStringLiteral("system bus"));
    const QString abstractName = QStringLiteral("parlen-test-bus-%1").arg(::getpid());
    for (const Case& c :
         { Case { "path", false, "OK 0123456789abcdef\r\n" }, Case { "abstract", true, "REJECTED EXTERNAL\r\n" } }) {
        SCOPED_TRACE(c.name);
        QuietBus bus(c.abstract ? abstractName : path, c.abstract);
        ASSERT_TRUE(bus.listening());
        const QString address = c.abstract ? QStringLiteral("unix:abstract=%1,guid=00").arg(abstractName)
                                           : QStringLiteral("unix:path=%1;unix:path=/nowhere")
                                                 .arg(QString(path).replace(QLatin1Char(' '), QStringLiteral("%20")));
        QObject context;
        int ready = 0;
        whenBusAnswers(address, &context, [&] { ++ready; });
        ASSERT_TRUE(test::waitUntil([&] { return bus.heard() == expectedGreeting(); })) << bus.heard().toHex().toStdString();
        // Silent so far: nothing is ready, however often the event loop turns.
        for (int turn = 0; turn < 20; ++turn)
            QCoreApplication::processEvents();
        EXPECT_EQ(ready, 0);
        // Any answer, a refusal too, is an answer.
        bus.answer(c.answer);
        EXPECT_TRUE(test::waitUntil([&] { return ready == 1; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(ready, 1);
    }
}

TEST(SystemBus, ABusThatCannotBeReachedOrIsNoSocketIsLeftToTheConnection)
{
    const QTemporaryDir dir;
    for (const QString& address : { QStringLiteral("unix:path=%1").arg(dir.filePath(QStringLiteral("missing"))),
                                    QStringLiteral("tcp:host=127.0.0.1,port=9"), QStringLiteral("unix:tmpdir=/tmp") }) {
        SCOPED_TRACE(address.toStdString());
        QObject context;
        bool ready = false;
        whenBusAnswers(address, &context, [&] { ready = true; });
        EXPECT_FALSE(ready) << "from the event loop";
        EXPECT_TRUE(test::waitUntil([&] { return ready; }));
    }
}

TEST(SystemBus, NothingRunsForAContextThatIsGone)
{
    const QTemporaryDir dir;
    QuietBus bus(dir.filePath(QStringLiteral("bus")));
    ASSERT_TRUE(bus.listening());
    auto context = std::make_unique<QObject>();
    bool ready = false;
    whenBusAnswers(QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus")), context.get(), [&] { ready = true; });
    ASSERT_TRUE(test::waitUntil([&] { return !bus.heard().isEmpty(); }));
    context.reset();
    bus.answer("OK 00\r\n");
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
    EXPECT_FALSE(ready);
}
