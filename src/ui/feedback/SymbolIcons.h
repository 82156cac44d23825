#pragma once
// The symbols the feedback windows draw (the badge of a toast, the icon of a
// recovery button, the spinner of a status card), named as the rest of the
// program names them ("gear", "bolt.slash", "checkmark.circle.fill"…). They
// are our own SVGs (resources/icons/symbols), drawn in one colour of the
// caller's choosing; "party.popper" keeps its own colours.

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace parlen {

// Whether a symbol of that name exists.
bool hasSymbol(const QString& name);

// The symbol at `pixelSize` × `pixelSize` in `color` (multi-coloured symbols
// keep theirs), rendered for `devicePixelRatio`; a null pixmap for an unknown name.
QPixmap symbolPixmap(const QString& name, int pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);

// Draws the symbol into `target` (centred, square); nothing for an unknown name.
void paintSymbol(QPainter& painter, const QRectF& target, const QString& name, const QColor& color);

} // namespace parlen
