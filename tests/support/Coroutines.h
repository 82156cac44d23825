#pragma once
// Starts a coroutine from a test and keeps its result for later checks:
//
//   auto result = test::launch(service.process(...));
//   ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }));
//   EXPECT_EQ(**result, ...);
//
// The coroutine runs at once up to its first suspension; the event loop (or a
// virtual clock's `advance`) drives it from there.

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace parlen::test {

namespace detail {
template <typename T>
QCoro::Task<> storeResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out)
{
    *out = co_await std::move(task);
}

inline QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}
} // namespace detail

template <typename T>
std::shared_ptr<std::optional<T>> launch(QCoro::Task<T> task)
{
    auto out = std::make_shared<std::optional<T>>();
    detail::storeResult(std::move(task), out); // detached: ends on its own
    return out;
}

// For coroutines without a result: the flag turns true when it ends.
inline std::shared_ptr<bool> launch(QCoro::Task<> task)
{
    auto done = std::make_shared<bool>(false);
    detail::markDone(std::move(task), done);
    return done;
}

} // namespace parlen::test
