#include "core/sync/EditClock.h"

#include <algorithm>
#include <cstdlib>

namespace parlen {

QDateTime EditClock::now() const
{
    const QDateTime deviceTime = Clock::shared().now();
    const qint64 offset = m_offset.load();
    const qint64 corrected = deviceTime.toMSecsSinceEpoch() + offset;
    qint64 floor = m_floor.load();
    while (floor != noFloor && floor > corrected) {
        // Ahead of this device's time: the floor decides, and no other edit here gets the same stamp.
        if (m_floor.compare_exchange_weak(floor, floor + 1))
            return QDateTime::fromMSecsSinceEpoch(floor, Qt::UTC);
    }
    return offset == 0 ? deviceTime : QDateTime::fromMSecsSinceEpoch(corrected, Qt::UTC);
}

QDateTime EditClock::latestStamp()
{
    return QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC);
}

QDateTime EditClock::nowAfter(const std::optional<QDateTime>& held) const
{
    const QDateTime stamp = now();
    if (!held || !held->isValid() || stamp > *held)
        return stamp;
    const qint64 copy = held->toMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(std::max(copy, std::min(copy + 1, latestStamp().toMSecsSinceEpoch())), Qt::UTC);
}

QDateTime EditClock::laterThan(const std::optional<QDateTime>& stamp, const std::optional<QDateTime>& held) const
{
    if (stamp && stamp->isValid() && (!held || !held->isValid() || *stamp > *held))
        return *stamp;
    return nowAfter(held);
}

QDateTime EditClock::onEditScale(const QDateTime& deviceTime) const
{
    const qint64 offset = m_offset.load();
    if (!deviceTime.isValid() || offset == 0)
        return deviceTime;
    return QDateTime::fromMSecsSinceEpoch(deviceTime.toMSecsSinceEpoch() + offset, Qt::UTC);
}

qint64 EditClock::credibleLimit() const
{
    const qint64 offset = m_measuredKnown.load() ? m_measured.load() : m_offset.load();
    return Clock::shared().now().toMSecsSinceEpoch() + offset + measuringError.count() + tolerance.count();
}

QDateTime EditClock::latestCredibleStamp() const
{
    return QDateTime::fromMSecsSinceEpoch(credibleLimit(), Qt::UTC);
}

bool EditClock::limitFloor(qint64 limit)
{
    qint64 floor = m_floor.load();
    while (floor != noFloor && floor > limit + 1) {
        if (m_floor.compare_exchange_weak(floor, limit + 1))
            return true;
    }
    return false;
}

bool EditClock::noteServerOffset(Milliseconds offset)
{
    const qint64 measured = offset.count();
    m_measured.store(measured);
    m_measuredKnown.store(true);
    const qint64 current = m_offset.load();
    bool changed = false;
    if (std::llabs(measured - current) > tolerance.count()) {
        const qint64 corrected = std::llabs(measured) <= tolerance.count() ? 0 : measured;
        m_offset.store(corrected);
        changed = corrected != current;
    }
    // A floor learnt while this device's idea of the server's time was wrong (before the first answer, or in
    // an earlier run) may lie ahead of it now.
    limitFloor(credibleLimit());
    return changed;
}

EditClock::Seen EditClock::noteSeenStamp(const QDateTime& stamp)
{
    if (!stamp.isValid())
        return {};
    const qint64 limit = credibleLimit();
    const qint64 seen = stamp.toMSecsSinceEpoch();
    Seen result;
    result.ahead = seen > limit;
    // Just after it: an edit made from now on is later than what was seen.
    const qint64 next = std::min(seen, limit) + 1;
    qint64 floor = m_floor.load();
    while (floor < next) {
        if (m_floor.compare_exchange_weak(floor, next)) {
            result.moved = true;
            break;
        }
    }
    return result;
}

std::optional<QDateTime> EditClock::earliestStamp() const
{
    const qint64 floor = m_floor.load();
    if (floor == noFloor)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(floor, Qt::UTC);
}

bool EditClock::restore(Milliseconds offset, std::optional<QDateTime> earliest, std::optional<QDateTime> lastSynced)
{
    m_offset.store(offset.count());
    m_measured.store(offset.count());
    m_measuredKnown.store(false);
    m_floor.store(earliest && earliest->isValid() ? earliest->toMSecsSinceEpoch() : noFloor);
    qint64 limit = credibleLimit();
    if (lastSynced && lastSynced->isValid())
        limit = std::max(limit, lastSynced->toMSecsSinceEpoch() + measuringError.count() + tolerance.count());
    return limitFloor(limit);
}

} // namespace parlen
