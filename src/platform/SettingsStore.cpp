#include "platform/SettingsStore.h"

#include "base/Log.h"
#include "base/XdgDirectories.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {
// Qt writes a QSettings file from the event loop of the object's thread after
// each change; this store writes it on its own writer thread instead.
class SettingsFile : public QSettings {
public:
    using QSettings::QSettings;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            return true;
        return QSettings::event(event);
    }
};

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

QString SettingsFileDefaults::defaultPath()
{
    return xdg::configHome() + QStringLiteral("/Parlen/Parlen.conf");
}

SettingsFileDefaults::SettingsFileDefaults(QString path) : m_path(std::move(path))
{
    const QString dir = QFileInfo(m_path).absolutePath();
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    // The file is the owner's alone from its creation: the settings writer
    // keeps the mode of the file it replaces, whenever it writes.
    const QByteArray file = QFile::encodeName(m_path);
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    ::chmod(file.constData(), 0600);
    m_settings = std::make_unique<SettingsFile>(m_path, QSettings::IniFormat);
    for (const QString& key : m_settings->allKeys())
        m_values[key] = m_settings->value(key);
    m_writer.setMaxThreadCount(1);
}

SettingsFileDefaults::~SettingsFileDefaults()
{
    waitForWriteHolds();
    m_writer.waitForDone();
    writeChanges();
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
    m_values[key] = value;
    m_changes.push_back({ key, value });
    scheduleWrite();
}

void SettingsFileDefaults::remove(const QString& key)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_values, [&](const auto& entry) { return isWithin(entry.first, key); });
    m_changes.push_back({ key, std::nullopt });
    scheduleWrite();
}

void SettingsFileDefaults::scheduleWrite()
{
    if (m_writeScheduled)
        return;
    m_writeScheduled = true;
    m_writer.start([this] { writeChanges(); });
}

void SettingsFileDefaults::writeChanges()
{
    // The changes are taken with the file in hand, so they reach it in the order they were made.
    std::lock_guard file(m_fileMutex);
    std::deque<Change> changes;
    {
        std::lock_guard lock(m_mutex);
        changes.swap(m_changes);
        m_writeScheduled = false;
    }
    for (const Change& change : changes) {
        if (change.value)
            m_settings->setValue(change.key, *change.value);
        else
            m_settings->remove(change.key);
    }
    m_settings->sync();
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // QSettings keeps its first error: said once.
    if (m_settings->status() != QSettings::NoError && !m_writeFailed) {
        m_writeFailed = true;
        log(QStringLiteral("[Settings] ❌ The settings could not be written to %1").arg(m_path));
    }
}

void SettingsFileDefaults::sync()
{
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
