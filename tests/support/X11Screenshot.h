#pragma once
// The screen of the X display as a screenshot tool takes it (xwd -root, from
// x11-apps). Such a tool does not always read the screen as the X server
// shows it: a window with a colour map other than the screen's is read from
// that window itself, over its whole rectangle and regardless of its shape,
// so a part the shape cuts away (where nothing is painted) comes out black;
// and a window lying over another of the same colour map is read from the
// lower one. A floating window that looks right on the screen can so show
// black in the user's screenshot.

#include <QImage>

namespace parlen::test {

// The whole screen (RGB32); a null image when xwd fails or is missing.
QImage screenshot();

} // namespace parlen::test
