#pragma once
// How windows and services reach the running application: the settings
// window, and the hand-back of the onboarding flow and the permission window.
// The application sets `AppDelegate::shared()` first thing at launch; before
// that (and in tests that install none) it is null, and callers do nothing.
// Main thread only.

#include <QString>

#include <optional>

namespace parlen {

class AppDelegate {
public:
    virtual ~AppDelegate() = default;

    static AppDelegate* shared() { return s_shared; }
    static void setShared(AppDelegate* delegate) { s_shared = delegate; }

    // Shows the settings window (creating it the first time); a given page
    // (a settings tab's raw value) is stored first as the one to show.
    virtual void showSettingsWindow(const std::optional<QString>& tab = std::nullopt) = 0;
    // The onboarding flow has stored its result and hands control back.
    virtual void onboardingDidComplete() = 0;
    // The permission window's Continue button.
    virtual void permissionsDidComplete() = 0;

private:
    static inline AppDelegate* s_shared = nullptr;
};

} // namespace parlen
