#include "ui/shell/TrayLabel.h"

#include "core/text/TextUnits.h"
#include "ui/shell/ShellIcons.h"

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
    if (dictationState == QLatin1String("recording") || dictationState == QLatin1String("processing")) {
        label.glyph = filledCircle;
        label.busy = true;
    }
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
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal s = size;

    // The program's own icon: the tray shows which program this is; the
    // style's name is in the tooltip, not squeezed into two letters.
    const QPixmap program = shellIcon(QStringLiteral("parlen")).pixmap(QSize(size, size));
    painter.drawPixmap(QRectF(0, 0, s, s), program, QRectF(program.rect()));

    // The state as a small badge in the bottom right corner: red while a
    // dictation records or is worked on, a hollow ring when offline.
    const qreal dot = std::max(4.0, s * 0.38);
    const QRectF corner(s - dot, s - dot, dot, dot);
    const bool busy = label.glyph == filledCircle && label.busy;
    if (busy || label.glyph == hollowCircle) {
        painter.setPen(QPen(QColor(38, 42, 52), std::max(1.0, s * 0.05)));
        painter.setBrush(busy ? QColor(255, 149, 0) : QColor(38, 42, 52));
        painter.drawEllipse(corner.adjusted(0.5, 0.5, -0.5, -0.5));
        if (!busy) {
            painter.setPen(QPen(Qt::white, std::max(1.0, s * 0.05)));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(corner.center(), dot * 0.22, dot * 0.22);
        }
    }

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
