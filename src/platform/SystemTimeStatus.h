#pragma once
// What the kernel tells about the system clock, for judging whether a clock
// offset measured in an earlier run still holds: whether the clock is kept
// synchronised to a time source (adjtimex), which boot of the machine this is,
// and when that boot began by the clock as it is set now (the clock less the
// time since the boot, suspend included). Within one boot that moment moves by
// exactly as much as the clock is set, and by nothing else.

#include "base/Registry.h"

#include <QDateTime>
#include <QString>

namespace parlen {

class LinuxSystemTimeStatus;

class SystemTimeStatus {
public:
    using DefaultImplementation = LinuxSystemTimeStatus;
    static SystemTimeStatus& shared() { return Registry<SystemTimeStatus>::get(); }
    virtual ~SystemTimeStatus() = default;

    struct Reading {
        // The kernel keeps the clock synchronised to a time source (NTP or the like): it is right.
        bool synchronized = false;
        // This boot of the machine; empty when it cannot be told.
        QString bootId;
        // When this boot began by the clock as it is set now; invalid when it cannot be told.
        QDateTime bootedAt;
        bool operator==(const Reading&) const = default;
    };
    virtual Reading read() const = 0;
};

// adjtimex, /proc/sys/kernel/random/boot_id, CLOCK_REALTIME less CLOCK_BOOTTIME.
class LinuxSystemTimeStatus : public SystemTimeStatus {
public:
    Reading read() const override;
};

// For tests: tells what it is told (by default: not synchronised, no boot known).
class FakeSystemTimeStatus : public SystemTimeStatus {
public:
    Reading reading;
    Reading read() const override { return reading; }
};

} // namespace parlen
