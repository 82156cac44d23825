#pragma once
// The community-statistics client as the dictation engine uses it: after a
// dictation has been inserted, the engine asks it to send the usage counts
// when they are due. The client implements this interface; until it is
// registered, nothing is sent.

#include "base/Registry.h"

namespace parlen {

class NullCommunityStatsService;

class CommunityStatsService {
public:
    using DefaultImplementation = NullCommunityStatsService;
    virtual ~CommunityStatsService() = default;
    static CommunityStatsService& shared() { return Registry<CommunityStatsService>::get(); }

    // Sends the counts gathered since the last send when statistics are
    // enabled and a send is due; returns at once (the send runs on its own).
    virtual void sendStatsIfNeeded() = 0;
};

class NullCommunityStatsService : public CommunityStatsService {
public:
    void sendStatsIfNeeded() override { }
};

} // namespace parlen
