#include "ui/shell/PrimaryButton.h"

#include "ui/shell/ShellLabels.h"

#include <QPainter>
#include <QPainterPath>

namespace parlen {

PrimaryButton::PrimaryButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    setFont(sizedFont(font(), 13, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

QSize PrimaryButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(text()) + 32, metrics.height() + 20);
}

void PrimaryButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF plate = rect();
    if (isDown())
        plate = QRectF(plate.center().x() - plate.width() * 0.49, plate.center().y() - plate.height() * 0.49,
                       plate.width() * 0.98, plate.height() * 0.98);
    QColor fill = palette().color(QPalette::Active, QPalette::Highlight);
    if (!isEnabled())
        fill = palette().color(QPalette::Disabled, QPalette::Button).darker(130);
    painter.setOpacity(isEnabled() && (isDown() || underMouse()) ? 0.8 : 1.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(plate, 6, 6);
    painter.setOpacity(isEnabled() ? 1.0 : 0.7);
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(plate, Qt::AlignCenter, text());
    if (hasFocus()) {
        painter.setOpacity(1.0);
        painter.setPen(QPen(fill.lighter(150), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(plate.adjusted(1, 1, -1, -1), 6, 6);
    }
}

} // namespace parlen
