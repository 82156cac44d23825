#pragma once
// What the store asks of the sync engine: queue changed values for upload and
// deleted ids for removal. The sync subsystem provides the implementation;
// until sync is on, nothing is queued.

#include "core/CloudRecord.h"
#include "core/Registry.h"

#include <QList>
#include <QString>
#include <QUuid>

namespace parlen {

class NullCloudKitSyncEngine;

class CloudKitSyncEngine {
public:
    using DefaultImplementation = NullCloudKitSyncEngine;
    virtual ~CloudKitSyncEngine() = default;
    static CloudKitSyncEngine& shared() { return Registry<CloudKitSyncEngine>::get(); }

    // One pending save per id (record type "Preset", "DictionaryEntry", "TextExpansion" or "DictationRecord").
    virtual void queueSaves(const QList<QUuid>& ids, const QString& recordType) = 0;
    virtual void queueDeletions(const QList<QUuid>& ids, const QString& recordType) = 0;
    // True while fetched records are being applied to the store.
    virtual bool isMergingFromCloud() const = 0;
    // The zone every record is written to.
    virtual CloudRecordZone zone() const { return {}; }
};

class NullCloudKitSyncEngine : public CloudKitSyncEngine {
public:
    void queueSaves(const QList<QUuid>&, const QString&) override { }
    void queueDeletions(const QList<QUuid>&, const QString&) override { }
    bool isMergingFromCloud() const override { return false; }
};

} // namespace parlen
