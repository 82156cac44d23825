#include "TabChain.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>

namespace parlen::test {

namespace {

// A part of a composed control (the field of an editable list, a spin
// box's field, a list's popup) is reached through its control.
bool isInsideComposedControl(const QWidget* widget)
{
    for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (qobject_cast<const QComboBox*>(parent) || qobject_cast<const QAbstractSpinBox*>(parent))
            return true;
    }
    return false;
}

bool isControl(const QWidget* widget)
{
    if (qobject_cast<const QScrollBar*>(widget) || isInsideComposedControl(widget))
        return false;
    if (qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QComboBox*>(widget)
        || qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QAbstractItemView*>(widget)
        || qobject_cast<const QTextEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget)
        || qobject_cast<const QAbstractSlider*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget))
        return true;
    return widget->focusPolicy() & Qt::TabFocus;
}

bool isIn(const QWidget* region, const QWidget* widget)
{
    return widget == region || region->isAncestorOf(widget);
}

QRect placeIn(const QWidget* region, const QWidget* widget)
{
    return QRect(widget->mapTo(region, QPoint(0, 0)), widget->size());
}

int tabStops(QWidget* window)
{
    int stops = 0;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(window) && widget->isEnabled()
            && !widget->focusProxy())
            ++stops;
    }
    return stops;
}

} // namespace

QString describeWidget(const QWidget* widget)
{
    QString name = widget->objectName();
    if (name.isEmpty())
        name = widget->accessibleName();
    if (name.isEmpty()) {
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            name = button->text();
        else if (const auto* field = qobject_cast<const QLineEdit*>(widget))
            name = field->placeholderText();
    }
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(widget->metaObject()->className()), name);
}

bool followsReadingOrder(const QRect& from, const QRect& to)
{
    if (from.contains(to) || to.contains(from))
        return true; // a control inside another (a switch on a list row)
    const int overlap = std::min(from.bottom(), to.bottom()) - std::max(from.top(), to.top());
    if (overlap > std::min(from.height(), to.height()) / 2)
        return to.center().x() > from.center().x(); // the same line: left to right
    return to.center().y() > from.center().y();
}

TabWalk walkTabChain(QWidget* window, QWidget* region)
{
    TabWalk walk;
    // Start at any control that takes Tab, then press Tab until the focus is back.
    QWidget* start = nullptr;
    for (QWidget* widget = window->nextInFocusChain(); widget != window; widget = widget->nextInFocusChain()) {
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(window) && widget->isEnabled()
            && !widget->focusProxy()) {
            start = widget;
            break;
        }
    }
    if (!start) {
        walk.broken = QStringLiteral("nothing in the window takes Tab");
        return walk;
    }
    // One Tab first, so that the window knows the keyboard moves the focus
    // (styles draw the focus only then) before anything is looked at.
    start->setFocus(Qt::TabFocusReason);
    QTest::keyClick(start, Qt::Key_Tab);
    const QPointer<QWidget> regionAlive = region;
    QList<QPointer<QWidget>> walked;
    QStringList names;
    for (QWidget* current = QApplication::focusWidget(); current && walked.size() < 500;) {
        walked << current;
        names << describeWidget(current);
        const QImage focused = current->grab().toImage();
        QTest::keyClick(current, Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        if (!walked.last() || !regionAlive) {
            walk.broken = QStringLiteral("Tab on ") + names.last() + QStringLiteral(" made the window again");
            return walk;
        }
        if (next != current && isIn(region, current) && current->grab().toImage() == focused)
            walk.focusInvisible << describeWidget(current);
        if (next == current) {
            if (tabStops(window) > 1)
                walk.broken = QStringLiteral("Tab stays in ") + describeWidget(current);
            break;
        }
        if (!next || walked.contains(next))
            break;
        current = next;
    }
    QList<QWidget*> cycle;
    for (qsizetype i = 0; i < walked.size(); ++i) {
        if (!walked.at(i)) {
            walk.broken = QStringLiteral("Tab on ") + names.at(i) + QStringLiteral(" made the window again");
            return walk;
        }
        cycle << walked.at(i);
    }

    // Begin where the chain enters the region from outside (or, for a window
    // checked as a whole, at the control that comes first in reading order).
    qsizetype first = -1;
    for (qsizetype i = 0; i < cycle.size(); ++i) {
        const QWidget* previous = cycle.at((i + cycle.size() - 1) % cycle.size());
        if (isIn(region, cycle.at(i)) && !isIn(region, previous)) {
            if (first >= 0) {
                walk.broken = QStringLiteral("the chain leaves the region and comes back at ") + describeWidget(cycle.at(i));
                break;
            }
            first = i;
        }
    }
    if (first < 0) {
        if (!std::any_of(cycle.begin(), cycle.end(), [&](const QWidget* widget) { return isIn(region, widget); })) {
            walk.broken = QStringLiteral("Tab never reaches the region; it goes round ") + names.join(QStringLiteral(", "));
            return walk;
        }
        // A window checked as a whole is a circle: it is read from the place
        // where the fewest steps go against reading order.
        qsizetype fewest = cycle.size() + 1;
        for (qsizetype start = 0; start < cycle.size(); ++start) {
            qsizetype against = 0;
            for (qsizetype i = 1; i < cycle.size(); ++i) {
                const QWidget* from = cycle.at((start + i - 1) % cycle.size());
                const QWidget* to = cycle.at((start + i) % cycle.size());
                if (!followsReadingOrder(placeIn(region, from), placeIn(region, to)))
                    ++against;
            }
            if (against < fewest) {
                fewest = against;
                first = start;
            }
        }
    }
    for (qsizetype i = 0; i < cycle.size(); ++i) {
        QWidget* widget = cycle.at((first + i) % cycle.size());
        if (isIn(region, widget))
            walk.visited << widget;
    }

    for (qsizetype i = 1; i < walk.visited.size(); ++i) {
        const QWidget* from = walk.visited.at(i - 1);
        const QWidget* to = walk.visited.at(i);
        if (!followsReadingOrder(placeIn(region, from), placeIn(region, to)))
            walk.outOfOrder << describeWidget(from) + QStringLiteral(" → ") + describeWidget(to);
    }

    for (QWidget* widget : region->findChildren<QWidget*>()) {
        if (!isControl(widget) || !widget->isVisibleTo(window) || !widget->isEnabled() || widget->focusProxy())
            continue;
        if (!walk.visited.contains(widget))
            walk.unreachable << describeWidget(widget);
    }
    return walk;
}

} // namespace parlen::test
