#pragma once
// Application-wide look and presence.

#include "base/Registry.h"

#include <QColor>
#include <QPalette>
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
    // Light and dark are the program's own palettes; system takes the
    // desktop's, with its secondary text made readable where it is too faint
    // (again whenever the desktop changes its colours).
    void setAppearance(Appearance appearance) override;
    void keepRunningWithoutWindows() override;
};

// How far apart two colours are for the eye: the contrast ratio of WCAG 2,
// from 1 (the same) to 21 (black on white). `foreground` may be translucent:
// it counts as painted over the opaque `background`.
double contrastRatio(const QColor& foreground, const QColor& background);
// Secondary text (the placeholder role) reads at this ratio at least on the
// window and in fields.
inline constexpr double readableContrast = 4.5;
// `palette` with its secondary text moved towards the text colour just as
// far as it takes to reach `readableContrast` on the window and the fields;
// unchanged where it is readable already.
QPalette withReadableSecondaryText(QPalette palette);

} // namespace parlen
