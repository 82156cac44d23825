#pragma once
// Small facts about the desktop the program runs on, read from the X server.

namespace parlen::desktop {

// A compositing manager runs (it owns the _NET_WM_CM_S0 selection), so
// windows can be translucent and cast shadows. False without an X display.
bool hasCompositor();

// The right Alt key types AltGr (ISO_Level3_Shift or Mode_switch) in the
// current keyboard layout, as in most European layouts.
bool rightAltIsAltGr();

} // namespace parlen::desktop
