#pragma once
// Application-wide look and presence.

#include "base/Registry.h"

#include <QString>

namespace parlen {

class QtAppShell;

class AppShell {
public:
    using DefaultImplementation = QtAppShell;
    virtual ~AppShell() = default;
    static AppShell& shared() { return Registry<AppShell>::get(); }

    enum class Appearance { light, dark, system };
    virtual void setAppearance(Appearance appearance) = 0;
    // The program keeps running with its tray icon and windows, also when its
    // last window closes.
    virtual void keepRunningWithoutWindows() = 0;
};

class QtAppShell : public AppShell {
public:
    void setAppearance(Appearance appearance) override;
    void keepRunningWithoutWindows() override;
};

} // namespace parlen
