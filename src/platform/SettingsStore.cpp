#include "platform/SettingsStore.h"

#include "base/Files.h"
#include "base/Log.h"
#include "base/XdgDirectories.h"
#include "platform/SettingsText.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace parlen {

std::shared_ptr<SettingsStore> SettingsStore::holdForWrite()
{
    std::shared_ptr<Holds> holds = m_holds;
    {
        std::lock_guard lock(holds->mutex);
        ++holds->count;
    }
    return std::shared_ptr<SettingsStore>(this, [holds](SettingsStore*) {
        std::lock_guard lock(holds->mutex);
        if (--holds->count == 0)
            holds->released.notify_all();
    });
}

void SettingsStore::waitForWriteHolds()
{
    std::unique_lock lock(m_holds->mutex);
    m_holds->released.wait(lock, [this] { return m_holds->count == 0; });
}

void SettingsStore::setWriteListener(WriteListener listener)
{
    std::lock_guard lock(m_listenerMutex);
    m_writeListener = std::move(listener);
}

void SettingsStore::tellWriteListener(bool written, int systemError)
{
    WriteListener listener;
    {
        std::lock_guard lock(m_listenerMutex);
        listener = m_writeListener;
    }
    if (listener)
        listener(written, systemError);
}

namespace {

// `key` or a key under it: QSettings removes both (all keys for an empty one).
bool isWithin(const QString& candidate, const QString& key)
{
    return key.isEmpty() || candidate == key
        || (candidate.size() > key.size() && candidate.startsWith(key) && candidate.at(key.size()) == QLatin1Char('/'));
}
} // namespace

std::optional<QString> SettingsStore::string(const QString& key) const
{
    auto v = value(key);
    if (!v || v->typeId() != QMetaType::QString)
        return std::nullopt;
    return v->toString();
}

std::optional<bool> SettingsStore::boolean(const QString& key) const
{
    auto v = value(key);
    if (!v)
        return std::nullopt;
    if (v->typeId() == QMetaType::Bool)
        return v->toBool();
    if (v->typeId() == QMetaType::QString) {
        const QString s = v->toString();
        if (s == QLatin1String("true"))
            return true;
        if (s == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

std::optional<double> SettingsStore::real(const QString& key) const
{
    auto v = value(key);
    if (!v)
        return std::nullopt;
    switch (v->typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
        const double d = v->toDouble();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    case QMetaType::QString: {
        bool ok = false;
        const double d = v->toString().trimmed().toDouble(&ok);
        if (ok && std::isfinite(d))
            return d;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::optional<qint64> SettingsStore::integer(const QString& key) const
{
    auto v = value(key);
    if (!v)
        return std::nullopt;
    switch (v->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return v->toLongLong();
    case QMetaType::QString: {
        bool ok = false;
        const qint64 n = v->toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

namespace {

// The stores that exist, for the write at exit. Never destroyed: a store
// made on first use ends after every static made later is gone.
std::mutex& openStoresMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::set<SettingsFileDefaults*>& openStores()
{
    static auto* stores = new std::set<SettingsFileDefaults*>;
    return *stores;
}

} // namespace

QString SettingsFileDefaults::defaultPath()
{
    return xdg::configHome() + QStringLiteral("/Parlen/Parlen.conf");
}

SettingsFileDefaults::SettingsFileDefaults(QString path) : m_path(std::move(path))
{
    const QString dir = QFileInfo(m_path).absolutePath();
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    removeUnfinishedWrites();
    const files::WholeFileRead read = readFile();
    // Reads that ended before the file's end took part of it for all of it:
    // a failed read like any other, told as an input/output error.
    m_readError = read.notWhole ? EIO : read.systemError;
    if (m_readError != 0)
        log(QStringLiteral("[Settings] ❌ The settings could not be read from %1: %2. The defaults are used until the next "
                           "start, which reads the file again; nothing is written over it meanwhile")
                .arg(m_path,
                     read.notWhole ? QStringLiteral("it was not read whole (%1 bytes read, %2 in the file when the read began)")
                                         .arg(read.got)
                                         .arg(read.size)
                                   : QString::fromLocal8Bit(std::strerror(m_readError))));
    m_writer.setMaxThreadCount(1);
    // A store made on first use ends after the process has begun to end:
    // every open store writes what changed at exit, ahead of its end.
    std::lock_guard lock(openStoresMutex());
    openStores().insert(this);
    static const bool handlerSet = std::atexit(&SettingsFileDefaults::writeOpenStoresAtExit) == 0;
    Q_UNUSED(handlerSet);
}

namespace {

// The name a write stages the settings' text under, beside the file.
QString stagedCopyPath(const QString& target)
{
    const QFileInfo info(target);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".writing");
}

} // namespace

void SettingsFileDefaults::removeUnfinishedWrites()
{
    // A write cut short (the program killed, the machine off) leaves its
    // staged copy, or the file it was writing that copy through, beside the
    // settings: never the settings themselves, which only a finished write
    // replaces.
    const QString staging = stagedCopyPath(files::finalTarget(m_path));
    const QFileInfo info(staging);
    const QDir folder(info.absolutePath());
    const QStringList leftovers = folder.entryList({ info.fileName(), QLatin1Char('.') + info.fileName() + QStringLiteral(".*") },
                                                   QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : leftovers)
        ::unlink(QFile::encodeName(folder.filePath(name)).constData());
}

files::WholeFileRead SettingsFileDefaults::readFile()
{
    QByteArray bytes;
    int fd = -1;
    files::WholeFileRead read = files::readWholeFile(m_path, &bytes, &fd);
    if (read.systemError == ENOENT) {
        // None yet: it is the owner's alone from its creation, and the
        // settings writer keeps it so whenever it writes. (A link to a file
        // that is not there is left as it is.)
        const int created = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   0600);
        if (created >= 0)
            ::close(created);
        return {};
    }
    if (!read.whole())
        return read;
    ::fchmod(fd, 0600);
    ::close(fd);
    // The file is read once: what is kept is exactly what that read returned.
    m_values = settingsText::parse(bytes);
    return read;
}

std::optional<SettingsStore::ReadFailure> SettingsFileDefaults::readFailure() const
{
    if (m_readError == 0)
        return std::nullopt;
    return ReadFailure { m_path, m_readError };
}

SettingsFileDefaults::~SettingsFileDefaults()
{
    {
        std::lock_guard lock(openStoresMutex());
        openStores().erase(this);
    }
    waitForWriteHolds();
    m_writer.waitForDone();
    bool ended = false;
    {
        std::lock_guard lock(m_mutex);
        ended = m_ended;
    }
    if (!ended)
        writeChanges();
}

void SettingsFileDefaults::writeOpenStoresAtExit()
{
    std::lock_guard lock(openStoresMutex());
    for (SettingsFileDefaults* store : openStores())
        store->writeAtExit();
}

void SettingsFileDefaults::writeAtExit()
{
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_writer.waitForDone();
    writeChanges(true);
}

std::optional<QVariant> SettingsFileDefaults::value(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

void SettingsFileDefaults::setValue(const QString& key, const QVariant& value)
{
    std::lock_guard lock(m_mutex);
    // While the file could not be read, only what differs from what the
    // session started with counts as a change that is lost.
    if (const auto it = m_values.find(key); m_readError != 0 && it != m_values.end() && it->second == value)
        return;
    m_values[key] = value;
    m_changed = true;
    scheduleWrite();
}

void SettingsFileDefaults::remove(const QString& key)
{
    std::lock_guard lock(m_mutex);
    if (std::erase_if(m_values, [&](const auto& entry) { return isWithin(entry.first, key); }) == 0 && m_readError != 0)
        return;
    m_changed = true;
    scheduleWrite();
}

void SettingsFileDefaults::scheduleWrite()
{
    if (m_writeScheduled || m_ended || m_readError != 0)
        return;
    m_writeScheduled = true;
    m_writer.start([this] { writeChanges(); });
}

void SettingsFileDefaults::writeChanges(bool ending)
{
    // The values are taken with the file in hand, so a later write always
    // holds later values. Every write holds them all: one that follows a
    // failed write brings the file up to date. A file that could not be
    // read is never written over: what it holds would be lost. Changes made
    // meanwhile are told as not saved, with the reason the file could not be
    // read.
    if (m_readError != 0) {
        bool changed = false;
        {
            std::lock_guard lock(m_mutex);
            m_writeScheduled = false;
            changed = m_changed;
        }
        if (changed && !ending)
            tellWriteListener(false, m_readError);
        return;
    }
    std::lock_guard file(m_fileMutex);
    std::map<QString, QVariant> values;
    {
        std::lock_guard lock(m_mutex);
        m_writeScheduled = false;
        if (!m_changed && !m_unwritten)
            return;
        m_changed = false;
        values = m_values;
    }
    QString error;
    int systemError = 0;
    const bool written = writeFile(values, &error, &systemError);
    m_unwritten = !written;
    if (ending)
        return;
    if (written && m_writeFailed) {
        m_writeFailed = false;
        log(QStringLiteral("[Settings] The settings were written to %1 again").arg(m_path));
    } else if (!written && !m_writeFailed) {
        // Said once until a write succeeds again.
        m_writeFailed = true;
        log(QStringLiteral("[Settings] ❌ The settings could not be written to %1: %2").arg(m_path, error));
    }
    tellWriteListener(written, systemError);
}

namespace {

// Why a write that Qt only reported as failed (or not at all) failed: a
// folder without room for the file is told as a full disk.
int guessWriteError(const QString& folder, qint64 bytesNeeded)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return 0;
    const qint64 room = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    if (fs.f_favail == 0 || room < bytesNeeded + 64 * 1024)
        return ENOSPC;
    return 0;
}

} // namespace

bool SettingsFileDefaults::writeFile(const std::map<QString, QVariant>& values, QString* error, int* systemError)
{
    // The text is made in memory, written beside this file by the store's
    // own writes, read back from the disk and compared byte for byte before
    // it takes this file's place: a write cut short at any buffer, told or
    // not, leaves this file as it was.
    const QString target = files::finalTarget(m_path);
    const QFileInfo targetInfo(target);
    const QString folder = targetInfo.absolutePath();
    const QString staging = stagedCopyPath(target);
    const QByteArray stagingPath = QFile::encodeName(staging);
    const auto fail = [&](const QString& why, int code) {
        const qint64 needed = std::max(targetInfo.size(), QFileInfo(staging).size());
        *systemError = code != 0 ? code : guessWriteError(folder, needed);
        *error = *systemError != 0 ? QStringLiteral("%1: %2").arg(why, QString::fromLocal8Bit(std::strerror(*systemError))) : why;
        ::unlink(stagingPath.constData());
        return false;
    };
    const QByteArray text = settingsText::format(values);
    QString why;
    // A link to a file in a folder that is not there: nothing is made for it.
    if (!QFileInfo(folder).isDir())
        return fail(QStringLiteral("there is no folder %1").arg(folder), ENOENT);
    // One left by a write that was cut short goes first.
    ::unlink(stagingPath.constData());
    int code = 0;
    if (!files::writeAtomically(staging, text, &why, &code))
        return fail(QStringLiteral("cannot write %1").arg(staging), code);
    QByteArray onDisk;
    if (const files::WholeFileRead read = files::readWholeFile(staging, &onDisk); read.systemError != 0)
        return fail(QStringLiteral("cannot read %1 back").arg(staging), read.systemError);
    if (onDisk != text)
        return fail(QStringLiteral("%1 was not written whole").arg(staging), 0);
    errno = 0;
    if (::rename(stagingPath.constData(), QFile::encodeName(target).constData()) != 0)
        return fail(QStringLiteral("cannot replace %1").arg(target), errno);
    return true;
}

void SettingsFileDefaults::sync()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
    }
    m_writer.waitForDone();
    writeChanges();
}

std::optional<QVariant> MemoryDefaults::value(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

void MemoryDefaults::setValue(const QString& key, const QVariant& value)
{
    std::lock_guard lock(m_mutex);
    m_values[key] = value;
}

void MemoryDefaults::remove(const QString& key)
{
    std::lock_guard lock(m_mutex);
    m_values.erase(key);
}

} // namespace parlen
