#include "core/sync/EditClock.h"

#include <cstdlib>

namespace parlen {

QDateTime EditClock::now() const
{
    const QDateTime deviceTime = Clock::shared().now();
    const qint64 offset = m_offset.load();
    const qint64 floor = m_floor.load();
    const qint64 corrected = deviceTime.toMSecsSinceEpoch() + offset;
    if (floor != noFloor && floor > corrected)
        return QDateTime::fromMSecsSinceEpoch(floor, Qt::UTC);
    return offset == 0 ? deviceTime : QDateTime::fromMSecsSinceEpoch(corrected, Qt::UTC);
}

QDateTime EditClock::onEditScale(const QDateTime& deviceTime) const
{
    const qint64 offset = m_offset.load();
    if (!deviceTime.isValid() || offset == 0)
        return deviceTime;
    return QDateTime::fromMSecsSinceEpoch(deviceTime.toMSecsSinceEpoch() + offset, Qt::UTC);
}

bool EditClock::noteServerOffset(Milliseconds offset)
{
    const qint64 measured = offset.count();
    const qint64 current = m_offset.load();
    if (std::llabs(measured - current) <= tolerance.count())
        return false;
    const qint64 corrected = std::llabs(measured) <= tolerance.count() ? 0 : measured;
    m_offset.store(corrected);
    return corrected != current;
}

bool EditClock::noteSeenStamp(const QDateTime& stamp)
{
    if (!stamp.isValid())
        return false;
    // Just after it: an edit made from now on is later than what was seen.
    const qint64 next = stamp.toMSecsSinceEpoch() + 1;
    qint64 floor = m_floor.load();
    while (floor < next) {
        if (m_floor.compare_exchange_weak(floor, next))
            return true;
    }
    return false;
}

std::optional<QDateTime> EditClock::earliestStamp() const
{
    const qint64 floor = m_floor.load();
    if (floor == noFloor)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(floor, Qt::UTC);
}

void EditClock::restore(Milliseconds offset, std::optional<QDateTime> earliest)
{
    m_offset.store(offset.count());
    m_floor.store(earliest && earliest->isValid() ? earliest->toMSecsSinceEpoch() : noFloor);
}

} // namespace parlen
