#pragma once
// Where the floating feedback windows go, as pure geometry (global logical
// coordinates, y growing downwards), so placement is tested without a screen.
//
// Cards sit near the top-right corner of the screen under the pointer,
// measured from the screen's full geometry and then kept inside its available
// geometry (clear of panels and docks). A window may carry a transparent
// margin around its card (room for the shadow); placement is about the card.

#include "platform/DesktopEnvironment.h"

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace parlen {

// `rect` moved (not resized, unless larger than `bounds`) to lie inside `bounds`.
QRect clampedInto(QRect rect, const QRect& bounds);

// The top-left corner of a card of `cardSize` whose right edge is `rightInset`
// and whose top edge is `topInset` from the right and top edges of the
// screen's full geometry, kept inside the available geometry.
QPoint topRightCardPosition(const ScreenArea& screen, QSize cardSize, int rightInset, int topInset);

// The same for a whole window measured from the available geometry (the
// floating status window: top-right corner below the panels).
QPoint topRightInAvailable(const ScreenArea& screen, QSize windowSize, int rightInset, int topInset);

// The top-left corner of a window of `size` at `anchor` + `offset`, kept inside
// the available geometry (panels that open beside the pointer).
QPoint besidePoint(const ScreenArea& screen, QPoint anchor, QPoint offset, QSize size);

// The post-dictation panel beside the pointer: its left edge 12 right of the
// pointer and its bottom edge 50 below it. Kept 8 inside the right and bottom
// edges of the available geometry (nothing is done at the left and top
// edges); without a screen the position stays as computed.
QPoint panelBesidePointer(const std::optional<ScreenArea>& screen, QPoint pointer, QSize size);

// The panel's frame after its content changed to `size`: the top edge stays,
// then it is kept 4 inside the bottom and top edges and 8 inside the right
// edge of the available geometry.
QRect panelResized(const QRect& frame, QSize size, const std::optional<ScreenArea>& screen);

// The error card's rectangle on screen while it is shown (global
// coordinates); none otherwise. Toasts go below it instead of over it.
std::optional<QRect>& shownErrorCardArea();
// `card` (a toast's card rectangle, global coordinates) moved down below the
// shown error card when the two would overlap.
QRect belowShownErrorCard(const QRect& card, int gap = 8);

} // namespace parlen
