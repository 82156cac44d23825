#include "platform/SystemTimeStatus.h"

#include <QFile>

#include <sys/timex.h>
#include <time.h>

namespace parlen {

namespace {

qint64 milliseconds(const timespec& time)
{
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

} // namespace

SystemTimeStatus::Reading LinuxSystemTimeStatus::read() const
{
    Reading reading;
    // Only reads: a timex with no mode bits set changes nothing.
    timex state {};
    const int clockState = adjtimex(&state);
    reading.synchronized = clockState != -1 && clockState != TIME_ERROR && !(state.status & STA_UNSYNC);
    // The same for the whole boot: read once.
    static const QString bootId = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QString();
    }();
    reading.bootId = bootId;
    timespec wall {};
    timespec sinceBoot {};
    if (clock_gettime(CLOCK_REALTIME, &wall) == 0 && clock_gettime(CLOCK_BOOTTIME, &sinceBoot) == 0)
        reading.bootedAt = QDateTime::fromMSecsSinceEpoch(milliseconds(wall) - milliseconds(sinceBoot), Qt::UTC);
    return reading;
}

} // namespace parlen
