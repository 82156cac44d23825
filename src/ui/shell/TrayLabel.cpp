#include "ui/shell/TrayLabel.h"

#include "core/text/TextUnits.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace parlen {

namespace {
const QString filledCircle = QStringLiteral("\u25CF");
const QString hollowCircle = QStringLiteral("\u25CB");
const QString emDash = QStringLiteral("\u2014");
} // namespace

QString TrayLabel::text() const
{
    QString text;
    if (badge)
        text += QStringLiteral("(%1) ").arg(*badge);
    return text + glyph + QLatin1Char(' ') + presetName;
}

TrayLabel composeTrayLabel(int unreadCount, const QString& dictationState, bool offlineModeEnabled, bool isAutoOffline,
                           const std::optional<Preset>& selectedPreset)
{
    TrayLabel label;
    if (unreadCount >= 1)
        label.badge = unreadCount;
    if (dictationState == QLatin1String("recording") || dictationState == QLatin1String("processing"))
        label.glyph = filledCircle;
    else if (offlineModeEnabled || isAutoOffline)
        label.glyph = hollowCircle;
    else
        label.glyph = filledCircle;
    label.presetName = selectedPreset ? selectedPreset->displayShortName() : emDash;
    return label;
}

QImage paintTrayImage(const TrayLabel& label, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const qreal s = size;

    // The plate keeps the label readable on light and dark panels alike.
    const QRectF plate(s * 0.02, s * 0.02, s * 0.96, s * 0.96);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(38, 42, 52));
    painter.drawRoundedRect(plate, s * 0.2, s * 0.2);

    // The start of the preset name, as large as the plate allows: two
    // characters when they fit, else one.
    QFont font;
    font.setBold(true);
    font.setPixelSize(std::max(6, int(s * 0.5)));
    const QRectF textBox = plate.adjusted(s * 0.06, 0, -s * 0.06, -s * 0.16);
    QString shown = text::leadingCharacters(label.presetName, 2);
    if (QFontMetricsF(font).horizontalAdvance(shown) > textBox.width())
        shown = text::leadingCharacters(label.presetName, 1);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(textBox, Qt::AlignCenter, shown);

    // The state glyph as a drawn circle under it: the font's circles differ in size.
    const qreal radius = std::max(1.5, s * 0.09);
    const QPointF centre(plate.center().x(), plate.bottom() - s * 0.16);
    if (label.glyph == hollowCircle) {
        painter.setPen(QPen(Qt::white, std::max(1.0, s * 0.05)));
        painter.setBrush(Qt::NoBrush);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
    }
    painter.drawEllipse(centre, radius, radius);

    if (label.badge) {
        // A fixed circle: more digits get a smaller font, not a bigger badge.
        const qreal badgeSize = s * 0.46;
        const QRectF badge(s - badgeSize, 0, badgeSize, badgeSize);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(229, 57, 53));
        painter.drawEllipse(badge);
        const QString count = *label.badge > 99 ? QStringLiteral("99+") : QString::number(*label.badge);
        QFont badgeFont;
        badgeFont.setBold(true);
        badgeFont.setPixelSize(std::max(5, int(badgeSize * (count.size() > 1 ? 0.55 : 0.7))));
        painter.setFont(badgeFont);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, count);
    }
    return image;
}

QIcon trayIcon(const TrayLabel& label)
{
    QIcon icon;
    for (int size : { 16, 22, 24, 32, 48, 64 })
        icon.addPixmap(QPixmap::fromImage(paintTrayImage(label, size)));
    return icon;
}

} // namespace parlen
