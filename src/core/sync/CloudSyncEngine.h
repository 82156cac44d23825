#pragma once
// What the store asks of the sync engine: queue changed values for upload and
// deleted ids for removal. The sync subsystem provides the implementation;
// until sync is on, nothing is queued.

#include "core/sync/CloudRecord.h"
#include "base/Registry.h"

#include <QList>
#include <QString>
#include <QUuid>

namespace parlen {

class NullCloudSyncEngine;

class CloudSyncEngine {
public:
    using DefaultImplementation = NullCloudSyncEngine;
    virtual ~CloudSyncEngine() = default;
    static CloudSyncEngine& shared() { return Registry<CloudSyncEngine>::get(); }

    // One pending save per id (record type "Preset", "DictionaryEntry", "TextExpansion" or "DictationRecord").
    virtual void queueSaves(const QList<QUuid>& ids, const QString& recordType) = 0;
    virtual void queueDeletions(const QList<QUuid>& ids, const QString& recordType) = 0;
    // True while fetched records are being applied to the store.
    virtual bool isMergingFromCloud() const = 0;
    // The zone every record is written to.
    virtual CloudRecordZone zone() const { return {}; }
};

class NullCloudSyncEngine : public CloudSyncEngine {
public:
    void queueSaves(const QList<QUuid>&, const QString&) override { }
    void queueDeletions(const QList<QUuid>&, const QString&) override { }
    bool isMergingFromCloud() const override { return false; }
};

} // namespace parlen
