#include "ui/feedback/FeedbackPlacement.h"

#include <algorithm>

namespace parlen {

QRect clampedInto(QRect rect, const QRect& bounds)
{
    if (bounds.isEmpty())
        return rect;
    if (rect.width() > bounds.width())
        rect.setWidth(bounds.width());
    if (rect.height() > bounds.height())
        rect.setHeight(bounds.height());
    const int x = std::clamp(rect.x(), bounds.x(), bounds.x() + bounds.width() - rect.width());
    const int y = std::clamp(rect.y(), bounds.y(), bounds.y() + bounds.height() - rect.height());
    rect.moveTo(x, y);
    return rect;
}

QPoint topRightCardPosition(const ScreenArea& screen, QSize cardSize, int rightInset, int topInset)
{
    const QRect& full = screen.geometry;
    const QRect card(full.x() + full.width() - rightInset - cardSize.width(), full.y() + topInset, cardSize.width(),
                     cardSize.height());
    return clampedInto(card, screen.available).topLeft();
}

QPoint topRightInAvailable(const ScreenArea& screen, QSize windowSize, int rightInset, int topInset)
{
    const QRect& area = screen.available;
    const QRect window(area.x() + area.width() - rightInset - windowSize.width(), area.y() + topInset,
                       windowSize.width(), windowSize.height());
    return clampedInto(window, area).topLeft();
}

QPoint besidePoint(const ScreenArea& screen, QPoint anchor, QPoint offset, QSize size)
{
    return clampedInto(QRect(anchor + offset, size), screen.available).topLeft();
}

QPoint panelBesidePointer(const std::optional<ScreenArea>& screen, QPoint pointer, QSize size)
{
    QPoint origin(pointer.x() + 12, pointer.y() + 50 - size.height());
    if (!screen)
        return origin;
    const QRect& area = screen->available;
    if (origin.x() + size.width() > area.x() + area.width())
        origin.setX(area.x() + area.width() - size.width() - 8);
    if (origin.y() + size.height() > area.y() + area.height())
        origin.setY(area.y() + area.height() - size.height() - 8);
    return origin;
}

QRect panelResized(const QRect& frame, QSize size, const std::optional<ScreenArea>& screen)
{
    QRect result(frame.topLeft(), size);
    if (!screen)
        return result;
    const QRect& area = screen->available;
    if (result.y() + size.height() > area.y() + area.height())
        result.moveTop(area.y() + area.height() - size.height() - 4);
    if (result.y() < area.y())
        result.moveTop(area.y() + 4);
    if (result.x() + size.width() > area.x() + area.width())
        result.moveLeft(area.x() + area.width() - size.width() - 8);
    return result;
}

std::optional<QRect>& shownErrorCardArea()
{
    static std::optional<QRect> area;
    return area;
}

QRect belowShownErrorCard(const QRect& card, int gap)
{
    const std::optional<QRect>& errorCard = shownErrorCardArea();
    if (!errorCard || !card.intersects(errorCard->adjusted(0, 0, 0, gap)))
        return card;
    return card.translated(0, errorCard->bottom() + 1 + gap - card.top());
}

} // namespace parlen
