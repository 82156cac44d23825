#pragma once
// A debounced write of one stored list: every `schedule` call (re)starts a
// 0.5 s timer on `Clock::shared()`, so a burst of changes gives one write,
// 0.5 s after the last change. The arguments of replaced calls are not lost:
// the write that finally runs queues for sync when any call asked for it, with
// the union of the changed ids of those calls (or with no set, meaning "no
// particular records", when one of them gave none).
//
// Writes never overlap: a write that falls due while the writer is still
// running (inside a nested event loop) runs as soon as that one returns.
//
// Each list owns one `DebouncedSave`. Main thread only.

#include "base/Clock.h"

#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>

namespace parlen {

class DebouncedSave {
public:
    using ChangedIds = std::optional<QSet<QUuid>>;
    using Writer = std::function<void(bool shouldSync, const ChangedIds& changedIds)>;

    static constexpr Milliseconds delay { 500 };

    // The write runs only while `context` exists.
    DebouncedSave(QObject* context, Writer writer);
    DebouncedSave(const DebouncedSave&) = delete;
    DebouncedSave& operator=(const DebouncedSave&) = delete;

    void schedule(bool shouldSync, const ChangedIds& changedIds);
    bool isPending() const { return m_pending.has_value(); }
    // Runs a pending write now (on quit); inside a running write, right after it.
    void flush();
    // Drops a pending write.
    void cancel();

    struct Arguments {
        bool shouldSync = false;
        ChangedIds changedIds;
    };
    // The arguments the pending write will run with.
    const std::optional<Arguments>& pending() const { return m_pending; }
    // Combines the arguments of two calls the way a replaced write is folded into its successor.
    static Arguments merge(const std::optional<Arguments>& earlier, bool shouldSync, const ChangedIds& changedIds);

private:
    void fire();

    QObject* m_context;
    Writer m_writer;
    std::optional<Arguments> m_pending;
    bool m_writing = false;
    ScopedTimer m_timer;
};

} // namespace parlen
