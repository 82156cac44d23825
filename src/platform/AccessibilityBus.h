#pragma once
// Whether the desktop's assistive technologies (AT-SPI) are switched on: the
// "IsEnabled" property of org.a11y.Status on the session bus. Programs only
// publish their text fields to AT-SPI, where the insertion and the selected
// text are read, while it is on.

#include "base/Registry.h"

#include <QString>

#include <optional>

namespace parlen {

class DBusAccessibilityBus;

class AccessibilityBus {
public:
    using DefaultImplementation = DBusAccessibilityBus;
    virtual ~AccessibilityBus() = default;
    static AccessibilityBus& shared() { return Registry<AccessibilityBus>::get(); }

    // The switch; none when the session has no accessibility bus to ask.
    virtual std::optional<bool> isEnabled() = 0;
    // Asks the session to switch it on; true when it is on afterwards.
    virtual bool enable() = 0;
};

// org.a11y.Bus at /org/a11y/bus on the session bus; every call waits at most
// `timeoutMs` for the answer.
class DBusAccessibilityBus : public AccessibilityBus {
public:
    static constexpr int timeoutMs = 1000;
    std::optional<bool> isEnabled() override;
    bool enable() override;
};

} // namespace parlen
