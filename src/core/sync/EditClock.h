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
// A stamp seen counts only up to the server's time plus `tolerance`: one record
// stamped far ahead (by a device whose clock was wrong, or a file edited by
// hand on the share) would otherwise make every later edit on every device that
// fetched it carry that one stamp, and conflicts would no longer go by which
// edit came later. A stamp the newest seen stamp decides is handed out once.
//
// The copy an edit is made on is another matter: whatever its stamp, however
// far ahead, the edit is stamped after it (`nowAfter`). Otherwise an edit made
// after the device took that copy would lose to it, on the device that made the
// copy and on every other that holds it, while this device shows the edit.
// Only that item's stamp goes beyond the floor.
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
    // How far the server's time as measured here may lag behind it: the server names its time in
    // whole seconds, and one measurement rounds differently from the next.
    static constexpr Milliseconds measuringError { 1000 };

    // The stamp for an edit made now.
    QDateTime now() const;
    // The stamp for an edit made now of an item whose copy here is stamped `held`: `now()`, but later than `held`
    // whatever that is, up to `latestStamp` (an edit of a copy stamped with it gets the same stamp; of two copies
    // with one stamp the server's stands, which is this edit once its save has replaced the copy it was made on).
    QDateTime nowAfter(const std::optional<QDateTime>& held) const;
    // `stamp` when it is later than `held`; else as `nowAfter(held)`.
    QDateTime laterThan(const std::optional<QDateTime>& stamp, const std::optional<QDateTime>& held) const;
    // The latest stamp the synced format can carry: its dates end with the year 9999.
    static QDateTime latestStamp();
    // A time of this device's clock (such as when it last synced) on the scale edits are stamped on.
    QDateTime onEditScale(const QDateTime& deviceTime) const;
    // The latest stamp a record can carry honestly now: the server's time as this device last
    // measured it (its own time before any measurement), allowing for `measuringError`, plus `tolerance`.
    QDateTime latestCredibleStamp() const;

    // How far the server's clock was ahead of this device's at its last answer. True when the
    // correction changed (it changes only by more than `tolerance`).
    bool noteServerOffset(Milliseconds offset);
    struct Seen {
        bool moved = false; // later edits here must now be stamped later than before
        bool ahead = false; // the stamp lies beyond `latestCredibleStamp` and counted only up to it
    };
    // A stamp read from the server (another device's edit, or this device's own as stored there).
    Seen noteSeenStamp(const QDateTime& stamp);

    Milliseconds serverOffset() const { return Milliseconds(m_offset.load()); }
    // Edits are stamped no earlier than this; nothing before any stamp was seen.
    std::optional<QDateTime> earliestStamp() const;
    // What a previous run had learnt (kept by the sync service), with the server's time at this device's last
    // sync when known. A stamp floor beyond what is credible now counts only up to that (true when it was
    // lowered); the server's time is taken to be at least the one of the last sync, so a clock that now reads
    // earlier does not lower a floor learnt then.
    bool restore(Milliseconds offset, std::optional<QDateTime> earliest, std::optional<QDateTime> lastSynced = std::nullopt);

private:
    static constexpr qint64 noFloor = std::numeric_limits<qint64>::min();
    // `latestCredibleStamp` in milliseconds since the epoch.
    qint64 credibleLimit() const;
    // Lowers the floor to just after `limit`; true when it was beyond.
    bool limitFloor(qint64 limit);

    std::atomic<qint64> m_offset { 0 };
    // The offset as last measured, before `tolerance` rounds it away.
    std::atomic<qint64> m_measured { 0 };
    std::atomic<bool> m_measuredKnown { false };
    // Handing out a stamp it decides moves it on by a millisecond.
    mutable std::atomic<qint64> m_floor { noFloor };
};

// The stamp for an edit made now, from `EditClock::shared()`.
inline QDateTime editTime()
{
    return EditClock::shared().now();
}

// The stamp for an edit made now of an item whose copy here is stamped `held`, from `EditClock::shared()`.
inline QDateTime editTimeAfter(const std::optional<QDateTime>& held)
{
    return EditClock::shared().nowAfter(held);
}

} // namespace parlen
