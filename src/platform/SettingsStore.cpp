#include "platform/SettingsStore.h"

#include "base/XdgDirectories.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlen {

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
    m_settings = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
}

std::optional<QVariant> SettingsFileDefaults::value(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    if (!m_settings->contains(key))
        return std::nullopt;
    return m_settings->value(key);
}

void SettingsFileDefaults::setValue(const QString& key, const QVariant& value)
{
    std::lock_guard lock(m_mutex);
    m_settings->setValue(key, value);
}

void SettingsFileDefaults::remove(const QString& key)
{
    std::lock_guard lock(m_mutex);
    m_settings->remove(key);
}

void SettingsFileDefaults::sync()
{
    std::lock_guard lock(m_mutex);
    m_settings->sync();
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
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
