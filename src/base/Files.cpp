#include "base/Files.h"

#include "base/XdgDirectories.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlen::files {

bool ensurePrivateDirectory(const QString& path)
{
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
            return false;
    }
    QFileInfo info(clean);
    if (!info.isDir())
        return false;
    ::chmod(QFile::encodeName(clean).constData(), 0700);
    return true;
}

bool writeAtomically(const QString& path, const QByteArray& data, QString* error)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QFileInfo(dir).isDir() && !ensurePrivateDirectory(dir)) {
        if (error)
            *error = QStringLiteral("cannot create folder %1").arg(dir);
        return false;
    }
    QSaveFile file(path);
    // The temporary file is created with the umask's mode; restrict it before any byte is written.
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(data) != data.size()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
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

QString privateTemporaryDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString dir = !runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()
        ? runtime + QStringLiteral("/parlen")
        : QDir::tempPath() + QStringLiteral("/parlen-") + QString::number(::getuid());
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

} // namespace parlen::files
