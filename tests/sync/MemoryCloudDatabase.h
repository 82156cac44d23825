#pragma once
// A cloud database in memory for tests: documents with counting entity tags,
// guarded writes as a WebDAV server does them, a count of each kind of call,
// and failures to order (for every call of a kind, or for the next few).

#include "platform/CloudDatabase.h"

#include <QHash>
#include <QMap>

namespace parlen::test {

class MemoryCloudDatabase : public CloudDatabase {
public:
    enum class Call { listZones, saveZone, listRecords, fetchRecord, saveRecord, deleteRecord, fetchZoneFile, saveZoneFile };

    QString account = QStringLiteral("alice@cloud.example.org:443/dav");
    // zone → folder ("" for the zone's own files, else the record type) → name → document
    QMap<QString, QMap<QString, QMap<QString, CloudDocument>>> zones;
    QHash<Call, int> calls;
    // Every call of a kind fails with this error while it is set.
    QHash<Call, CloudError> failures;

    QString accountId() const override { return account; }

    int count(Call call) const { return calls.value(call); }
    std::optional<CloudDocument> document(const QString& zone, const QString& type, const QString& name) const
    {
        if (!zones.contains(zone) || !zones[zone].contains(type) || !zones[zone][type].contains(name))
            return std::nullopt;
        return zones[zone][type][name];
    }
    // Stores a document as another device would.
    void put(const QString& zone, const QString& type, const QString& name, const QByteArray& data)
    {
        zones[zone][type][name] = { data, nextTag() };
    }

    QCoro::Task<CloudReply<QStringList>> listZones() override
    {
        if (auto error = fail(Call::listZones))
            co_return *error;
        co_return QStringList(zones.keys());
    }
    QCoro::Task<CloudReply<CloudDone>> saveZone(QString zone, QStringList recordTypes) override
    {
        if (auto error = fail(Call::saveZone))
            co_return *error;
        auto& folders = zones[zone];
        folders[QString()];
        for (const QString& type : recordTypes)
            folders[type];
        co_return CloudDone {};
    }
    QCoro::Task<CloudReply<QList<CloudEntry>>> listRecords(QString zone, QString recordType) override
    {
        if (auto error = fail(Call::listRecords))
            co_return *error;
        if (!zones.contains(zone) || !zones[zone].contains(recordType))
            co_return notFound();
        QList<CloudEntry> entries;
        const auto& documents = zones[zone][recordType];
        for (auto it = documents.constBegin(); it != documents.constEnd(); ++it)
            entries.append({ it.key(), it->etag });
        co_return entries;
    }
    QCoro::Task<CloudReply<CloudDocument>> fetchRecord(QString zone, QString recordType, QString name) override
    {
        if (auto error = fail(Call::fetchRecord))
            co_return *error;
        auto found = document(zone, recordType, name);
        if (!found)
            co_return notFound();
        co_return *found;
    }
    QCoro::Task<CloudReply<QString>> saveRecord(QString zone, QString recordType, QString name, QByteArray data,
                                                std::optional<QString> expectedEtag) override
    {
        if (auto error = fail(Call::saveRecord))
            co_return *error;
        co_return write(zone, recordType, name, data, expectedEtag);
    }
    QCoro::Task<CloudReply<CloudDone>> deleteRecord(QString zone, QString recordType, QString name) override
    {
        if (auto error = fail(Call::deleteRecord))
            co_return *error;
        if (zones.contains(zone) && zones[zone].contains(recordType))
            zones[zone][recordType].remove(name);
        co_return CloudDone {};
    }
    QCoro::Task<CloudReply<CloudDocument>> fetchZoneFile(QString zone, QString fileName) override
    {
        if (auto error = fail(Call::fetchZoneFile))
            co_return *error;
        auto found = document(zone, QString(), fileName);
        if (!found)
            co_return notFound();
        co_return *found;
    }
    QCoro::Task<CloudReply<QString>> saveZoneFile(QString zone, QString fileName, QByteArray data,
                                                  std::optional<QString> expectedEtag) override
    {
        if (auto error = fail(Call::saveZoneFile))
            co_return *error;
        co_return write(zone, QString(), fileName, data, expectedEtag);
    }

private:
    static CloudError notFound() { return { CloudErrorKind::notFound, 404, QStringLiteral("Not found") }; }
    QString nextTag() { return QStringLiteral("\"%1\"").arg(++m_tags); }
    std::optional<CloudError> fail(Call call)
    {
        ++calls[call];
        if (failures.contains(call))
            return failures.value(call);
        return std::nullopt;
    }
    CloudReply<QString> write(const QString& zone, const QString& folder, const QString& name, const QByteArray& data,
                              const std::optional<QString>& expectedEtag)
    {
        if (!zones.contains(zone) || !zones[zone].contains(folder))
            return notFound();
        auto& documents = zones[zone][folder];
        const bool exists = documents.contains(name);
        if (expectedEtag ? (!exists || documents[name].etag != *expectedEtag) : exists)
            return CloudError { CloudErrorKind::changed, 412, QStringLiteral("Precondition failed") };
        documents[name] = { data, nextTag() };
        return documents[name].etag;
    }

    int m_tags = 0;
};

} // namespace parlen::test
