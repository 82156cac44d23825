#include "ui/feedback/FloatingWindow.h"

#include "platform/DesktopEnvironment.h"
#include "platform/X11WindowState.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

namespace parlen {

FloatingWindow::FloatingWindow(FloatingInput input, QWidget* parent)
    : QWidget(parent), m_input(input), m_translucent(DesktopEnvironment::shared().hasCompositor())
{
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                          | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint;
    // A window manager puts a managed window into a frame of its own, and
    // the frame (openbox's, for one) takes the clicks that the window lets
    // through. A click-through window is therefore left unmanaged, as
    // notification bubbles are; it needs nothing from the window manager.
    if (input == FloatingInput::clickThrough)
        flags |= Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint;
    setWindowFlags(flags);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    if (m_translucent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_NoSystemBackground);
    }
}

void FloatingWindow::setCard(QWidget* card, const CardLook& look)
{
    if (m_card)
        m_card->removeEventFilter(this);
    m_card = card;
    m_look = look;
    if (m_card)
        m_card->installEventFilter(this);
    cardChanged();
}

void FloatingWindow::setCardLook(const CardLook& look)
{
    m_look = look;
    cardChanged();
}

QRect FloatingWindow::cardRect() const
{
    if (!m_card || m_card->isHidden())
        return {};
    return QRect(m_card->mapTo(this, QPoint(0, 0)), m_card->size());
}

namespace {
// The headless platform of the tests has no window opacity or stacking.
bool headless()
{
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}
} // namespace

void FloatingWindow::setFadeOpacity(qreal opacity)
{
    m_opacity = opacity;
    if (!headless())
        setWindowOpacity(opacity);
}

void FloatingWindow::bringToFront()
{
    if (!headless())
        raise();
}

void FloatingWindow::setVisible(bool visible)
{
    m_wanted = visible;
    applyVisibility();
}

void FloatingWindow::applyVisibility()
{
    // Native Wayland windows (no XWayland) would be placed by the compositor
    // and take the focus from the application being dictated into.
    const bool show = m_wanted && (m_translucent || !cardRect().isEmpty())
                   && !DesktopEnvironment::shared().hidesFloatingWindows();
    if (show && !m_prepared && QGuiApplication::platformName() == QLatin1String("xcb")) {
        m_prepared = true;
        // A managed panel is no window of its own for the user: neither the
        // task bar nor the window switcher lists it. (Click-through windows
        // are not managed at all.)
        if (m_input == FloatingInput::clickable)
            x11::keepOutOfTaskbarAndSwitcher(winId());
        x11::useScreenColormap(winId());
    }
    if (show != isVisible())
        QWidget::setVisible(show);
}

void FloatingWindow::cardChanged()
{
    if (!m_translucent) {
        const QRect card = cardRect();
        if (!card.isEmpty()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(card), m_look.visible ? m_look.radius : 0, m_look.visible ? m_look.radius : 0);
            setMask(QRegion(shape.toFillPolygon().toPolygon()));
        }
        applyVisibility();
    }
    update();
}

bool FloatingWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_card) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            cardChanged();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FloatingWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    cardChanged();
}

void FloatingWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect card = cardRect();
    if (m_translucent) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        if (!card.isEmpty())
            paintCardShadow(painter, QRectF(card), m_look);
        if (!card.isEmpty())
            paintCardChrome(painter, QRectF(card), m_look);
        return;
    }
    // Opaque: the window is shaped to the card; fill it solidly (a translucent
    // fill would show whatever the X server left behind).
    if (card.isEmpty())
        return;
    CardLook solid = m_look;
    QColor fill = solid.visible && solid.fill.isValid() ? solid.fill : palette().color(QPalette::Window);
    fill.setAlpha(255);
    painter.fillRect(rect(), fill);
    if (solid.visible) {
        solid.fill = fill;
        paintCardChrome(painter, QRectF(card), solid);
    }
}

bool isOwnClickableWindowAt(QPoint position)
{
    QWidget* window = QApplication::topLevelAt(position);
    return window && !window->windowFlags().testFlag(Qt::WindowTransparentForInput);
}

} // namespace parlen
