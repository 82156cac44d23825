#pragma once
// The tray item's menu, built afresh each time it opens (and whenever what it
// shows changes), top to bottom:
//   today's totals (only after a dictation today; greyed) and a separator,
//   Messages (with the unread count), the Styles submenu (the selected
//   style's short name beside its title), History (greyed while the history
//   is empty), Offline mode (only where offline dictation is offered; marked
//   "no network" while the network is gone), Voice activation, a separator,
//   Keyboard shortcuts, Settings (Ctrl+,) and Quit (Ctrl+Q).

#include <QDate>

class QMenu;

namespace parlen {

// Replaces the content of `menu`; `today` is the day whose dictations are counted.
void buildTrayMenu(QMenu* menu, const QDate& today);

} // namespace parlen
