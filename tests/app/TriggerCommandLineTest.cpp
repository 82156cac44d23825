// `parlen --start` and its kin, as a desktop shortcut runs them: the call
// reaches the running instance over its channel and ends with a status the
// desktop (or a person at a terminal) can read.
#include "app/TriggerCommandLine.h"

#include "platform/InstanceChannel.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace parlen {

namespace {

struct ParseCase {
    QStringList arguments;
    std::optional<QString> request; // its name
    bool error;
};

class TriggerCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    // Runs the call as its own process would, while this thread's loop serves the channel.
    int call(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "parlen");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::atomic<int> status { -1000 };
        std::thread process([&] { status = runTriggerCommandLine(int(arguments.size()), argv.data()).value_or(-1); });
        test::waitUntil([&] { return status != -1000; });
        process.join();
        return status;
    }

    QTemporaryDir runtime;

private:
    QByteArray m_oldRuntime;
};

} // namespace

TEST_F(TriggerCommandLineTest, OptionsNameOneRequest)
{
    const std::vector<ParseCase> cases {
        { {}, std::nullopt, false },
        { { "--start" }, "start", false },
        { { "--stop" }, "stop", false },
        { { "--toggle" }, "toggle", false },
        { { "--command-start" }, "command-start", false },
        { { "--command-stop" }, "command-stop", false },
        { { "--command-toggle" }, "command-toggle", false },
        { { "-platform", "xcb", "--toggle" }, "toggle", false },
        { { "start" }, std::nullopt, false },
        { { "--start", "--stop" }, std::nullopt, true },
    };
    for (const ParseCase& c : cases) {
        const TriggerCommandLine line = parseTriggerCommandLine(c.arguments);
        EXPECT_EQ(line.request ? std::optional<QString>(line.request->name()) : std::nullopt, c.request)
            << c.arguments.join(' ').toStdString();
        EXPECT_EQ(!line.error.isEmpty(), c.error) << c.arguments.join(' ').toStdString();
    }
}

TEST_F(TriggerCommandLineTest, ACallReachesTheRunningInstanceStampedWithItsTime)
{
    InstanceChannel channel;
    ASSERT_TRUE(channel.listen()) << channel.errorString().toStdString();
    QList<TriggerRequest> received;
    QObject::connect(&channel, &InstanceChannel::triggerRequested, [&](const TriggerRequest& r) { received << r; });
    const qint64 before = systemMonotonicMilliseconds();
    EXPECT_EQ(call({ "--start" }), 0);
    EXPECT_EQ(call({ "--command-toggle" }), 0);
    ASSERT_EQ(received.size(), 2);
    EXPECT_EQ(received[0].name(), QStringLiteral("start"));
    EXPECT_EQ(received[1].name(), QStringLiteral("command-toggle"));
    EXPECT_GE(received[0].sentAt.value_or(0), before);
    EXPECT_GE(received[1].sentAt.value_or(0), received[0].sentAt.value_or(0));
    // Not a trigger call: the program starts as usual.
    EXPECT_EQ(call({}), -1);
}

TEST_F(TriggerCommandLineTest, WithoutARunningInstanceOrWithTwoRequestsItFails)
{
    EXPECT_EQ(call({ "--stop" }), 1);
    EXPECT_EQ(call({ "--start", "--stop" }), 2);
}

} // namespace parlen
