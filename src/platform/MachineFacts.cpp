#include "platform/MachineFacts.h"

#include <QFile>
#include <QList>

#include <limits>

namespace parlen {

namespace {

bool processorRunsEnginesWell()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#elif defined(__aarch64__)
    return true;
#else
    return false;
#endif
}

} // namespace

std::optional<quint64> MachineFacts::memTotalBytes(const QByteArray& meminfo)
{
    // "MemTotal:       16314036 kB"
    for (const QByteArray& line : meminfo.split('\n')) {
        if (!line.startsWith("MemTotal:"))
            continue;
        const QList<QByteArray> fields = line.mid(9).simplified().split(' ');
        if (fields.size() != 2 || fields.at(1) != "kB")
            return std::nullopt;
        bool ok = false;
        const quint64 kibibytes = fields.at(0).toULongLong(&ok);
        if (!ok || kibibytes > (std::numeric_limits<quint64>::max() / 1024))
            return std::nullopt;
        return kibibytes * 1024;
    }
    return std::nullopt;
}

const MachineFacts& MachineFacts::current()
{
    static const MachineFacts facts = [] {
        MachineFacts result;
        result.runsOnDeviceEnginesWell = processorRunsEnginesWell();
        QFile file(QStringLiteral("/proc/meminfo"));
        if (file.open(QIODevice::ReadOnly))
            result.physicalMemoryBytes = memTotalBytes(file.readAll()).value_or(0);
        return result;
    }();
    return facts;
}

} // namespace parlen
