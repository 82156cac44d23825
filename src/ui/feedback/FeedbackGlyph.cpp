#include "ui/feedback/FeedbackGlyph.h"

#include "ui/feedback/SymbolIcons.h"

#include <QPainter>

namespace parlen {

FeedbackGlyph::FeedbackGlyph(int side, QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(side, side);
}

void FeedbackGlyph::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    if (discColor.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(discColor);
        painter.drawEllipse(QRectF(rect()));
    }
    painter.translate(centre);
    painter.rotate(rotation);
    if (!scaleSymbolOnly || discColor.isValid())
        painter.scale(scale, scale);
    painter.translate(-centre);
    painter.setOpacity(opacity);
    if (symbol.isEmpty()) {
        const qreal side = symbolSide > 0 ? symbolSide : width();
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side));
    } else {
        const int side = symbolSide > 0 ? symbolSide : width();
        paintSymbol(painter, QRectF(centre.x() - side / 2.0, centre.y() - side / 2.0, side, side), symbol, color);
    }
}

} // namespace parlen
