#pragma once
// Cooperative cancellation for long-lived asynchronous flows. A flow holds a
// `CancelToken`; whoever owns the flow keeps the `CancelSource` and calls
// `cancel()`. Sleeps on the clock end early when their token is cancelled.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace parlen {

class CancelToken {
public:
    CancelToken() = default;

    bool isCancelled() const;
    // Runs `callback` once when the token is cancelled (at once when it already is).
    // Returns an id for `removeCallback`. A default token never cancels.
    int onCancel(std::function<void()> callback) const;
    void removeCallback(int id) const;
    bool canBeCancelled() const { return static_cast<bool>(m_state); }

private:
    friend class CancelSource;
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        int nextId = 1;
        std::vector<std::pair<int, std::function<void()>>> callbacks;
    };
    explicit CancelToken(std::shared_ptr<State> state) : m_state(std::move(state)) { }
    std::shared_ptr<State> m_state;
};

class CancelSource {
public:
    CancelSource();
    CancelToken token() const { return CancelToken(m_state); }
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<CancelToken::State> m_state;
};

} // namespace parlen
