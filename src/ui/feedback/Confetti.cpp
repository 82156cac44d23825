#include "ui/feedback/Confetti.h"

#include "platform/DesktopEnvironment.h"
#include "ui/feedback/FeedbackPlacement.h"
#include "ui/feedback/NoticeCard.h"
#include "ui/feedback/SymbolIcons.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace parlen {

namespace {
const QRect fallbackScreen(0, 0, 1920, 1080);

QRect celebrationScreen()
{
    const std::optional<ScreenArea> screen = DesktopEnvironment::shared().pointerScreen();
    return screen ? screen->geometry : fallbackScreen;
}

// Whether a font that draws "🎉" is installed; else our own drawing stands in.
bool hasEmojiFont()
{
    static const bool found = [] {
        for (const QString& family : QFontDatabase::families()) {
            if (family.contains(QLatin1String("Emoji"), Qt::CaseInsensitive))
                return true;
        }
        return false;
    }();
    return found;
}
} // namespace

// ---- simulation ----

ConfettiSimulation::ConfettiSimulation(QSizeF area, Random random)
    : m_area(area), m_random(std::move(random)), m_colors(palette())
{
    if (!m_random) {
        m_random = [](double low, double high) { return low + QRandomGenerator::global()->generateDouble() * (high - low); };
    }
}

QList<QColor> ConfettiSimulation::palette()
{
    return { QColor(255, 59, 48),  QColor(255, 149, 0), QColor(255, 204, 0),
             QColor(52, 199, 89),  QColor(0, 122, 255), QColor(175, 82, 222),
             QColor(255, 45, 85),  QColor::fromRgbF(1.0, 0.84, 0.0), QColor::fromRgbF(0.75, 0.75, 0.75) };
}

ConfettiParticle ConfettiSimulation::makeParticle()
{
    auto pick = [this](int count) { return std::clamp(int(std::floor(m_random(0, count))), 0, count - 1); };
    ConfettiParticle p;
    p.id = QUuid::createUuid();
    // One draw a statement: the order of draws is fixed.
    p.position = QPointF(m_random(0, m_area.width()), -20);
    const double vx = m_random(-100, 100);
    const double vy = m_random(200, 500);
    p.velocity = QPointF(vx, vy);
    p.rotation = m_random(0, 360);
    p.rotationSpeed = m_random(-360, 360);
    p.color = m_colors.isEmpty() ? QColor(Qt::red) : m_colors.at(pick(int(m_colors.size())));
    p.size = m_random(8, 16);
    p.shape = static_cast<ConfettiParticle::ConfettiShape>(pick(3));
    return p;
}

void ConfettiSimulation::start()
{
    for (int i = 0; i < particleCount; ++i)
        m_particles.push_back(makeParticle());
}

void ConfettiSimulation::step()
{
    const double bottom = limit();
    for (ConfettiParticle& p : m_particles) {
        p.position.rx() += p.velocity.x() * dt;
        p.position.ry() += p.velocity.y() * dt;
        p.velocity.ry() += gravityPerStep;
        p.velocity.rx() *= drag;
        p.velocity.ry() *= drag;
        p.rotation += p.rotationSpeed * dt;
        if (p.position.y() > bottom)
            p = makeParticle();
    }
}

void ConfettiSimulation::clear()
{
    m_particles.clear();
}

void ConfettiSimulation::paint(QPainter& painter, const std::vector<ConfettiParticle>& particles)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const ConfettiParticle& p : particles) {
        const QRectF r(p.position.x() - p.size / 2, p.position.y() - p.size / 2, p.size, 0.6 * p.size);
        painter.save();
        painter.translate(p.position);
        painter.rotate(p.rotation);
        painter.translate(-p.position);
        painter.setBrush(p.color);
        switch (p.shape) {
        case ConfettiParticle::ConfettiShape::rectangle:
            painter.drawRect(r);
            break;
        case ConfettiParticle::ConfettiShape::circle:
            painter.drawEllipse(r);
            break;
        case ConfettiParticle::ConfettiShape::triangle: {
            QPainterPath path;
            path.moveTo(r.center().x(), r.top());
            path.lineTo(r.bottomRight());
            path.lineTo(r.bottomLeft());
            path.closeSubpath();
            painter.drawPath(path);
            break;
        }
        }
        painter.restore();
    }
}

// ---- view ----

ConfettiView::ConfettiView(QSizeF area, QWidget* parent) : QWidget(parent), m_simulation(area)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ConfettiView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    start();
}

void ConfettiView::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!motionAllowed())
        return;
    m_simulation.start();
    m_startTime = Clock::shared().monotonic();
    m_timer = Clock::shared().repeating(animationFrame, this, [this] { tick(); });
    update();
}

void ConfettiView::tick()
{
    if (Clock::shared().monotonic() - m_startTime >= lifetime) {
        m_timer.cancel();
        m_simulation.clear();
    } else {
        m_simulation.step();
    }
    update();
}

void ConfettiView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    ConfettiSimulation::paint(painter, m_simulation.particles());
}

// ---- confetti window ----

ConfettiWindow::ConfettiWindow() : FloatingWindow(FloatingInput::clickThrough)
{
    const QRect screen = celebrationScreen();
    setGeometry(screen);
    m_view = new ConfettiView(screen.size(), this);
    m_view->setGeometry(rect());
    CardLook none;
    none.visible = false;
    setCard(m_view, none);
}

void ConfettiWindow::show()
{
    const QRect screen = celebrationScreen();
    setGeometry(screen);
    m_view->setGeometry(rect());
    setFadeOpacity(1);
    setVisible(true);
    bringToFront();
    QPointer<ConfettiWindow> self(this);
    m_hideTimer = Clock::shared().singleShot(shownFor, this, [self] {
        if (self)
            self->hide();
    });
}

void ConfettiWindow::hide()
{
    m_tween.start(motionDuration(fade), QEasingCurve::InOutQuad, this, [this](double t) { setFadeOpacity(1 - t); },
                  [this] {
                      setVisible(false);
                      setFadeOpacity(1);
                  });
}

// ---- milestone card ----

MilestoneToastWindow::MilestoneToastWindow(const QString& title, const QString& message)
    : FloatingWindow(FloatingInput::clickThrough)
{
    setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    const FeedbackColors colors = FeedbackColors::current();
    const QColor yellow = colors.yellow, orange = colors.orange;
    NoticeCardStyle style;
    style.padding = 16;
    style.badgeSize = 44;
    style.titlePixelSize = 14;
    style.messagePixelSize = 12;
    style.paintBadge = [yellow, orange](QPainter& painter, const QRectF& r) {
        QLinearGradient gradient(r.topLeft(), r.bottomRight());
        gradient.setColorAt(0, yellow);
        gradient.setColorAt(1, orange);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(r);
        if (hasEmojiFont()) {
            QFont font = painter.font();
            font.setPixelSize(22);
            painter.setFont(font);
            painter.drawText(r, Qt::AlignCenter, QStringLiteral("🎉"));
        } else {
            const qreal side = 24;
            paintSymbol(painter, QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side),
                        QStringLiteral("party.popper"), Qt::white);
        }
    };
    m_card = new NoticeCard(title, message, style, this);

    const QRect slot(margin + innerMargin, margin + innerMargin, 320 - 2 * innerMargin, 80 - 2 * innerMargin);
    resize(panelWidth, panelHeight);
    m_card->fitIntoSlot(slot);

    setCard(m_card, makeCardLook(14, colors.material, withOpacity(yellow, 0.5), withOpacity(orange, 0.3), 1,
                                 QColor(0, 0, 0, 51), 20, 10));
    setAccessibleName(m_card->accessibleName());
    place();
}

void MilestoneToastWindow::place()
{
    const std::optional<ScreenArea> screen = DesktopEnvironment::shared().pointerScreen();
    if (!screen)
        return;
    move(topRightCardPosition(*screen, QSize(320, 80), 20, 60) - QPoint(margin, margin));
}

void MilestoneToastWindow::show()
{
    place();
    setFadeOpacity(0);
    setVisible(true);
    bringToFront();
    m_tween.start(motionDuration(fade), QEasingCurve::OutCubic, this, [this](double t) { setFadeOpacity(t); });
    QPointer<MilestoneToastWindow> self(this);
    m_hideTimer = Clock::shared().singleShot(shownFor, this, [self] {
        if (self)
            self->hide();
    });
}

void MilestoneToastWindow::hide()
{
    const qreal from = fadeOpacity();
    m_tween.start(motionDuration(fade), QEasingCurve::InCubic, this,
                  [this, from](double t) { setFadeOpacity(from * (1 - t)); }, [this] { setVisible(false); });
}

// ---- manager ----

struct FloatingConfettiManager::State {
    QPointer<ConfettiWindow> confettiWindow;
    QPointer<MilestoneToastWindow> toastWindow;

    void dropWindows()
    {
        // Removed at once: a celebration never stays on screen for good.
        delete confettiWindow;
        delete toastWindow;
    }
};

FloatingConfettiManager::FloatingConfettiManager() : m_state(std::make_shared<State>()) { }

FloatingConfettiManager::~FloatingConfettiManager()
{
    m_state->dropWindows();
}

void FloatingConfettiManager::celebrate(const QString& title, const QString& message)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    std::weak_ptr<State> weak = m_state;
    QMetaObject::invokeMethod(app, [weak, title, message] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        state->dropWindows();
        if (DesktopEnvironment::shared().hasCompositor() && motionAllowed()) {
            state->confettiWindow = new ConfettiWindow;
            state->confettiWindow->show();
        }
        state->toastWindow = new MilestoneToastWindow(title, message);
        state->toastWindow->show();
    }, Qt::QueuedConnection);
}

ConfettiWindow* FloatingConfettiManager::confettiWindow() const
{
    return m_state->confettiWindow;
}

MilestoneToastWindow* FloatingConfettiManager::toastWindow() const
{
    return m_state->toastWindow;
}

} // namespace parlen
