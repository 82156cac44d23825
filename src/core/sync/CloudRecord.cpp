#include "core/sync/CloudRecord.h"

namespace parlen {

std::optional<QString> CloudRecord::string(const QString& key) const
{
    auto it = m_fields.constFind(key);
    if (it == m_fields.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

std::optional<qint64> CloudRecord::int64(const QString& key) const
{
    auto it = m_fields.constFind(key);
    if (it == m_fields.constEnd())
        return std::nullopt;
    switch (it->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return it->toLongLong();
    default:
        return std::nullopt;
    }
}

std::optional<double> CloudRecord::number(const QString& key) const
{
    auto it = m_fields.constFind(key);
    if (it == m_fields.constEnd())
        return std::nullopt;
    switch (it->typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return it->toDouble();
    default:
        return std::nullopt;
    }
}

std::optional<QDateTime> CloudRecord::date(const QString& key) const
{
    auto it = m_fields.constFind(key);
    if (it == m_fields.constEnd() || it->typeId() != QMetaType::QDateTime || !it->toDateTime().isValid())
        return std::nullopt;
    return it->toDateTime();
}

std::optional<QByteArray> CloudRecord::bytes(const QString& key) const
{
    auto it = m_fields.constFind(key);
    if (it == m_fields.constEnd() || it->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return it->toByteArray();
}

} // namespace parlen
