#include "ui/feedback/FeedbackStyle.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <vector>

namespace parlen {

namespace {

// One pass of a horizontal or vertical box blur over the alpha channel.
void boxBlurAlpha(QImage& image, int radius, bool horizontal)
{
    const int w = image.width(), h = image.height();
    const int outer = horizontal ? h : w;
    const int inner = horizontal ? w : h;
    std::vector<int> line(inner);
    for (int o = 0; o < outer; ++o) {
        auto at = [&](int i) -> uchar& {
            const int x = horizontal ? i : o, y = horizontal ? o : i;
            return image.scanLine(y)[x * 4 + 3];
        };
        for (int i = 0; i < inner; ++i)
            line[i] = at(i);
        int sum = 0;
        const int window = 2 * radius + 1;
        for (int i = -radius; i <= radius; ++i)
            sum += (i >= 0 && i < inner) ? line[i] : 0;
        for (int i = 0; i < inner; ++i) {
            at(i) = uchar(sum / window);
            const int add = i + radius + 1, drop = i - radius;
            sum += (add < inner ? line[add] : 0) - (drop >= 0 ? line[drop] : 0);
        }
    }
}

// The shadow's alpha mask: the rounded rectangle blurred (three box passes
// come close to a Gaussian). Cached by size, radius and blur.
QImage shadowMask(QSize size, qreal radius, int blur)
{
    static QHash<QString, QImage> cache;
    const QString key = QStringLiteral("%1x%2/%3/%4").arg(size.width()).arg(size.height()).arg(radius).arg(blur);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    QImage image(size + QSize(4 * blur, 4 * blur), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(2 * blur, 2 * blur, size.width(), size.height()), radius, radius);
    }
    const int pass = std::max(1, blur / 3);
    for (int i = 0; i < 3; ++i) {
        boxBlurAlpha(image, pass, true);
        boxBlurAlpha(image, pass, false);
    }
    if (cache.size() > 32)
        cache.clear();
    cache.insert(key, image);
    return image;
}

} // namespace

CardLook makeCardLook(qreal radius, const QColor& fill, const QColor& borderStart, const QColor& borderEnd,
                      qreal borderWidth, const QColor& shadow, qreal shadowBlur, qreal shadowOffsetY)
{
    CardLook look;
    look.radius = radius;
    look.fill = fill;
    look.borderStart = borderStart;
    look.borderEnd = borderEnd;
    look.borderWidth = borderWidth;
    look.shadow = shadow;
    look.shadowBlur = shadowBlur;
    look.shadowOffsetY = shadowOffsetY;
    return look;
}

QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(std::clamp(color.alphaF() * opacity, 0.0, 1.0));
    return color;
}

bool FeedbackColors::isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

FeedbackColors FeedbackColors::from(const QPalette& palette)
{
    FeedbackColors c;
    c.dark = isDark(palette);
    c.label = palette.color(QPalette::WindowText);
    c.secondaryLabel = withOpacity(c.label, c.dark ? 0.6 : 0.55);
    c.accent = palette.color(QPalette::Highlight);
    if (c.dark) {
        c.green = QColor(48, 209, 88);
        c.red = QColor(255, 69, 58);
        c.orange = QColor(255, 159, 10);
        c.yellow = QColor(255, 214, 10);
    } else {
        c.green = QColor(52, 199, 89);
        c.red = QColor(255, 59, 48);
        c.orange = QColor(255, 149, 0);
        c.yellow = QColor(255, 204, 0);
    }
    c.windowBackground = palette.color(QPalette::Window);
    // A thick frosted material: the window colour, slightly lifted, nearly opaque.
    c.material = c.dark ? c.windowBackground.lighter(115) : c.windowBackground.lighter(104);
    c.material.setAlphaF(0.94);
    return c;
}

FeedbackColors FeedbackColors::current()
{
    return from(QApplication::palette());
}

void paintCardShadow(QPainter& painter, const QRectF& card, const CardLook& look)
{
    if (!look.visible || look.shadow.alpha() == 0 || card.isEmpty())
        return;
    const int blur = std::max(1, int(look.shadowBlur));
    const QImage mask = shadowMask(card.size().toSize(), look.radius, blur);
    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    {
        QPainter p(&tinted);
        p.drawImage(0, 0, mask);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(tinted.rect(), look.shadow);
    }
    painter.drawImage(QPointF(card.x() - 2 * blur, card.y() - 2 * blur + look.shadowOffsetY), tinted);
}

void paintCardChrome(QPainter& painter, const QRectF& card, const CardLook& look)
{
    if (!look.visible || card.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(card, look.radius, look.radius);
    painter.fillPath(shape, look.fill);
    if (look.borderWidth > 0) {
        // Stroked inside the border.
        const qreal inset = look.borderWidth / 2;
        QLinearGradient gradient(card.topLeft(), card.bottomRight());
        gradient.setColorAt(0, look.borderStart);
        gradient.setColorAt(1, look.borderEnd);
        painter.setPen(QPen(QBrush(gradient), look.borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(card.adjusted(inset, inset, -inset, -inset), look.radius - inset, look.radius - inset);
    }
    painter.restore();
}

QFont feedbackFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

} // namespace parlen
