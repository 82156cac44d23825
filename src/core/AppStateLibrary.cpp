// Loading the user's library at start-up.
#include "core/AppState.h"

namespace parlen {

void AppState::loadPresets() { }
void AppState::migrateEmailPreset() { }
void AppState::removeOldPromptPreset() { }
void AppState::loadDictionary() { }
void AppState::loadTextExpansions() { }

} // namespace parlen
