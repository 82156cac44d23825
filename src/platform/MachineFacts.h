#pragma once
// Facts about this machine that decide which on-device models suit it.

#include <QtGlobal>

#include <QByteArray>

#include <optional>

namespace parlen {

struct MachineFacts {
    // The processor runs the on-device engines well: x86-64 with AVX2, or 64-bit ARM.
    bool runsOnDeviceEnginesWell = false;
    // Physical memory in bytes (0 when unknown).
    quint64 physicalMemoryBytes = 0;

    // This machine, read once.
    static const MachineFacts& current();
    // MemTotal of a /proc/meminfo text in bytes; nothing when absent or unreadable.
    static std::optional<quint64> memTotalBytes(const QByteArray& meminfo);
};

} // namespace parlen
