// The dictation history and its statistics cache.
#include "core/AppState.h"

namespace parlen {

QList<DictationRecord> AppState::loadHistoryFromStorage()
{
    return {};
}

void AppState::clearStatisticsCache() { }

} // namespace parlen
