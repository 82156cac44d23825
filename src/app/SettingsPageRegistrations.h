#pragma once

namespace parlen {

// Registers the factory of every settings page (one line per page in the .cpp).
void registerSettingsPages();

} // namespace parlen
