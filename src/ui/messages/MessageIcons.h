#pragma once
// The line icons of the messages window, drawn from small SVG shapes in any colour.

#include <QColor>
#include <QPixmap>

namespace parlen::message_icons {

enum class Symbol {
    envelope,
    envelopeOpen,
    envelopeBadge,
    refresh,
    checkCircle,
    trash,
    chevronDown,
    chevronUp,
    trophy,
    megaphone,
    info,
    arrowDownCircle,
    external,
    warning,
};

// The symbol `size` pixels square (in device-independent pixels) for a screen
// with `devicePixelRatio`.
QPixmap pixmap(Symbol symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);

} // namespace parlen::message_icons
