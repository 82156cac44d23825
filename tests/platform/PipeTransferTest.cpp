// A transfer through a pipe (a paste handed to another program) is over only
// once its reader has taken the data out of the pipe: a short text fits the
// pipe's buffer whether or not anyone reads it.
#include "platform/PipeTransfer.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <optional>

using namespace parlen;

namespace {

int unreadBytes(int fd)
{
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

// Reads `fd` to its end, without blocking, while the event loop lets the
// writer go on; none when the end does not come.
std::optional<QByteArray> readToEnd(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray data;
    const bool ended = test::waitUntil([&] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                data.append(chunk, n);
                continue;
            }
            return n == 0;
        }
    });
    if (!ended)
        return std::nullopt;
    return data;
}

TEST(PipeTransfer, IsOverOnlyOnceTheReaderHasTakenTheData)
{
    struct Case {
        const char* name;
        qsizetype size;
        bool readerReads; // false: it closes its end with the data unread
    };
    const Case cases[] = {
        { "a short text, read", 40, true },
        { "more than the pipe holds, read", 3 * 1024 * 1024, true },
        { "a short text, never read", 40, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        QByteArray data(c.size, '\0');
        for (qsizetype i = 0; i < data.size(); ++i)
            data[i] = char('a' + i % 26);
        auto told = std::make_shared<std::optional<bool>>();
        sendThroughPipe(fds[1], data, 60'000, [told](bool whole) { *told = whole; });

        if (c.size < 4096) {
            // All of it is in the pipe, nobody has read it: the transfer is not over.
            ASSERT_TRUE(test::waitUntil([&] { return unreadBytes(fds[0]) == c.size; }));
            EXPECT_FALSE(told->has_value()) << "told as taken while it lies unread in the pipe";
        }
        if (!c.readerReads) {
            ::close(fds[0]);
            ASSERT_TRUE(test::waitUntil([&] { return told->has_value(); }));
            EXPECT_FALSE(**told);
            continue;
        }
        const std::optional<QByteArray> received = readToEnd(fds[0]);
        ::close(fds[0]);
        ASSERT_TRUE(received) << "the writer closes its end once the data is taken";
        EXPECT_EQ(received->size(), data.size());
        EXPECT_TRUE(*received == data);
        ASSERT_TRUE(told->has_value()) << "told before the end reaches the reader";
        EXPECT_TRUE(**told);
    }
}

} // namespace
