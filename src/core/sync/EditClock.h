#pragma once
// The time an edit of a synced item is stamped with ("modifiedAt"). When two
// devices changed one item, the later stamp wins, so the stamp must not come
// from a device clock alone: a device whose clock runs an hour ahead would win
// against every edit made elsewhere in that hour. The stamp is this device's
// time set right by how far its clock is off from the sync server's (measured
// on every answer of the server), and never earlier than just after the newest
// stamp this device has seen from the server or another device, so an edit made
// after seeing another device's change always wins over it. Without contact
// with a server it is the device's own time.
//
// Read from any thread (items are made on workers too); changed by the sync
// service on the main thread.

#include "base/Clock.h"
#include "base/Registry.h"

#include <QDateTime>

#include <atomic>
#include <limits>
#include <optional>

namespace parlen {

class EditClock {
public:
    static EditClock& shared() { return Registry<EditClock>::get(); }

    // Differences from the server's clock up to this much are left alone: the server names
    // its time in whole seconds, and a few seconds never decide between two people's edits.
    static constexpr Milliseconds tolerance { 2000 };

    // The stamp for an edit made now.
    QDateTime now() const;
    // A time of this device's clock (such as when it last synced) on the scale edits are stamped on.
    QDateTime onEditScale(const QDateTime& deviceTime) const;

    // How far the server's clock was ahead of this device's at its last answer. True when the
    // correction changed (it changes only by more than `tolerance`).
    bool noteServerOffset(Milliseconds offset);
    // A stamp read from the server (another device's edit, or this device's own as stored
    // there). True when later edits here must now be stamped later than before.
    bool noteSeenStamp(const QDateTime& stamp);

    Milliseconds serverOffset() const { return Milliseconds(m_offset.load()); }
    // Edits are stamped no earlier than this; nothing before any stamp was seen.
    std::optional<QDateTime> earliestStamp() const;
    // What a previous run had learnt (kept by the sync service); nothing clears it.
    void restore(Milliseconds offset, std::optional<QDateTime> earliest);

private:
    static constexpr qint64 noFloor = std::numeric_limits<qint64>::min();
    std::atomic<qint64> m_offset { 0 };
    std::atomic<qint64> m_floor { noFloor };
};

// The stamp for an edit made now, from `EditClock::shared()`.
inline QDateTime editTime()
{
    return EditClock::shared().now();
}

} // namespace parlen
