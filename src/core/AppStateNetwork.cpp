// Network watching and the automatic offline mode.
#include "core/AppState.h"

namespace parlen {

void AppState::startNetworkMonitoring() { }
void AppState::preloadOfflineModelIfNeeded() { }

} // namespace parlen
