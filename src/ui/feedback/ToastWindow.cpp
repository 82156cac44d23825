#include "ui/feedback/ToastWindow.h"

#include "platform/DesktopEnvironment.h"
#include "ui/feedback/FeedbackPlacement.h"
#include "ui/feedback/NoticeCard.h"
#include "ui/feedback/SymbolIcons.h"

#include <QCoreApplication>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

namespace parlen {

QString toastSymbol(ToastType type)
{
    switch (type) {
    case ToastType::success:
        return QStringLiteral("checkmark.circle.fill");
    case ToastType::error:
        return QStringLiteral("exclamationmark.triangle.fill");
    case ToastType::info:
        return QStringLiteral("info.circle.fill");
    case ToastType::warning:
        return QStringLiteral("exclamationmark.circle.fill");
    }
    return {};
}

QColor toastColor(ToastType type, const FeedbackColors& colors)
{
    switch (type) {
    case ToastType::success:
        return colors.green;
    case ToastType::error:
        return colors.red;
    case ToastType::info:
        return colors.accent;
    case ToastType::warning:
        return colors.orange;
    }
    return colors.accent;
}

ToastWindow::ToastWindow(ToastType type, const QString& title, const QString& message, double seconds)
    : FloatingWindow(FloatingInput::clickThrough),
      m_type(type),
      m_title(title),
      m_duration(seconds),
      m_contentHeight(message.isEmpty() ? 60 : 80)
{
    setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    const FeedbackColors colors = FeedbackColors::current();
    const QColor c = toastColor(type, colors);
    const QString symbol = toastSymbol(type);

    NoticeCardStyle style;
    style.padding = 14;
    style.badgeSize = 40;
    style.titlePixelSize = 13;
    style.messagePixelSize = 11;
    style.paintBadge = [c, symbol](QPainter& painter, const QRectF& r) {
        QLinearGradient gradient(r.topLeft(), r.bottomRight());
        gradient.setColorAt(0, c);
        gradient.setColorAt(1, withOpacity(c, 0.7));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(r);
        const qreal side = 20; // an 18-point symbol
        paintSymbol(painter, QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), symbol,
                    Qt::white);
    };
    m_card = new NoticeCard(title, message, style, this);

    resize(panelWidth, m_contentHeight + 2 * margin);
    m_card->fitIntoSlot(QRect(margin, margin, cardWidth, m_contentHeight));
    setCard(m_card, makeCardLook(12, colors.material, withOpacity(c, 0.5), withOpacity(c, 0.2), 1, QColor(0, 0, 0, 38),
                                 15, 8));
    setAccessibleName(m_card->accessibleName());
    place();
}

void ToastWindow::place()
{
    const std::optional<ScreenArea> screen = DesktopEnvironment::shared().pointerScreen();
    if (!screen)
        return;
    const QPoint corner = topRightCardPosition(*screen, QSize(cardWidth, m_contentHeight), rightInset, topInset);
    // Never over the error card, whose buttons the user may be about to press.
    const QRect card = belowShownErrorCard(QRect(corner, QSize(cardWidth, m_contentHeight)));
    move(card.topLeft() - QPoint(margin, margin));
}

void ToastWindow::show()
{
    place();
    m_target = pos();
    m_phase = Phase::shown;
    move(m_target - QPoint(0, slide));
    setFadeOpacity(0);
    setVisible(true);
    bringToFront();
    const QPoint target = m_target;
    m_tween.start(motionDuration(entrance), QEasingCurve::OutCubic, this, [this, target](double t) {
        setFadeOpacity(t);
        move(target.x(), int(std::lround(lerp(target.y() - slide, target.y(), t))));
    });
    QPointer<ToastWindow> self(this);
    m_hideTimer = Clock::shared().singleShot(Clock::seconds(m_duration), this, [self] {
        if (self)
            self->hide();
    });
}

void ToastWindow::hide()
{
    if (m_phase == Phase::built || m_phase == Phase::orderedOut) {
        orderedOut();
        return;
    }
    if (m_phase == Phase::fadingOut)
        return;
    m_phase = Phase::fadingOut;
    const QPoint from = pos();
    const qreal opacity = fadeOpacity();
    m_tween.start(motionDuration(exit), QEasingCurve::InCubic, this,
                  [this, from, opacity](double t) {
                      setFadeOpacity(opacity * (1 - t));
                      move(from.x(), int(std::lround(lerp(from.y(), from.y() - slide, t))));
                  },
                  [this] { orderedOut(); });
}

void ToastWindow::orderedOut()
{
    m_phase = Phase::orderedOut;
    setVisible(false);
    if (m_released)
        deleteLater();
}

void ToastWindow::release()
{
    m_released = true;
    m_hideTimer.cancel();
    if (m_phase == Phase::orderedOut || m_phase == Phase::built)
        deleteLater();
}

// ---- manager ----

struct FloatingToastManager::State {
    QPointer<ToastWindow> toastWindow;
};

FloatingToastManager::FloatingToastManager() : m_state(std::make_shared<State>()) { }

FloatingToastManager::~FloatingToastManager()
{
    if (m_state->toastWindow)
        m_state->toastWindow->deleteLater();
}

void FloatingToastManager::showError(const QString& title, const QString& message)
{
    showToast(ToastType::error, title, message, 4.0);
}

void FloatingToastManager::showInfo(const QString& title, const QString& message)
{
    showToast(ToastType::info, title, message, 3.0);
}

void FloatingToastManager::showSuccess(const QString& title, const QString& message)
{
    showToast(ToastType::success, title, message, 3.0);
}

void FloatingToastManager::showToast(ToastType type, const QString& title, const QString& message, double seconds)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    std::weak_ptr<State> weak = m_state;
    QMetaObject::invokeMethod(app, [weak, type, title, message, seconds] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        if (ToastWindow* previous = state->toastWindow) {
            // It slides away while the new one comes in.
            previous->release();
            previous->hide();
        }
        state->toastWindow = new ToastWindow(type, title, message, seconds);
        state->toastWindow->show();
    }, Qt::QueuedConnection);
}

void FloatingToastManager::withdraw(const QString& title)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    std::weak_ptr<State> weak = m_state;
    // Queued like the toasts themselves, so it comes after one asked for before it.
    QMetaObject::invokeMethod(app, [weak, title] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        ToastWindow* toast = state->toastWindow;
        if (toast && toast->title() == title)
            toast->hide();
    }, Qt::QueuedConnection);
}

ToastWindow* FloatingToastManager::toastWindow() const
{
    return m_state->toastWindow;
}

} // namespace parlen
