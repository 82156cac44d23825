#include "base/Files.h"

#include "base/Clock.h"
#include "base/XdgDirectories.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlen::files {

bool ensurePrivateDirectory(const QString& path, int* systemError)
{
    const auto fail = [&](int code) {
        if (systemError)
            *systemError = code;
        return false;
    };
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    QString current = clean;
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString& dir : missing) {
        const QByteArray native = QFile::encodeName(dir);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return fail(errno);
    }
    QFileInfo info(clean);
    if (!info.isDir())
        return fail(ENOTDIR);
    ::chmod(QFile::encodeName(clean).constData(), 0700);
    return true;
}

QString finalTarget(const QString& path)
{
    QString target = QFileInfo(path).absoluteFilePath();
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(target);
        if (!info.isSymLink())
            break;
        target = info.symLinkTarget();
    }
    return target;
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool writeAtomically(const QString& path, const QByteArray& data, QString* error, int* systemError)
{
    const auto fail = [&](const QString& why, int code) {
        if (error)
            *error = code != 0 ? QStringLiteral("%1: %2").arg(why, QString::fromLocal8Bit(std::strerror(code))) : why;
        if (systemError)
            *systemError = code;
        return false;
    };
    const QString target = finalTarget(path);
    const QFileInfo targetInfo(target);
    // Each step starts from a clear errno: a failure that sets none is told as unknown.
    const QString dir = targetInfo.absolutePath();
    errno = 0;
    if (!QFileInfo(dir).isDir() && !ensurePrivateDirectory(dir)) {
        const int code = QFileInfo::exists(dir) ? ENOTDIR : errno;
        return fail(QStringLiteral("cannot create folder %1").arg(dir), code);
    }
    // Every byte is checked on its way to the disk, up to the flush, before
    // the old file is replaced: a full disk must not swap a whole file for an
    // empty or cut one. The temporary file is hidden, so that nothing that
    // lists the folder takes it for one of its own, and is the owner's alone
    // (mode 0600) from its creation.
    QByteArray partPath = QFile::encodeName(dir + QStringLiteral("/.") + targetInfo.fileName() + QStringLiteral(".XXXXXX"));
    errno = 0;
    const int fd = ::mkostemp(partPath.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("cannot create a file in %1").arg(dir), errno);
    const auto discard = [&](const QString& why) {
        const int code = errno;
        ::unlink(partPath.constData());
        return fail(why, code);
    };
    errno = 0;
    if (!writeAll(fd, data.constData(), data.size())) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return discard(QStringLiteral("cannot write %1").arg(target));
    }
    errno = 0;
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        return discard(QStringLiteral("cannot write %1").arg(target));
    }
    errno = 0;
    if (::close(fd) != 0)
        return discard(QStringLiteral("cannot write %1").arg(target));
    errno = 0;
    if (::rename(partPath.constData(), QFile::encodeName(target).constData()) != 0)
        return discard(QStringLiteral("cannot replace %1").arg(target));
    return true;
}

namespace {

FileStamp stampFrom(const struct stat& st)
{
    return { quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
             qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec) };
}

// How often, and how long apart, a file that changed while it was read is
// read again before it is taken for one that keeps changing.
constexpr int settleReads = 12;
constexpr Milliseconds settlePause { 100 };
// A file modified this recently may still be in the middle of a write by
// another program: it is taken only once it is found unchanged a pause later.
constexpr qint64 freshlyModifiedNanoseconds = 2'000'000'000;

bool freshlyModified(const FileStamp& stamp)
{
    // The file system stamps files with the real time, whatever the program's clock says.
    struct timespec now { };
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 age = qint64(now.tv_sec) * 1000000000 + qint64(now.tv_nsec) - stamp.modified;
    return age < freshlyModifiedNanoseconds;
}

} // namespace

std::optional<FileStamp> stampOf(const QString& path, int* systemError)
{
    struct stat st { };
    errno = 0;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (systemError)
            *systemError = errno != 0 ? errno : EIO;
        return std::nullopt;
    }
    return stampFrom(st);
}

WholeFileRead readWholeFile(const QString& path, QByteArray* bytes, int* openedFd)
{
    WholeFileRead result;
    bytes->clear();
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    do {
        errno = 0;
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.systemError = errno != 0 ? errno : EIO;
        return result;
    }
    const auto fail = [&](int code) {
        ::close(fd);
        bytes->clear();
        result.systemError = code != 0 ? code : EIO;
        return result;
    };
    struct stat before { };
    errno = 0;
    if (::fstat(fd, &before) != 0)
        return fail(errno);
    result.size = qint64(before.st_size);
    result.stamp = stampFrom(before);
    if (result.size > 0)
        bytes->reserve(result.size);
    char buffer[64 * 1024];
    for (;;) {
        errno = 0;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(errno);
        if (got == 0)
            break;
        bytes->append(buffer, got);
    }
    result.got = bytes->size();
    // The end of file the reads met must be the file's: a read that ends
    // before it, or a file written meanwhile (grown, shrunk, or rewritten in
    // place at the same size), gave something other than what the file
    // holds. So did a file that another one has taken the place of.
    struct stat after { };
    errno = 0;
    if (::fstat(fd, &after) != 0)
        return fail(errno);
    const std::optional<FileStamp> named = stampOf(path);
    result.changed = stampFrom(after) != result.stamp || named != result.stamp;
    if (result.got != result.size || result.changed) {
        ::close(fd);
        bytes->clear();
        result.notWhole = true;
        return result;
    }
    if (openedFd)
        *openedFd = fd;
    else
        ::close(fd);
    return result;
}

WholeFileRead readSettledFile(const QString& path, QByteArray* bytes, int* openedFd, bool throughClock)
{
    const auto pause = [throughClock] {
        if (throughClock)
            Clock::shared().holdThread(settlePause);
        else
            std::this_thread::sleep_for(settlePause);
    };
    WholeFileRead read;
    bool checkedMissing = false;
    for (int attempt = 0; attempt < settleReads; ++attempt) {
        if (attempt > 0)
            pause();
        int fd = -1;
        read = readWholeFile(path, bytes, &fd);
        if (read.systemError == ENOENT && !std::exchange(checkedMissing, true))
            continue;
        if (read.systemError != 0)
            return read;
        if (read.whole()) {
            const bool still = !freshlyModified(read.stamp) || (pause(), stampOf(path) == read.stamp);
            if (still) {
                if (openedFd)
                    *openedFd = fd;
                else
                    ::close(fd);
                return read;
            }
            ::close(fd);
            bytes->clear();
            read.notWhole = true;
            read.changed = true;
        }
    }
    read.keepsChanging = read.changed;
    return read;
}

bool copyFilePrivately(const QString& source, const QString& target, QString* error, int* systemError)
{
    auto fail = [error, systemError](const QString& what) {
        if (systemError)
            *systemError = errno;
        if (error)
            *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };
    const QByteArray targetPath = QFile::encodeName(target);
    const QFileInfo targetInfo(target);
    const QByteArray partPath =
        QFile::encodeName(targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName() + QStringLiteral(".part"));

    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(QStringLiteral("cannot open %1").arg(source));
    const int out = ::open(partPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const bool result = fail(QStringLiteral("cannot create a file in %1").arg(targetInfo.absolutePath()));
        ::close(in);
        return result;
    }
    bool ok = true;
    QString what;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            what = QStringLiteral("cannot read %1").arg(source);
            break;
        }
        if (!writeAll(out, buffer, n)) {
            ok = false;
            what = QStringLiteral("cannot write %1").arg(target);
            break;
        }
    }
    if (ok && ::fsync(out) != 0) {
        ok = false;
        what = QStringLiteral("cannot write %1").arg(target);
    }
    if (!ok)
        fail(what);
    ::close(in);
    if (::close(out) != 0 && ok)
        ok = fail(QStringLiteral("cannot write %1").arg(target));
    // Never over an existing file. File systems that cannot refuse that in
    // the rename itself get a check just before it.
    if (ok) {
        int renamed = ::renameat2(AT_FDCWD, partPath.constData(), AT_FDCWD, targetPath.constData(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) {
            struct stat st {};
            if (::lstat(targetPath.constData(), &st) == 0)
                errno = EEXIST;
            else
                renamed = ::rename(partPath.constData(), targetPath.constData());
        }
        if (renamed != 0)
            ok = fail(QStringLiteral("cannot create %1").arg(target));
    }
    if (!ok)
        ::unlink(partPath.constData());
    return ok;
}

std::optional<QDateTime> creationTime(const QString& path)
{
    QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    QDateTime birth = info.birthTime();
    if (birth.isValid())
        return birth;
    QDateTime modified = info.lastModified();
    if (modified.isValid())
        return modified;
    return std::nullopt;
}

QString appDataDirectory()
{
    return xdg::dataHome() + QStringLiteral("/Parlen");
}

QString appStateDirectory()
{
    return xdg::stateHome() + QStringLiteral("/Parlen");
}

QString documentsDirectory()
{
    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty())
        docs = QDir::homePath() + QStringLiteral("/Documents");
    return docs + QStringLiteral("/Parlen");
}

namespace {

// `dir` as the user's own private folder (made when missing): a folder found
// there that is a link or another user's is refused.
QString ownPrivateFolder(const QString& dir)
{
    const QByteArray native = QFile::encodeName(dir);
    // The shared temporary folder is writable by everyone: whatever is found at
    // the name must be our own real folder, not a link planted there.
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()))
        return {};
    if (!ensurePrivateDirectory(dir))
        return {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 0777) != 0700)
        return {};
    return dir;
}

} // namespace

QString privateTemporaryDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString dir = !runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()
        ? runtime + QStringLiteral("/parlen")
        : QDir::tempPath() + QStringLiteral("/parlen-") + QString::number(::getuid());
    return ownPrivateFolder(dir);
}

QString recordingsInProgressDirectory()
{
    return ownPrivateFolder(appDataDirectory() + QStringLiteral("/RecordingsInProgress"));
}

} // namespace parlen::files
