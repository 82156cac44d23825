#pragma once
// Walks a window's Tab chain the way a keyboard user does (real Tab presses
// on the focused widget) and says what it could not reach and where the
// order jumps against reading order (top to bottom, left to right).

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

class QWidget;

namespace parlen::test {

struct TabWalk {
    // The widgets of `region` in the order Tab visits them, starting with
    // the first one Tab reaches when coming from outside the region.
    QList<QWidget*> visited;
    // Controls of `region` (shown and enabled) that Tab never reached.
    QStringList unreachable;
    // "A → B" for each step that goes against reading order.
    QStringList outOfOrder;
    // Controls of `region` that look the same with and without the focus.
    QStringList focusInvisible;
    // Set when Tab got stuck in a control (it kept the focus) or the chain
    // left the region and came back into it.
    QString broken;
};

// `window` must be shown and active; `region` is the part whose order is
// checked (a page of the window, or the window itself).
TabWalk walkTabChain(QWidget* window, QWidget* region);

// Whether a step from a widget at `from` to one at `to` follows reading order.
bool followsReadingOrder(const QRect& from, const QRect& to);

// A short name of `widget` for messages: its object name, accessible name or text, and class.
QString describeWidget(const QWidget* widget);

} // namespace parlen::test
