#include "base/DebouncedSave.h"

namespace parlen {

DebouncedSave::DebouncedSave(QObject* context, Writer writer) : m_context(context), m_writer(std::move(writer)) { }

DebouncedSave::Arguments DebouncedSave::merge(const std::optional<Arguments>& earlier, bool shouldSync,
                                              const ChangedIds& changedIds)
{
    if (!earlier || !earlier->shouldSync)
        return { shouldSync, shouldSync ? changedIds : ChangedIds() };
    if (!shouldSync)
        return *earlier;
    // Both asked for sync: no set on either side means "no particular records", which covers any set.
    if (!earlier->changedIds || !changedIds)
        return { true, std::nullopt };
    return { true, *earlier->changedIds + *changedIds };
}

void DebouncedSave::schedule(bool shouldSync, const ChangedIds& changedIds)
{
    m_pending = merge(m_pending, shouldSync, changedIds);
    m_timer = Clock::shared().singleShot(delay, m_context, [this] { fire(); });
}

void DebouncedSave::fire()
{
    // One write at a time. A writer may spin a nested event loop (a keyring
    // call does); a write falling due meanwhile stays pending and runs right
    // after the one under way, so the newest state is always written last.
    if (m_writing)
        return;
    m_writing = true;
    while (m_pending) {
        m_timer.cancel();
        const Arguments arguments = std::move(*m_pending);
        m_pending.reset();
        m_writer(arguments.shouldSync, arguments.changedIds);
    }
    m_writing = false;
}

void DebouncedSave::flush()
{
    m_timer.cancel();
    fire();
}

void DebouncedSave::cancel()
{
    m_timer.cancel();
    m_pending.reset();
}

} // namespace parlen
