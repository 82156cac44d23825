#pragma once
// No notifications and no sync queue: the benchmarks of the store and the
// windows measure only their own work.

#include "base/Registry.h"
#include "core/services/NotificationService.h"
#include "core/sync/CloudSyncEngine.h"

namespace parlen::bench {

struct QuietMilestones : NotificationService {
    void checkMilestones(const DictationStatistics&) override { }
};

struct NoSync : CloudSyncEngine {
    void queueSaves(const QList<QUuid>&, const QString&) override { }
    void queueDeletions(const QList<QUuid>&, const QString&) override { }
    bool isMergingFromCloud() const override { return false; }
};

struct QuietServices {
    QuietMilestones milestones;
    ScopedInstall<NotificationService> installMilestones { milestones };
    NoSync sync;
    ScopedInstall<CloudSyncEngine> installSync { sync };
};

} // namespace parlen::bench
