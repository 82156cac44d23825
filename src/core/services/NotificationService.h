#pragma once
// User notifications for milestones. The messages subsystem provides the
// implementation; until then milestones are not announced.

#include "base/Registry.h"
#include "core/history/DictationStatistics.h"

namespace parlen {

class NullNotificationService;

class NotificationService {
public:
    using DefaultImplementation = NullNotificationService;
    virtual ~NotificationService() = default;
    static NotificationService& shared() { return Registry<NotificationService>::get(); }

    // Announces each milestone (words, recordings, dictation hours) that the
    // all-time totals have newly crossed. Called after every added history record.
    virtual void checkMilestones(const DictationStatistics& statistics) = 0;
};

class NullNotificationService : public NotificationService {
public:
    void checkMilestones(const DictationStatistics&) override { }
};

} // namespace parlen
