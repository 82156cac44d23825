#pragma once
// Facts about the desktop that the floating feedback windows (toasts, cards,
// the confetti, the live preview, the status overlay, the post-dictation
// panel) adapt to:
//
// - `hasCompositor()`: whether a compositing manager runs, so windows can be
//   translucent. On X11 that is the owner of the selection
//   "_NET_WM_CM_S<screen>"; a Wayland session always composites. Without one a
//   translucent window shows black where it should be clear, so callers draw
//   an opaque card instead (and leave full-screen effects out).
// - `reducedMotion()`: the desktop's "animations off" switch, read from the
//   XDG settings portal (GNOME "org.gnome.desktop.interface"
//   "enable-animations" false, or KDE's animation speed factor 0). Read once
//   in the background and kept up to date from the portal's change signal;
//   until the first answer (and without a portal) animations count as on.
// - `pointerScreen()`: the full and the available geometry of the screen under
//   the pointer (the primary screen when the pointer is on none); none without
//   any screen.
// - `pointer()`: where the pointer is and whether a mouse button is held
//   (windows that follow the pointer stand still during a drag).
// - `hidesFloatingWindows()`: the floating windows stay hidden, because they
//   run as native Wayland windows (no XWayland), where the compositor places
//   them itself and gives them the focus (DesktopSession.h).
//
// Main thread only. Tests install `FakeDesktopEnvironment`.

#include "base/Registry.h"

#include <QObject>
#include <QPoint>
#include <QRect>

#include <memory>
#include <optional>

namespace parlen {

// A screen's rectangles in global logical coordinates (y grows downwards).
struct ScreenArea {
    QRect geometry;  // the whole screen
    QRect available; // without panels and docks
};

struct PointerState {
    QPoint position;          // global logical coordinates
    bool buttonHeld = false;  // any mouse button, in any program
};

class LinuxDesktopEnvironment;

class DesktopEnvironment {
public:
    using DefaultImplementation = LinuxDesktopEnvironment;
    virtual ~DesktopEnvironment() = default;
    static DesktopEnvironment& shared() { return Registry<DesktopEnvironment>::get(); }

    virtual bool hasCompositor() const = 0;
    virtual bool reducedMotion() const = 0;
    virtual std::optional<ScreenArea> pointerScreen() const = 0;
    virtual PointerState pointer() const = 0;
    virtual bool hidesFloatingWindows() const { return false; }
};

class LinuxDesktopEnvironment : public DesktopEnvironment {
public:
    LinuxDesktopEnvironment();
    ~LinuxDesktopEnvironment() override;

    bool hasCompositor() const override;
    bool reducedMotion() const override;
    std::optional<ScreenArea> pointerScreen() const override;
    PointerState pointer() const override;
    bool hidesFloatingWindows() const override;

    // How a portal setting maps to reduced motion: "enable-animations" of
    // "org.gnome.desktop.interface" false, or "AnimationDurationFactor" of
    // "org.kde.kdeglobals.KDE" zero. Other settings give none (no opinion).
    static std::optional<bool> reducedMotionFromSetting(const QString& nameSpace, const QString& key,
                                                        const QVariant& value);

private:
    class PortalWatch;
    std::unique_ptr<PortalWatch> m_portal;
};

// The desktop in a test: every fact is set by hand.
class FakeDesktopEnvironment : public DesktopEnvironment {
public:
    bool hasCompositor() const override { return compositor; }
    bool reducedMotion() const override { return reduceMotion; }
    std::optional<ScreenArea> pointerScreen() const override { return screen; }
    PointerState pointer() const override { return pointerState; }
    bool hidesFloatingWindows() const override { return hideFloating; }

    bool compositor = true;
    bool reduceMotion = false;
    bool hideFloating = false;
    std::optional<ScreenArea> screen = ScreenArea { QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080) };
    PointerState pointerState { QPoint(960, 540), false };
};

} // namespace parlen
