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
    // a failed read like any other, told as an input/output error. A file
    // that another program kept writing is told as such.
    m_readError = read.errorNumber();
    if (m_readError != 0)
        log(QStringLiteral("[Settings] ❌ The settings could not be read from %1: %2. The defaults are used until the next "
                           "start, which reads the file again; nothing is written over it meanwhile")
                .arg(m_path,
                     read.keepsChanging ? QStringLiteral("it kept changing while it was read")
                         : read.notWhole
                         ? QStringLiteral("it was not read whole (%1 bytes read, %2 in the file when the read began)")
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
    for (int attempt = 0;; ++attempt) {
        int fd = -1;
        files::WholeFileRead read = files::readSettledFile(m_path, &bytes, &fd);
        if (read.systemError == ENOENT) {
            // None yet: it is the owner's alone from its creation, and the
            // settings writer keeps it so whenever it writes. (A link to a file
            // that is not there is left as it is.) A file that another program
            // put there meanwhile is read.
            const int created = ::open(QFile::encodeName(m_path).constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (created < 0 && errno == EEXIST && QFileInfo(m_path).isFile() && attempt < 2)
                continue;
            if (created >= 0) {
                m_stamp = files::stampOf(m_path);
                ::close(created);
            }
            return {};
        }
        if (!read.whole())
            return read;
        ::fchmod(fd, 0600);
        ::close(fd);
        // What is kept is exactly what the read returned.
        std::map<QString, QVariant> values = settingsText::parse(bytes);
        {
            std::lock_guard lock(m_mutex);
            m_values = std::move(values);
        }
        m_stamp = read.stamp;
        return read;
    }
}

void SettingsFileDefaults::apply(std::map<QString, QVariant>& values, const Change& change)
{
    if (change.value)
        values[change.key] = *change.value;
    else
        std::erase_if(values, [&](const auto& entry) { return isWithin(entry.first, change.key); });
}

void SettingsFileDefaults::confirmRead() const
{
    if (m_readConfirmed.load(std::memory_order_acquire))
        return;
    auto* self = const_cast<SettingsFileDefaults*>(this);
    std::lock_guard file(m_fileMutex);
    self->confirmReadWithFileInHand();
}

void SettingsFileDefaults::confirmReadWithFileInHand()
{
    if (m_readConfirmed.load(std::memory_order_acquire))
        return;
    // The values are taken only from the file as it is when they are first
    // used: another program that was writing it as it was read may have gone
    // on since. A file that failed to be read stays failed until the next start.
    if (m_readError == 0 && m_stamp && files::stampOf(m_path) != m_stamp) {
        log(QStringLiteral("[Settings] %1 changed after it was read; it is read again").arg(m_path));
        {
            std::lock_guard lock(m_mutex);
            m_values.clear();
        }
        const files::WholeFileRead again = readFile();
        std::lock_guard lock(m_mutex);
        if (!again.whole()) {
            m_values.clear();
            m_readError = again.errorNumber();
            log(QStringLiteral("[Settings] ❌ The settings could not be read from %1 again: %2. The defaults are used until "
                               "the next start, which reads the file again; nothing is written over it meanwhile")
                    .arg(m_path, QString::fromLocal8Bit(std::strerror(m_readError))));
        }
        for (const Change& change : m_ownChanges)
            apply(m_values, change);
    }
    m_readConfirmed.store(true, std::memory_order_release);
}

std::optional<SettingsStore::ReadFailure> SettingsFileDefaults::readFailure() const
{
    confirmRead();
    std::lock_guard lock(m_mutex);
    if (m_readError == 0)
        return std::nullopt;
    return ReadFailure { m_path, m_readError };
}

bool SettingsFileDefaults::matchesFile() const
{
    confirmRead();
    std::lock_guard file(m_fileMutex);
    if (m_readError != 0 || m_tookChangeFromFile)
        return false;
    return files::stampOf(files::finalTarget(m_path)) == m_stamp;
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
    confirmRead();
    std::lock_guard lock(m_mutex);
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return std::nullopt;
    return it->second;
}

void SettingsFileDefaults::setValue(const QString& key, const QVariant& value)
{
    confirmRead();
    std::lock_guard lock(m_mutex);
    const auto it = m_values.find(key);
    const bool same = it != m_values.end() && it->second == value;
    // While the file could not be read, only what differs from what the
    // session started with counts as a change that is lost.
    if (same && m_readError != 0)
        return;
    // Only a value that differs is the program's own change: the file's value
    // stays when another program changed it meanwhile.
    if (!same) {
        std::erase_if(m_ownChanges, [&](const Change& change) { return change.value && change.key == key; });
        m_ownChanges.push_back({ key, value, m_nextChange++ });
    }
    m_values[key] = value;
    m_changed = true;
    scheduleWrite();
}

void SettingsFileDefaults::remove(const QString& key)
{
    confirmRead();
    std::lock_guard lock(m_mutex);
    if (std::erase_if(m_values, [&](const auto& entry) { return isWithin(entry.first, key); }) == 0 && m_readError != 0)
        return;
    m_ownChanges.push_back({ key, std::nullopt, m_nextChange++ });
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
    confirmRead();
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
    confirmReadWithFileInHand();
    std::map<QString, QVariant> values;
    // The program's changes made before this point are the ones this write holds.
    quint64 heldChanges = 0;
    {
        std::lock_guard lock(m_mutex);
        m_writeScheduled = false;
        if (!m_changed && !m_unwritten)
            return;
        m_changed = false;
        values = m_values;
        heldChanges = m_nextChange;
    }
    // The program's changes go into the file as it is now: another program
    // may have changed it since the store read or wrote it (the user, a sync
    // tool). Its values are taken, with the program's own changes on them;
    // a file that keeps changing is not written over.
    QString error;
    int systemError = 0;
    bool written = false;
    bool tookChange = false;
    files::FileStamp writtenStamp;
    const QString target = files::finalTarget(m_path);
    // The file the values go over: the one last read or written here, or the one they were just applied to.
    std::optional<files::FileStamp> expected = m_stamp;
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
        int statError = 0;
        const std::optional<files::FileStamp> now = files::stampOf(target, &statError);
        if (now && now != m_stamp) {
            QByteArray bytes;
            const files::WholeFileRead read = files::readSettledFile(target, &bytes, nullptr, !ending);
            if (read.systemError == ENOENT)
                continue;
            if (!read.whole()) {
                systemError = read.errorNumber();
                error = QStringLiteral("%1 was changed by another program and could not be read: %2")
                            .arg(target, QString::fromLocal8Bit(std::strerror(systemError)));
                break;
            }
            log(QStringLiteral("[Settings] %1 was changed by another program; the program's own changes are applied to it")
                    .arg(m_path));
            std::map<QString, QVariant> onDisk = settingsText::parse(bytes);
            {
                std::lock_guard lock(m_mutex);
                for (const Change& change : m_ownChanges)
                    if (change.serial < heldChanges)
                        apply(onDisk, change);
            }
            values = std::move(onDisk);
            expected = read.stamp;
            tookChange = true;
        } else if (!now && statError != ENOENT) {
            systemError = statError;
            error = QStringLiteral("cannot read %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(statError)));
            break;
        } else if (!now) {
            // Gone: everything the store holds is written.
            expected.reset();
        }
        bool changedMeanwhile = false;
        written = writeFile(values, expected, &writtenStamp, &error, &systemError, &changedMeanwhile);
        if (!written && !changedMeanwhile)
            break;
        if (!written) {
            systemError = EBUSY;
            error = QStringLiteral("%1 kept changing while it was written: %2")
                        .arg(target, QString::fromLocal8Bit(std::strerror(systemError)));
        }
    }
    if (written) {
        m_stamp = writtenStamp;
        std::lock_guard lock(m_mutex);
        std::erase_if(m_ownChanges, [&](const Change& change) { return change.serial < heldChanges; });
        if (tookChange) {
            m_tookChangeFromFile = true;
            // What the program reads from now on is the file, with the changes made since this write began.
            for (const Change& change : m_ownChanges)
                apply(values, change);
            m_values = std::move(values);
        }
    }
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

bool SettingsFileDefaults::writeFile(const std::map<QString, QVariant>& values, const std::optional<files::FileStamp>& expected,
                                     files::FileStamp* written, QString* error, int* systemError, bool* changedMeanwhile)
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
    const std::optional<files::FileStamp> staged = files::stampOf(staging, &code);
    if (!staged)
        return fail(QStringLiteral("cannot read %1 back").arg(staging), code);
    // Another program's change since the file was read is not written over:
    // the caller reads the file again and applies its changes to that.
    if (files::stampOf(target) != expected) {
        *changedMeanwhile = true;
        return fail(QStringLiteral("%1 changed while it was written").arg(target), EBUSY);
    }
    errno = 0;
    if (::rename(stagingPath.constData(), QFile::encodeName(target).constData()) != 0)
        return fail(QStringLiteral("cannot replace %1").arg(target), errno);
    *written = *staged;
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
