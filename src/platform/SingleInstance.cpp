#include "platform/SingleInstance.h"

#include "base/Files.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlen {

namespace {

QString errnoText(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

std::optional<qint64> readPid(int fd)
{
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, int(n)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

} // namespace

SingleInstanceLock::Attempt SingleInstanceLock::acquire(const QString& directory, const QString& name)
{
    Attempt attempt;
    if (directory.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..")) {
        attempt.error = QStringLiteral("no private folder for the lock");
        return attempt;
    }
    const QString path = directory + QLatin1Char('/') + name;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        attempt.error = errnoText("cannot open the lock file");
        return attempt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        attempt.error = QStringLiteral("the lock file is not a file of this user");
        return attempt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            attempt.status = Status::heldByAnother;
            attempt.holderPid = readPid(fd);
        } else {
            attempt.error = errnoText("cannot lock the lock file");
        }
        ::close(fd);
        return attempt;
    }
    // Ours now: note who holds it. A failed write only loses the hint.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
    attempt.status = Status::acquired;
    attempt.lock.reset(new SingleInstanceLock(fd, path));
    return attempt;
}

SingleInstanceLock::Attempt SingleInstanceLock::acquireForThisUser()
{
    return acquire(files::privateTemporaryDirectory(), QStringLiteral("parlen.lock"));
}

SingleInstanceLock::~SingleInstanceLock()
{
    // The file stays: removing it would let a starting instance lock a new
    // file while another still waits on the old one.
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}

} // namespace parlen
