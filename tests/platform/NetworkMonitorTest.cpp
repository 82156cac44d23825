#include "platform/MachineFacts.h"
#include "platform/NetworkMonitor.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QNetworkInformation>

using namespace parlen;

TEST(SystemNetworkMonitor, ReportsTheCurrentPathFromTheEventLoop)
{
    SystemNetworkMonitor monitor;
    std::vector<NetworkPath> reports;
    monitor.start([&](const NetworkPath& path) { reports.push_back(path); });
    EXPECT_TRUE(reports.empty()) << "not while starting";
    ASSERT_TRUE(test::waitUntil([&] { return !reports.empty(); }));
    if (!QNetworkInformation::instance()) {
        EXPECT_TRUE(reports.front().isSatisfied) << "without a backend the network counts as available";
    }
}

TEST(MachineFacts, MemTotalFromMeminfo)
{
    struct Case {
        const char* text;
        std::optional<quint64> bytes;
    };
    const Case cases[] = {
        { "MemTotal:       16314036 kB\nMemFree:         1234 kB\n", 16314036ull * 1024 },
        { "MemFree: 1 kB\nMemTotal: 8 kB\n", 8192 },
        { "MemFree: 1 kB\n", std::nullopt },
        { "MemTotal: many kB\n", std::nullopt },
        { "MemTotal: 12 MB\n", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(MachineFacts::memTotalBytes(QByteArray(c.text)), c.bytes) << c.text;
    EXPECT_GT(MachineFacts::current().physicalMemoryBytes, 0u);
}
