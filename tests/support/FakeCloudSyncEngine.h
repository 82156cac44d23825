#pragma once
// Records what the store queues for sync.

#include "core/sync/CloudSyncEngine.h"

#include <vector>

namespace parlen::test {

class FakeCloudSyncEngine : public CloudSyncEngine {
public:
    struct Call {
        bool deletion;
        QList<QUuid> ids;
        QString recordType;
    };
    void queueSaves(const QList<QUuid>& ids, const QString& recordType) override { calls.push_back({ false, ids, recordType }); }
    void queueDeletions(const QList<QUuid>& ids, const QString& recordType) override
    {
        calls.push_back({ true, ids, recordType });
    }
    bool isMergingFromCloud() const override { return merging; }

    std::vector<Call> calls;
    bool merging = false;
};

} // namespace parlen::test
