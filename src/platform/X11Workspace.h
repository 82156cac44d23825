#pragma once
// The active window through the window manager's EWMH properties.

#include "platform/Workspace.h"

namespace parlen {

class X11Workspace : public Workspace {
public:
    bool isAvailable() override;
    TargetWindow activeWindow() override;
    // A _NET_ACTIVE_WINDOW request to the window manager (source: a pager).
    bool activate(const TargetWindow& window) override;

    // The properties of one window (for tests and for callers holding an id).
    static TargetWindow describe(quint32 window);
};

} // namespace parlen
