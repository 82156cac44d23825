#pragma once
// A synced value in record form: the record type (the model type's name), the
// record name (the value's id in upper-case UUID text), the zone it lives in
// and its fields. Field values are strings, 64-bit integers, doubles, dates or
// bytes; readers get a value only when the field holds that type.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace parlen {

struct CloudRecordZone {
    QString zoneName = QStringLiteral("ParlenData");
    QString ownerName = QStringLiteral("__defaultOwner__");
    bool operator==(const CloudRecordZone&) const = default;
};

class CloudRecord {
public:
    CloudRecord() = default;
    CloudRecord(QString recordType, QString recordName, CloudRecordZone zone = {})
        : m_recordType(std::move(recordType)), m_recordName(std::move(recordName)), m_zone(std::move(zone)) { }

    const QString& recordType() const { return m_recordType; }
    const QString& recordName() const { return m_recordName; }
    const CloudRecordZone& zone() const { return m_zone; }

    void setString(const QString& key, const QString& value) { m_fields.insert(key, value); }
    void setInt64(const QString& key, qint64 value) { m_fields.insert(key, QVariant::fromValue<qint64>(value)); }
    void setDouble(const QString& key, double value) { m_fields.insert(key, value); }
    void setDate(const QString& key, const QDateTime& value) { m_fields.insert(key, value); }
    void setBytes(const QString& key, const QByteArray& value) { m_fields.insert(key, value); }
    // Any value, as it came from the cloud (tests use this to build odd records).
    void setRaw(const QString& key, const QVariant& value) { m_fields.insert(key, value); }
    void remove(const QString& key) { m_fields.remove(key); }

    bool has(const QString& key) const { return m_fields.contains(key); }
    std::optional<QString> string(const QString& key) const;
    std::optional<qint64> int64(const QString& key) const;
    std::optional<double> number(const QString& key) const; // doubles and integers
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QByteArray> bytes(const QString& key) const;
    const QVariantMap& fields() const { return m_fields; }

private:
    QString m_recordType;
    QString m_recordName;
    CloudRecordZone m_zone;
    QVariantMap m_fields;
};

} // namespace parlen
