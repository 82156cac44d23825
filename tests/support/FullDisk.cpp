#include "support/FullDisk.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace parlen::test {

FullDisk::FullDisk(qint64 bytes)
{
    if (!m_dir.isValid()) {
        m_whyNot = QStringLiteral("no temporary folder");
        return;
    }
    const QByteArray options = QByteArrayLiteral("size=") + QByteArray::number(bytes) + QByteArrayLiteral(",mode=0700");
    if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
        != 0) {
        m_whyNot = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_mounted = true;
}

FullDisk::~FullDisk()
{
    // Detached: a file the program still holds open does not keep it mounted.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
}

qint64 FullDisk::freeBytes() const
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(m_dir.path()).constData(), &fs) != 0)
        return 0;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

void FullDisk::fill(qint64 leave)
{
    const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral(".filler-%1").arg(m_fillers++)));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    static const QByteArray block(4096, 'f');
    while (freeBytes() > leave) {
        const qint64 want = std::min<qint64>(block.size(), freeBytes() - leave);
        if (::write(fd, block.constData(), size_t(want)) <= 0)
            break;
    }
    ::close(fd);
}

void FullDisk::makeRoom()
{
    for (int i = 0; i < m_fillers; ++i)
        QFile::remove(m_dir.filePath(QStringLiteral(".filler-%1").arg(i)));
    m_fillers = 0;
}

bool FullDisk::setReadOnly(bool readOnly)
{
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return m_mounted && ::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", flags, nullptr) == 0;
}

} // namespace parlen::test
