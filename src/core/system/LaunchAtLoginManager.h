#pragma once
// The launch-at-login switch of the settings: registers or unregisters the
// program and logs the outcome. A refused change is also shown to the user,
// and reported to the caller so that the switch does not show a state that
// did not take effect.

namespace parlen {

class LaunchAtLoginManager {
public:
    LaunchAtLoginManager() = delete;
    // True when the registration now matches `enabled`.
    static bool setEnabled(bool enabled);
};

} // namespace parlen
